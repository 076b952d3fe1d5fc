#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>

#include "fake_server.hpp"
#include "limits.hpp"
#include "recording_host.hpp"
#include "sample_config.hpp"
#include "servers.hpp"
#include "temp_dir.hpp"

using namespace tovu;
using namespace tovu::testing;
using std::chrono::milliseconds;

namespace {

const char* const TWO_SERVERS = R"({
  "version": 4,
  "servers": [
    {"id": "kr-1", "name": "서울 1", "host": "198.51.100.10", "port": 443, "load_percent": 250,
     "is_free": false, "country_code": "KR", "extra": [1, 2],
     "credentials": {"uuid": "list-uuid", "flow": "xtls-rprx-vision", "sni": "a.example",
                     "public_key": "pk", "short_id": "ab", "fingerprint": "firefox"}},
    {"id": "jp-1", "name": "Tokyo", "host": "jp.example", "port": 8443,
     "credentials": {"uuid": "u", "flow": "f", "sni": "s", "public_key": "k"}}
  ]
})";

std::vector<Server> two_servers() {
  return {
      Server{"kr-1", "서울 1", "198.51.100.10", 443, 100, false, "KR",
             VlessCredentials{"list-uuid", "xtls-rprx-vision", "a.example", "pk", "ab", "firefox"}},
      Server{"jp-1", "Tokyo", "jp.example", 8443, 0, true, "",
             VlessCredentials{"u", "f", "s", "k", "", "chrome"}},
  };
}

// A list answer whose first entry is valid and whose second is `entry`.
std::string answer_with(const std::string& entry) {
  return R"({"servers": [{"id": "ok", "name": "n", "host": "h", "port": 1}, )" + entry + "]}";
}

class ServersTest : public ::testing::Test {
protected:
  ServersTest() {
    config.servers_max_attempts = 3;
    // Not the defaults, so the fallback server shows they come from here.
    config.server_name = "기본 서버";
    config.fingerprint = "safari";
  }

  std::expected<std::vector<Server>, std::string> fetch() { return run_task(rt, fetch_servers(config)); }

  std::filesystem::path cache_path() const { return dir.path() / "servers_cache.json"; }
  std::string read_cache() const {
    std::ifstream in(cache_path(), std::ios::binary);
    if (!in) return "<absent>";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write_cache(const std::string& bytes) const {
    std::ofstream(cache_path(), std::ios::binary | std::ios::trunc) << bytes;
  }

  FakeServer server;
  TempDir dir;
  Runtime rt;
  AppConfig config = sample_config(server.url());
};

TEST(ServersBackoff, DoublesFromHalfASecondUpToTheCap) {
  const std::pair<std::uint32_t, milliseconds> cases[] = {
      {0, milliseconds(500)},
      {1, milliseconds(1000)},
      {2, milliseconds(2000)},
      {5, milliseconds(16000)},
      {6, milliseconds(30000)},
      {40, milliseconds(30000)},
      {std::numeric_limits<std::uint32_t>::max(), milliseconds(30000)},
  };
  for (const auto& [attempt, wait] : cases)
    EXPECT_EQ(servers_backoff(attempt), wait) << attempt;
}

TEST_F(ServersTest, FetchKeepsOrderFillsDefaultsAndCapsLoad) {
  server.script("/v1/servers", {{200, TWO_SERVERS, "application/json"}});
  auto list = fetch();
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, two_servers());
  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_FALSE(log[0].header("X-Device-Id"));
}

TEST_F(ServersTest, EveryKindOfFailureIsRetriedWithGrowingWaits) {
  // 429 gets no special treatment here, and an empty list is a failure too.
  server.script("/v1/servers", {{500, ""}, {429, ""}, {200, R"({"servers": []})", "application/json"}});
  const auto started = Clock::now();
  auto list = fetch();
  const double total = seconds_between(started, Clock::now());

  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "empty server list");
  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  const double first_wait = seconds_between(log[0].at, log[1].at);
  const double second_wait = seconds_between(log[1].at, log[2].at);
  EXPECT_GE(first_wait, 0.45);
  EXPECT_LT(first_wait, 1.2);
  EXPECT_GE(second_wait, 0.95);
  EXPECT_LT(second_wait, 1.8);
  EXPECT_LT(total, 3.3) << "no wait after the last attempt";
}

TEST_F(ServersTest, SuccessAfterFailuresLeavesNoTrace) {
  server.script("/v1/servers", {{503, ""}, {200, TWO_SERVERS, "application/json"}});
  auto list = fetch();
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(server.count("/v1/servers"), 2u);
}

