#pragma once
// What the resident does the same way on every platform: its help text, the grace period of a
// hidden window, and how backend events reach the tray, the notices and the window.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend.hpp"
#include "json_text.hpp"
#include "notices.hpp"
#include "window_control.hpp"

namespace tovu::resident {

extern const char* const HELP_TEXT;

struct CommandLine {
  bool help = false;
  bool version = false;
  bool hidden = false;
};

// Answers a usage error (exit 2), --help and --version (exit 0) on the standard streams: the exit
// code, or nothing when the client is to run.
std::optional<int> answer_command_line(const std::optional<CommandLine>& line,
                                       const std::string& usage_error);

// A closed window's web engine stays this long, so a quick reopen is instant (tens of ms instead
// of seconds); it holds some 200 MiB meanwhile, so only the reopens right after a close are worth it.
inline constexpr auto DEFAULT_GRACE = std::chrono::seconds(15);
// Started hidden and still no notification area after this long: show the window after all.
inline constexpr std::chrono::milliseconds HIDDEN_TRAY_BOUND{10000};

// DEFAULT_GRACE, or what TOVU_WINDOW_GRACE_MS says (tests shorten it; nothing else should).
std::chrono::milliseconds grace_period();

std::int64_t now_ms();

// The window program beside ours, started with the grace period of grace_period().
WindowControl::Options window_options();

// Hands each call from the window to `backend`, noting it for the notices first. `windows` is the
// control the calls come through, set once it is made.
WindowControl::Handle backend_calls(Backend& backend, NoticeRules& notices,
                                    const std::unique_ptr<WindowControl>& windows);

// One backend event on the main thread. With no page to tell it, the tray follows the state as the
// page would have; a state change may earn a notice (none while quitting); then the window gets it.
template <class Tray, class Notify>
void route_event(WindowControl& windows, Tray* tray, NoticeRules& notices, bool quitting, Notify&& notify,
                 const std::string& event, const Json& payload, std::int64_t at_ms) {
  if (event == "vpn://state") {
    if (!windows.has_page() && tray)
      tray->set_connected(payload.is_object() && payload.value("state", "") == "connected");
    if (tray) tray->set_tooltip(tray_tooltip(payload));
    if (!quitting) {
      if (auto notice = notices.state(payload, windows.looked_at())) notify(*notice);
    }
  }
  windows.deliver(event, payload, at_ms);
}

}  // namespace tovu::resident
