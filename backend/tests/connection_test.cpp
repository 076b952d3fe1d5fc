// The connection's paths through real processes: connect, connected, disconnect, and every way an
// attempt can fail, each recorded once.
#include <signal.h>
#include <sys/stat.h>

#include "platform/tunnel_service.hpp"
#include "tunnel_fixture.hpp"

namespace tovu {
namespace {

using namespace testing;

TEST_F(Tunnel, ConnectReachesConnectedAndDisconnectStopsTheCore) {
  install_core();
  store_guest();
  app({listed_server("a"), listed_server("b")});

  auto answer = connect("b");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, Json(nullptr));
  ASSERT_TRUE(host_.wait_state("connected"));

  auto states = host_.states();
  ASSERT_EQ(states.size(), 2u) << Json(states).dump();
  EXPECT_EQ(states[0], to_json(ConnectionState::connecting(listed_server("b"))));
  Server as_connected = listed_server("b");
  as_connected.credentials->uuid = GUEST_UUID;
  EXPECT_EQ(states[1], to_json(ConnectionState::connected(as_connected)));

  auto logs = host_.logs();
  EXPECT_EQ(logs.front(), "[spawn] sing-box: " + (exe_dir_.path() / "sing-box").string());
  EXPECT_EQ(count_prefix(logs, "[health] OK — 실트래픽 확인 (HTTP 204 via http://"), 1u);
  EXPECT_EQ(count_prefix(logs, "[health] 트래픽 미확인"), 0u);

  auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  const auto run_json = (store_dir_.path() / "run.json").string();
  EXPECT_EQ(std::vector<std::string>(started[0].argv.begin() + 1, started[0].argv.end()),
            (std::vector<std::string>{"run", "-c", run_json, "--disable-color"}));
  EXPECT_EQ(started[0].cwd, exe_dir_.path().string());
  EXPECT_TRUE(running(started[0].pid));
  EXPECT_EQ(started[0].server, "198.51.100.7");

  // The public-address test knows the tunnel is up.
  api_.script("/ip", {{200, R"({"ip": "198.51.100.9"})", "application/json"}});
  EXPECT_EQ(call_command(*app_, "connection_test").value(),
            Json({{"ip", "198.51.100.9"}, {"via_vpn", true}}));

  answer = disconnect();
  ASSERT_TRUE(answer.has_value());
  // The answer comes at once; idle only once the core has gone.
  ASSERT_TRUE(host_.wait_state("idle"));
  EXPECT_TRUE(gone_within(started[0].pid, 0s)) << "idle while the core still runs";
  EXPECT_TRUE(host_.wait_log("[sing-box 종료(요청)]"));
  states = host_.states();
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[2], Json({{"state", "disconnecting"}}));
  EXPECT_EQ(states[3], Json({{"state", "idle"}}));
  EXPECT_EQ(current(), ConnectionState::idle());
}

TEST_F(Tunnel, ConfiguredServerIdUsesTheBuiltInServer) {
  install_core("sing-box-x86_64-unknown-linux-gnu");
  store_guest();
  app();  // empty server_list

  ASSERT_TRUE(connect("builtin-1").has_value());
  ASSERT_TRUE(host_.wait_state("connected"));
  auto states = host_.states();
  EXPECT_EQ(states[0]["data"]["server"]["id"], "builtin-1");
  EXPECT_EQ(states[0]["data"]["server"]["host"], "203.0.113.5");
  EXPECT_EQ(states.back()["data"]["server"]["credentials"]["uuid"], GUEST_UUID);

  // The document the core got is the built-in server's.
  std::ifstream in(store_dir_.path() / "run.json");
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str());
  EXPECT_EQ(doc["outbounds"][0]["server"], "203.0.113.5");
  EXPECT_EQ(doc["outbounds"][0]["server_port"], 8443);
  EXPECT_EQ(doc["outbounds"][0]["tls"]["reality"]["short_id"], "0a1b");
  EXPECT_EQ(doc["outbounds"][0]["uuid"], GUEST_UUID);
}

