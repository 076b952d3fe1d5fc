// Commands that overlap or follow each other at once: the last one stands, a core only ever reads
// its own attempt's document, and never two cores run at once.
#include <sys/stat.h>

#include "tunnel_fixture.hpp"

namespace tovu {
namespace {

using namespace testing;

TEST_F(Tunnel, SecondConnectWhileTheFirstAwaitsTheIdentityWins) {
  install_core();
  api_.script("/auth/register", {Reply(200, R"({"device_id":"dev-9","vpn_uuid":"from-the-service"})",
                                       "application/json", {}, 800ms)});
  app({listed_server("a"), listed_server("b")});

  auto first = start_command(*app_, "connect", {{"serverId", "a"}});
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

  auto pending = start_command(*app_, "connect", {{"serverId", "a"}});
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
  EXPECT_EQ(app_->connection.live_cores().most_alive(), 1u);
}

// Processes running the core at `exe` right now, zombies excluded.
std::size_t cores_running(const std::filesystem::path& exe) { return pids_running(exe).size(); }

// Many pairs of commands sent back to back, as a fast user or the tray sends them. After each
// pair: the state is what the second command asked for, a core runs exactly when connected or
// connecting, it read the document of the server the state names, and never were two alive.
TEST_F(Tunnel, BackToBackCommandsLeaveTheLastOneStanding) {
  constexpr int PAIRS = 300;
  install_core();
  store_guest();
  const auto core = exe_dir_.path() / "sing-box";
  std::vector<Server> list;
  for (int i = 0; i < PAIRS; ++i) {
    list.push_back(listed_server("a" + std::to_string(i), "198.51.100." + std::to_string(1 + i % 200)));
    list.push_back(listed_server("b" + std::to_string(i), "203.0.113." + std::to_string(1 + i % 200)));
  }
  app(list);

  // Waits for the core whose document names `host` to have started, and returns how many starts
  // there were then.
  auto started_on = [&](const std::string& host) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      auto all = starts();
      if (!all.empty() && all.back().server == host) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  };
  std::size_t two_alive = 0;
  for (int i = 0; i < PAIRS; ++i) {
    SCOPED_TRACE("pair " + std::to_string(i));
    const Server& a = list[2 * i];
    const Server& b = list[2 * i + 1];
    switch (i % 3) {
      case 0: {  // connect A then B: B stands, and its core read B's document
        auto first = start_command(*app_, "connect", {{"serverId", a.id}});
        auto second = start_command(*app_, "connect", {{"serverId", b.id}});
        ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
        ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
        ASSERT_TRUE(started_on(b.host)) << "the core never read B's document";
        const auto state = current();
        ASSERT_TRUE(state.server.has_value()) << to_json(state).dump();
        EXPECT_EQ(state.server->id, b.id);
        break;
      }
      case 1: {  // disconnect then connect: connected to B, not idle
        auto first = start_command(*app_, "disconnect");
        auto second = start_command(*app_, "connect", {{"serverId", b.id}});
        ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
        ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
        ASSERT_TRUE(started_on(b.host));
        const auto state = current();
        ASSERT_TRUE(state.server.has_value()) << to_json(state).dump();
        EXPECT_EQ(state.server->id, b.id);
        break;
      }
      case 2: {  // connect then disconnect: idle, and no core left
        auto first = start_command(*app_, "connect", {{"serverId", a.id}});
        auto second = start_command(*app_, "disconnect");
        ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
        ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
        // Idle comes once the core is gone: at idle, no core of this client lives.
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (to_json(current()) != to_json(ConnectionState::idle()) &&
               std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(2ms);
        EXPECT_EQ(to_json(current()), to_json(ConnectionState::idle()));
        EXPECT_EQ(app_->connection.live_cores().alive(), 0u) << "a core lives on under idle";
        EXPECT_EQ(cores_running(core), 0u);
        break;
      }
    }
    two_alive += cores_running(core) > 1 ? 1 : 0;
  }
  EXPECT_EQ(two_alive, 0u);
  EXPECT_EQ(app_->connection.live_cores().most_alive(), 1u);
}

// Reports nothing and keeps no attempt alive, so the probe ends at once.
class QuietObserver : public CoreObserver {
public:
  void core_log(std::string text) override {
    std::lock_guard lock(mutex);
    logs.push_back(std::move(text));
  }
  void core_fatal(std::uint64_t, std::string) override {}
  void core_exited(std::uint64_t) override {}
  void core_healthy(std::uint64_t, const Server&) override {}
  void core_unhealthy(std::uint64_t, std::string) override {}
  bool attempt_alive(std::uint64_t) const override { return false; }

  std::mutex mutex;
  std::vector<std::string> logs;
};

Task<bool> wait_gone(LiveCores& live, std::chrono::milliseconds bound) {
  co_await live.wait_all_gone(bound);
  co_return true;
}

TEST_F(Tunnel, NewStartWaitsForThePreviousCoreToBeGone) {
  const auto script = exe_dir_.path() / "sing-box";
  std::ofstream(script) << "#!/bin/sh\nexec sleep 30\n";
  ::chmod(script.c_str(), 0755);
  QuietObserver observer;
  LiveCores live;
  CoreSettings settings{static_cast<std::uint16_t>(refused_port()), quick_health()};
  auto launcher = child_core_launcher(exe_dir_.path());
  auto stop = run_task(*runtime_, spawn_core(runtime_->executor(), observer, live, *launcher, settings,
                                             CoreLaunch{"unused.json", "", listed_server("a"), "info"}, 1));
  ASSERT_TRUE(stop.has_value()) << stop.error();
  EXPECT_EQ(live.alive(), 1u);

  // Bounded: a core that does not go away delays a start, it does not block it.
  auto t0 = std::chrono::steady_clock::now();
  run_task(*runtime_, wait_gone(live, 600ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 550ms);

  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop->send();
  });
  t0 = std::chrono::steady_clock::now();
  run_task(*runtime_, wait_gone(live, 20s));
  const auto waited = std::chrono::steady_clock::now() - t0;
  stopper.join();
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(live.alive(), 0u);

  // Nothing alive: no wait at all.
  t0 = std::chrono::steady_clock::now();
  run_task(*runtime_, wait_gone(live, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

}  // namespace
}  // namespace tovu
