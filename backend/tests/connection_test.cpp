// The tunnel engine against real processes: the stand-in core (or a small script) copied beside a
// temporary "executable directory", a loopback fake of the service where registration matters.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "commands.hpp"
#include "connection.hpp"
#include "core.hpp"
#include "fake_server.hpp"
#include "json_text.hpp"
#include "process_watch.hpp"
#include "temp_dir.hpp"

namespace tovu {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Reply;
using testing::TempDir;

const std::filesystem::path STANDIN = std::filesystem::path(TOVU_BIN_DIR) / "core-standin";
constexpr const char* GUEST_UUID = "4b1e0c55-1111-4222-8333-944455556666";

// Events as the page would see them, with waiting.
class EventHost : public Host {
public:
  struct Event {
    std::string name;
    Json payload;
  };

  void emit(std::string_view event, const Json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), payload});
    }
    changed_.notify_all();
  }
  bool set_tray_connected(bool) override { return false; }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Json> states() const {
    std::vector<Json> out;
    for (auto& e : events()) {
      if (e.name == "vpn://state") out.push_back(e.payload);
    }
    return out;
  }
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (auto& e : events()) {
      if (e.name == "vpn://log") out.push_back(e.payload.get<std::string>());
    }
    return out;
  }

  // Waits until `pred` holds for the events so far.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& pred,
                  std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(events_); });
  }
  bool wait_state(const std::string& state, std::chrono::milliseconds limit = 15s) {
    return wait_until(
        [&](const auto& evs) {
          for (const auto& e : evs) {
            if (e.name == "vpn://state" && e.payload["state"] == state) return true;
          }
          return false;
        },
        limit);
  }
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = 15s) {
    return wait_until(
        [&](const auto& evs) {
          for (const auto& e : evs) {
            if (e.name == "vpn://log" && e.payload == text) return true;
          }
          return false;
        },
        limit);
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

std::size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& l : lines)
    n += l.starts_with(prefix) ? 1 : 0;
  return n;
}

using tovu::testing::gone_within;
using tovu::testing::running;

bool health_port_free() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(HEALTH_INBOUND_PORT);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The local proxy port is fixed, so tests that start a core take turns across test processes.
class HealthPortLock {
public:
  HealthPortLock() {
    fd_ = ::open("/tmp/tovu-health-port.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!health_port_free() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ~HealthPortLock() {
    if (fd_ >= 0) ::close(fd_);
  }

private:
  int fd_ = -1;
};

Server listed_server(const std::string& id) {
  Server s;
  s.id = id;
  s.name = "Server " + id;
  s.host = "198.51.100.7";
  s.port = 443;
  s.load_percent = 30;
  s.country_code = "JP";
  s.credentials =
      VlessCredentials{"uuid-from-the-list", "xtls-rprx-vision", "www.example.com", "PUBKEY", "", "chrome"};
  return s;
}

struct Started {
  std::vector<std::string> argv;
  std::string cwd;
  int pid = 0;
};

class Tunnel : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(STANDIN)) << "build the core-standin target first";
    for (auto* name : {"TOVU_STANDIN_MODE", "TOVU_STANDIN_EXIT_CODE", "TOVU_STANDIN_EXIT_AFTER_MS",
                       "TOVU_STANDIN_START_DELAY_MS", "TOVU_STANDIN_FATAL_MESSAGE", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
    record_ = store_dir_.path() / "starts.jsonl";
    ::setenv("TOVU_STANDIN_RECORD", record_.c_str(), 1);
    set_core_executable_dir(exe_dir_.path());

    config_.api_base_url = api_.url();
    config_.servers_timeout_secs = 5;
    config_.server_id = "builtin-1";
    config_.server_name = "Built-in";
    config_.server_host = "203.0.113.5";
    config_.server_port = 8443;
    config_.country_code = "KR";
    config_.sni = "www.example.org";
    config_.public_key = "BUILTIN-KEY";
    config_.short_id = "0a1b";
  }

  void TearDown() override {
    runtime_.shutdown();
    app_.reset();
    set_core_executable_dir(std::nullopt);
    ::unsetenv("TOVU_STANDIN_RECORD");
    ::unsetenv("TOVU_STANDIN_MODE");
  }

  void install_core(const std::string& name = "sing-box") {
    std::filesystem::copy_file(STANDIN, exe_dir_.path() / name);
  }
  void store_guest() { ASSERT_TRUE(Store{store_dir_.path()}.save_guest(GuestCreds{"device-1", GUEST_UUID})); }
  App& app(std::vector<Server> list = {}) {
    app_ = std::make_unique<App>(runtime_, host_, Store{store_dir_.path()}, config_);
    app_->state.server_list = std::move(list);
    return *app_;
  }

  Outcome connect(const std::string& id) { return testing::run_task(runtime_, connect_command(*app_, id)); }
  Outcome disconnect() { return testing::run_task(runtime_, disconnect_command(*app_)); }

  std::vector<Started> starts() const {
    std::vector<Started> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line);
      out.push_back({j["argv"].get<std::vector<std::string>>(), j["cwd"], j["pid"]});
    }
    return out;
  }

  ConnectionState current() {
    std::lock_guard lock(app_->state.mutex);
    return app_->state.connection;
  }

  HealthPortLock port_lock_;
  TempDir exe_dir_;
  TempDir store_dir_;
  std::filesystem::path record_;
  FakeServer api_;
  AppConfig config_;
  EventHost host_;
  Runtime runtime_{2};
  std::unique_ptr<App> app_;
};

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

  answer = disconnect();
  ASSERT_TRUE(answer.has_value());
  states = host_.states();
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[2], Json({{"state", "disconnecting"}}));
  EXPECT_EQ(states[3], Json({{"state", "idle"}}));
  EXPECT_TRUE(host_.wait_log("[sing-box 종료(요청)]"));
  EXPECT_TRUE(gone_within(started[0].pid, 2s));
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

