// tovu-headless.exe of the Windows build under Wine, driven from here against the local service,
// with the stand-in core.exe beside it under the core's Windows names: the tunnel through the
// real Windows client, a fatal core line, and a client killed outright taking its core with it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_config.hpp"
#include "headless_driver.hpp"
#include "health_port_lock.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovu::testing::headless::DevService;
using tovu::testing::headless::Json;

const fs::path WINDOWS_BIN = TOVU_WINDOWS_BIN_DIR;

// Whether something accepts connections on the loopback port.
bool port_open(std::uint16_t port) { return !tovu::testing::loopback_port_free(port); }

bool port_closed_within(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (port_open(port) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  return !port_open(port);
}

class WineHeadless : public ::testing::Test {
protected:
  void SetUp() override {
    for (auto* exe : {"tovu-headless.exe", "core-standin.exe"})
      ASSERT_TRUE(fs::exists(WINDOWS_BIN / exe)) << "build the windows preset first: " << WINDOWS_BIN / exe;
    fs::copy_file(WINDOWS_BIN / "tovu-headless.exe", dir_.path() / "tovu-headless.exe");
    std::ofstream(dir_.path() / "tovu.config.toml") << tovu::testing::headless::config_text(service_.base());
  }

  // Puts the stand-in where the client looks for its core, under `name` ("binaries/..." allowed).
  void install_core(const std::string& name) {
    fs::create_directories((dir_.path() / name).parent_path());
    fs::copy_file(WINDOWS_BIN / "core-standin.exe", dir_.path() / name);
  }

  void start(std::vector<std::string> env = {}) {
    client_.emplace(std::vector<std::string>{TOVU_WINE_RUN, (dir_.path() / "tovu-headless.exe").string()},
                    env, dir_.path().string());
  }

  // Under Debian 13's Wine (scripts/wine-trixie.sh), which runs Go programs and so the real core.
  void start_under_newer_wine() {
    client_.emplace(
        std::vector<std::string>{"/bin/bash", TOVU_WINE_TRIXIE_RUN, "--bind", dir_.path().string(),
                                 (dir_.path() / "tovu-headless.exe").string()},
        std::vector<std::string>{}, dir_.path().string());
  }

  // Whether a process started from this test's folder still runs.
  bool a_process_from_here_runs() const {
    const std::string here = dir_.path().filename().string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      std::string line((std::istreambuf_iterator<char>(in)), {});
      if (line.find("sing-box.exe") != std::string::npos && line.find(here) != std::string::npos) return true;
    }
    return false;
  }

  Json call(const std::string& cmd, const Json& args = Json::object()) {
    const int id = ++next_id_;
    EXPECT_TRUE(client_->write_stdin(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n"));
    auto found = next([&](const Json& j) { return j.contains("id") && j["id"] == id; }, 60s);
    EXPECT_TRUE(found) << "no answer to " << cmd << "\n" << transcript_;
    return found.value_or(Json::object());
  }

  // The first state event whose state is `state`, among those since the last one found; an
  // answer read meanwhile may already have passed it.
  std::optional<Json> state(const std::string& state, std::chrono::milliseconds limit = 60s) {
    auto is = [&](const Json& j) {
      return j.value("event", "") == "vpn://state" && j["payload"]["state"] == state;
    };
    for (; state_cursor_ < lines_.size(); ++state_cursor_)
      if (is(lines_[state_cursor_])) return lines_[state_cursor_++];
    auto found = next(is, limit);
    state_cursor_ = lines_.size();
    return found;
  }

  std::optional<Json> next(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit) {
    const auto end = tovu::testing::Clock::now() + limit;
    while (tovu::testing::Clock::now() < end) {
      auto line = client_->read_line(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(end - tovu::testing::Clock::now()));
      if (!line) return std::nullopt;
      transcript_ += *line + "\n";
      Json j = Json::parse(*line, nullptr, false);
      if (j.is_discarded()) {
        ADD_FAILURE() << "not JSON: " << *line;
        continue;
      }
      lines_.push_back(j);
      if (pred(j)) return j;
    }
    return std::nullopt;
  }

  tovu::testing::HealthPortLock port_lock_{tovu::HEALTH_INBOUND_PORT};
  DevService service_;
  tovu::testing::TempDir dir_;
  std::optional<tovu::testing::Child> client_;
  std::string transcript_;
  std::vector<Json> lines_;
  std::size_t state_cursor_ = 0;
  int next_id_ = 0;
};

TEST_F(WineHeadless, ConnectDisconnectAndAKilledClientTakesItsCore) {
  install_core("sing-box-x86_64-pc-windows-msvc.exe");
  start({"TOVU_STANDIN_MODE=healthy"});
  auto servers = call("list_servers");
  ASSERT_TRUE(servers.contains("ok") && servers["ok"].is_array() && !servers["ok"].empty()) << transcript_;
  const std::string id = servers["ok"][0]["id"];

  ASSERT_TRUE(call("connect", {{"serverId", id}}).contains("ok")) << transcript_;
  ASSERT_TRUE(state("connected")) << transcript_;
  EXPECT_TRUE(port_open(tovu::HEALTH_INBOUND_PORT)) << "the core's local proxy";

  ASSERT_TRUE(call("disconnect").contains("ok")) << transcript_;
  ASSERT_TRUE(state("idle")) << transcript_;
  EXPECT_TRUE(port_closed_within(tovu::HEALTH_INBOUND_PORT, 5s)) << "the core ended on disconnect";

  ASSERT_TRUE(call("connect", {{"serverId", id}}).contains("ok")) << transcript_;
  ASSERT_TRUE(state("connected")) << transcript_;
  client_->signal(SIGKILL);  // none of the client's own clean-up runs
  client_->wait_exit(10s);
  EXPECT_TRUE(port_closed_within(tovu::HEALTH_INBOUND_PORT, 10s)) << "the core died with the client";
}

TEST_F(WineHeadless, FatalCoreLineFailsTheAttempt) {
  install_core("binaries/sing-box.exe");
  start({"TOVU_STANDIN_MODE=fatal", "TOVU_STANDIN_FATAL_MESSAGE=start service: Fatal trouble"});
  auto servers = call("list_servers");
  ASSERT_TRUE(servers.contains("ok") && !servers["ok"].empty()) << transcript_;
  ASSERT_TRUE(call("connect", {{"serverId", servers["ok"][0]["id"]}}).contains("ok")) << transcript_;
  auto failed = state("failed");
  ASSERT_TRUE(failed) << transcript_;
  EXPECT_NE(failed->dump().find("FATAL[0000] start service: Fatal trouble"), std::string::npos)
      << failed->dump();
}

// The real Windows core under the newer Wine: Wine loads no TUN driver, so the connect ends in
// "failed" with the core's own line about its TUN device, and no core is left behind.
TEST_F(WineHeadless, TheRealCoreFailsWithItsOwnTunLineAndLeavesNothing) {
  if (!fs::exists(TOVU_WINDOWS_CORE)) GTEST_SKIP() << "the Windows build cross-built no core";
  if (::geteuid() != 0) GTEST_SKIP() << "the Debian 13 chroot needs root";
  fs::create_directories(dir_.path() / "binaries");
  fs::copy_file(TOVU_WINDOWS_CORE, dir_.path() / "binaries" / "sing-box.exe");
  start_under_newer_wine();
  auto servers = call("list_servers");
  ASSERT_TRUE(servers.contains("ok") && !servers["ok"].empty()) << transcript_;
  ASSERT_TRUE(call("connect", {{"serverId", servers["ok"][0]["id"]}}).contains("ok")) << transcript_;
  auto failed = state("failed", 120s);
  ASSERT_TRUE(failed) << transcript_;
  EXPECT_NE(failed->dump().find("FATAL[0000] start service: start inbound/tun[tun-in]"), std::string::npos)
      << failed->dump();
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (a_process_from_here_runs() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(a_process_from_here_runs()) << "a core is left";
  client_->close_stdin();
  EXPECT_EQ(client_->wait_exit(60s), std::optional<int>(0)) << transcript_;
}

// The end of input runs the exit clean-up, which ends this installation's core, and the client
// exits 0.
TEST_F(WineHeadless, EndOfInputEndsTheCoreAndTheClient) {
  install_core("sing-box.exe");
  start({"TOVU_STANDIN_MODE=healthy"});
  auto servers = call("list_servers");
  ASSERT_TRUE(servers.contains("ok") && !servers["ok"].empty()) << transcript_;
  ASSERT_TRUE(call("connect", {{"serverId", servers["ok"][0]["id"]}}).contains("ok")) << transcript_;
  ASSERT_TRUE(state("connected")) << transcript_;
  client_->close_stdin();
  EXPECT_EQ(client_->wait_exit(60s), std::optional<int>(0)) << transcript_;
  EXPECT_TRUE(port_closed_within(tovu::HEALTH_INBOUND_PORT, 5s));
}

}  // namespace
