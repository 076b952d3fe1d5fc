#include <gtest/gtest.h>

#include <set>

#include "json_text.hpp"
#include "limits.hpp"
#include "records.hpp"

using namespace tovu;

namespace {

Json parse(std::string_view text) {
  auto j = parse_json_strict(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j.value_or(Json());
}

Server sample_server() {
  return Server{"kr-1",
                "Seoul",
                "198.51.100.7",
                443,
                12,
                false,
                "KR",
                VlessCredentials{"u-1", "xtls-rprx-vision", "www.example.com", "PK", "", "firefox"}};
}

}  // namespace

TEST(Records, ServerJsonKeepsMemberOrderAndWritesEveryMember) {
  Server minimal = server_from_json(parse(R"({"id":"a","name":"A","host":"h","port":1})")).value();
  EXPECT_EQ(to_json(minimal).dump(),
            R"({"id":"a","name":"A","host":"h","port":1,"load_percent":0,"is_free":true,)"
            R"("country_code":"","credentials":null})");
  EXPECT_EQ(to_json(sample_server()).dump(),
            R"({"id":"kr-1","name":"Seoul","host":"198.51.100.7","port":443,"load_percent":12,)"
            R"("is_free":false,"country_code":"KR","credentials":{"uuid":"u-1","flow":"xtls-rprx-vision",)"
            R"("sni":"www.example.com","public_key":"PK","short_id":"","fingerprint":"firefox"}})");
}

TEST(Records, ServerRoundTrips) {
  auto back = server_from_json(parse(to_json(sample_server()).dump()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, sample_server());
}

TEST(Records, CredentialDefaults) {
  auto c = credentials_from_json(parse(R"({"uuid":"u","flow":"f","sni":"s","public_key":"k"})"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->short_id, "");
  EXPECT_EQ(c->fingerprint, "chrome");
}

TEST(Records, ServerReadingRules) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"id":"a","name":"A","host":"h","port":65535,"load_percent":255})", true},
      {R"({"id":"a","name":"A","host":"h","port":0,"extra":[1,2],"credentials":null})", true},
      {R"({"id":"a","name":"A","host":"h","port":70000})", false},
      {R"({"id":"a","name":"A","host":"h","port":-1})", false},
      {R"({"id":"a","name":"A","host":"h","port":443,"load_percent":300})", false},
      {R"({"id":"a","name":"A","host":"h","port":443,"load_percent":-1})", false},
      {R"({"id":"a","name":"A","host":"h","port":443.5})", false},
      {R"({"id":"a","name":"A","host":"h","port":"443"})", false},
      {R"({"id":"a","name":"A","host":"h"})", false},
      {R"({"id":1,"name":"A","host":"h","port":1})", false},
      {R"({"id":"a","name":"A","host":"h","port":1,"is_free":"yes"})", false},
      {R"({"id":"a","name":"A","host":"h","port":1,"country_code":null})", false},
      {R"({"id":"a","name":"A","host":"h","port":1,"credentials":{"uuid":"u","sni":"s","public_key":"k"}})",
       false},
      {R"({"id":"a","name":"A","host":"h","port":1,"credentials":{"uuid":"u","flow":"f","sni":"s","public_key":"k","short_id":5}})",
       false},
      {R"(["not","an","object"])", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server_from_json(parse(c.json)).has_value(), c.ok) << c.json;
}

TEST(Records, OneBadEntrySpoilsTheList) {
  auto list = servers_from_json(
      parse(R"([{"id":"a","name":"A","host":"h","port":1},{"id":"b","name":"B","host":"h","port":70000}])"));
  EXPECT_FALSE(list.has_value());
  EXPECT_TRUE(servers_from_json(parse("[]")).value().empty());
}

