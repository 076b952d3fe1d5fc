#pragma once
// The tray icon on Windows: a notification-area icon (Shell_NotifyIcon) owned by a hidden window of
// ours, with the same four-item menu as on Linux. Main thread only; the thread must pump messages.

#include <windows.h>

#include <string>
#include <string_view>

#include "app_id.hpp"
#include "tray_actions.hpp"

namespace tovu::resident {

class Tray {
public:
  using Actions = TrayActions;

  // Menu command ids, also what another process may post as WM_COMMAND: the items of TRAY_MENU
  // numbered from 1, separators left out.
  enum Item : UINT { OPEN = 1, CONNECT = 2, DISCONNECT = 3, QUIT = 4 };
  // The owner window's class: a second launch finds the running client by it.
  static constexpr const wchar_t* WINDOW_CLASS = L"" TOVU_APP_ID ".tray";
  // Posted by a second launch: show the window.
  static constexpr UINT MSG_SHOW = WM_APP + 2;
  // The icon's own callback message.
  static constexpr UINT MSG_ICON = WM_APP + 1;
  static constexpr UINT ICON_ID = 1;

  explicit Tray(Actions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Builds the window, the menu and the pictures and adds the icon. Fails only when the window or
  // the menu cannot be built; no notification area yet (Explorer not running) is not a failure: the
  // icon is added when the taskbar announces itself.
  bool start(std::string& error);

  // Swaps the colour and grey pictures. True when the icon is in the notification area.
  bool set_connected(bool connected);

  // What the icon's tooltip says (the state in words).
  void set_tooltip(std::string text);

  // A balloon from the icon (the desktop notification of this platform).
  void notify(std::string_view summary, std::string_view body);

  bool registered() const { return registered_; }
  HWND window() const { return window_; }
  HMENU menu() const { return menu_; }

private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT on_message(UINT msg, WPARAM wparam, LPARAM lparam);
  void on_icon_event(UINT event, POINT at);
  void on_command(UINT id);
  void show_menu(POINT at);
  bool add_icon();
  void set_registered(bool registered);

  Actions actions_;
  HWND window_ = nullptr;
  HMENU menu_ = nullptr;
  HICON grey_ = nullptr;
  HICON colour_ = nullptr;
  HICON fallback_ = nullptr;  // the program's icon, shared: never destroyed
  UINT taskbar_created_ = 0;
  UINT version_ = 0;
  bool connected_ = false;
  std::wstring tooltip_;
  bool registered_ = false;
};

}  // namespace tovu::resident
