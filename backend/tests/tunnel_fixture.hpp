#pragma once
// The tunnel against real processes: the stand-in core (or a small script) in a temporary core
// directory, a loopback fake of the service, a local proxy port of the test's own, and the
// commands sent through the dispatcher as a host sends them.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command_call.hpp"
#include "commands.hpp"
#include "fake_server.hpp"
#include "loopback.hpp"
#include "process_watch.hpp"
#include "temp_dir.hpp"

namespace tovu::testing {

using namespace std::chrono_literals;

inline const std::filesystem::path STANDIN = std::filesystem::path(TOVU_BIN_DIR) / "core-standin";
inline constexpr const char* GUEST_UUID = "4b1e0c55-1111-4222-8333-944455556666";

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
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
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
  bool wait_state_payload(const Json& payload, std::chrono::milliseconds limit = 15s) {
    return wait_until(
        [&](const auto& evs) {
          return std::any_of(evs.begin(), evs.end(),
                             [&](const auto& e) { return e.name == "vpn://state" && e.payload == payload; });
        },
        limit);
  }
  bool wait_state(const std::string& state, std::chrono::milliseconds limit = 15s) {
    return wait_until(
        [&](const auto& evs) {
          return std::any_of(evs.begin(), evs.end(), [&](const auto& e) {
            return e.name == "vpn://state" && e.payload["state"] == state;
          });
        },
        limit);
  }
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = 15s) {
    return wait_until(
        [&](const auto& evs) {
          return std::any_of(evs.begin(), evs.end(),
                             [&](const auto& e) { return e.name == "vpn://log" && e.payload == text; });
        },
        limit);
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

inline std::size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); }));
}

inline Server listed_server(const std::string& id, const std::string& host = "198.51.100.7") {
  Server s;
  s.id = id;
  s.name = "Server " + id;
  s.host = host;
  s.port = 443;
  s.load_percent = 30;
  s.country_code = "JP";
  s.credentials = VlessCredentials{"uuid-from-the-list",
                                   "xtls-rprx-vision",
                                   "www.example.com",
                                   "okC8gf_oorMLppeJmn1Mpy4hyj6ZrzJBP9HG5r-hgAg",
                                   "",
                                   "chrome"};
  return s;
}

// One start of a core, as the stand-in recorded it.
struct Started {
  std::vector<std::string> argv;
  std::string cwd;
  int pid = 0;
  Json server;  // the VLESS server of the document the core read
};

// Short probe timings, for tests where the probe has to fail.
inline HealthTimings quick_health() {
  return HealthTimings{std::chrono::milliseconds(50), std::chrono::milliseconds(300),
                       std::chrono::milliseconds(50)};
}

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
    tunnel_.core_dir = exe_dir_.path();
    tunnel_.proxy_port = static_cast<std::uint16_t>(refused_port());
    tunnel_.registration =
        RegistrationTimings{std::chrono::milliseconds(5000), std::chrono::milliseconds(20)};

    config_.api_base_url = api_.url();
    config_.servers_timeout_secs = 5;
    config_.server_id = "builtin-1";
    config_.server_name = "Built-in";
    config_.server_host = "203.0.113.5";
    config_.server_port = 8443;
    config_.country_code = "KR";
    config_.sni = "www.example.org";
    config_.public_key = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";
    config_.short_id = "0a1b";
  }

  void TearDown() override {
    runtime_->shutdown();
    app_.reset();
    ::unsetenv("TOVU_STANDIN_RECORD");
    ::unsetenv("TOVU_STANDIN_MODE");
  }

  void install_core(const std::string& name = "sing-box") {
    std::filesystem::copy_file(STANDIN, exe_dir_.path() / name);
  }
  void store_guest() { ASSERT_TRUE(Store{store_dir_.path()}.save_guest(GuestCreds{"device-1", GUEST_UUID})); }

  // A fresh client whose server list is `list`, set the way list_servers sets it.
  App& app(std::vector<Server> list = {}) {
    if (app_) {
      runtime_->shutdown();
      app_.reset();
      host_.clear();
      runtime_ = std::make_unique<Runtime>(2);
    }
    Endpoints endpoints;
    endpoints.ip_lookup_url = api_.url("ip?format=json");
    app_ = std::make_unique<App>(*runtime_, host_, Store{store_dir_.path()}, config_, tunnel_, endpoints);
    run_task(*runtime_, set_list(app_->connection, std::move(list)));
    return *app_;
  }

  static Task<bool> set_list(Connection& connection, std::vector<Server> list) {
    co_await connection.set_server_list(std::move(list));
    co_return true;
  }

  Outcome connect(const std::string& id) { return call_command(*app_, "connect", {{"serverId", id}}); }
  Outcome disconnect() { return call_command(*app_, "disconnect"); }
  ConnectionState current() { return run_task(*runtime_, app_->connection.snapshot()); }

  std::vector<Started> starts() const {
    std::vector<Started> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // no line end yet: the stand-in is still writing this record
      auto j = nlohmann::json::parse(line);
      out.push_back(
          {j["argv"].get<std::vector<std::string>>(), j["cwd"], j["pid"], j.value("server", Json())});
    }
    return out;
  }

  TempDir exe_dir_;
  TempDir store_dir_;
  std::filesystem::path record_;
  FakeServer api_;
  AppConfig config_;
  TunnelSettings tunnel_;
  EventHost host_;
  std::unique_ptr<Runtime> runtime_ = std::make_unique<Runtime>(2);
  std::unique_ptr<App> app_;
};

}  // namespace tovu::testing