TEST_F(Tunnel, FatalLineFailsTheAttemptWithThatLine) {
  install_core();
  store_guest();
  ::setenv("TOVU_STANDIN_MODE", "fatal", 1);
  ::setenv("TOVU_STANDIN_FATAL_MESSAGE", "start service: Fatal trouble", 1);
  app({listed_server("a")});

  ASSERT_TRUE(connect("a").has_value());
  const std::string line = "FATAL[0000] start service: Fatal trouble";
  ASSERT_TRUE(host_.wait_until([&](const auto& evs) {
    for (const auto& e : evs) {
      if (e.name == "vpn://state" &&
          e.payload == to_json(ConnectionState::failed(FailureReason::CoreError, line))) {
        return true;
      }
    }
    return false;
  })) << Json(host_.states()).dump();
  EXPECT_TRUE(host_.wait_log(line));
  auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(gone_within(started[0].pid, 2s));
  EXPECT_EQ(count_prefix(host_.logs(), "[health] OK"), 0u);
}

TEST_F(Tunnel, CoreEndingByItselfFailsTheConnection) {
  install_core();
  store_guest();
  ::setenv("TOVU_STANDIN_MODE", "exit", 1);
  ::setenv("TOVU_STANDIN_EXIT_CODE", "1", 1);
  ::setenv("TOVU_STANDIN_EXIT_AFTER_MS", "2000", 1);
  app({listed_server("a")});

  ASSERT_TRUE(connect("a").has_value());
  ASSERT_TRUE(host_.wait_state("connected"));
  ASSERT_TRUE(host_.wait_state("failed"));
  EXPECT_TRUE(host_.wait_log("[sing-box exited] code=Some(1)"));
  EXPECT_EQ(host_.states().back(),
            to_json(ConnectionState::failed(FailureReason::CoreError, "sing-box 프로세스가 종료됨")));
  EXPECT_EQ(count_prefix(host_.logs(), "[sing-box 종료(요청)]"), 0u);
  std::lock_guard lock(app_->state.mutex);
  EXPECT_FALSE(app_->state.core_stop.has_value());
}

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

  EXPECT_EQ(host_.states().back(),
            to_json(ConnectionState::failed(
                FailureReason::CoreError,
                "터널이 트래픽을 전달하지 못함 — 서버 자격증명(uuid)/REALITY 확인 필요")));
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
  EXPECT_EQ(host_.states().back(),
            Json({{"state", "failed"}, {"data", {{"reason", "NO_SERVER"}, {"message", nullptr}}}}));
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

