#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <vector>

#include "app_id.hpp"
#include "command_call.hpp"
#include "commands.hpp"
#include "recording_host.hpp"
#include "sample_config.hpp"
#include "store.hpp"
#include "temp_dir.hpp"

using namespace tovu;

namespace {

AppConfig test_config() {
  AppConfig c = tovu::testing::sample_config("http://127.0.0.1:9/");
  c.ads = AdsConfig{"https://ad.example/?key=1", 2, 5, true};
  return c;
}

struct Fixture {
  tovu::testing::TempDir dir;
  Runtime runtime{2};
  tovu::testing::RecordingHost host;
  App app{runtime, host, Store{dir.path()}, test_config()};

  Outcome call(const std::string& cmd, const Json& args = Json::object()) {
    return tovu::testing::call_command(app, cmd, args, std::chrono::seconds(20));
  }
};

Json err(const Outcome& o) { return o ? Json("<resolved>") : o.error(); }

}  // namespace

TEST(Commands, BridgeRejectsBeforeTheBodyRuns) {
  Fixture f;
  const struct {
    const char* cmd;
    Json args;
    const char* rejection;
  } cases[] = {
      {"nope", Json::object(), "Command nope not found"},
      {"Get_State", Json::object(), "Command Get_State not found"},
      {"connect", Json::object(), "command connect missing required key serverId"},
      {"connect", Json(nullptr), "command connect missing required key serverId"},
      {"connect",
       {{"serverId", 5}},
       "invalid args `serverId` for command `connect`: invalid type: integer, expected a string"},
      {"open_url", {{"href", "https://x"}}, "command open_url missing required key url"},
      {"set_tray_connected",
       {{"connected", "yes"}},
       "invalid args `connected` for command `set_tray_connected`: invalid type: string, expected a boolean"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(err(f.call(c.cmd, c.args)), Json(c.rejection)) << c.cmd;
  // The rejected connect never reached the state machine.
  EXPECT_EQ(f.call("get_state").value(), Json::parse(R"({"state":"idle"})"));
}

TEST(Commands, SynchronousBodies) {
  Fixture f;
  EXPECT_EQ(
      f.call("get_ad_config").value().dump(),
      R"({"direct_link_url":"https://ad.example/?key=1","free_connections":2,"cooldown_minutes":5,"premium":true})");
  for (const char* url : {"ftp://x", "HTTPS://x", " https://x", "", "mailto:a@b.example", "http:/x"})
    EXPECT_EQ(err(f.call("open_url", {{"url", url}})), Json("INVALID_URL")) << url;

  EXPECT_EQ(f.call("set_tray_connected", {{"connected", true}}).value(), Json(nullptr));
  EXPECT_EQ(f.host.tray_calls(), std::vector<bool>{true});
}

// The one reading of a message every host uses.
TEST(Commands, DecodeCallIsStrict) {
  auto ok = decode_call(R"({"id": 7, "cmd": "connect", "args": {"serverId": "a"}})");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->id, Json(7));
  EXPECT_EQ(ok->command, "connect");
  EXPECT_EQ(ok->args, Json({{"serverId", "a"}}));
  auto bare = decode_call(R"({"cmd": "get_state"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->id, Json(nullptr));
  EXPECT_EQ(bare->args, Json::object());

  const struct {
    const char* text;
    const char* starts_with;
  } refused[] = {
      {R"({"cmd": "get_state", "cmd": "connect"})", "invalid JSON: "},
      {R"({"cmd": "get_state"} trailing)", "invalid JSON: "},
      {"\xEF\xBB\xBF{\"cmd\": \"get_state\"}", "invalid JSON: "},
      {R"(["get_state"])", "expected an object with a string `cmd`"},
      {R"({"cmd": 5})", "expected an object with a string `cmd`"},
      {R"({"command": "get_state"})", "expected an object with a string `cmd`"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    auto r = decode_call(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(c.starts_with)) << r.error();
  }
}

#ifndef _WIN32
// Start at login through the bridge: the entry lands in the XDG autostart directory and is what
// get_autostart reads back.
TEST(Commands, AutostartIsTheEntryInTheConfigDirectory) {
  Fixture f;
  tovu::testing::TempDir config;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  const auto entry = config.path() / "autostart" / (std::string(APP_IDENTIFIER) + ".desktop");

  EXPECT_EQ(f.call("get_autostart").value(), Json(false));
  EXPECT_EQ(f.call("set_autostart", {{"enabled", true}}).value(), Json(nullptr));
  EXPECT_TRUE(std::filesystem::is_regular_file(entry));
  EXPECT_EQ(f.call("get_autostart").value(), Json(true));
  EXPECT_EQ(f.call("set_autostart", {{"enabled", false}}).value(), Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(f.call("get_autostart").value(), Json(false));
  EXPECT_EQ(
      err(f.call("set_autostart", {{"enabled", "yes"}})),
      Json("invalid args `enabled` for command `set_autostart`: invalid type: string, expected a boolean"));
  EXPECT_EQ(err(f.call("set_autostart")), Json("command set_autostart missing required key enabled"));

  if (old) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}
#endif

#ifdef _WIN32
// Start at login through the bridge on Windows: the Task Scheduler's answer, not a refusal.
TEST(Commands, AutostartAnswersFromTheTaskScheduler) {
  Fixture f;
  auto answer = f.call("get_autostart");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->is_boolean()) << *answer;
}
#endif

namespace {

Json settings_file(const Fixture& f) {
  std::ifstream in(f.dir.path() / "settings.json");
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

}  // namespace

// The two switches are one record: setting one keeps the other, in memory and in the file.
TEST(Commands, SettingsAreOneRecord) {
  Fixture f;
  EXPECT_EQ(f.call("get_auto_reconnect").value(), Json(true));
  EXPECT_EQ(f.call("get_kill_switch").value(), Json(false));
  const struct {
    const char* cmd;
    bool enabled;
    bool auto_reconnect;
    bool kill_switch;
  } steps[] = {
      {"set_kill_switch", true, true, true},    {"set_auto_reconnect", false, false, true},
      {"set_kill_switch", false, false, false}, {"set_auto_reconnect", true, true, false},
      {"set_kill_switch", true, true, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.cmd) + (s.enabled ? " on" : " off"));
    EXPECT_EQ(f.call(s.cmd, {{"enabled", s.enabled}}).value(), Json(nullptr));
    EXPECT_EQ(f.call("get_auto_reconnect").value(), Json(s.auto_reconnect));
    EXPECT_EQ(f.call("get_kill_switch").value(), Json(s.kill_switch));
    EXPECT_EQ(settings_file(f), Json({{"auto_reconnect", s.auto_reconnect}, {"kill_switch", s.kill_switch}}));
  }
  EXPECT_EQ(
      err(f.call("set_kill_switch", {{"enabled", 1}})),
      Json(
          "invalid args `enabled` for command `set_kill_switch`: invalid type: integer, expected a boolean"));
}

// What a file holds is read member by member; what this version does not know is dropped on write.
TEST(Commands, SettingsFileIsReadMemberByMember) {
  const struct {
    const char* text;
    Settings read;
  } cases[] = {
      {R"({"auto_reconnect": false})", {false, false}},
      {R"({"kill_switch": true})", {true, true}},
      {R"({"auto_reconnect": "no", "kill_switch": 1})", {true, false}},
      {R"({"auto_reconnect": false, "kill_switch": true, "later": 5})", {false, true}},
      {"not json", {true, false}},
      {"[false]", {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    tovu::testing::TempDir dir;
    std::ofstream(dir.path() / "settings.json") << c.text;
    const Store store{dir.path()};
    EXPECT_EQ(store.load_settings(), c.read);
    ASSERT_TRUE(store.save_auto_reconnect(c.read.auto_reconnect));
    std::ifstream in(dir.path() / "settings.json");
    EXPECT_EQ(Json::parse(in),
              Json({{"auto_reconnect", c.read.auto_reconnect}, {"kill_switch", c.read.kill_switch}}));
  }
}

// Changes sent together, without waiting for the answers, land in the order sent: the last one
// stands in memory and in the file.
TEST(Commands, SettingsChangesSentTogetherLandInOrder) {
  Fixture f;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const bool last = round % 2 == 0;
    std::vector<std::future<Outcome>> pending;
    for (const auto& [cmd, enabled] :
         {std::pair{"set_auto_reconnect", !last}, std::pair{"set_kill_switch", last},
          std::pair{"set_auto_reconnect", last}, std::pair{"set_kill_switch", !last},
          std::pair{"set_auto_reconnect", !last}, std::pair{"set_auto_reconnect", last}})
      pending.push_back(tovu::testing::start_command(f.app, cmd, {{"enabled", enabled}}));
    for (auto& p : pending)
      ASSERT_EQ(p.get().value(), Json(nullptr));
    EXPECT_EQ(f.call("get_auto_reconnect").value(), Json(last));
    EXPECT_EQ(f.call("get_kill_switch").value(), Json(!last));
    ASSERT_EQ(settings_file(f), Json({{"auto_reconnect", last}, {"kill_switch", !last}}));
  }
}