// A fatal line ends the attempt with that line. Its probe and the core's exit that follow add
// nothing: the first cause stands.
TEST_F(Tunnel, FatalLineFailsTheAttemptOnce) {
  install_core();
  store_guest();
  // The probe starts late enough for the line to come first even on a loaded machine, and is quick
  // after that: about 3.5 s from the connect to its last word.
  tunnel_.health = quick_health();
  tunnel_.health.first_wait = 1500ms;
  for (const char* mode : {"fatal", "fatal-keep-running"}) {
    SCOPED_TRACE(mode);
    ::setenv("TOVU_STANDIN_MODE", mode, 1);
    ::setenv("TOVU_STANDIN_FATAL_MESSAGE", "start service: Fatal trouble", 1);
    app({listed_server("a")});

    const auto before = starts().size();
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(connect("a").has_value());
    const std::string line = "FATAL[0000] start service: Fatal trouble";
    const Json failed = to_json(
        ConnectionState::failed(FailureReason::CoreError, line, std::nullopt, FailureKind::CoreRefused));
    ASSERT_TRUE(host_.wait_state_payload(failed)) << Json(host_.states()).dump();
    std::this_thread::sleep_until(sent + 5s);

    const auto states = host_.states();
    ASSERT_EQ(states.size(), 2u) << Json(states).dump();
    EXPECT_EQ(states[1], failed);
    // Nothing of the probe follows the failure.
    const auto events = host_.events();
    const auto at = std::find_if(events.begin(), events.end(), [&](const auto& e) {
      return e.name == "vpn://state" && e.payload == failed;
    });
    EXPECT_EQ(std::count_if(at, events.end(),
                            [](const auto& e) {
                              return e.name == "vpn://log" &&
                                     e.payload.template get<std::string>().starts_with("[health]");
                            }),
              0);
    auto started = starts();
    ASSERT_EQ(started.size(), before + 1);
    EXPECT_TRUE(gone_within(started.back().pid, 2s));
    EXPECT_EQ(current(), ConnectionState::failed(FailureReason::CoreError, line, std::nullopt,
                                                 FailureKind::CoreRefused));
  }
}

// With reconnecting switched off: the failure stays (recovery has a test of its own below).
TEST_F(Tunnel, CoreEndingByItselfFailsTheConnection) {
  install_core();
  store_guest();
  ASSERT_TRUE(Store{store_dir_.path()}.save_auto_reconnect(false));
  ::setenv("TOVU_STANDIN_MODE", "exit", 1);
  ::setenv("TOVU_STANDIN_EXIT_CODE", "1", 1);
  ::setenv("TOVU_STANDIN_EXIT_AFTER_MS", "2000", 1);
  app({listed_server("a")});

  ASSERT_TRUE(connect("a").has_value());
  ASSERT_TRUE(host_.wait_state("connected"));
  ASSERT_TRUE(host_.wait_state("failed"));
  EXPECT_TRUE(host_.wait_log("[sing-box exited] code=Some(1)"));
  EXPECT_EQ(host_.states().back(),
            to_json(ConnectionState::failed(FailureReason::CoreError, "sing-box 프로세스가 종료됨",
                                            std::nullopt, FailureKind::TunnelStopped)));
  EXPECT_EQ(count_prefix(host_.logs(), "[sing-box 종료(요청)]"), 0u);
  EXPECT_EQ(app_->connection.live_cores().alive(), 0u);
}

