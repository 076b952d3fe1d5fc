#pragma once
// What the tray asks of the resident, and its menu: the same on every platform.

#include <functional>
#include <string_view>

namespace tovu::resident {

struct TrayActions {
  std::function<void()> show_window;  // "열기", a left click (and a second launch on Windows)
  std::function<void()> connect;      // "연결"
  std::function<void()> disconnect;   // "연결 해제"
  std::function<void()> quit;         // "종료", or the tray's window asked to close (Windows)
  // The icon found a place to show, or lost it: without one, a hidden window is lost.
  std::function<void(bool registered)> registration_changed;
  // The session is ending and the process ends as soon as this returns (Windows; Linux has signals).
  std::function<void()> session_ending;
  // The machine woke from sleep (Windows: the tray's window hears the power broadcast; Linux has the
  // login manager's signal).
  std::function<void()> resumed;
};

// One entry of the tray's menu; no action makes a separator. Every item stays enabled and has no
// accelerator.
struct TrayMenuEntry {
  std::string_view label;
  std::function<void()> TrayActions::*action;
};

// The menu both trays draw, top to bottom. A change to the menu is a change here.
inline constexpr TrayMenuEntry TRAY_MENU[] = {
    {"열기", &TrayActions::show_window},     {{}, nullptr}, {"연결", &TrayActions::connect},
    {"연결 해제", &TrayActions::disconnect}, {{}, nullptr}, {"종료", &TrayActions::quit},
};

}  // namespace tovu::resident
