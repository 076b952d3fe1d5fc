#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>

#include "auth.hpp"
#include "command_call.hpp"
#include "fake_server.hpp"
#include "json_text.hpp"
#include "limits.hpp"
#include "recording_host.hpp"
#include "sample_config.hpp"
#include "temp_dir.hpp"

using namespace tovu;
using namespace tovu::testing;

namespace {

const std::string OK_BODY = R"({"device_id":"dev-new","vpn_uuid":"uuid-new"})";

using GuestResult = std::expected<std::string, AuthError>;

// Short enough that retries cost milliseconds, long enough that a loaded machine still answers.
constexpr RegistrationTimings FAST{std::chrono::milliseconds(5000), std::chrono::milliseconds(20)};

std::string describe(const GuestResult& r) {
  if (r) return "ok " + *r;
  return (r.error().kind == AuthError::Kind::RateLimited ? "rate limited " : "message ") + r.error().text;
}

// The caller's result, and whether it came back on the executor it called from.
struct CallOutcome {
  GuestResult result;
  bool on_own_executor = false;
};

Task<CallOutcome> call_on(asio::io_context* ctx, AppConfig config, Store store, RegistrationTimings timings) {
  auto result = co_await ensure_guest(std::move(config), std::move(store), timings);
  CallOutcome out{std::move(result), ctx->get_executor().running_in_this_thread()};
  co_return out;
}

bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

class AuthTest : public ::testing::Test {
protected:
  AuthTest() : store{dir.path()} {}

  GuestResult ensure(RegistrationTimings timings = FAST) {
    return run_task(rt, ensure_guest(config, store, timings));
  }

