#include "child_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tovu::testing::Child;
using tovu::testing::Socket;

// A scratch directory holding the stand-in under one of the core's names and its document.
class StandinTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("standin-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    exe_ = dir_ / "sing-box";
    fs::copy_file(CORE_STANDIN_BIN, exe_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write_config(const std::string& text) {
    std::ofstream(dir_ / "run.json") << text;
    return (dir_ / "run.json").string();
  }

  static std::string document(int port, const std::string& level = "info") {
    return R"({"inbounds": [{"type": "tun", "tag": "tun-in"},
                {"type": "mixed", "tag": "health-in", "listen": "127.0.0.1", "listen_port": )" +
           std::to_string(port) + R"(}], "log": {"level": ")" + level + R"(", "timestamp": true}})";
  }

  std::unique_ptr<Child> start(const std::vector<std::string>& env = {},
                               const std::string& config = "run.json") {
    return std::make_unique<Child>(
        std::vector<std::string>{exe_.string(), "run", "-c", config, "--disable-color"}, env, dir_.string());
  }

  // Waits for the inbound's start line and returns the port it names.
  static int started_port(Child& core, std::chrono::milliseconds timeout = 5000ms) {
    auto line = core.wait_for_line(1, "tcp server started at 127.0.0.1:", timeout);
    if (!line) return -1;
    return std::stoi(line->substr(line->rfind(':') + 1));
  }

  fs::path dir_;
  fs::path exe_;
};

TEST_F(StandinTest, HealthyProxyAnswersProbeLocallyAndStopsOnSigterm) {
  write_config(document(0));
  auto core = start({"TOVU_STANDIN_RECORD=" + (dir_ / "record.jsonl").string()});
  int port = started_port(*core);
  ASSERT_GT(port, 0);
  EXPECT_TRUE(core->wait_for_line(1, "INFO sing-box started", 5s));

  struct Case {
    std::string request;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"GET http://cp.example/generate_204 HTTP/1.1\r\nHost: cp.example\r\n\r\n", "HTTP/1.1 204 No Content"},
      {"GET http://check.example:8080/generate_204?x=1 HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 204 No Content"},
      {"GET http://cp.example/other HTTP/1.1\r\nHost: cp.example\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /generate_204 HTTP/1.1\r\nHost: cp.example\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& tc : cases) {
    Socket s(port);
    ASSERT_GE(s.fd(), 0);
    s.send(tc.request);
    bool timed_out = false;
    std::string reply = s.receive(SIZE_MAX, &timed_out);
    EXPECT_FALSE(timed_out) << tc.request;
    EXPECT_TRUE(reply.starts_with(tc.status_line + "\r\n")) << tc.request << " -> " << reply;
  }

  // CONNECT is accepted and then echoes: it never reaches anything beyond this host.
  {
    Socket s(port);
    s.send("CONNECT secure.example:443 HTTP/1.1\r\nHost: secure.example:443\r\n\r\n");
    std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    EXPECT_EQ(s.receive(established.size()), established);
    s.send("ping");
    EXPECT_EQ(s.receive(4), "ping");
  }

  EXPECT_TRUE(core->wait_for_line(1, "inbound/mixed[health-in]: inbound connection to cp.example:80", 5s));
  EXPECT_TRUE(core->wait_for_line(1, "inbound connection to secure.example:443", 5s));

  core->signal(SIGTERM);
  EXPECT_EQ(core->wait_exit(5s), 0);
  std::string out = core->drain(1, 1s);
  std::regex stamped(R"([+-]\d{4} \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} INFO .+)");
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;

  std::ifstream rec(dir_ / "record.jsonl");
  std::string first;
  ASSERT_TRUE(std::getline(rec, first));
  json r = json::parse(first);
  EXPECT_EQ(r["argv"], json({exe_.string(), "run", "-c", "run.json", "--disable-color"}));
  EXPECT_EQ(fs::path(r["cwd"].get<std::string>()), fs::canonical(dir_));
  EXPECT_EQ(r["pid"], core->pid());
}

// With users on the inbound, as the client's document has them, only their Basic credentials
// get anything through: every other request, CONNECT included, is answered 407.
TEST_F(StandinTest, AnInboundWithUsersDemandsTheirCredentials) {
  json doc = json::parse(document(0));
  doc["inbounds"][1]["users"] = json::array({{{"username", "0a1b"}, {"password", "c2d3e4"}}});
  write_config(doc.dump());
  auto core = start();
  int port = started_port(*core);
  ASSERT_GT(port, 0);
  const std::string right = "Proxy-Authorization: Basic MGExYjpjMmQzZTQ=\r\n";  // 0a1b:c2d3e4
  struct Case {
    std::string request;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"GET http://cp.example/generate_204 HTTP/1.1\r\n" + right + "\r\n", "HTTP/1.1 204 No Content"},
      {"GET http://cp.example/generate_204 HTTP/1.1\r\nproxy-authorization:   basic MGExYjpjMmQzZTQ=\r\n\r\n",
       "HTTP/1.1 204 No Content"},
      {"GET http://cp.example/generate_204 HTTP/1.1\r\nHost: cp.example\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required"},
      {"GET http://cp.example/generate_204 HTTP/1.1\r\nProxy-Authorization: Basic MGExYjp3cm9uZw==\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required"},
      {"CONNECT secure.example:443 HTTP/1.1\r\nHost: secure.example:443\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required"},
      {"POST http://cp.example/ HTTP/1.1\r\nContent-Length: 36\r\n\r\nGET http://cp.example/generate_204 "
       "HTTP/1.1\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required"},
  };
  for (const auto& tc : cases) {
    Socket s(port);
    ASSERT_GE(s.fd(), 0);
    s.send(tc.request);
    std::string reply = s.receive(SIZE_MAX);
    EXPECT_TRUE(reply.starts_with(tc.status_line + "\r\n")) << tc.request << " -> " << reply;
  }
  core->signal(SIGTERM);
  EXPECT_EQ(core->wait_exit(5s), 0);
}

