// The notification-area icon on Windows, in Wine's system tray: the menu, the icon as the tray
// sees it (added, swapped, added again when the taskbar comes back, removed), and what each click
// and menu command does.
#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "system_tray_win32.hpp"
#include "win32/tray.hpp"

namespace {

using tovu::resident::Tray;
using namespace std::chrono_literals;

struct Recorder {
  std::vector<std::string> actions;
  std::vector<bool> registrations;

  Tray::Actions actions_for() {
    auto note = [this](const char* what) { return [this, what] { actions.push_back(what); }; };
    return Tray::Actions{
        .show_window = note("show"),
        .connect = note("connect"),
        .disconnect = note("disconnect"),
        .quit = note("quit"),
        .registration_changed = [this](bool r) { registrations.push_back(r); },
        .session_ending = note("session_ending"),
        .resumed = note("resumed"),
    };
  }
};

using tovu::testing::icon_known;
using tovu::testing::require_system_tray;

// The tray's window needs Wine's desktop, and its icon a system tray to live in.
class TrayWin32 : public ::testing::Test {
protected:
  void SetUp() override { require_system_tray(); }

  void start() {
    tray_ = std::make_unique<Tray>(rec_.actions_for());
    std::string error;
    ASSERT_TRUE(tray_->start(error)) << error;
  }

  Recorder rec_;
  std::unique_ptr<Tray> tray_;
};

TEST_F(TrayWin32, MenuHasTheFourItemsInOrder) {
  ASSERT_NO_FATAL_FAILURE(start());
  Tray& tray = *tray_;

  struct Row {
    bool separator;
    UINT id;
    const wchar_t* label;
  };
  const Row rows[] = {
      {false, Tray::OPEN, L"열기"},
      {true, 0, nullptr},
      {false, Tray::CONNECT, L"연결"},
      {false, Tray::DISCONNECT, L"연결 해제"},
      {true, 0, nullptr},
      {false, Tray::QUIT, L"종료"},
  };
  ASSERT_EQ(::GetMenuItemCount(tray.menu()), static_cast<int>(std::size(rows)));
  for (UINT pos = 0; pos < std::size(rows); ++pos) {
    SCOPED_TRACE(pos);
    wchar_t text[64] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STATE | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = static_cast<UINT>(std::size(text));
    ASSERT_TRUE(::GetMenuItemInfoW(tray.menu(), pos, TRUE, &info));
    EXPECT_EQ((info.fType & MFT_SEPARATOR) != 0, rows[pos].separator);
    if (rows[pos].separator) continue;
    EXPECT_EQ(info.wID, rows[pos].id);
    EXPECT_EQ(std::wstring(text), rows[pos].label);  // no "&": no accelerator
    EXPECT_EQ(info.fState & (MFS_DISABLED | MFS_GRAYED), 0u);
  }
}

TEST_F(TrayWin32, IconLivesInTheNotificationArea) {
  ASSERT_NO_FATAL_FAILURE(start());
  HWND owner = tray_->window();
  {
    Tray& tray = *tray_;
    EXPECT_TRUE(tray.registered());
    EXPECT_TRUE(icon_known(owner));
    EXPECT_TRUE(tray.set_connected(true));
    EXPECT_TRUE(tray.set_connected(true));
    EXPECT_TRUE(tray.set_connected(false));

    // Explorer restarts: its new notification area no longer has the icon...
    NOTIFYICONDATAW gone{};
    gone.cbSize = sizeof gone;
    gone.hWnd = owner;
    gone.uID = Tray::ICON_ID;
    ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &gone));
    EXPECT_FALSE(tray.set_connected(true));
    EXPECT_FALSE(tray.registered());
    // ... until the taskbar announces itself, and the icon is back.
    ::SendMessageW(owner, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(tray.registered());
    EXPECT_TRUE(icon_known(owner));
    EXPECT_EQ(rec_.registrations, (std::vector<bool>{true, false, true}));
  }
  tray_.reset();
  EXPECT_FALSE(icon_known(owner)) << "the icon outlived the tray";
}

