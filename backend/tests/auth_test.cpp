#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

#include "auth.hpp"
#include "fake_server.hpp"
#include "json_text.hpp"
#include "recording_host.hpp"
#include "temp_dir.hpp"

using namespace tovu;
using namespace tovu::testing;

namespace {

const std::string OK_BODY = R"({"device_id":"dev-new","vpn_uuid":"uuid-new"})";

class AuthTest : public ::testing::Test {
protected:
  AuthTest() : store{dir.path()} { config.api_base_url = server.url(); }

  std::expected<std::string, AuthError> ensure() { return run_task(rt, ensure_guest(config, store)); }

  std::string guest_file() const {
    std::ifstream in(dir.path() / "guest.json", std::ios::binary);
    if (!in) return "<absent>";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  FakeServer server;
  TempDir dir;
  Runtime rt;
  Store store;
  AppConfig config;
};

TEST_F(AuthTest, StoredUuidIsReturnedWithoutAnyRequest) {
  ASSERT_TRUE(store.save_guest({"dev-1", "uuid-1"}));
  // Even an unreachable service does not matter once registered; a blank uuid counts as present.
  config.api_base_url = "http://127.0.0.1:" + std::to_string(refused_port()) + "/";
  EXPECT_EQ(ensure(), "uuid-1");
  ASSERT_TRUE(store.save_guest({"dev-1", " "}));
  EXPECT_EQ(ensure(), " ");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AuthTest, DeviceIdHeaderOnlyWhenANonEmptyIdIsStored) {
  struct Case {
    const char* name;
    std::optional<GuestCreds> stored;
    std::optional<std::string> header;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt},
      {"both absent", GuestCreds{}, std::nullopt},
      {"empty device id", GuestCreds{"", ""}, std::nullopt},
      {"device id, empty uuid", GuestCreds{"dev-7", ""}, "dev-7"},
      {"device id, no uuid", GuestCreds{"dev-8", std::nullopt}, "dev-8"},
  };
  server.script("/auth/register", {{200, OK_BODY, "application/json"}});
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.path() / "guest.json");
    if (c.stored) {
      ASSERT_TRUE(store.save_guest(*c.stored));
    }

    EXPECT_EQ(ensure(), "uuid-new");

    auto log = server.requests();
    ASSERT_EQ(log.size(), seen + 1);
    const auto& req = log.back();
    seen = log.size();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/auth/register");
    EXPECT_EQ(req.body, "");
    EXPECT_EQ(req.header("X-Device-Id"), c.header);
    // The answer replaces both stored values.
    EXPECT_EQ(store.load_guest(), (GuestCreds{"dev-new", "uuid-new"}));
  }
}

TEST_F(AuthTest, RateLimitedEndsAtOnceAndStoresNothing) {
  ASSERT_TRUE(store.save_guest({"dev-1", ""}));
  const std::string before = guest_file();
  server.script("/auth/register", {{429, "slow down"}, {200, OK_BODY, "application/json"}});

  RecordingHost host;
  App app{rt, host, store, config};
  Outcome out = run_task(rt, register_guest_command(app));

  EXPECT_EQ(show(out), R"(err "RATE_LIMITED")");
  EXPECT_EQ(server.count("/auth/register"), 1u);
  EXPECT_EQ(guest_file(), before);
}

TEST_F(AuthTest, ThreeFailuresAreSpacedByOneAndTwoSeconds) {
  server.script("/auth/register", {{500, "oops"}, {503, ""}, {500, "oops"}});
  const auto started = Clock::now();
  auto result = ensure();
  const double total = seconds_between(started, Clock::now());

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AuthError::Kind::Message);
  EXPECT_EQ(result.error().command_text(), "HTTP 500");  // only the last failure counts
  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  const double first_wait = seconds_between(log[0].at, log[1].at);
  const double second_wait = seconds_between(log[1].at, log[2].at);
  EXPECT_GE(first_wait, 0.95);
  EXPECT_LT(first_wait, 1.9);
  EXPECT_GE(second_wait, 1.95);
  EXPECT_LT(second_wait, 2.9);
  EXPECT_LT(total, 4.9) << "no wait after the last attempt";
  EXPECT_EQ(guest_file(), "<absent>");
}