TEST(Records, DuplicatedMemberIsAnError) {
  EXPECT_FALSE(parse_json_strict(R"({"id":"a","id":"b","name":"A","host":"h","port":1})").has_value());
  EXPECT_FALSE(parse_json_strict(R"([{"credentials":{"uuid":"a","uuid":"b"}}])").has_value());
  // The same name in sibling objects is fine.
  EXPECT_TRUE(parse_json_strict(R"([{"id":"a"},{"id":"b"}])").has_value());
}

TEST(Records, ConnectionStateForms) {
  const struct {
    ConnectionState state;
    const char* json;
  } cases[] = {
      {ConnectionState::idle(), R"({"state":"idle"})"},
      {ConnectionState::disconnecting(), R"({"state":"disconnecting"})"},
      {ConnectionState::failed(FailureReason::CoreError, std::nullopt),
       R"({"state":"failed","data":{"reason":"CORE_ERROR","message":null,"kind":"unknown","advice":"연결하지 못했습니다. 다시 시도하거나 다른 서버를 고르세요. 자세한 내용은 로그에 있습니다."}})"},
      {ConnectionState::failed(FailureReason::Network, "rate limited (429)", std::nullopt,
                               FailureKind::RateLimited),
       R"j({"state":"failed","data":{"reason":"NETWORK","message":"rate limited (429)","kind":"rate_limited","advice":"요청이 너무 많았습니다. 잠시 후 다시 시도하세요."}})j"},
      // The client tries again by itself: which attempt, and after how long.
      {ConnectionState::failed(FailureReason::CoreError, "x",
                               ConnectionState::Retry{2, std::chrono::milliseconds(5000)},
                               FailureKind::TunnelStopped),
       R"({"state":"failed","data":{"reason":"CORE_ERROR","message":"x","kind":"tunnel_stopped","advice":"연결이 더 이상 응답하지 않습니다. 네트워크를 확인한 뒤 다시 연결하세요.","retry":{"attempt":2,"after_ms":5000}}})"},
      {ConnectionState::failed(FailureReason::NoServer, std::nullopt),
       R"({"state":"failed","data":{"reason":"NO_SERVER","message":null,"kind":"unknown","advice":"고를 서버가 없습니다. 서버 목록을 새로고침한 뒤 서버를 고르세요."}})"},
      {ConnectionState::failed(FailureReason::MissingUuid, "x"),
       R"({"state":"failed","data":{"reason":"MISSING_UUID","message":"x","kind":"unknown","advice":"연결하지 못했습니다. 다시 시도하거나 다른 서버를 고르세요. 자세한 내용은 로그에 있습니다."}})"},
      {ConnectionState::failed(FailureReason::MissingCredentials, std::nullopt),
       R"({"state":"failed","data":{"reason":"MISSING_CREDENTIALS","message":null,"kind":"unknown","advice":"이 서버에는 접속 정보가 없습니다. 다른 서버를 고르세요."}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_json(c.state).dump(), c.json);

  Server s = server_from_json(parse(R"({"id":"a","name":"A","host":"h","port":1})")).value();
  const std::string server_json = to_json(s).dump();
  EXPECT_EQ(to_json(ConnectionState::connecting(s)).dump(),
            R"({"state":"connecting","data":{"server":)" + server_json + "}}");
  EXPECT_EQ(to_json(ConnectionState::connected(s)).dump(),
            R"({"state":"connected","data":{"server":)" + server_json + "}}");
}

// Each kind of failure the client tells apart has its own words; the reasons that say it all by
// themselves win over the kind.
TEST(Records, FailureAdviceTellsTheKindsApart) {
  const FailureKind kinds[] = {
      FailureKind::Unknown,       FailureKind::NoCore,     FailureKind::CoreRefused,
      FailureKind::PortInUse,     FailureKind::ServerDown, FailureKind::CredentialsRefused,
      FailureKind::TunnelStopped, FailureKind::NoNetwork,  FailureKind::RateLimited};
  std::set<std::string_view> said;
  for (auto kind : kinds) {
    const auto words = failure_advice(FailureReason::CoreError, kind);
    EXPECT_FALSE(words.empty()) << to_string(kind);
    EXPECT_TRUE(said.insert(words).second) << "the same words for two kinds: " << words;
  }
  EXPECT_EQ(said.size(), std::size(kinds));
  // A server that does not answer is not told to check its credentials.
  EXPECT_EQ(failure_advice(FailureReason::CoreError, FailureKind::ServerDown).find("접속 정보"),
            std::string_view::npos);
  EXPECT_NE(failure_advice(FailureReason::CoreError, FailureKind::CredentialsRefused).find("접속 정보"),
            std::string_view::npos);
  EXPECT_EQ(failure_advice(FailureReason::NoServer, FailureKind::Unknown),
            failure_advice(FailureReason::NoServer, FailureKind::ServerDown));
  EXPECT_FALSE(said.contains(failure_advice(FailureReason::MissingCredentials, FailureKind::Unknown)));
}

TEST(JsonText, StrictReading) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {" \n{\"a\": 1}\n\t ", true},
      {"\xEF\xBB\xBF{\"a\": 1}", false},
      {"{\"a\": 1} x", false},
      {"{\"a\": 1}{}", false},
      {"{\"a\": \"\xC3\x28\"}", false},
      {"{\"a\": \"\xEA\xB0\x80\"}", true},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_json_strict(c.text).has_value(), c.ok) << c.text;
}