  std::string guest_file() const {
    std::ifstream in(dir.path() / "guest.json", std::ios::binary);
    if (!in) return "<absent>";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  FakeServer server;
  TempDir dir;
  Runtime rt;
  Store store;
  AppConfig config = sample_config(server.url());
};

TEST_F(AuthTest, StoredUuidIsReturnedWithoutAnyRequest) {
  ASSERT_TRUE(store.save_guest({"dev-1", "uuid-1"}));
  // Even an unreachable service does not matter once registered.
  config.api_base_url = "http://127.0.0.1:" + std::to_string(refused_port()) + "/";
  EXPECT_EQ(ensure(), "uuid-1");
  RecordingHost host;
  App app{rt, host, store, config};
  EXPECT_EQ(show(call_command(app, "register_guest")), R"(ok "uuid-1")");
  EXPECT_TRUE(server.requests().empty());
}

// A uuid of white space cannot authenticate: kept, it would make every connect fail for good.
TEST_F(AuthTest, BlankStoredUuidRegistersAgain) {
  const std::string blanks[] = {" ", "   ", "\t\n", "\xC2\xA0", "\xE3\x80\x80 "};
  server.script("/auth/register", {{200, OK_BODY, "application/json"}});
  std::size_t seen = 0;
  for (const auto& blank : blanks) {
    SCOPED_TRACE(::testing::PrintToString(blank));
    ASSERT_TRUE(store.save_guest({"dev-9", blank}));

    EXPECT_EQ(describe(ensure()), "ok uuid-new");

    auto log = server.requests();
    ASSERT_EQ(log.size(), seen + 1);
    seen = log.size();
    EXPECT_EQ(log.back().header("X-Device-Id"), "dev-9");
    EXPECT_EQ(store.load_guest(), (GuestCreds{"dev-new", "uuid-new"}));
  }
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
  Outcome out = call_command(app, "register_guest");

  EXPECT_EQ(show(out), R"(err "RATE_LIMITED")");
  EXPECT_EQ(server.count("/auth/register"), 1u);
  EXPECT_EQ(guest_file(), before);
}

// The one test on the real timings: everything else runs on FAST.
TEST_F(AuthTest, ThreeFailuresAreSpacedByOneAndTwoSeconds) {
  server.script("/auth/register", {{500, "oops"}, {503, ""}, {500, "oops"}});
  const auto started = Clock::now();
  auto result = run_task(rt, ensure_guest(config, store));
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
  const RegistrationTimings timings{std::chrono::milliseconds(5000), std::chrono::milliseconds(150)};
  EXPECT_EQ(ensure(timings), "uuid-new");

  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  const double wait = seconds_between(log[0].at, log[1].at);
  EXPECT_GE(wait, 0.145);
  EXPECT_LT(wait, 0.9) << "one pause unit, not the default second";
  EXPECT_EQ(guest_file(), "{\n  \"device_id\": \"dev-new\",\n  \"vpn_uuid\": \"uuid-new\"\n}");
}

TEST_F(AuthTest, InjectedTimingsSetThePausesAndTheAttemptTimeOut) {
  server.script("/auth/register", {{500, ""}});
  RegistrationTimings timings{std::chrono::milliseconds(5000), std::chrono::milliseconds(150)};
  ASSERT_FALSE(ensure(timings));
  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  const double first_wait = seconds_between(log[0].at, log[1].at);
  const double second_wait = seconds_between(log[1].at, log[2].at);
  EXPECT_GE(first_wait, 0.145);
  EXPECT_LT(first_wait, 0.9);
  EXPECT_GE(second_wait, 0.295);
  EXPECT_LT(second_wait, 1.0);

  // A service that never answers: each of the three attempts ends at the injected time-out.
  SilentListener silent;
  config.api_base_url = silent.url();
  timings = {std::chrono::milliseconds(300), std::chrono::milliseconds(10)};
  const auto started = Clock::now();
  auto result = ensure(timings);
  const double total = seconds_between(started, Clock::now());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AuthError::Kind::Message);
  EXPECT_NE(result.error().text, "no attempts made");
  EXPECT_GE(total, 0.85);
  EXPECT_LT(total, 10.0) << "not the default 15 s per attempt";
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

// A device id that cannot be a header value is left out instead of failing every attempt: the
// service issues a new one, which replaces it.
TEST_F(AuthTest, UnsendableDeviceIdRegistersWithoutTheHeader) {
  const std::string device_ids[] = {"dev\r\nX-Injected: 1", "dev\n", "\rdev", std::string("dev\0id", 6)};
  server.script("/auth/register", {{200, OK_BODY, "application/json"}});
  std::size_t seen = 0;
  for (const auto& device_id : device_ids) {
    SCOPED_TRACE(::testing::PrintToString(device_id));
    ASSERT_TRUE(store.save_guest({device_id, ""}));

    EXPECT_EQ(describe(ensure()), "ok uuid-new");

    auto log = server.requests();
    ASSERT_EQ(log.size(), seen + 1);
    seen = log.size();
    EXPECT_EQ(log.back().header("X-Device-Id"), std::nullopt);
    EXPECT_EQ(log.back().header("X-Injected"), std::nullopt);
    EXPECT_EQ(store.load_guest(), (GuestCreds{"dev-new", "uuid-new"}));
  }
}

// Callers that arrive while a registration runs (the start-up task, the page, a connect; here on
// two runtimes) join it: one set of attempts, one result for all, failure included. guest.json
// cannot be written, so a caller that re-read it instead of joining would register again.
TEST_F(AuthTest, CallersDuringARegistrationShareItsResult) {
  const auto slow = std::chrono::milliseconds(500);
  const std::string uuid2 = R"({"device_id":"dev-2","vpn_uuid":"uuid-2"})";
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::size_t requests;
    std::string shared;
    std::size_t later_requests;  // a call after it ended registers afresh
    std::string later;
  };
  const Case cases[] = {
      {"failing",
       {{500, "", std::nullopt, {}, slow}, {502, ""}, {503, ""}},
       3,
       "message HTTP 503",
       3,
       "message HTTP 503"},
      {"rate limited",
       {{429, "", std::nullopt, {}, slow}, {200, OK_BODY, "application/json"}},
       1,
       "rate limited RATE_LIMITED",
       1,
       "ok uuid-new"},
      {"success",
       {{200, OK_BODY, "application/json", {}, slow}, {200, uuid2, "application/json"}},
       1,
       "ok uuid-new",
       1,
       "ok uuid-2"},
  };
  Runtime other;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir unwritable_base;
    const Store unwritable{unwritable_base.path() / "missing"};
    server.script("/auth/register", c.replies);
    const auto before = server.requests().size();

    constexpr int CALLERS = 5;
    std::vector<std::promise<CallOutcome>> promises(CALLERS);
    std::vector<std::future<CallOutcome>> futures;
    futures.push_back(start_task(rt, call_on(&rt.context(), config, unwritable, FAST), promises[0]));
    ASSERT_TRUE(wait_until([&] { return server.requests().size() > before; }));
    for (int i = 1; i < CALLERS; ++i) {
      Runtime& on = i % 2 ? other : rt;
      futures.push_back(start_task(on, call_on(&on.context(), config, unwritable, FAST), promises[i]));
    }
    for (int i = 0; i < CALLERS; ++i) {
      SCOPED_TRACE("caller " + std::to_string(i));
      ASSERT_EQ(futures[i].wait_for(std::chrono::seconds(30)), std::future_status::ready);
      const CallOutcome out = futures[i].get();
      EXPECT_EQ(describe(out.result), c.shared);
      EXPECT_TRUE(out.on_own_executor);
    }
    EXPECT_EQ(server.requests().size(), before + c.requests);