TEST_F(Tunnel, SecondConnectWhileTheFirstAwaitsTheIdentityWins) {
  install_core();
  api_.script("/auth/register", {Reply(200, R"({"device_id":"dev-9","vpn_uuid":"from-the-service"})",
                                       "application/json", {}, 800ms)});
  app({listed_server("a"), listed_server("b")});

  std::promise<Outcome> first_promise;
  auto first = testing::start_task(runtime_, connect_command(*app_, "a"), first_promise);
  ASSERT_TRUE(host_.wait_state("connecting"));
  auto second = connect("b");
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(first.get(), Outcome(Json(nullptr)));
  EXPECT_EQ(second, Outcome(Json(nullptr)));

  ASSERT_TRUE(host_.wait_state("connected"));
  std::this_thread::sleep_for(300ms);
  auto states = host_.states();
  EXPECT_EQ(states.back()["state"], "connected");
  EXPECT_EQ(states.back()["data"]["server"]["id"], "b");
  EXPECT_EQ(states.back()["data"]["server"]["credentials"]["uuid"], "from-the-service");
  EXPECT_EQ(count_prefix(host_.logs(), "[spawn]"), 1u);
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(Tunnel, DisconnectWhileConnectingStartsNoCore) {
  install_core();
  api_.script("/auth/register", {Reply(200, R"({"device_id":"dev-9","vpn_uuid":"from-the-service"})",
                                       "application/json", {}, 800ms)});
  app({listed_server("a")});

  std::promise<Outcome> promise;
  auto pending = testing::start_task(runtime_, connect_command(*app_, "a"), promise);
  ASSERT_TRUE(host_.wait_state("connecting"));
  EXPECT_EQ(disconnect(), Outcome(Json(nullptr)));
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pending.get(), Outcome(Json(nullptr)));
  std::this_thread::sleep_for(1500ms);  // long enough for a wrongly started probe to speak

  auto states = host_.states();
  ASSERT_EQ(states.size(), 3u) << Json(states).dump();
  EXPECT_EQ(states[0]["state"], "connecting");
  EXPECT_EQ(states[1], Json({{"state", "disconnecting"}}));
  EXPECT_EQ(states[2], Json({{"state", "idle"}}));
  EXPECT_TRUE(host_.logs().empty());
  EXPECT_TRUE(starts().empty());
}

TEST_F(Tunnel, SwitchingServersWhileConnectedReachesConnectedAgain) {
  install_core();
  store_guest();
  app({listed_server("a"), listed_server("b")});
  ASSERT_TRUE(connect("a").has_value());
  ASSERT_TRUE(host_.wait_state("connected"));

  ASSERT_TRUE(connect("b").has_value());
  // Log lines of either core may still follow the state event, so look at every event.
  ASSERT_TRUE(host_.wait_until([](const auto& evs) {
    return std::any_of(evs.begin(), evs.end(), [](const auto& e) {
      return e.name == "vpn://state" && e.payload["state"] == "connected" &&
             e.payload["data"]["server"]["id"] == "b";
    });
  })) << Json(host_.states()).dump();
  for (const auto& s : host_.states())
    EXPECT_NE(s["state"], "failed") << s.dump();

  auto started = starts();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_FALSE(running(started[0].pid));
  EXPECT_TRUE(running(started[1].pid));
  // The new core started only after the old one was gone.
  auto logs = host_.logs();
  auto stopped = std::find(logs.begin(), logs.end(), "[sing-box 종료(요청)]");
  auto second_spawn =
      std::find_if(logs.begin(), logs.end(), [](const auto& l) { return l.starts_with("[spawn]"); });
  second_spawn = std::find_if(std::next(second_spawn), logs.end(),
                              [](const auto& l) { return l.starts_with("[spawn]"); });
  EXPECT_LT(stopped - logs.begin(), second_spawn - logs.begin());
}

Task<bool> wait_previous(App& app, std::chrono::milliseconds bound) {
  co_await wait_for_previous_cores(app, bound);
  co_return true;
}