TEST_F(AuthTest, FailureThenSuccessWaitsOnceAndStores) {
  server.script("/auth/register", {{502, ""}, {201, OK_BODY, "application/json"}});
  RecordingHost host;
  App app{rt, host, store, config};
  Outcome out = run_task(rt, register_guest_command(app));

  EXPECT_EQ(show(out), R"(ok "uuid-new")");
  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  const double wait = seconds_between(log[0].at, log[1].at);
  EXPECT_GE(wait, 0.95);
  EXPECT_LT(wait, 1.9);
  EXPECT_EQ(guest_file(), "{\n  \"device_id\": \"dev-new\",\n  \"vpn_uuid\": \"uuid-new\"\n}");
}

// Every attempt gets a different undecodable 2xx answer: each must count as a failed attempt
// (a wrongly accepted one would end the call early) and the last one's text is returned.
TEST_F(AuthTest, UndecodableAnswersAreRetriedAndReported) {
  const std::vector<std::vector<std::string>> rounds = {
      {R"({"device_id":"d"})", R"({"device_id":"d","vpn_uuid":null})", R"({"device_id":7,"vpn_uuid":"u"})"},
      {R"(["d","u"])", R"({"device_id":"d","vpn_uuid":"u","vpn_uuid":"v"})",
       R"({"device_id":"d","vpn_uuid":"u"} x)"},
  };
  for (const auto& bodies : rounds) {
    SCOPED_TRACE(bodies.front());
    std::vector<Reply> replies;
    for (const auto& b : bodies)
      replies.push_back({200, b, "application/json"});
    server.script("/auth/register", replies);
    const auto before = server.requests().size();

    auto result = ensure();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, AuthError::Kind::Message);
    EXPECT_TRUE(result.error().text.starts_with("decode error: ")) << result.error().text;
    EXPECT_GT(result.error().text.size(), std::string("decode error: ").size());
    EXPECT_EQ(server.requests().size(), before + 3);
    EXPECT_EQ(guest_file(), "<absent>");
  }
}

TEST_F(AuthTest, EmptyUuidIsAcceptedButRegistersAgainNextTime) {
  server.script("/auth/register", {{200, R"({"device_id":"dev-a","vpn_uuid":""})", "application/json"},
                                   {200, OK_BODY, "application/json"}});
  EXPECT_EQ(ensure(), "");
  EXPECT_EQ(store.load_guest(), (GuestCreds{"dev-a", ""}));
  EXPECT_EQ(ensure(), "uuid-new");
  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].header("X-Device-Id"), "dev-a");
}

TEST_F(AuthTest, UnwritableStoreStillAnswersAndRegistersAgain) {
  server.script("/auth/register", {{200, OK_BODY, "application/json"}});
  store = Store{dir.path() / "missing" / "dir"};
  EXPECT_EQ(ensure(), "uuid-new");
  EXPECT_EQ(ensure(), "uuid-new");
  EXPECT_EQ(server.count("/auth/register"), 2u);
}

TEST_F(AuthTest, BaseWithoutSlashIsGluedToTheLastSegment) {
  server.script("/apiauth/register", {{200, OK_BODY, "application/json"}});
  config.api_base_url = server.url("api");
  EXPECT_EQ(ensure(), "uuid-new");
  EXPECT_EQ(server.count("/apiauth/register"), 1u);
}

TEST_F(AuthTest, DeviceIdWithLineBreakIsNeverSent) {
  ASSERT_TRUE(store.save_guest({"dev\r\nX-Injected: 1", ""}));
  const std::string before = guest_file();
  server.script("/auth/register", {{200, OK_BODY, "application/json"}});

  auto result = ensure();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AuthError::Kind::Message);
  EXPECT_FALSE(result.error().text.empty());
  EXPECT_NE(result.error().text, "no attempts made");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(guest_file(), before);
}

// The start-up registration and the page's first call overlap: the second waits for the first
// and then finds the stored identity instead of registering again.
TEST_F(AuthTest, ConcurrentCallsRegisterOnce) {
  server.script("/auth/register",
                {{200, OK_BODY, "application/json", {}, std::chrono::milliseconds(400)},
                 {200, R"({"device_id":"dev-2","vpn_uuid":"uuid-2"})", "application/json"}});
  RecordingHost host;
  App app{rt, host, store, config};
  std::promise<Outcome> p1, p2;
  auto f1 = start_task(rt, register_guest_command(app), p1);
  auto f2 = start_task(rt, register_guest_command(app), p2);
  ASSERT_EQ(f1.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  EXPECT_EQ(show(f1.get()), show(Outcome(Json("uuid-new"))));
  EXPECT_EQ(show(f2.get()), show(Outcome(Json("uuid-new"))));
  EXPECT_EQ(server.count("/auth/register"), 1u);
}

}  // namespace
