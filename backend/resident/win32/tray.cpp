#include "tray.hpp"

#include <shellapi.h>
#include <windowsx.h>

#include <functional>
#include <utility>

#include "icons.hpp"
#include "platform/win32/wide.hpp"

namespace tovu::resident {

namespace {

using platform::win32::widen;

constexpr wchar_t TOOLTIP[] = L"TovuVPN";

// A PNG as an icon of the size the notification area draws; Windows decodes PNG icon images itself.
HICON icon_from_png(std::string_view png) {
  if (png.empty()) return nullptr;
  const int cx = ::GetSystemMetrics(SM_CXSMICON);
  const int cy = ::GetSystemMetrics(SM_CYSMICON);
  return ::CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(png.data())),
                                    static_cast<DWORD>(png.size()), TRUE, 0x00030000, cx, cy,
                                    LR_DEFAULTCOLOR);
}

HICON picture(std::string_view name) {
  auto bytes = find_icon(name);
  return bytes ? icon_from_png(*bytes) : nullptr;
}

// Copies `text` into a fixed field, cut at a whole character and always terminated.
template <std::size_t N>
void copy_field(wchar_t (&field)[N], std::wstring_view text) {
  std::size_t n = 0;
  for (; n + 1 < N && n < text.size(); ++n)
    field[n] = text[n];
  if (n < text.size() && n > 0 && IS_HIGH_SURROGATE(field[n - 1])) --n;
  field[n] = L'\0';
}

NOTIFYICONDATAW icon_data(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = Tray::ICON_ID;
  return data;
}

}  // namespace

Tray::Tray(Actions actions) : actions_(std::move(actions)) {}

Tray::~Tray() {
  if (window_) {
    if (registered_) {
      auto data = icon_data(window_);
      ::Shell_NotifyIconW(NIM_DELETE, &data);
    }
    ::DestroyWindow(window_);
  }
  if (menu_) ::DestroyMenu(menu_);
  if (grey_) ::DestroyIcon(grey_);
  if (colour_) ::DestroyIcon(colour_);
}

bool Tray::start(std::string& error) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = &Tray::window_proc;
  cls.hInstance = instance;
  cls.lpszClassName = WINDOW_CLASS;
  if (!::RegisterClassExW(&cls) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    error = "cannot register the tray window: " + platform::win32::error_text(::GetLastError());
    return false;
  }
  // A real (hidden) top-level window, not a message-only one: only those hear TaskbarCreated.
  window_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, WINDOW_CLASS, TOOLTIP, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                              instance, this);
  if (!window_) {
    error = "cannot create the tray window: " + platform::win32::error_text(::GetLastError());
    return false;
  }

  menu_ = ::CreatePopupMenu();
  bool built = menu_ != nullptr;
  UINT id = 0;
  for (const auto& entry : TRAY_MENU) {
    if (!built) break;
    built = entry.action ? ::AppendMenuW(menu_, MF_STRING, ++id, platform::win32::widen(entry.label).c_str())
                         : ::AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
  }
  if (!built) {
    error = "cannot build the tray menu: " + platform::win32::error_text(::GetLastError());
    return false;
  }

  grey_ = picture("tray-grey.png");
  colour_ = picture("tray-colour.png");
  fallback_ = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                              ::GetSystemMetrics(SM_CXSMICON),
                                              ::GetSystemMetrics(SM_CYSMICON), LR_SHARED));

  // An elevated process hears a restarted Explorer (not elevated) only when it lets the message in.
  taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  if (taskbar_created_) ::ChangeWindowMessageFilterEx(window_, taskbar_created_, MSGFLT_ALLOW, nullptr);

  set_registered(add_icon());
  return true;
}

bool Tray::add_icon() {
  auto data = icon_data(window_);
  data.uFlags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = MSG_ICON;
  copy_field(data.szTip, tooltip_.empty() ? std::wstring_view(TOOLTIP) : std::wstring_view(tooltip_));
  HICON face = connected_ && colour_ ? colour_ : (grey_ ? grey_ : fallback_);
  if (face) {
    data.uFlags |= NIF_ICON;
    data.hIcon = face;
  }
  if (!::Shell_NotifyIconW(NIM_ADD, &data)) {
    // Still there from before (a taskbar that came back keeps some): bring it up to date instead.
    if (!::Shell_NotifyIconW(NIM_MODIFY, &data)) return false;
  }
  data.uVersion = NOTIFYICON_VERSION_4;
  version_ = ::Shell_NotifyIconW(NIM_SETVERSION, &data) ? NOTIFYICON_VERSION_4 : 0;
  return true;
}