// Nesting past the limit is refused while reading, before a value deep enough to exhaust the
// stack when copied or destroyed exists; arrays and objects count alike.
TEST(JsonText, NestingDepthIsLimited) {
  const auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
      text += "{\"a\":";
    text += "1";
    return text + std::string(depth, '}');
  };
  const auto mixed = [](std::size_t depth) {
    std::string open, close;
    for (std::size_t i = 0; i < depth; ++i) {
      open += i % 2 ? "{\"k\":" : "[";
      close.insert(0, i % 2 ? "}" : "]");
    }
    return open + "0" + close;
  };
  std::string wide;
  for (int i = 0; i < 1000; ++i)
    wide += "[0],";
  const std::size_t limit = MAX_JSON_DEPTH;
  ASSERT_EQ(limit, 128u);
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"arrays at the limit", arrays(limit), true},
      {"objects at the limit", objects(limit), true},
      {"mixed at the limit", mixed(limit), true},
      {"arrays one past the limit", arrays(limit + 1), false},
      {"objects one past the limit", objects(limit + 1), false},
      {"mixed one past the limit", mixed(limit + 1), false},
      {"100000 arrays", arrays(100000), false},
      {"100000 objects", objects(100000), false},
      {"100000 opened, never closed", std::string(100000, '['), false},
      {"one past the limit inside a wide array", "[" + wide + arrays(limit) + "]", false},
      {"at the limit inside a wide array", "[" + wide + arrays(limit - 1) + "]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json_strict(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << (parsed ? "accepted" : parsed.error());
    if (!c.ok) {
      EXPECT_NE(parsed.error().find("deeper than 128"), std::string::npos) << parsed.error();
    } else {
      // The accepted value is whole: as deep as written, and it copies and prints.
      Json copy = *parsed;
      EXPECT_EQ(copy, Json::parse(c.text));
    }
  }
}

// The whole text is read: a NUL byte is content and, like any other stray byte, refused.
TEST(JsonText, NulByteIsContentNotTheEnd) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"garbage after a NUL", "{\"a\":1}\0garbage"s, false},
      {"a NUL after the value", "{\"a\":1}\0"s, false},
      {"a NUL between white space", "{\"a\":1} \0 "s, false},
      {"a raw NUL inside a string", "[\"a\0b\"]"s, false},
      {"a NUL before the value", "\0{\"a\":1}"s, false},
      {"an escaped NUL is a character", R"({"a":"x\u0000y"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json_strict(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << (parsed ? parsed->dump() : parsed.error());
  }
  EXPECT_EQ(parse_json_strict(R"({"a":"x\u0000y"})").value()["a"], "x\0y"s);
}
