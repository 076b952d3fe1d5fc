// tovu-headless copied alone into an empty directory, against the local operator service.
#include <gtest/gtest.h>

#include "headless_driver.hpp"
#include "limits.hpp"

using namespace tovu::testing::headless;

TEST(HeadlessHost, AnswersTheCommandsAgainstALocalService) {
  DevService service;
  Headless host(config_text(
      service.base(), "[ads]\ndirect_link_url = \"https://ad.example/?key=1\"\nfree_connections = 5\n"));

  EXPECT_EQ(host.call("get_state")["ok"], Json::parse(R"({"state":"idle"})"));
  EXPECT_EQ(
      host.call("get_ad_config")["ok"].dump(),
      R"({"direct_link_url":"https://ad.example/?key=1","free_connections":5,"cooldown_minutes":10,"premium":false})");

  Json servers = host.call("list_servers")["ok"];
  ASSERT_TRUE(servers.is_array());
  ASSERT_GE(servers.size(), 2u);
  EXPECT_NE(servers[0]["id"], "fallback-1");  // the service's list, not the built-in server
  std::ifstream cache(host.store_dir() / "servers_cache.json");
  ASSERT_TRUE(cache.good());
  EXPECT_EQ(Json::parse(cache), servers);

  Json uuid = host.call("register_guest")["ok"];
  ASSERT_TRUE(uuid.is_string());
  EXPECT_FALSE(uuid.get<std::string>().empty());
  std::ifstream guest(host.store_dir() / "guest.json");
  ASSERT_TRUE(guest.good());
  EXPECT_EQ(Json::parse(guest)["vpn_uuid"], uuid);

  EXPECT_EQ(host.call("open_url", {{"url", "ftp://x"}})["err"], "INVALID_URL");
  EXPECT_EQ(host.call("nope")["err"], "Command nope not found");
  EXPECT_EQ(host.call("set_tray_connected", {{"connected", true}})["ok"], nullptr);

  // Lines the host cannot take get an answer with a null id, and the host goes on. A line over the
  // limit is refused as it streams in, never held whole.
  const std::string too_long =
      R"({"id": 1, "cmd": "get_state", "args": {"pad": ")" + std::string(tovu::MAX_CALL_LINE, 'x') + "\"}}";
  for (const std::string& bad : {std::string("not json"), std::string("[1,2]"), std::string(R"({"cmd": 5})"),
                                 std::string(R"({"id": 7})"), too_long}) {
    SCOPED_TRACE(bad.substr(0, 40));
    host.send_line(bad);
    auto answer = host.next_line([](const Json& j) { return j.contains("id"); }, 10s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["id"], nullptr);
    EXPECT_TRUE((*answer)["err"].is_string());
  }
  // `args` may be left out; any JSON id comes back as sent.
  host.send_line(R"({"id": {"k": [1]}, "cmd": "get_state"})");
  auto answer = host.next_line([](const Json& j) { return j.contains("id"); }, 10s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["id"], Json::parse(R"({"k": [1]})"));

  host.child().close_stdin();
  EXPECT_EQ(host.child().wait_exit(40s), 0);
}

TEST(HeadlessHost, FallsBackToTheBuiltInServerWhenTheServiceIsDown) {
  // Port 9 (discard) is not served on loopback here: every attempt is refused.
  Headless host(config_text("http://127.0.0.1:9/"));
  Json servers = host.call("list_servers")["ok"];
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]["id"], "fallback-1");
  EXPECT_EQ(servers[0]["credentials"]["uuid"], "");
  EXPECT_FALSE(std::filesystem::exists(host.store_dir() / "servers_cache.json"));
  host.child().close_stdin();
  EXPECT_EQ(host.child().wait_exit(40s), 0);
}
