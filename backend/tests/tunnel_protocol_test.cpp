// The lines between the client and the tunnel service: every request and answer reads back as it
// was written, and a start request carries nothing the service would not write into a document.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core_config.hpp"
#include "json_text.hpp"
#include "kill_switch.hpp"
#include "records.hpp"
#include "tunnel_protocol.hpp"

namespace tovu::tunnel {
namespace {

Server good_server() {
  Server s;
  s.id = "kr-1";
  s.name = "서울 1";
  s.host = "vpn1.example.net";
  s.port = 443;
  s.country_code = "KR";
  s.credentials =
      VlessCredentials{"11111111-2222-3333-4444-555555555555",        "xtls-rprx-vision", "www.example.com",
                       "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0", "0123abcd",         "chrome"};
  return s;
}

Json good_start_json() {
  Json j = Json::object();
  j["op"] = "start";
  j["server"] = to_json(good_server());
  j["log_level"] = "info";
  j["proxy_username"] = "0123abcd";
  j["proxy_password"] = "89abcdef01234567";
  return j;
}

TEST(TunnelProtocol, EveryRequestAndReplyReadsBack) {
  const Request requests[] = {StartRequest{good_server(), "warn", "0123abcd", "89abcdef"},
                              StartRequest{good_server(), "info", "0123abcd", "89abcdef", true},
                              StopRequest{false},
                              StopRequest{true},
                              HoldRequest{"203.0.113.7", 443},
                              HoldRequest{"2001:db8::7", 65535},
                              LiftRequest{}};
  for (const auto& request : requests) {
    const std::string line = request_line(request);
    ASSERT_TRUE(line.ends_with("\n"));
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    auto back = decode_request(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, request);
  }
  EXPECT_EQ(request_line(StopRequest{true}), "{\"op\":\"kill\"}\n");

  const Reply replies[] = {Started{4242},
                           Refused{"다른 사용자의 터널이\n실행 중"},
                           CoreLine{"INFO started"},
                           CoreLine{""},
                           CoreExit{0},
                           CoreExit{137},
                           CoreExit{std::nullopt},
                           SwitchState{true},
                           SwitchState{false}};
  for (const auto& reply : replies) {
    const std::string line = reply_line(reply);
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "a line break in a text is escaped";
    auto back = decode_reply(line);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, reply);
  }
  EXPECT_EQ(reply_line(CoreExit{}), "{\"exit\":null}\n");
  // A core line that is not UTF-8 still makes a line (repaired), never an exception.
  EXPECT_TRUE(decode_reply(reply_line(CoreLine{std::string("bad \xff byte")})).has_value());
}

TEST(TunnelProtocol, RepliesOutsideTheirTypeAreRefused) {
  for (const char* line :
       {R"({"started":4294967297})", R"({"started":0})", R"({"started":-5})",
        R"({"exit":9223372036854775807})", R"({"exit":"1"})", R"({"line":1})", R"({"started":1,"exit":0})",
        R"({})", R"([])", R"({"stopped":true})", R"({"switch":true})", R"({"switch":"on"})"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(decode_reply(line).has_value());
  }
}

// Each hostile request, and the word its refusal must carry so the user learns which field it was.
TEST(TunnelProtocol, HostileRequestsAreRefusedNamingTheProblem) {
  const auto with = [](auto change) {
    Json j = good_start_json();
    change(j);
    return j.dump();
  };
  const std::string long_name(254, 'a');
  std::string raw_bytes_in_id = good_start_json().dump();
  raw_bytes_in_id.replace(raw_bytes_in_id.find("kr-1"), 4, "kr\xc3\x28");
  const struct {
    const char* name;
    std::string line;
    const char* names;
  } cases[] = {
      {"name too long", with([&](Json& j) { j["server"]["name"] = std::string(300, 'n'); }), "name"},
      {"host too long", with([&](Json& j) { j["server"]["host"] = long_name; }), "host"},
      {"uuid too long", with([&](Json& j) { j["server"]["credentials"]["uuid"] = std::string(257, 'u'); }),
       "uuid"},
      {"invalid UTF-8 bytes", raw_bytes_in_id, "JSON"},
      {"line break in a name", with([](Json& j) { j["server"]["name"] = "a\nb"; }), "control"},
      {"line break in the uuid", with([](Json& j) { j["server"]["credentials"]["uuid"] = "x\r\ny"; }),
       "uuid"},
      {"path in the id", with([](Json& j) { j["server"]["id"] = "../../etc/passwd"; }), "path separator"},
      {"backslash in the short id", with([](Json& j) { j["server"]["credentials"]["short_id"] = "a\\b"; }),
       "short_id"},
      {"host with a slash", with([](Json& j) { j["server"]["host"] = "a/b"; }), "host"},
      {"sni with a space", with([](Json& j) { j["server"]["credentials"]["sni"] = "a b"; }), "sni"},
      {"empty host", with([](Json& j) { j["server"]["host"] = ""; }), "host"},
      {"unknown fingerprint", with([](Json& j) { j["server"]["credentials"]["fingerprint"] = "netscape"; }),
       "fingerprint"},
      {"port 0", with([](Json& j) { j["server"]["port"] = 0; }), "port"},
      {"port 70000", with([](Json& j) { j["server"]["port"] = 70000; }), "port"},
      {"port negative", with([](Json& j) { j["server"]["port"] = -1; }), "port"},
      {"port a string", with([](Json& j) { j["server"]["port"] = "443"; }), "port"},
      {"unknown log level", with([](Json& j) { j["log_level"] = "verbose"; }), "log_level"},
      {"no credentials", with([](Json& j) { j["server"]["credentials"] = nullptr; }), "credentials"},
      // The pair goes into the document the core reads: nothing but hex may reach it.
      {"empty proxy user", with([](Json& j) { j["proxy_username"] = ""; }), "proxy credentials"},
      {"proxy password with a quote", with([](Json& j) { j["proxy_password"] = "ab\"cd"; }),
       "proxy credentials"},
      {"upper-case proxy user", with([](Json& j) { j["proxy_username"] = "ABCD"; }), "proxy credentials"},
      {"over-long proxy password", with([](Json& j) { j["proxy_password"] = std::string(65, 'a'); }),
       "proxy credentials"},
      {"proxy password a number", with([](Json& j) { j["proxy_password"] = 1234; }), "proxy_password"},
      {"no proxy user", with([](Json& j) { j.erase("proxy_username"); }), "unexpected members"},
      {"unknown op", R"({"op":"reboot"})", "unknown op"},
      {"op not a string", R"({"op":1})", "op"},
      {"no op", R"({"server":{}})", "op"},
      {"extra member on a start", with([](Json& j) { j["config_path"] = "/etc/shadow"; }),
       "unexpected members"},
      {"extra member on a stop", R"({"op":"stop","now":true})", "unexpected members"},
      {"duplicated member", R"({"op":"stop","op":"kill"})", "JSON"},
      {"not an object", R"(["start"])", "not an object"},
      {"a bare string", R"("stop")", "not an object"},
      {"not JSON", "start please", "JSON"},
      {"NUL byte", std::string("{\"op\":\"stop\"}\0", 14), "JSON"},
      {"over-long line", std::string(MAX_REQUEST_LINE + 1, ' ') + R"({"op":"stop"})", "too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_request(c.line);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().find(c.names), std::string::npos) << got.error();
  }
  // The good request the table is made from passes, padded right up to the bound too.
  const std::string good = good_start_json().dump();
  EXPECT_TRUE(decode_request(good).has_value());
  EXPECT_TRUE(decode_request(good + std::string(MAX_REQUEST_LINE - good.size(), ' ')).has_value());
}

// A request made in code, not read from a line, is held to the same rules.
TEST(TunnelProtocol, CheckStartHoldsForRequestsNotReadFromALine) {
  StartRequest ok{good_server(), "info", "0123abcd", "89abcdef"};
  EXPECT_TRUE(check_start(ok).has_value());
  StartRequest bad_bytes = ok;
  bad_bytes.server.name = "caf\xe9";
  auto got = check_start(bad_bytes);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("name"), std::string::npos) << got.error();
  StartRequest empty_fingerprint = ok;
  empty_fingerprint.server.credentials->fingerprint = "";
  EXPECT_TRUE(check_start(empty_fingerprint).has_value()) << "the core's default";
  StartRequest v6 = ok;
  v6.server.host = "2001:db8::1";
  EXPECT_TRUE(check_start(v6).has_value());
}

// With the switch on the document's UDP goes into the tunnel (DNS stays hijacked); strict_route only
// where asked.
TEST(KillSwitchDocument, UdpGoesIntoTheTunnel) {
  const nlohmann::json plain =
      *build_core_config(good_server(), "info", ProxyCredentials{"0123abcd", "89abcdef"});
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict);
    nlohmann::json doc = plain;
    apply_kill_switch(doc, strict);
    nlohmann::json expected = plain;
    expected["route"]["rules"] =
        Json::array({{{"action", "sniff"}}, {{"action", "hijack-dns"}, {"protocol", "dns"}}});
    for (auto& inbound : expected["inbounds"]) {
      if (inbound["type"] == "tun") inbound["strict_route"] = strict;
    }
    EXPECT_EQ(doc, expected);
  }
}

}  // namespace
}  // namespace tovu::tunnel