// The menu's popup window while one is open, or null.
HWND open_menu() {
  HWND popup = ::FindWindowW(L"#32768", nullptr);
  return popup && ::IsWindowVisible(popup) ? popup : nullptr;
}

TEST_F(TrayWin32, ClicksAndCommands) {
  ASSERT_NO_FATAL_FAILURE(start());
  HWND w = tray_->window();
  auto icon_event = [&](UINT event) {
    // Version 4: the event in the low word, the icon's id in the high word, the point in wParam.
    ::SendMessageW(w, Tray::MSG_ICON, MAKEWPARAM(10, 10), MAKELPARAM(event, Tray::ICON_ID));
  };

  struct Case {
    const char* name;
    std::function<void()> send;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"left button released", [&] { icon_event(WM_LBUTTONUP); }, {"show"}},
      {"keyboard select", [&] { icon_event(NIN_KEYSELECT); }, {"show"}},
      {"left button pressed", [&] { icon_event(WM_LBUTTONDOWN); }, {}},
      {"double click", [&] { icon_event(WM_LBUTTONDBLCLK); }, {}},
      {"pointer moves", [&] { icon_event(WM_MOUSEMOVE); }, {}},
      {"middle button", [&] { icon_event(WM_MBUTTONUP); }, {}},
      {"열기", [&] { ::SendMessageW(w, WM_COMMAND, Tray::OPEN, 0); }, {"show"}},
      {"연결", [&] { ::SendMessageW(w, WM_COMMAND, Tray::CONNECT, 0); }, {"connect"}},
      {"연결 해제", [&] { ::SendMessageW(w, WM_COMMAND, Tray::DISCONNECT, 0); }, {"disconnect"}},
      {"종료", [&] { ::SendMessageW(w, WM_COMMAND, Tray::QUIT, 0); }, {"quit"}},
      {"unknown command", [&] { ::SendMessageW(w, WM_COMMAND, 99, 0); }, {}},
      {"second launch", [&] { ::SendMessageW(w, Tray::MSG_SHOW, 0, 0); }, {"show"}},
      {"asked to close", [&] { ::SendMessageW(w, WM_CLOSE, 0, 0); }, {"quit"}},
      {"session ends", [&] { ::SendMessageW(w, WM_ENDSESSION, TRUE, 0); }, {"session_ending"}},
      {"the machine wakes",
       [&] { ::SendMessageW(w, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0); },
       {"resumed"}},
      {"the machine goes to sleep", [&] { ::SendMessageW(w, WM_POWERBROADCAST, PBT_APMSUSPEND, 0); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.actions.clear();
    c.send();
    EXPECT_EQ(rec_.actions, c.expected);
    EXPECT_EQ(open_menu(), nullptr) << "a menu opened";
    EXPECT_TRUE(::IsWindow(w));
  }
}

TEST_F(TrayWin32, RightClickOpensTheMenu) {
  ASSERT_NO_FATAL_FAILURE(start());
  HWND w = tray_->window();

  // The menu runs modally on this thread; another one looks for it and closes it.
  std::atomic<bool> seen = false;
  std::thread watcher([&] {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end && !open_menu())
      std::this_thread::sleep_for(20ms);
    seen = open_menu() != nullptr;
    ::PostMessageW(w, WM_CANCELMODE, 0, 0);
    // Should the menu ignore that, a second way out.
    std::this_thread::sleep_for(500ms);
    if (HWND popup = open_menu()) ::PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
  });
  ::SendMessageW(w, Tray::MSG_ICON, MAKEWPARAM(10, 10), MAKELPARAM(WM_CONTEXTMENU, Tray::ICON_ID));
  watcher.join();
  EXPECT_TRUE(seen) << "no menu opened";
  EXPECT_TRUE(rec_.actions.empty());
}

}  // namespace
