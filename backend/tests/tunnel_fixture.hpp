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
#include "recording_host.hpp"
#include "sample_config.hpp"
#include "temp_dir.hpp"

namespace tovu::testing {

using namespace std::chrono_literals;

inline const std::filesystem::path STANDIN = std::filesystem::path(TOVU_BIN_DIR) / "core-standin";
inline constexpr const char* GUEST_UUID = "4b1e0c55-1111-4222-8333-944455556666";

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

    config_ = sample_config(api_.url());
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
  RecordingHost host_;
  std::unique_ptr<Runtime> runtime_ = std::make_unique<Runtime>(2);
  std::unique_ptr<App> app_;
};

}  // namespace tovu::testing