TEST_F(ServersTest, FailureTextsOfASingleAttempt) {
  config.servers_max_attempts = 1;
  struct Case {
    int status;
    std::string body;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {503, TWO_SERVERS, "HTTP 503"},
      {200, "{}", "empty server list"},
      {200, R"({"servers": [], "note": 1})", "empty server list"},
      {200, R"([{"id": "a", "name": "n", "host": "h", "port": 1}])", "decode error: "},
      {200, "not json", "decode error: "},
      {200, R"({"servers": null})", "decode error: "},
      {200, R"({"servers": [], "servers": []})", "decode error: "},
      {200, answer_with(R"({"id": "x", "name": "n", "host": "h"})"), "decode error: "},
      {200, answer_with(R"({"id": "x", "name": "n", "host": "h", "port": 70000})"), "decode error: "},
      {200, answer_with(R"({"id": "x", "name": "n", "host": "h", "port": 1, "load_percent": 300})"),
       "decode error: "},
      {200, answer_with(R"({"id": "x", "name": "n", "host": "h", "port": 1, "load_percent": -1})"),
       "decode error: "},
      {200, answer_with(R"({"id": "x", "name": "n", "host": "h", "port": 1,
                            "credentials": {"uuid": "u", "sni": "s", "public_key": "k"}})"),
       "decode error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.script("/v1/servers", {{c.status, c.body, "application/json"}});
    const auto before = server.count("/v1/servers");
    auto list = fetch();
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().starts_with(c.expected_prefix)) << list.error();
    EXPECT_EQ(server.count("/v1/servers"), before + 1);
  }
}

TEST_F(ServersTest, ZeroAttemptsSendsNothing) {
  config.servers_max_attempts = 0;
  auto list = fetch();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "no attempts made");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ServersTest, UnreachableServiceReportsTheClientsText) {
  config.servers_max_attempts = 1;
  config.api_base_url = "http://127.0.0.1:" + std::to_string(refused_port()) + "/";
  auto list = fetch();
  ASSERT_FALSE(list);
  EXPECT_FALSE(list.error().empty());
  EXPECT_NE(list.error(), "no attempts made");
}

TEST_F(ServersTest, FallbackServerComesFromTheConfiguration) {
  const Server expected{"builtin-1",
                        "기본 서버",
                        "203.0.113.5",
                        8443,
                        0,
                        true,
                        "KR",
                        VlessCredentials{"", "xtls-rprx-vision", "www.example.org",
                                         "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0", "0a1b", "safari"}};
  EXPECT_EQ(fallback_server(config), expected);
}

// The command with the service working: the answer, the shared list and the cache file agree.
TEST_F(ServersTest, ListServersCachesAFetchedList) {
  write_cache("[]");
  server.script("/v1/servers", {{200, TWO_SERVERS, "application/json"}});

  EXPECT_EQ(run_task(rt, list_servers(config, Store{dir.path()})), two_servers());
  EXPECT_EQ(read_cache(), R"([
  {
    "id": "kr-1",
    "name": "서울 1",
    "host": "198.51.100.10",
    "port": 443,
    "load_percent": 100,
    "is_free": false,
    "country_code": "KR",
    "credentials": {
      "uuid": "list-uuid",
      "flow": "xtls-rprx-vision",
      "sni": "a.example",
      "public_key": "pk",
      "short_id": "ab",
      "fingerprint": "firefox"
    }
  },
  {
    "id": "jp-1",
    "name": "Tokyo",
    "host": "jp.example",
    "port": 8443,
    "load_percent": 0,
    "is_free": true,
    "country_code": "",
    "credentials": {
      "uuid": "u",
      "flow": "f",
      "sni": "s",
      "public_key": "k",
      "short_id": "",
      "fingerprint": "chrome"
    }
  }
])");
}

