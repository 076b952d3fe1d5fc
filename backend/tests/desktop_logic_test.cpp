// The desktop side's rules that hold on every platform: which connection changes are worth a
// notification, and where the first window goes on screens of different sizes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "notices.hpp"
#include "window_fit.hpp"

namespace tovu {
namespace {

TEST(WindowFit, WantedSizeClampedToTheWorkAreaAndCentred) {
  const WindowSizes sizes{.width = 420,
                          .height = 760,
                          .min_width = 380,
                          .min_height = 640,
                          .frame_height = 40,
                          .floor_height = 560};
  struct Case {
    const char* what;
    Rect area;
    Rect want;
  };
  const Case cases[] = {
      {"large screen: the wanted size, centred", {0, 0, 1280, 1024}, {430, 112, 420, 760}},
      {"1366x768 with a 28 px panel: shorter, title bar on screen", {0, 28, 1366, 740}, {473, 28, 420, 700}},
      {"second monitor to the right", {1920, 0, 1920, 1080}, {2670, 140, 420, 760}},
      {"800x600: below the minimum, as tall as the screen allows", {0, 0, 800, 600}, {190, 0, 420, 560}},
      {"too small even for that: the page's least height, top-left in the area",
       {100, 50, 300, 500},
       {100, 50, 380, 560}},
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

// The tray names the state, so failed, idle and connecting no longer look alike.
TEST(Notices, TrayTooltipNamesTheState) {
  const struct {
    Json payload;
    const char* want;
  } cases[] = {
      {Json{{"state", "idle"}}, "TovuVPN — 연결 안 됨"},
      {Json(), "TovuVPN — 연결 안 됨"},
      {Json{{"state", "connecting"}}, "TovuVPN — 연결 중…"},
      {Json{{"state", "connected"}, {"data", {{"server", {{"name", "서울 1"}}}}}},
       "TovuVPN — 연결됨: 서울 1"},
      {Json{{"state", "connected"}}, "TovuVPN — 연결됨"},
      {Json{{"state", "disconnecting"}}, "TovuVPN — 연결 해제 중…"},
      {Json{{"state", "failed"}, {"data", {{"reason", "CORE_ERROR"}}}}, "TovuVPN — 연결 실패"},
      {Json{{"state", "failed"}, {"data", {{"retry", {{"attempt", 3}, {"after_ms", 5000}}}}}},
       "TovuVPN — 다시 연결 중 (3번째 시도)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tray_tooltip(c.payload), c.want) << c.payload.dump();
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
      {"a failure the backend put in words is told in them",
       {{S::Call, "connect", false},
        {S::State, "failed", false,
         Json{{"reason", "CORE_ERROR"}, {"message", "x"}, {"advice", "서버가 응답하지 않습니다."}}}},
       {Notice{"연결 실패", "서버가 응답하지 않습니다."}}},
      {"a drop the client will bring back says so, and when",
       {{S::Call, "connect", false},
        {S::State, "connected", false, server},
        {S::State, "failed", false,
         Json{{"reason", "CORE_ERROR"}, {"message", "x"}, {"retry", {{"attempt", 1}, {"after_ms", 1000}}}}}},
       {connected, Notice{"연결 끊김", "연결이 끊어졌습니다. 1초 후 자동으로 다시 연결합니다."}}},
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

TEST(Notices, AMissingWebEngineIsToldOnceThenAskingOpensItsDownloadPage) {
  NoticeRules rules;
  // Found missing by a tray action first: the user hears of it, nothing opens unasked.
  const auto first = rules.no_view(false);
  ASSERT_TRUE(first.notice.has_value());
  EXPECT_NE(first.notice->body.find("WebView2"), std::string::npos);
  EXPECT_FALSE(first.open_download);
  // Told already: asking for the window opens the download page, a tray action does nothing.
  EXPECT_EQ(rules.no_view(true), (NoticeRules::NoView{.notice = std::nullopt, .open_download = true}));
  EXPECT_EQ(rules.no_view(false), NoticeRules::NoView{});
  EXPECT_EQ(rules.no_view(true), (NoticeRules::NoView{.notice = std::nullopt, .open_download = true}));
}

}  // namespace
}  // namespace tovu
