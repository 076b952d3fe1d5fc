// Hundreds of connect, connect-elsewhere and disconnect commands sent to tovu-headless without waiting:
// the last command stands, commands take effect in order, never two cores run, each is answered once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core_config.hpp"
#include "headless_driver.hpp"
#include "health_port_lock.hpp"
#include "process_watch.hpp"
#include "temp_dir.hpp"

namespace {

using namespace tovu::testing::headless;
using tovu::testing::pids_running;
using tovu::testing::running;

// Servers of the local service's list, and the configuration's built-in one; the stand-in core
// records the host of the document it read, so each has a host of its own.
struct Target {
  std::string id;
  std::string host;
};
const std::vector<Target> TARGETS = {{"kr-1", "198.51.100.11"},
                                     {"jp-1", "198.51.100.12"},
                                     {"us-1", "198.51.100.13"},
                                     {"fallback-1", "127.0.0.1"}};

std::string servers_body() {
  Json list = Json::array();
  for (const auto& t : TARGETS) {
    if (t.id == "fallback-1") continue;
    list.push_back({{"id", t.id},
                    {"name", "Server " + t.id},
                    {"host", t.host},
                    {"port", 443},
                    {"load_percent", 10},
                    {"is_free", true},
                    {"country_code", "JP"},
                    {"credentials",
                     {{"uuid", ""},
                      {"flow", "xtls-rprx-vision"},
                      {"sni", "www.example.com"},
                      {"public_key", "okC8gf_oorMLppeJmn1Mpy4hyj6ZrzJBP9HG5r-hgAg"},
                      {"short_id", ""},
                      {"fingerprint", "chrome"}}}});
  }
  return Json{{"servers", list}}.dump();
}

struct Command {
  std::string id;
  std::string server;  // empty: disconnect

  bool connects() const { return !server.empty(); }
  std::string line() const {
    Json j = {{"id", id}, {"cmd", connects() ? "connect" : "disconnect"}};
    if (connects()) j["args"] = {{"serverId", server}};
    return j.dump() + "\n";
  }
  std::string text() const { return connects() ? "connect " + server : "disconnect"; }
};

// What the client wrote, as far as read: answers by id and state payloads in order.
class Transcript {
public:
  explicit Transcript(Headless& client) : client_(client) {}

  // Reads for up to `wait`, returning early once `done` holds.
  bool read_until(const std::function<bool()>& done, std::chrono::milliseconds wait) {
    const auto end = tovu::testing::Clock::now() + wait;
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - tovu::testing::Clock::now());
      if (left <= 0ms) return false;
      client_.next_line([](const Json&) { return true; }, std::min<std::chrono::milliseconds>(left, 100ms));
      absorb();
    }
    return true;
  }
  void read_for(std::chrono::milliseconds wait) {
    read_until([] { return false; }, wait);
  }

  std::map<std::string, std::vector<Json>> answers;
  std::vector<Json> states;

private:
  void absorb() {
    for (; seen_ < client_.lines.size(); ++seen_) {
      const Json& j = client_.lines[seen_];
      if (j.contains("event")) {
        if (j["event"] == "vpn://state") states.push_back(j["payload"]);
      } else if (j.contains("id")) {
        answers[j["id"].is_string() ? j["id"].get<std::string>() : j["id"].dump()].push_back(j);
      }
    }
  }

  Headless& client_;
  std::size_t seen_ = 0;
};

// The host each running core read, from the stand-in's start records.
std::map<int, std::string> started_hosts(const fs::path& record) {
  std::map<int, std::string> hosts;
  std::ifstream in(record);
  std::string line;
  while (std::getline(in, line)) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j["pid"].is_number_integer())
      hosts[j["pid"].get<int>()] = j["server"].is_string() ? j["server"].get<std::string>() : "";
  }
  return hosts;
}

std::string host_of(const std::string& id) {
  for (const auto& t : TARGETS)
    if (t.id == id) return t.host;
  return {};
}

std::string describe(const Json& state) {
  std::string s = state.value("state", "?");
  if (state.contains("data") && state["data"].contains("server") && state["data"]["server"].is_object())
    s += " " + state["data"]["server"].value("id", "?");
  return s;
}

// The states a command puts first when it takes effect: "connecting X" or "disconnecting".
std::optional<std::string> command_echo(const Json& state) {
  const std::string name = state.value("state", "");
  if (name == "connecting") return describe(state);
  if (name == "disconnecting") return std::string("disconnecting");
  return std::nullopt;
}