// A tunnel that was up and drops by itself comes back through the client's own attempts, each an
// ordinary one with a core of its own; a disconnect during the pause ends the recovery at once.
TEST_F(Tunnel, DroppedTunnelIsBroughtBackUntilTheUserSaysStop) {
  install_core();
  store_guest();
  tunnel_.reconnect_pauses = {800ms};
  app({listed_server("a")});
  ASSERT_TRUE(connect("a").has_value());
  ASSERT_TRUE(host_.wait_state("connected"));
  ASSERT_EQ(starts().size(), 1u);

  host_.clear();
  ::kill(starts()[0].pid, SIGKILL);
  ASSERT_TRUE(host_.wait_state("connected", 15s)) << Json(host_.states()).dump();
  auto states = host_.states();
  ASSERT_EQ(states.size(), 3u) << Json(states).dump();
  // The failure says that, and when, the client tries again.
  EXPECT_EQ(states[0],
            to_json(ConnectionState::failed(FailureReason::CoreError, "sing-box 프로세스가 종료됨",
                                            ConnectionState::Retry{1, 800ms}, FailureKind::TunnelStopped)));
  EXPECT_EQ(states[1]["state"], "connecting");
  EXPECT_EQ(states[2]["data"]["server"]["id"], "a");
  const auto logs = host_.logs();
  EXPECT_NE(
      std::find(logs.begin(), logs.end(), "[reconnect] 연결이 끊어짐 — 0.8초 후 다시 연결합니다 (1번째)"),
      logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[reconnect] 다시 연결됨"), logs.end());
  ASSERT_EQ(starts().size(), 2u);

  host_.clear();
  ::kill(starts()[1].pid, SIGKILL);
  ASSERT_TRUE(host_.wait_state("failed"));
  ASSERT_TRUE(disconnect().has_value());
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(starts().size(), 2u) << "no attempt after the disconnect";
  EXPECT_EQ(current(), ConnectionState::idle());
  EXPECT_EQ(app_->connection.live_cores().alive(), 0u);
}

// The one run on the product's own probe timings.
TEST_F(Tunnel, SilentProxyExhaustsTheProbeAndStopsTheCore) {
  install_core();
  store_guest();
  ::setenv("TOVU_STANDIN_MODE", "silent", 1);
  app({listed_server("a")});

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(connect("a").has_value());
  ASSERT_TRUE(host_.wait_state("failed", 40s));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 0.7 s + 3 × (2 s + 2 s + 1 s), with room for a loaded machine.
  EXPECT_GT(took, 14.5);
  EXPECT_LT(took, 30.0);

  // Whether the server's port answers tells the two apart; that is the network's to say here.
  const Json last = host_.states().back();
  const auto kind = last["data"]["kind"].get<std::string>();
  EXPECT_TRUE(kind == "server_down" || kind == "credentials_refused") << kind;
  EXPECT_EQ(last, to_json(ConnectionState::failed(
                      FailureReason::CoreError,
                      "터널이 트래픽을 전달하지 못함 — 서버 자격증명(uuid)/REALITY 확인 필요", std::nullopt,
                      kind == "server_down" ? FailureKind::ServerDown : FailureKind::CredentialsRefused)));
  std::vector<std::string> health;
  for (const auto& l : host_.logs()) {
    if (l.starts_with("[health]")) health.push_back(l);
  }
  EXPECT_EQ(health, (std::vector<std::string>{
                        "[health] 트래픽 미확인 1/3 — 재시도…",
                        "[health] 트래픽 미확인 2/3 — 재시도…",
                        "[health] 트래픽 미확인 3/3 — 재시도…",
                        "[health] 터널로 트래픽이 흐르지 않음 → 연결 종료(인터넷 복구)",
                    }));
  EXPECT_TRUE(host_.wait_log("[sing-box 종료(요청)]"));
  auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(gone_within(started[0].pid, 2s));
}

TEST_F(Tunnel, UnknownServerFailsAndStopsThePreviousCore) {
  install_core();
  store_guest();
  app({listed_server("a")});
  ASSERT_TRUE(connect("a").has_value());
  ASSERT_TRUE(host_.wait_state("connected"));

  auto answer = connect("nowhere");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), Json("NO_SERVER"));
  // The tunnel was up: the client tries again by itself.
  EXPECT_EQ(host_.states().back(), to_json(ConnectionState::failed(FailureReason::NoServer, std::nullopt,
                                                                   ConnectionState::Retry{1, 1000ms})));
  EXPECT_TRUE(host_.wait_log("[sing-box 종료(요청)]"));
  EXPECT_TRUE(gone_within(starts().at(0).pid, 2s));
}