TEST_F(StandinTest, BadDocumentsGiveAFatalLineAndExitOne) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // nothing: the file does not exist
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt},
      {"malformed", R"({"inbounds": [)"},
      {"not an object", "[]"},
      {"no mixed inbound", R"({"inbounds": [{"type": "tun", "tag": "tun-in"}]})"},
      {"mixed without port", R"({"inbounds": [{"type": "mixed", "tag": "h", "listen": "127.0.0.1"}]})"},
      {"unknown log level", document(0, "loud")},
      {"listens beyond loopback",
       R"({"inbounds": [{"type": "mixed", "tag": "h", "listen": "0.0.0.0", "listen_port": 0}]})"},
  };
  for (const auto& tc : cases) {
    fs::remove(dir_ / "run.json");
    if (tc.text) write_config(*tc.text);
    auto core = start();
    EXPECT_EQ(core->wait_exit(5s), 1) << tc.name;
    std::string err = core->drain(1, 1s);
    EXPECT_NE(err.find("FATAL"), std::string::npos) << tc.name << ": " << err;
    EXPECT_NE(err.find("run.json"), std::string::npos) << tc.name << ": " << err;
  }
}

TEST_F(StandinTest, FatalAndExitModes) {
  write_config(document(0));
  {
    auto core = start({"TOVU_STANDIN_MODE=fatal"});
    EXPECT_EQ(core->wait_exit(5s), 1);
    EXPECT_NE(core->drain(1, 1s).find("FATAL"), std::string::npos);
  }
  {
    auto began = tovu::testing::Clock::now();
    auto core =
        start({"TOVU_STANDIN_MODE=exit", "TOVU_STANDIN_EXIT_CODE=3", "TOVU_STANDIN_EXIT_AFTER_MS=400"});
    int port = started_port(*core);
    ASSERT_GT(port, 0);
    Socket s(port);  // serves until it exits
    s.send("GET http://cp.example/generate_204 HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(s.receive().starts_with("HTTP/1.1 204"));
    EXPECT_EQ(core->wait_exit(5s), 3);
    EXPECT_GE(tovu::testing::Clock::now() - began, 380ms);
    EXPECT_EQ(core->drain(1, 1s).find("FATAL"), std::string::npos) << "an exit is not a fatal line";
  }
}

TEST_F(StandinTest, SilentRefusedAndSlowStart) {
  {
    write_config(document(0));
    auto core = start({"TOVU_STANDIN_MODE=silent"});
    int port = started_port(*core);
    ASSERT_GT(port, 0);
    Socket s(port, 1000ms);
    ASSERT_GE(s.fd(), 0);
    s.send("GET http://cp.example/generate_204 HTTP/1.1\r\n\r\n");
    bool timed_out = false;
    EXPECT_EQ(s.receive(SIZE_MAX, &timed_out), "");
    EXPECT_TRUE(timed_out) << "the connection stays open and unanswered";
  }
  {
    int port = tovu::testing::free_port();
    write_config(document(port));
    auto core = start({"TOVU_STANDIN_MODE=refuse"});
    EXPECT_TRUE(core->wait_for_line(1, "sing-box started", 5s));
    Socket s(port);
    EXPECT_EQ(s.error(), ECONNREFUSED);
    EXPECT_FALSE(core->wait_exit(200ms)) << "keeps running";
  }
  {
    int port = tovu::testing::free_port();
    write_config(document(port));
    auto began = tovu::testing::Clock::now();
    auto core = start({"TOVU_STANDIN_START_DELAY_MS=600"});
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(Socket(port).error(), ECONNREFUSED) << "not open during the start delay";
    EXPECT_EQ(started_port(*core), port);
    EXPECT_GE(tovu::testing::Clock::now() - began, 580ms);
    core->signal(SIGINT);
    EXPECT_EQ(core->wait_exit(5s), 0);
  }
}

}  // namespace