    EXPECT_EQ(describe(run_task(rt, ensure_guest(config, unwritable, FAST))), c.later);
    EXPECT_EQ(server.requests().size(), before + c.requests + c.later_requests);
  }
}

// Only a registration for the same store directory and the same service is joined.
TEST_F(AuthTest, IndependentStoresAndServicesDoNotJoin) {
  const auto slow = std::chrono::milliseconds(800);
  TempDir other_dir;
  struct Case {
    const char* name;
    Store store;
    std::string base_path;
  };
  const Case cases[] = {
      {"another store directory", Store{other_dir.path()}, ""},
      {"another service", store, "b/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.path() / "guest.json");
    std::filesystem::remove(other_dir.path() / "guest.json");
    server.script("/auth/register", {{200, OK_BODY, "application/json", {}, slow}});
    server.script("/" + c.base_path + "auth/register",
                  {{200,
                    c.base_path.empty() ? OK_BODY : R"({"device_id":"dev-b","vpn_uuid":"uuid-b"})",
                    "application/json",
                    {},
                    slow}});
    const auto before = server.requests().size();

    std::promise<CallOutcome> p1, p2;
    auto f1 = start_task(rt, call_on(&rt.context(), config, store, FAST), p1);
    ASSERT_TRUE(wait_until([&] { return server.requests().size() > before; }));
    AppConfig second_config = config;
    second_config.api_base_url = server.url(c.base_path);
    auto f2 = start_task(rt, call_on(&rt.context(), second_config, c.store, FAST), p2);
    // The second registration is sent while the first one is still waiting for its answer.
    EXPECT_TRUE(wait_until([&] { return server.requests().size() > before + 1; }, slow / 2));
    ASSERT_EQ(f1.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(f2.wait_for(std::chrono::seconds(30)), std::future_status::ready);

    EXPECT_EQ(describe(f1.get().result), "ok uuid-new");
    EXPECT_EQ(describe(f2.get().result), c.base_path.empty() ? "ok uuid-new" : "ok uuid-b");
    EXPECT_EQ(server.requests().size(), before + 2);
    if (c.base_path.empty()) {
      EXPECT_EQ(c.store.load_guest(), (GuestCreds{"dev-new", "uuid-new"}));
    }
  }
}

}  // namespace

namespace {

// A 2xx answer over the size limit is as undecodable as one that is not JSON: retried, never
// stored, and cut off as soon as it passes the limit rather than read until the attempt's
// time-out. Any other answer is judged by its status, however long its body.
TEST_F(AuthTest, OversizedAnswerIsADecodeErrorAndStopsEarly) {
  const auto padded = [](std::size_t size) { return OK_BODY + std::string(size - OK_BODY.size(), ' '); };
  const auto endless = [](int status) {
    Reply r =
        endless_reply(OK_BODY + std::string(4096, ' '), std::chrono::milliseconds(10), "application/json");
    r.status = status;
    return r;
  };
  struct Case {
    const char* name;
    Reply reply;
    std::string outcome;  // describe(result)
    std::size_t requests;
  };
  ASSERT_EQ(MAX_REGISTRATION_BODY, 64u * 1024);
  const std::string TOO_LARGE = "message decode error: answer body larger than 65536 bytes";
  const Case cases[] = {
      {"at the limit", {200, padded(MAX_REGISTRATION_BODY), "application/json"}, "ok uuid-new", 1},
      {"one byte over", {200, padded(MAX_REGISTRATION_BODY + 1), "application/json"}, TOO_LARGE, 3},
      {"endless", endless(200), TOO_LARGE, 3},
      {"429, endless", endless(429), "rate limited RATE_LIMITED", 1},
      {"503, one byte over", {503, padded(MAX_REGISTRATION_BODY + 1), "text/html"}, "message HTTP 503", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.path() / "guest.json");
    server.script("/auth/register", {c.reply});
    const auto before = server.count("/auth/register");

    const auto started = Clock::now();
    const std::string outcome = describe(ensure());
    const double took = seconds_between(started, Clock::now());

    EXPECT_EQ(outcome.substr(0, 200), c.outcome);
    EXPECT_EQ(server.count("/auth/register"), before + c.requests);
    EXPECT_LT(took, 4.0) << "cut off, not read until the 5 s time-outs";
    if (c.outcome.starts_with("ok")) {
      EXPECT_EQ(store.load_guest(), (GuestCreds{"dev-new", "uuid-new"}));
    } else {
      EXPECT_EQ(guest_file(), "<absent>");
    }
  }
}

// The ids are stored, sent back as a header and written into run.json: an answer with one that is
// too long or holds a control character (CR, LF and NUL included) is undecodable and not stored.
TEST_F(AuthTest, IdentityFieldsOfTheAnswerAreBounded) {
  const auto answer = [](const std::string& device_id, const std::string& vpn_uuid) {
    Json j = Json::object();
    j["device_id"] = device_id;
    j["vpn_uuid"] = vpn_uuid;
    return j.dump();
  };
  const std::string longest(MAX_IDENTITY_FIELD, 'a');
  const std::string too_long(MAX_IDENTITY_FIELD + 1, 'a');
  struct Case {
    const char* name;
    std::string device_id;
    std::string vpn_uuid;
    bool ok;
  };
  ASSERT_EQ(MAX_IDENTITY_FIELD, 256u);
  const Case cases[] = {
      {"both at the limit", longest, longest, true},
      {"non-ASCII text", "dev-\xEA\xB0\x80", "uuid-\xEA\xB0\x80", true},
      {"device id too long", too_long, "uuid", false},
      {"uuid too long", "dev", too_long, false},
      {"device id with CR LF", "dev\r\nX-Injected: 1", "uuid", false},
      {"device id with LF", "dev\n", "uuid", false},
      {"device id with NUL", std::string("dev\0id", 6), "uuid", false},
      {"device id with a tab", "dev\tid", "uuid", false},
      {"device id with DEL", "dev\x7Fid", "uuid", false},
      {"uuid with LF", "dev", "uuid\n", false},
      {"uuid with an escape character", "dev", "uuid\x1B[0m", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.path() / "guest.json");
    server.script("/auth/register", {{200, answer(c.device_id, c.vpn_uuid), "application/json"}});
    const auto before = server.count("/auth/register");

    auto result = ensure();

    if (c.ok) {
      EXPECT_EQ(describe(result), "ok " + c.vpn_uuid);
      EXPECT_EQ(store.load_guest(), (GuestCreds{c.device_id, c.vpn_uuid}));
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text.starts_with("decode error: ")) << result.error().text;
    EXPECT_EQ(server.count("/auth/register"), before + 3) << "retried like any undecodable answer";
    EXPECT_EQ(guest_file(), "<absent>");
  }
}

// A stored id we would never have stored (an edited or damaged file) is not used: a uuid like that
// registers again, a device id like that is left out of the request.
TEST_F(AuthTest, StoredIdentityOutsideTheBoundsIsNotUsed) {
  const std::string too_long(MAX_IDENTITY_FIELD + 1, 'a');
  struct Case {
    const char* name;
    GuestCreds stored;
    std::optional<std::string> header;
  };
  const Case cases[] = {
      {"uuid too long", {"dev-1", too_long}, "dev-1"},
      {"uuid with a control character", {"dev-2", "uuid\x01"}, "dev-2"},
      {"device id too long", {too_long, ""}, std::nullopt},
      {"device id with a tab", {"dev\t3", ""}, std::nullopt},
  };
  server.script("/auth/register", {{200, OK_BODY, "application/json"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store.save_guest(c.stored));
    const auto before = server.requests().size();

    EXPECT_EQ(describe(ensure()), "ok uuid-new");

    auto log = server.requests();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back().header("X-Device-Id"), c.header);
    EXPECT_EQ(store.load_guest(), (GuestCreds{"dev-new", "uuid-new"}));
  }
}

// A guest.json that cannot be read in bounds (a FIFO nobody writes, a 1 GiB file) counts as not
// registered and is answered promptly: the service is asked at once.
TEST_F(AuthTest, UnreadableGuestFileIsAnsweredPromptly) {
  const std::string stored = R"({"device_id":"dev-old","vpn_uuid":"uuid-old"})";
  server.script("/auth/register", {{200, OK_BODY, "application/json"}});
  for (const bool fifo_in_place : {true, false}) {
    SCOPED_TRACE(fifo_in_place ? "a FIFO" : "1 GiB sparse, a valid record at its start");
    const auto path = dir.path() / "guest.json";
    std::filesystem::remove(path);
    std::optional<IdleFifo> fifo;
    if (fifo_in_place) {
      fifo.emplace(path);
    } else {
      make_sparse_file(path, stored, off_t{1} << 30);
    }
    const auto before = server.requests().size();

    std::promise<GuestResult> promise;
    auto future = start_task(rt, ensure_guest(config, store, FAST), promise);
    EXPECT_TRUE(ready_within(future, std::chrono::milliseconds(3000), [&] {
      if (fifo) fifo->release();
    }));
    EXPECT_EQ(describe(future.get()), "ok uuid-new");
    auto log = server.requests();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back().header("X-Device-Id"), std::nullopt) << "nothing of the file was used";
  }
}

}  // namespace