TEST_F(Tunnel, RegistrationFailuresEndTheAttemptBeforeAnyCoreStarts) {
  install_core();
  struct Case {
    int status;
    std::string answer;  // empty: whatever the carried text is, also as the message
    std::string reason;
    std::string message;
  } cases[] = {
      {429, "RATE_LIMITED", "NETWORK", "rate limited (429)"},
      {500, "", "MISSING_UUID", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    api_.script("/auth/register", {Reply(c.status, "no")});
    app({listed_server("a")});
    auto answer = connect("a");
    ASSERT_FALSE(answer.has_value());
    const std::string text = answer.error().get<std::string>();
    const auto failed = host_.states().back();
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_EQ(failed["data"]["reason"], c.reason);
    if (c.answer.empty()) {
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(failed["data"]["message"], text);
    } else {
      EXPECT_EQ(text, c.answer);
      EXPECT_EQ(failed["data"]["message"], c.message);
    }
    EXPECT_EQ(count_prefix(host_.logs(), "[spawn]"), 0u);
  }
  EXPECT_TRUE(starts().empty());
}

// A host name with "fatal" in it at INFO comes first and must not end the attempt; the FATAL line does.
TEST_F(Tunnel, OutputLinesAreTrimmedRepairedAndWatchedForFatal) {
  // A scripted core under "binaries", so the folder rule and the working directory show too.
  const auto folder = exe_dir_.path() / "binaries";
  std::filesystem::create_directories(folder);
  const auto script = folder / "sing-box";
  std::ofstream(script) << "#!/bin/sh\n"
                           "printf '   \\n\\t\\n'\n"
                           "printf '  leading kept  \\t \\r\\n'\n"
                           "printf 'bad \\377 byte\\n'\n"
                           "printf 'after the bad line\\n'\n"
                           "pwd\n"
                           "printf '+0900 2026-12-16 20:24:04 INFO [1 0ms] inbound/mixed: connection to "
                           "fatal.example:80\\n' >&2\n"
                           "printf '+0900 2026-12-16 20:24:05 FATAL x FaTaL y\\n' >&2\n"
                           "exec sleep 30\n";
  ::chmod(script.c_str(), 0755);
  store_guest();
  app({listed_server("a")});

  ASSERT_TRUE(connect("a").has_value());
  ASSERT_TRUE(host_.wait_state("failed"));
  ASSERT_TRUE(host_.wait_log(folder.string()));
  auto logs = host_.logs();
  std::vector<std::string> core_lines;
  for (const auto& l : logs) {
    if (!l.starts_with("[")) core_lines.push_back(l);
  }
  std::sort(core_lines.begin(), core_lines.end());  // two pipes: their order is not fixed
  const std::string fatal = "+0900 2026-12-16 20:24:05 FATAL x FaTaL y";
  std::vector<std::string> expected = {
      "  leading kept",
      "bad \xEF\xBF\xBD byte",
      "after the bad line",
      folder.string(),
      "+0900 2026-12-16 20:24:04 INFO [1 0ms] inbound/mixed: connection to fatal.example:80",
      fatal};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(core_lines, expected);
  EXPECT_EQ(logs.front(), "[spawn] sing-box: " + script.string());
  EXPECT_EQ(host_.states().at(1), to_json(ConnectionState::failed(FailureReason::CoreError, fatal,
                                                                  std::nullopt, FailureKind::CoreRefused)));
}

TEST_F(Tunnel, CoreThatCannotBeStartedFailsTheConnect) {
  store_guest();
  const auto dir = exe_dir_.path().string();
  const std::string not_found = "sing-box.exe 를 찾지 못함. 시도한 경로:\n  - " + dir +
                                "/sing-box-x86_64-unknown-linux-gnu\n  - " + dir + "/sing-box\n  - " + dir +
                                "/binaries/sing-box-x86_64-unknown-linux-gnu\n  - " + dir +
                                "/binaries/sing-box";
  const auto not_executable = exe_dir_.path() / "sing-box";
  const auto no_service = exe_dir_.path() / "tunnel.sock";
  struct Case {
    const char* label;
    std::function<void()> prepare;
    std::string expected;
  } cases[] = {
      {"nothing there", [] {}, not_found},
      {"a directory is no candidate",
       [&] { std::filesystem::create_directories(exe_dir_.path() / "binaries" / "sing-box"); }, not_found},
      {"not executable",
       [&] {
         std::ofstream(not_executable) << "not a program";
         ::chmod(not_executable.c_str(), 0644);
       },
       "spawn: Permission denied (경로: " + not_executable.string() + ")"},
      // The installed client asks the tunnel service; one that is not there fails the attempt.
      {"no tunnel service", [&] { tunnel_.launcher = platform::tunnel_service_launcher(no_service); },
       "터널 서비스에 연결할 수 없음: No such file or directory (" + no_service.string() + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.prepare();
    app({listed_server("a")});
    auto answer = connect("a");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), Json(c.expected));
    EXPECT_EQ(host_.states().back(), to_json(ConnectionState::failed(FailureReason::CoreError, c.expected,
                                                                     std::nullopt, FailureKind::NoCore)));
  }
}

}  // namespace
}  // namespace tovu