TEST_F(Tunnel, NewStartWaitsForThePreviousCoreToBeGone) {
  const auto script = exe_dir_.path() / "sing-box";
  std::ofstream(script) << "#!/bin/sh\nexec sleep 30\n";
  ::chmod(script.c_str(), 0755);
  app();
  // A stale generation keeps the probe and the exit watcher away from the state.
  auto stop = spawn_core(*app_, "unused.json", 99, listed_server("a"));
  ASSERT_TRUE(stop.has_value()) << stop.error();

  // Bounded: a core that does not go away delays a start, it does not block it.
  auto t0 = std::chrono::steady_clock::now();
  testing::run_task(runtime_, wait_previous(*app_, 600ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 550ms);

  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop->send();
  });
  t0 = std::chrono::steady_clock::now();
  testing::run_task(runtime_, wait_previous(*app_, 20s));
  const auto waited = std::chrono::steady_clock::now() - t0;
  stopper.join();
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 10s);
  // It ended because the core was reaped, which the watcher logs just before letting go.
  auto logs = host_.logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[sing-box 종료(요청)]"), logs.end());

  // Nothing alive: no wait at all.
  t0 = std::chrono::steady_clock::now();
  testing::run_task(runtime_, wait_previous(*app_, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST_F(Tunnel, ExitCleanupStopsTheCoreOncePerProcess) {
  install_core();
  store_guest();
  app({listed_server("a")});
  ASSERT_TRUE(connect("a").has_value());
  ASSERT_TRUE(host_.wait_state("connected"));
  const int pid = starts().at(0).pid;

  exit_cleanup(*app_);
  EXPECT_TRUE(gone_within(pid, 2s));
  {
    std::lock_guard lock(app_->state.mutex);
    EXPECT_FALSE(app_->state.core_stop.has_value());
    EXPECT_EQ(app_->state.connection.kind, ConnectionState::Kind::Connected) << "left as it was";
  }

  // A second clean-up does nothing: a process of the core's name survives it.
  const auto other = exe_dir_.path() / "other";
  std::filesystem::create_directories(other);
  std::filesystem::copy_file("/bin/sleep", other / "sing-box");
  auto bystander = platform::ChildProcess::start(runtime_.executor(), {other / "sing-box", {"30"}, other});
  ASSERT_TRUE(bystander.has_value());
  exit_cleanup(*app_);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(running(bystander->pid()));
}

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
                           "printf 'x FaTaL y\\n' >&2\n"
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
  std::vector<std::string> expected = {"  leading kept", "bad \xEF\xBF\xBD byte", "after the bad line",
                                       folder.string(), "x FaTaL y"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(core_lines, expected);
  EXPECT_EQ(logs.front(), "[spawn] sing-box: " + script.string());
  EXPECT_EQ(host_.states().at(1), to_json(ConnectionState::failed(FailureReason::CoreError, "x FaTaL y")));
}

TEST_F(Tunnel, CoreThatCannotBeStartedFailsTheConnect) {
  store_guest();
  const auto dir = exe_dir_.path().string();
  const std::string not_found = "sing-box.exe 를 찾지 못함. 시도한 경로:\n  - " + dir +
                                "/sing-box-x86_64-unknown-linux-gnu\n  - " + dir + "/sing-box\n  - " + dir +
                                "/binaries/sing-box-x86_64-unknown-linux-gnu\n  - " + dir +
                                "/binaries/sing-box";
  const auto not_executable = exe_dir_.path() / "sing-box";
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.prepare();
    app({listed_server("a")});
    auto answer = connect("a");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), Json(c.expected));
    EXPECT_EQ(host_.states().back(), to_json(ConnectionState::failed(FailureReason::CoreError, c.expected)));
  }
}

TEST(FindCoreExecutable, CandidateOrder) {
  struct Case {
    const char* label;
    std::vector<std::string> files;
    std::string expected;
  } cases[] = {
      {"both names beside: the first",
       {"sing-box", "sing-box-x86_64-unknown-linux-gnu"},
       "sing-box-x86_64-unknown-linux-gnu"},
      {"beside before binaries", {"binaries/sing-box-x86_64-unknown-linux-gnu", "sing-box"}, "sing-box"},
      {"only in binaries", {"binaries/sing-box"}, "binaries/sing-box"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    for (const auto& f : c.files) {
      std::filesystem::create_directories((dir.path() / f).parent_path());
      std::ofstream(dir.path() / f) << "x";
    }
    auto found = find_core_executable(dir.path());
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, dir.path() / c.expected);
  }
}