// With the service down: the cache as stored, else the built-in server alone; the
// cache file is never rewritten from either.
TEST_F(ServersTest, ListServersFallsBackToCacheThenBuiltIn) {
  config.servers_max_attempts = 1;
  server.script("/v1/servers", {{500, ""}});
  // Compact text on purpose: any rewrite would change the bytes. The load above 100 stays as stored.
  const std::string cached_three =
      R"([{"id":"c1","name":"a","host":"h1","port":1,"load_percent":150,"is_free":true,"country_code":"JP","credentials":null},)"
      R"({"id":"c2","name":"b","host":"h2","port":2},{"id":"c3","name":"c","host":"h3","port":3}])";
  const std::vector<Server> three = {
      Server{"c1", "a", "h1", 1, 150, true, "JP", std::nullopt},
      Server{"c2", "b", "h2", 2, 0, true, "", std::nullopt},
      Server{"c3", "c", "h3", 3, 0, true, "", std::nullopt},
  };
  const std::vector<Server> builtin = {fallback_server(config)};
  struct Case {
    const char* name;
    std::optional<std::string> cache;
    std::vector<Server> expected;
  };
  const Case cases[] = {
      {"usable cache", cached_three, three},
      {"no cache", std::nullopt, builtin},
      {"empty cache", "[]", builtin},
      {"object instead of array", R"({"servers": []})", builtin},
      {"broken entry", R"([{"id":"c1","name":"a","host":"h1"}])", builtin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(cache_path());
    if (c.cache) write_cache(*c.cache);

    EXPECT_EQ(run_task(rt, list_servers(config, Store{dir.path()})), c.expected);
    EXPECT_EQ(read_cache(), c.cache.value_or("<absent>"));
  }
}

TEST_F(ServersTest, FetchedListReplacesALargerCache) {
  Store store{dir.path()};
  std::vector<Server> five;
  for (int i = 0; i < 5; ++i)
    five.push_back(Server{"old" + std::to_string(i), "n", "h", 1, 0, true, "", {}});
  ASSERT_TRUE(store.save_servers_cache(five));
  server.script("/v1/servers", {{200, TWO_SERVERS, "application/json"}});
  run_task(rt, list_servers(config, store));
  EXPECT_EQ(store.load_servers_cache(), two_servers());
}

// A 2xx answer over the size limit is a decode error, cut off as soon as it passes the limit, and
// never cached; any other answer is judged by its status. The largest list of the smallest
// entries still fits the cache once written.
TEST_F(ServersTest, OversizedAnswerIsADecodeErrorAndNeverCached) {
  config.servers_max_attempts = 1;
  ASSERT_EQ(MAX_SERVER_LIST_BODY, 4u * 1024 * 1024);
  const auto padded = [](std::size_t size) {
    return std::string(TWO_SERVERS) + std::string(size - std::string(TWO_SERVERS).size(), ' ');
  };
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  };
  const std::string too_large = "decode error: answer body larger than 4194304 bytes";
  const Case cases[] = {
      {"one byte over", {200, padded(MAX_SERVER_LIST_BODY + 1), "application/json"}, too_large},
      {"endless", endless_reply(std::string(64 * 1024, ' '), milliseconds(5), "application/json"), too_large},
      {"503, one byte over", {503, padded(MAX_SERVER_LIST_BODY + 1), "application/json"}, "HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script("/v1/servers", {c.reply});
    const auto started = Clock::now();
    auto list = fetch();
    EXPECT_LT(seconds_between(started, Clock::now()), 3.0) << "cut off, not read until the 5 s time-out";
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), c.error);

    EXPECT_EQ(run_task(rt, list_servers(config, Store{dir.path()})),
              std::vector<Server>{fallback_server(config)});
    EXPECT_EQ(read_cache(), "<absent>");
  }

  // At the limit: the answer is taken, and its cache, for all the defaults and indentation the
  // smallest entries gain, is read back when the service fails.
  const std::string entry = R"({"id":"a","name":"","host":"","port":1},)";
  std::string smallest = R"({"servers":[)";
  while (smallest.size() + entry.size() + 40 < MAX_SERVER_LIST_BODY)
    smallest += entry;
  smallest += R"({"id":"a","name":"","host":"","port":1}]})";
  smallest += std::string(MAX_SERVER_LIST_BODY - smallest.size(), ' ');
  ASSERT_EQ(smallest.size(), MAX_SERVER_LIST_BODY);
  server.script("/v1/servers", {{200, smallest, "application/json"}, {500, ""}});
  const auto fetched = run_task(rt, list_servers(config, Store{dir.path()}));
  EXPECT_GT(fetched.size(), 100000u);
  EXPECT_EQ(fetched.front(), (Server{"a", "", "", 1, 0, true, "", std::nullopt}));
  EXPECT_LE(std::filesystem::file_size(cache_path()), MAX_SERVERS_CACHE_FILE);
  EXPECT_EQ(run_task(rt, list_servers(config, Store{dir.path()})), fetched) << "read back from the cache";
  EXPECT_EQ(server.count("/v1/servers"), 8u);
}

// A cache that cannot be read in bounds (a FIFO nobody writes, a 1 GiB file) counts as no cache
// and is answered promptly with the built-in server.
TEST_F(ServersTest, UnreadableCacheIsAnsweredPromptly) {
  config.servers_max_attempts = 1;
  server.script("/v1/servers", {{500, ""}});
  const std::string cached = R"([{"id":"c1","name":"a","host":"h1","port":1}])";
  for (const bool fifo_in_place : {true, false}) {
    SCOPED_TRACE(fifo_in_place ? "a FIFO" : "1 GiB sparse, a valid list at its start");
    std::filesystem::remove(cache_path());
    std::optional<IdleFifo> fifo;
    if (fifo_in_place) {
      fifo.emplace(cache_path());
    } else {
      make_sparse_file(cache_path(), cached, off_t{1} << 30);
    }

    std::promise<std::vector<Server>> promise;
    auto future = start_task(rt, list_servers(config, Store{dir.path()}), promise);
    EXPECT_TRUE(ready_within(future, milliseconds(3000), [&] {
      if (fifo) fifo->release();
    }));
    EXPECT_EQ(future.get(), std::vector<Server>{fallback_server(config)});
  }
}

}  // namespace
