// The desktop side of the client: which connection changes are worth a notification, where the
// first window goes on screens of different sizes, and the entry that starts it at login.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "notices.hpp"
#include "platform/linux/desktop_entry.hpp"
#include "platform/platform.hpp"
#include "temp_dir.hpp"
#include "window_fit.hpp"

namespace tovu {
namespace {

TEST(WindowFit, WantedSizeClampedToTheWorkAreaAndCentred) {
  const WindowSizes sizes{
      .width = 420, .height = 760, .min_width = 380, .min_height = 640, .frame_height = 40};
  struct Case {
    const char* what;
    Rect area;
    Rect want;
  };
  const Case cases[] = {
      {"large screen: the wanted size, centred", {0, 0, 1280, 1024}, {430, 112, 420, 760}},
      {"1366x768 with a 28 px panel: shorter, title bar on screen", {0, 28, 1366, 740}, {473, 28, 420, 700}},
      {"second monitor to the right", {1920, 0, 1920, 1080}, {2670, 140, 420, 760}},
      {"too small: the minimum, top-left in the area", {100, 50, 300, 500}, {100, 50, 380, 640}},
      {"narrow but tall enough", {0, 0, 400, 900}, {0, 50, 400, 760}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fit_window(c.area, sizes), c.want) << c.what;
}

struct Step {
  enum Kind { Call, State } kind;
  std::string what;  // the command, or the state
  bool window;       // Call: a window was on screen; State: the user is looking at it
  Json data = nullptr;
};

std::vector<std::optional<Notice>> play(const std::vector<Step>& steps) {
  NoticeRules rules;
  std::vector<std::optional<Notice>> out;
  for (const auto& s : steps) {
    if (s.kind == Step::Call) {
      rules.command(s.what, s.window);
      continue;
    }
    Json payload = {{"state", s.what}};
    if (!s.data.is_null()) payload["data"] = s.data;
    out.push_back(rules.state(payload, s.window));
  }
  return out;
}

TEST(Notices, OnlyWhatTheUserWouldOtherwiseMiss) {
  const Json server = {{"server", {{"id", "kr-1"}, {"name", "서울 1"}}}};
  const Json fatal = {{"reason", "CORE_ERROR"}, {"message", "sing-box 프로세스가 종료됨"}};
  const Notice connected{"연결됨", "서울 1 서버에 연결되었습니다."};
  const Notice failed{"연결 실패", "연결 실패 [CORE_ERROR] — sing-box 프로세스가 종료됨"};
  const Notice dropped_failed{"연결 끊김", "연결 실패 [CORE_ERROR] — sing-box 프로세스가 종료됨"};
  const Notice dropped{"연결 끊김", "요청하지 않았는데 연결이 끊어졌습니다."};
  const auto none = std::optional<Notice>();
  using S = Step;
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::optional<Notice>> want;
  };
  const Case cases[] = {
      {"tray connect with the window hidden: connected, with the server's name",
       {{S::Call, "connect", false}, {S::State, "connecting", false}, {S::State, "connected", false, server}},
       {none, connected}},
      {"tray connect with the window hidden that fails: the page's failure text",
       {{S::Call, "connect", false}, {S::State, "connecting", false}, {S::State, "failed", false, fatal}},
       {none, failed}},
      {"connect from the window on screen, then the user looks away: nothing",
       {{S::Call, "connect", true}, {S::State, "connecting", true}, {S::State, "failed", false, fatal}},
       {none, none}},
      {"a user looking at the window sees the change there",
       {{S::Call, "connect", false}, {S::State, "connecting", true}, {S::State, "connected", true, server}},
       {none, none}},
      {"the tunnel drops by itself while hidden, even after a connect from the window",
       {{S::Call, "connect", true},
        {S::State, "connecting", true},
        {S::State, "connected", true, server},
        {S::State, "failed", false, fatal}},
       {none, none, dropped_failed}},
      {"a drop to idle nobody asked for",
       {{S::Call, "connect", false}, {S::State, "connected", false, server}, {S::State, "idle", false}},
       {connected, dropped}},
      {"a drop the user watches: nothing",
       {{S::Call, "connect", false},
        {S::State, "connected", false, server},
        {S::State, "failed", true, fatal}},
       {connected, none}},
      {"an asked disconnect, from the tray while hidden, is no drop",
       {{S::Call, "connect", false},
        {S::State, "connected", false, server},
        {S::Call, "disconnect", false},
        {S::State, "disconnecting", false},
        {S::State, "idle", false}},
       {connected, none, none}},
      {"a failure without reason or message reads as the page writes it",
       {{S::Call, "connect", false}, {S::State, "failed", false, Json{{"reason", nullptr}, {"message", ""}}}},
       {Notice{"연결 실패", "연결 실패 [UNKNOWN]"}}},
      {"the client brings a dropped tunnel back: one notice for the drop, none per attempt, one when back",
       {{S::Call, "connect", false},
        {S::State, "connected", false, server},
        {S::State, "failed", false, fatal},
        {S::State, "connecting", false, server},
        {S::State, "failed", false, fatal},
        {S::State, "connecting", false, server},
        {S::State, "connected", false, server}},
       {connected, dropped_failed, none, none, none, Notice{"연결됨", "서울 1 서버에 다시 연결되었습니다."}}},
      {"the user acts during recovery: their own connect's failure is told again",
       {{S::Call, "connect", false},
        {S::State, "connected", false, server},
        {S::State, "failed", false, fatal},
        {S::Call, "connect", false},
        {S::State, "connecting", false, server},
        {S::State, "failed", false, fatal}},
       {connected, dropped_failed, none, failed}},
      {"other calls change nothing; a repeated state says nothing twice",
       {{S::Call, "get_servers", true},
        {S::State, "connected", false, server},
        {S::State, "connected", false, server}},
       {connected, none}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(play(c.steps), c.want) << c.what;
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string exec_line(const std::string& entry) {
  auto at = entry.find("\nExec=");
  return at == std::string::npos ? "" : entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
}

TEST(Autostart, ExecRunsTheClientHiddenWithItsPathQuotedAsEntriesNeed) {
  const struct {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/lib/tovuvpn/tovuvpn", "/usr/lib/tovuvpn/tovuvpn --hidden"},
      {"/home/a b/tovuvpn", "\"/home/a b/tovuvpn\" --hidden"},
      {"/opt/$x/\"q\"/tovuvpn", "\"/opt/\\\\$x/\\\\\"q\\\\\"/tovuvpn\" --hidden"},
      {"/opt/back\\slash/tovuvpn", "\"/opt/back\\\\\\\\slash/tovuvpn\" --hidden"},
      {"/opt/100%/tovuvpn", "/opt/100%%/tovuvpn --hidden"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exec_line(autostart_entry(c.path)), c.exec) << c.path;
  const std::string entry = autostart_entry("/x/tovuvpn");
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n")) << entry;
}

TEST(Autostart, TheEntryIsTheSetting) {
  tovu::testing::TempDir dir;
  const auto place = dir.path() / "config" / "autostart";  // missing: made on the first write
  const std::string id = "org.example.Test";
  const auto file = place / (id + ".desktop");
  EXPECT_FALSE(autostart_enabled(place, id));

  ASSERT_TRUE(set_autostart(place, id, "/x/tovuvpn", true).has_value());
  EXPECT_EQ(read(file), autostart_entry("/x/tovuvpn"));
  EXPECT_TRUE(autostart_enabled(place, id));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(place), {}), 1) << "no temporary file left";

  // Switched off by the desktop's own settings: read as off; switching on again makes it ours.
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    std::ofstream(file) << "[Desktop Entry]\nType=Application\nExec=tovuvpn --hidden\n" << off << "\n";
    EXPECT_FALSE(autostart_enabled(place, id)) << off;
  }
  ASSERT_TRUE(set_autostart(place, id, "/x/tovuvpn", true).has_value());
  EXPECT_TRUE(autostart_enabled(place, id));

  ASSERT_TRUE(set_autostart(place, id, "/x/tovuvpn", false).has_value());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(set_autostart(place, id, "/x/tovuvpn", false).has_value()) << "off twice is fine";

  // A place that cannot be a directory: a short error, nothing thrown.
  auto blocked = set_autostart(platform::unusable_dir() / "autostart", id, "/x/tovuvpn", true);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().find("cannot create"), std::string::npos) << blocked.error();
}

}  // namespace
}  // namespace tovu
