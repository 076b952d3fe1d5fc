#pragma once
// The system tray as any program sees it, for the tray's and the resident's suites on Windows.

#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <cwchar>

#include <gtest/gtest.h>

#include "win32/tray.hpp"

namespace tovu::testing {

// Whether the notification area knows the icon of `owner`: changing a known icon succeeds.
inline bool icon_known(HWND owner) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = owner;
  data.uID = resident::Tray::ICON_ID;
  data.uFlags = NIF_TIP;
  std::wcscpy(data.szTip, L"TovuVPN");
  return ::Shell_NotifyIconW(NIM_MODIFY, &data);
}

// Skips the test when Wine has no system tray; inside scripts/test.sh, which gives Wine a display
// and with it a system tray, that fails instead.
inline void require_system_tray() {
  if (::FindWindowW(L"Shell_TrayWnd", nullptr)) return;
  if (std::getenv("TOVU_WINE_DISPLAY")) FAIL() << "Wine has a display but no system tray";
  GTEST_SKIP() << "no system tray (Wine without a display)";
}

}  // namespace tovu::testing
