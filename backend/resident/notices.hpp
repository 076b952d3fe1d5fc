#pragma once
// Which connection changes earn a desktop notification. Only what the user would otherwise miss:
// a connection made, a failure, or a tunnel that dropped by itself, while they are not looking at
// the window; nothing for what they just did from a window on screen.

#include <optional>
#include <string>
#include <string_view>

#include "json_text.hpp"

namespace tovu {

struct Notice {
  std::string summary;
  std::string body;
  bool operator==(const Notice&) const = default;
};

class NoticeRules {
public:
  // A call reached the backend; `window_visible`: a window was on screen when it came.
  void command(std::string_view name, bool window_visible);
  // A "vpn://state" payload; `looking`: a window is on screen and has the focus now.
  std::optional<Notice> state(const Json& payload, bool looking);

  // The window found no web engine to show the page with. The first time the user is told what is
  // missing; after that, asking for the window again opens the engine's download page (a tray
  // action that needed the page gets nothing more).
  struct NoView {
    std::optional<Notice> notice;
    bool open_download = false;
    bool operator==(const NoView&) const = default;
  };
  NoView no_view(bool asked);

  // The client's own attempts to bring a dropped tunnel back are under way.
  bool recovering() const { return recovering_; }

private:
  std::string last_ = "idle";
  bool requested_ = false;    // the change under way was asked for (connect or disconnect)
  bool from_window_ = false;  // ... from a window on screen
  bool recovering_ = false;   // after a drop, until the tunnel is back or the user acts: the client's
                              // own attempts fail quietly
  bool no_view_told_ = false;
};

// The web engine's official download page (Microsoft Edge WebView2 runtime).
inline constexpr std::string_view WEB_ENGINE_DOWNLOAD_URL =
    "https://developer.microsoft.com/microsoft-edge/webview2/";

// The line the page shows for a failed state, e.g. "연결 실패 [CORE_ERROR] — 메시지".
std::string failure_text(const Json& data);

// The tray icon's tooltip for a state event: the product, then the state (and the server, or the
// attempt under way), so a glance or a screen reader tells failed, idle and connecting apart.
std::string tray_tooltip(const Json& payload);

}  // namespace tovu
