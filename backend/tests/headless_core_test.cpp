// tovu-headless with the stand-in core beside it: the tunnel through the real client, its exit
// clean-up, and a client killed outright.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_id.hpp"
#include "child_process.hpp"
#include "core_config.hpp"
#include "health_port_lock.hpp"
#include "process_watch.hpp"
#include "store.hpp"
#include "temp_dir.hpp"

namespace tovu {
namespace {

using namespace std::chrono_literals;
using testing::gone_within;
using testing::HealthPortLock;
using testing::running;
using testing::TempDir;

const std::filesystem::path STANDIN = std::filesystem::path(TOVU_BIN_DIR) / "core-standin";
constexpr const char* GUEST_UUID = "4b1e0c55-1111-4222-8333-944455556666";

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

  HealthPortLock port_lock_{HEALTH_INBOUND_PORT};
  TempDir app_dir_;
  TempDir data_dir_;
  std::filesystem::path record_;
  std::optional<testing::Child> client_;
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

// Quitting ends this installation's cores, one left by an earlier crashed run included, and
// nothing else: a program of the same name elsewhere lives on.
TEST_F(Headless, ExitEndsOnlyThisInstallationsCores) {
  const auto elsewhere = data_dir_.path() / "other-client";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::copy_file("/bin/sleep", elsewhere / "sing-box");
  testing::Child bystander({(elsewhere / "sing-box").string(), "60"});
  // Any candidate path of this installation counts; this one is not the core in use.
  std::filesystem::create_directories(app_dir_.path() / "binaries");
  std::filesystem::copy_file("/bin/sleep", app_dir_.path() / "binaries" / "sing-box");
  testing::Child leftover({(app_dir_.path() / "binaries" / "sing-box").string(), "60"});
  ASSERT_TRUE(running(bystander.pid()));

  send(R"({"id":1,"cmd":"connect","args":{"serverId":"kr-seoul-1"}})");
  ASSERT_EQ(states_until("connected").back(), "connected") << transcript_;
  const int core = last_core_pid();
  client_->signal(SIGTERM);
  EXPECT_EQ(client_->wait_exit(20s), std::optional<int>(0));

  EXPECT_TRUE(gone_within(core, 2s));
  EXPECT_TRUE(gone_within(leftover.pid(), 2s)) << "an earlier run's core of this installation";
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(running(bystander.pid())) << "another program's process";
}

}  // namespace
}  // namespace tovu