void Tray::set_registered(bool registered) {
  const bool changed = registered != registered_;
  registered_ = registered;
  if (changed && actions_.registration_changed) actions_.registration_changed(registered);
}

bool Tray::set_connected(bool connected) {
  connected_ = connected;
  if (!window_) return false;
  HICON face = connected ? colour_ : grey_;
  if (!face) return registered_;  // could not be decoded: the picture stays as it was
  auto data = icon_data(window_);
  data.uFlags = NIF_ICON;
  data.hIcon = face;
  if (::Shell_NotifyIconW(NIM_MODIFY, &data)) return true;
  // The notification area lost the icon (Explorer went away without saying so).
  set_registered(false);
  return false;
}

void Tray::set_tooltip(std::string text) {
  tooltip_ = widen(text);
  if (!window_ || !registered_) return;
  auto data = icon_data(window_);
  data.uFlags = NIF_TIP | NIF_SHOWTIP;
  copy_field(data.szTip, tooltip_);
  ::Shell_NotifyIconW(NIM_MODIFY, &data);
}

void Tray::notify(std::string_view summary, std::string_view body) {
  if (!window_ || !registered_) return;
  auto data = icon_data(window_);
  data.uFlags = NIF_INFO;
  data.dwInfoFlags = NIIF_INFO;
  copy_field(data.szInfoTitle, widen(summary));
  copy_field(data.szInfo, widen(body));
  ::Shell_NotifyIconW(NIM_MODIFY, &data);
}

LRESULT CALLBACK Tray::window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Tray*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && self->window_ == hwnd) return self->on_message(msg, wparam, lparam);
  return ::DefWindowProcW(hwnd, msg, wparam, lparam);
}

LRESULT Tray::on_message(UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == taskbar_created_ && taskbar_created_) {
    // Explorer started again with an empty notification area.
    set_registered(add_icon());
    return 0;
  }
  switch (msg) {
    case MSG_ICON: {
      // Version 4 puts the event in the low word and the anchor point in wParam.
      const UINT event = version_ == NOTIFYICON_VERSION_4 ? LOWORD(lparam) : static_cast<UINT>(lparam);
      POINT at{};
      if (version_ == NOTIFYICON_VERSION_4)
        at = {GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)};
      else
        ::GetCursorPos(&at);
      on_icon_event(event, at);
      return 0;
    }
    case MSG_SHOW:
      if (actions_.show_window) actions_.show_window();
      return 0;
    case WM_COMMAND:
      if (HIWORD(wparam) == 0) on_command(LOWORD(wparam));
      return 0;
    case WM_CLOSE:
      // Asked to close (a polite taskkill, an installer): that is 종료, clean-up included.
      if (actions_.quit) actions_.quit();
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam && actions_.session_ending) actions_.session_ending();
      return 0;
    case WM_POWERBROADCAST:
      // Sent on every resume, with or without a user at the machine.
      if (wparam == PBT_APMRESUMEAUTOMATIC && actions_.resumed) actions_.resumed();
      return TRUE;
    default:
      return ::DefWindowProcW(window_, msg, wparam, lparam);
  }
}

void Tray::on_icon_event(UINT event, POINT at) {
  switch (event) {
    case WM_LBUTTONUP:
    case NIN_KEYSELECT:
      // Releasing the left button (or Enter on the focused icon) shows the window, never the menu.
      if (actions_.show_window) actions_.show_window();
      break;
    case WM_CONTEXTMENU:
      show_menu(at);
      break;
    case WM_RBUTTONUP:
      // Before version 4 there is no WM_CONTEXTMENU.
      if (version_ != NOTIFYICON_VERSION_4) show_menu(at);
      break;
    default:
      break;
  }
}

void Tray::show_menu(POINT at) {
  // Without the foreground the menu would not close when the user clicks elsewhere.
  ::SetForegroundWindow(window_);
  UINT flags = TPM_RIGHTBUTTON;
  flags |= ::GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  ::TrackPopupMenuEx(menu_, flags, at.x, at.y, window_, nullptr);
  ::PostMessageW(window_, WM_NULL, 0, 0);
}

void Tray::on_command(UINT id) {
  // Items are numbered from 1 in the menu's order, separators left out.
  UINT n = 0;
  for (const auto& entry : TRAY_MENU) {
    if (!entry.action || ++n != id) continue;
    if (const auto& action = actions_.*(entry.action)) action();
    return;
  }
}

}  // namespace tovu::resident