TEST(HeadlessStorm, CommandsSentWithoutWaitingTakeEffectInOrderAndTheLastOneStands) {
  constexpr int BURSTS = 8;
  constexpr int UNITS_PER_BURST = 32;  // a unit is one command or a back-to-back pair
  const unsigned seed = 20261216;
  SCOPED_TRACE("seed " + std::to_string(seed));

  tovu::testing::HealthPortLock lock(tovu::HEALTH_INBOUND_PORT);
  tovu::testing::TempDir files;
  std::ofstream(files.path() / "servers.json") << servers_body();
  const fs::path record = files.path() / "starts.jsonl";
  DevService service({"--servers", (files.path() / "servers.json").string()});
  Headless client(config_text(service.base()), "sing-box",
                  {"TOVU_STANDIN_RECORD=" + record.string(), "TOVU_STANDIN_MODE=healthy",
                   "TOVU_STANDIN_START_DELAY_MS=0"});
  const fs::path core = fs::canonical(client.dir() / "sing-box");
  Transcript out(client);

  // Two cores alive at once, seen from outside. One /proc scan is not atomic, so an overlap counts
  // only when a core seen earlier in the scan is still alive after the later one was seen.
  std::atomic<int> samples{0};
  std::mutex overlaps_mutex;
  std::vector<std::string> overlaps;
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const auto pids = pids_running(core);
      if (pids.size() > 1) {
        for (std::size_t i = 0; i + 1 < pids.size(); ++i) {
          if (!running(pids[i])) continue;
          std::lock_guard guard(overlaps_mutex);
          overlaps.push_back(std::to_string(pids[i]) + " and " + std::to_string(pids.back()));
          break;
        }
      }
      ++samples;
      std::this_thread::sleep_for(20ms);
    }
  });

  auto send = [&](const std::vector<Command>& unit) {
    std::string bytes;
    for (const auto& c : unit)
      bytes += c.line();
    client.send_line(bytes.substr(0, bytes.size() - 1));  // one write: the pair arrives together
  };
  auto answered = [&](const std::string& id) { return out.answers.count(id) > 0; };

  // Warm-up: the service's list is known and the guest identity is in place.
  client.send_line(R"({"id":"warm-servers","cmd":"list_servers"})");
  ASSERT_TRUE(out.read_until([&] { return answered("warm-servers"); }, 30s));
  const Json listed = out.answers["warm-servers"][0]["ok"];
  ASSERT_EQ(listed.size(), 3u) << listed.dump();

  // Settles on what `last` asked for: connected to its server with exactly one core, which read
  // that server's document; or idle with no core. Then holds still for a moment.
  auto settles_on = [&](const Command& last) -> ::testing::AssertionResult {
    const std::string want = last.connects() ? "connected " + last.server : "idle";
    std::vector<int> pids;
    auto there = [&] {
      if (out.states.empty() || describe(out.states.back()) != want) return false;
      pids = pids_running(core);
      if (!last.connects()) return pids.empty();
      return pids.size() == 1 && started_hosts(record)[pids[0]] == host_of(last.server);
    };
    if (!out.read_until(there, 30s)) {
      return ::testing::AssertionFailure() << "after \"" << last.text() << "\": last state "
                                           << (out.states.empty() ? "none" : describe(out.states.back()))
                                           << ", " << pids.size() << " core(s) alive";
    }
    const std::size_t states_then = out.states.size();
    const auto pids_then = pids;
    out.read_for(300ms);
    if (out.states.size() != states_then || pids_running(core) != pids_then) {
      return ::testing::AssertionFailure()
             << "after \"" << last.text() << "\" the client moved on to " << describe(out.states.back());
    }
    return ::testing::AssertionSuccess();
  };

  Command warm{"warm-connect", "kr-1"};
  send({warm});
  ASSERT_TRUE(settles_on(warm));

  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
  auto any_server = [&] { return TARGETS[pick(static_cast<int>(TARGETS.size()))].id; };
  auto other_server = [&](const std::string& not_this) {
    std::string s;
    do
      s = any_server();
    while (s == not_this);
    return s;
  };

  std::vector<Command> all;
  int next = 0;
  for (int burst = 0; burst < BURSTS; ++burst) {
    SCOPED_TRACE("burst " + std::to_string(burst));
    const std::size_t states_before = out.states.size();
    std::vector<Command> sent;
    for (int u = 0; u < UNITS_PER_BURST; ++u) {
      auto make = [&](std::string server) {
        std::string id = "c";  // appended, not "c" + ...: g++ 12 warns wrongly on that (-Wrestrict)
        id += std::to_string(next++);
        return Command{std::move(id), std::move(server)};
      };
      std::vector<Command> unit;
      // Even bursts end on a connect, odd ones on a disconnect.
      const int kind = u + 1 == UNITS_PER_BURST ? (burst % 2 == 0 ? 3 : 4) : pick(6);
      switch (kind) {
        case 0:  // connect A, connect B back to back
        case 3: {
          const std::string a = any_server();
          unit = {make(a), make(other_server(a))};
          break;
        }
        case 1:  // disconnect, connect back to back
          unit = {make(""), make(any_server())};
          break;
        case 2:  // connect, disconnect back to back
        case 4:
          unit = {make(any_server()), make("")};
          break;
        case 5:  // one command alone
          unit = {pick(3) == 0 ? make("") : make(any_server())};
          break;
      }
      send(unit);
      sent.insert(sent.end(), unit.begin(), unit.end());
      // Mostly none, sometimes long enough for a core to start and be replaced while it runs.
      const int pause = pick(8);
      out.read_for(pause < 4 ? 1ms : pause < 7 ? std::chrono::milliseconds(pick(40)) : 250ms);
    }

    ASSERT_TRUE(out.read_until(
        [&] {
          return std::all_of(sent.begin(), sent.end(), [&](const Command& c) { return answered(c.id); });
        },
        60s))
        << "not every command of the burst was answered";
    EXPECT_TRUE(settles_on(sent.back()));

    // Each state a command puts first names that command; in order, so they must follow the
    // commands' own order (a command may be passed over, never two swapped).
    std::size_t j = 0;
    for (std::size_t i = states_before; i < out.states.size(); ++i) {
      const auto echo = command_echo(out.states[i]);
      if (!echo) continue;
      while (j < sent.size() &&
             (sent[j].connects() ? "connecting " + sent[j].server : "disconnecting") != *echo)
        ++j;
      ASSERT_LT(j, sent.size()) << "state \"" << *echo << "\" (state event " << i
                                << ") does not follow the commands' order";
      ++j;
    }
    all.insert(all.end(), sent.begin(), sent.end());
  }

  // What the client itself says, asked the same way.
  client.send_line(R"({"id":"final-state","cmd":"get_state"})");
  ASSERT_TRUE(out.read_until([&] { return answered("final-state"); }, 30s));
  const Json final_state = out.answers["final-state"][0]["ok"];
  EXPECT_EQ(describe(final_state), all.back().connects() ? "connected " + all.back().server : "idle");

  client.child().close_stdin();
  EXPECT_EQ(client.child().wait_exit(40s), std::optional<int>(0));
  out.read_for(100ms);
  EXPECT_TRUE(out.read_until([&] { return pids_running(core).empty(); }, 5s)) << "a core outlived the client";
  sampler.request_stop();
  sampler.join();

  // Every command answered once, with `ok` (a passed-over connect answers too), and nothing else.
  std::size_t answers = 0;
  for (const auto& c : all) {
    const auto& got = out.answers[c.id];
    ASSERT_EQ(got.size(), 1u) << c.id << " (" << c.text() << ") answered " << got.size() << " times";
    EXPECT_TRUE(got[0].contains("ok") && !got[0].contains("err")) << c.id << ": " << got[0].dump();
  }
  for (const auto& [id, got] : out.answers)
    answers += got.size();
  EXPECT_EQ(answers, all.size() + 3) << "answers to ids never sent";  // + the two warm-ups and get_state

  EXPECT_TRUE(overlaps.empty()) << overlaps.size() << " samples saw two cores alive, first: " << overlaps[0];
  EXPECT_GT(samples.load(), 100) << "too few samples to say no two cores were alive";
  const auto starts = started_hosts(record).size();
  EXPECT_GT(starts, static_cast<std::size_t>(BURSTS)) << "no core was replaced while it ran";
  std::cout << all.size() << " commands, " << starts << " cores started, " << samples.load() << " samples\n";
}

}  // namespace
