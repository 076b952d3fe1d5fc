#pragma once
// Drives a copy of tovu-headless in a directory of its own, beside its own tovu.config.toml, with the
// store under a private XDG_DATA_HOME; and the local operator service it talks to.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace tovu::testing::headless {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

inline fs::path bin_dir() { return TOVU_BIN_DIR; }

class DevService {
public:
  explicit DevService(std::vector<std::string> flags = {}) {
    std::vector<std::string> argv{(bin_dir() / "dev-service").string(), "--port", "0"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    child_ = std::make_unique<Child>(argv);
    auto line = child_->wait_for_line(0, "listening ", 20s);
    if (!line) throw std::runtime_error("dev-service did not start");
    port_ = std::stoi(line->substr(line->find(' ') + 1));
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// A configuration whose service is `api_base_url`; `extra` is appended as is.
inline std::string config_text(const std::string& api_base_url, const std::string& extra = {}) {
  return "api_base_url = \"" + api_base_url + "\"\n" +
         "servers_timeout_secs = 3\nservers_max_attempts = 1\n"
         "server_id = \"fallback-1\"\nserver_name = \"Fallback\"\nserver_host = \"127.0.0.1\"\n"
         "server_port = 443\ncountry_code = \"KR\"\nsni = \"www.example.com\"\npublic_key = "
         "\"okC8gf_oorMLppeJmn1Mpy4hyj6ZrzJBP9HG5r-hgAg\"\n"
         "short_id = \"0123456789abcdef\"\n" +
         extra;
}

class Headless {
public:
  // `core_name`, when given, puts the stand-in core beside the client under that name.
  explicit Headless(const std::string& config, const std::string& core_name = {},
                    std::vector<std::string> env = {}) {
    const fs::path& dir = dir_.path();
    fs::copy_file(bin_dir() / "tovu-headless", dir / "tovu-headless");
    std::ofstream(dir / "tovu.config.toml") << config;
    if (!core_name.empty()) fs::copy_file(bin_dir() / "core-standin", dir / core_name);
    env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    child_ = std::make_unique<Child>(std::vector<std::string>{(dir / "tovu-headless").string()}, env,
                                     dir.string());
  }

  const fs::path& dir() const { return dir_.path(); }
  fs::path store_dir() const { return dir_.path() / "data" / "rav.uzovuda.dazirez"; }
  Child& child() { return *child_; }

  void send_line(const std::string& line) { ASSERT_TRUE(child_->write_stdin(line + "\n")); }

  // Sends a command and returns its answer line ({"id", "ok"|"err"}), collecting events meanwhile.
  Json call(const std::string& cmd, const Json& args = Json::object(),
            std::chrono::milliseconds timeout = 30s) {
    const int id = ++next_id_;
    Json req = {{"id", id}, {"cmd", cmd}, {"args", args}};
    send_line(req.dump());
    auto found = next_line([&](const Json& j) { return j.contains("id") && j["id"] == id; }, timeout);
    if (!found) ADD_FAILURE() << "no answer to " << cmd;
    return found.value_or(Json::object());
  }

  // Waits for an event matching `pred` among those seen since the last call to this function.
  std::optional<Json> wait_event(const std::function<bool(const Json&)>& pred,
                                 std::chrono::milliseconds timeout = 30s) {
    for (; event_cursor_ < events.size(); ++event_cursor_)
      if (pred(events[event_cursor_])) return events[event_cursor_++];
    auto found = next_line([&](const Json& j) { return j.contains("event") && pred(j); }, timeout);
    event_cursor_ = events.size();
    return found;
  }

  std::optional<Json> wait_state(const std::string& state, std::chrono::milliseconds timeout = 30s) {
    return wait_event(
        [&](const Json& e) { return e["event"] == "vpn://state" && e["payload"]["state"] == state; },
        timeout);
  }

  // Every log line seen so far.
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e["event"] == "vpn://log") out.push_back(e["payload"].get<std::string>());
    return out;
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e["event"] == "vpn://state") out.push_back(e["payload"]["state"].get<std::string>());
    return out;
  }

  // Reads further lines until one matches; events are kept in `events`.
  std::optional<Json> next_line(const std::function<bool(const Json&)>& pred,
                                std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto line = child_->read_line(0, left);
      if (!line) return std::nullopt;
      Json j = Json::parse(*line, nullptr, false);
      if (j.is_discarded()) {
        ADD_FAILURE() << "not JSON: " << *line;
        continue;
      }
      lines.push_back(j);
      if (j.contains("event")) events.push_back(j);
      if (pred(j)) return j;
    }
    return std::nullopt;
  }

  std::vector<Json> lines;
  std::vector<Json> events;

private:
  tovu::testing::TempDir dir_;  // before child_: the client is stopped before its folder goes
  std::unique_ptr<Child> child_;
  int next_id_ = 0;
  std::size_t event_cursor_ = 0;
};

}  // namespace tovu::testing::headless
