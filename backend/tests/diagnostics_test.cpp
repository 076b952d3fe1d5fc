#include <gtest/gtest.h>

#include "command_call.hpp"
#include "diagnostics.hpp"
#include "fake_server.hpp"
#include "limits.hpp"
#include "recording_host.hpp"
#include "temp_dir.hpp"
#include "utf8_text.hpp"

using namespace tovu;
using namespace tovu::testing;

namespace {

TEST(TrimUnicodeSpace, RemovesOnlyLeadingAndTrailingWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {" \t203.0.113.7\r\n", "203.0.113.7"},
      {"\u00a0\u3000\u2003203.0.113.7\u2028\u0085\u202f", "203.0.113.7"},
      {"2001:db8::1 \u205f", "2001:db8::1"},
      {"a b", "a b"},
      {"\u200b1\u200b", "\u200b1\u200b"},  // zero-width space is not white space
      {"가 나", "가 나"},
      {" \u3000\n", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(trim_unicode_space(in), out) << in;
}

Json result(const std::string& ip, bool via_vpn) {
  Json j = Json::object();
  j["ip"] = ip;
  j["via_vpn"] = via_vpn;
  return j;
}

class ConnectionTestTest : public ::testing::Test {
protected:
  std::expected<Json, std::string> test(bool via_vpn, const std::string& url) {
    auto r = run_task(rt, connection_test(via_vpn, url));
    if (!r) return std::unexpected(r.error());
    return to_json(*r);
  }
  std::string lookup_url() const { return server.url("?format=json"); }

  FakeServer server;
  Runtime rt;
};

TEST_F(ConnectionTestTest, AnswersAndRejections) {
  struct Case {
    int status;
    std::string body;
    std::expected<Json, std::string> expected;
  };
  const Case cases[] = {
      {200, R"({"ip": "203.0.113.7"})", result("203.0.113.7", true)},
      {200, R"({"ip": " 203.0.113.7\n", "country": "KR"})", result("203.0.113.7", true)},
      {203, R"({"ip": "2001:db8::5"})", result("2001:db8::5", true)},
      {500, R"({"ip": "203.0.113.7"})", std::unexpected("NETWORK")},
      {301, R"({"ip": "203.0.113.7"})", std::unexpected("NETWORK")},
      {200, "203.0.113.7", std::unexpected("NETWORK")},
      {200, R"({"ip": ""})", std::unexpected("NETWORK")},
      {200, R"({"ip": " \u3000\t"})", std::unexpected("NETWORK")},
      {200, R"({"ip": 203})", std::unexpected("NETWORK")},
      {200, R"({"address": "203.0.113.7"})", std::unexpected("NETWORK")},
      {200, R"(["203.0.113.7"])", std::unexpected("NETWORK")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.script("/", {{c.status, c.body, "application/json"}});
    EXPECT_EQ(show(test(true, lookup_url())), show(c.expected));
  }
  for (const auto& req : server.requests()) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.query, "format=json");
    EXPECT_EQ(req.header("Accept"), "application/json");
  }
}

TEST_F(ConnectionTestTest, RefusedConnectionIsNetwork) {
  EXPECT_EQ(show(test(false, "http://127.0.0.1:" + std::to_string(refused_port()) + "/?format=json")),
            R"(err "NETWORK")");
}

TEST_F(ConnectionTestTest, SilentServiceIsTimeoutAfterFiveSeconds) {
  SilentListener silent;
  const auto started = Clock::now();
  auto answer = test(false, silent.url("?format=json"));
  const double took = seconds_between(started, Clock::now());
  EXPECT_EQ(show(answer), R"(err "TIMEOUT")");
  EXPECT_GE(took, 4.8);
  EXPECT_LT(took, 9.0);
}

// via_vpn reports the state when the test began, not anything about the address.
// A connected tunnel's via_vpn is covered with a running core in the tunnel tests.
TEST_F(ConnectionTestTest, CommandAnswersThroughTheBridgeAndLeavesTheStateAlone) {
  server.script("/", {{200, R"({"ip": "198.51.100.9"})", "application/json"}});
  RecordingHost host;
  TempDir dir;
  Endpoints endpoints;
  endpoints.ip_lookup_url = lookup_url();
  App app{rt, host, Store{dir.path()}, AppConfig{}, {}, endpoints};
  EXPECT_EQ(show(call_command(app, "connection_test")), show(Outcome(result("198.51.100.9", false))));

  server.script("/", {{503, ""}});
  EXPECT_EQ(show(call_command(app, "connection_test")), R"(err "NETWORK")");
  EXPECT_EQ(call_command(app, "get_state").value(), to_json(ConnectionState::idle()));
  EXPECT_TRUE(host.events().empty());
}

// An answer over the size limit is a failed lookup, "NETWORK" and not "TIMEOUT": it is cut off
// as soon as it passes the limit, long before the time-out.
TEST_F(ConnectionTestTest, OversizedAnswerIsNetwork) {
  ASSERT_EQ(MAX_IP_LOOKUP_BODY, 64u * 1024);
  const std::string answer = R"({"ip": "203.0.113.7"})";
  const auto padded = [&](std::size_t size) { return answer + std::string(size - answer.size(), ' '); };
  struct Case {
    const char* name;
    Reply reply;
    std::expected<Json, std::string> expected;
  };
  const Case cases[] = {
      {"at the limit", {200, padded(MAX_IP_LOOKUP_BODY), "application/json"}, result("203.0.113.7", false)},
      {"one byte over",
       {200, padded(MAX_IP_LOOKUP_BODY + 1), "application/json"},
       std::unexpected("NETWORK")},
      {"endless",
       endless_reply(answer + std::string(4096, ' '), std::chrono::milliseconds(10), "application/json"),
       std::unexpected("NETWORK")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script("/", {c.reply});
    const auto started = Clock::now();
    EXPECT_EQ(show(test(false, lookup_url())), show(c.expected));
    EXPECT_LT(seconds_between(started, Clock::now()), 3.0);
  }
}

}  // namespace