TEST(EnsureWintun, CopiesFromTheFirstSourceThatExistsAndKeepsAnExistingOne) {
  TempDir exe, resources;
  std::filesystem::create_directories(exe.path() / "binaries");
  std::ofstream(exe.path() / "binaries" / "wintun.dll") << "from binaries";
  ensure_wintun(exe.path(), resources.path());
  std::ifstream copied(exe.path() / "wintun.dll");
  std::string text((std::istreambuf_iterator<char>(copied)), {});
  EXPECT_EQ(text, "from binaries");

  std::ofstream(resources.path() / "wintun.dll") << "from resources";
  ensure_wintun(exe.path(), resources.path());  // already there: untouched
  std::ifstream kept(exe.path() / "wintun.dll");
  std::string again((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(again, "from binaries");

  TempDir bare;
  ensure_wintun(bare.path(), std::nullopt);  // nothing to copy: nothing happens
  EXPECT_FALSE(std::filesystem::exists(bare.path() / "wintun.dll"));
}

// The real client without a window: tovu-headless copied with the stand-in core into a folder of
// its own, driven by JSON lines.
class Headless : public ::testing::Test {
protected:
  void SetUp() override {
    const std::filesystem::path bin = TOVU_BIN_DIR;
    ASSERT_TRUE(std::filesystem::exists(bin / "tovu-headless")) << "build tovu-headless first";
    ASSERT_TRUE(std::filesystem::exists(STANDIN));
    for (auto* f : {"tovu-headless", "tovu.config.toml"}) {
      std::filesystem::copy_file(bin / f, app_dir_.path() / f);
    }
    std::filesystem::copy_file(STANDIN, app_dir_.path() / "sing-box");
    const auto store = data_dir_.path() / std::string(APP_IDENTIFIER);
    std::filesystem::create_directories(store);
    ASSERT_TRUE(Store{store}.save_guest(GuestCreds{"device-1", GUEST_UUID}));
    record_ = data_dir_.path() / "starts.jsonl";
    client_.emplace(
        std::vector<std::string>{(app_dir_.path() / "tovu-headless").string()},
        std::vector<std::string>{"XDG_DATA_HOME=" + data_dir_.path().string(),
                                 "TOVU_STANDIN_RECORD=" + record_.string(), "TOVU_STANDIN_MODE=healthy"});
  }

  void send(const std::string& line) { ASSERT_TRUE(client_->write_stdin(line + "\n")); }

  // The payloads of "vpn://state" events up to and including one whose state is `state`.
  std::vector<std::string> states_until(const std::string& state) {
    std::vector<std::string> seen;
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      auto line = client_->read_line(0, 15s);
      if (!line) break;
      transcript_ += *line + "\n";
      auto j = nlohmann::json::parse(*line);
      if (j.value("event", "") != "vpn://state") continue;
      seen.push_back(j["payload"]["state"]);
      if (seen.back() == state) break;
    }
    return seen;
  }

  int last_core_pid() {
    std::ifstream in(record_);
    std::string line, last;
    while (std::getline(in, line))
      last = line;
    return last.empty() ? -1 : nlohmann::json::parse(last)["pid"].get<int>();
  }

  HealthPortLock port_lock_;
  TempDir app_dir_;
  TempDir data_dir_;
  std::filesystem::path record_;
  std::optional<tooltest::Child> client_;
  std::string transcript_;
};

TEST_F(Headless, ConnectDisconnectAndAKilledClientLeavesNoCore) {
  send(R"({"id":1,"cmd":"connect","args":{"serverId":"kr-seoul-1"}})");
  EXPECT_EQ(states_until("connected"), (std::vector<std::string>{"connecting", "connected"})) << transcript_;
  const int first = last_core_pid();
  ASSERT_TRUE(running(first));

  send(R"({"id":2,"cmd":"disconnect"})");
  EXPECT_EQ(states_until("idle"), (std::vector<std::string>{"disconnecting", "idle"}));
  EXPECT_TRUE(gone_within(first, 2s));

  send(R"({"id":3,"cmd":"connect","args":{"serverId":"kr-seoul-1"}})");
  EXPECT_EQ(states_until("connected"), (std::vector<std::string>{"connecting", "connected"})) << transcript_;
  const int second = last_core_pid();
  ASSERT_NE(second, first);
  ASSERT_TRUE(running(second));

  client_->signal(SIGKILL);  // no clean-up code of the client runs
  client_->wait_exit(5s);
  EXPECT_TRUE(gone_within(second, 2s));
}

TEST_F(Headless, EndOfInputRunsTheExitCleanUp) {
  send(R"({"id":1,"cmd":"connect","args":{"serverId":"kr-seoul-1"}})");
  ASSERT_EQ(states_until("connected").back(), "connected") << transcript_;
  const int core = last_core_pid();
  client_->close_stdin();
  EXPECT_EQ(client_->wait_exit(40s), std::optional<int>(0));
  EXPECT_TRUE(gone_within(core, 2s));
}

}  // namespace
}  // namespace tovu
