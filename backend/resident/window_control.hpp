#pragma once
// The window as a process on demand. The resident starts tovuvpn-window when the user wants to see
// it (or when a tray action needs the page's logic), hands it its link, carries its calls to the
// backend and the backend's events to it, and lets it go a grace period after it was hidden.
// Main thread only; what the system does for it is in window_process.hpp.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "json_text.hpp"
#include "page_memory.hpp"
#include "protocol.hpp"

namespace tovu::resident {

class WindowControl {
public:
  // One call from the page, read once; `settle` takes its outcome exactly once, from any thread.
  using Handle = std::function<void(Call call, std::function<void(Outcome)> settle)>;

  struct Options {
    std::filesystem::path executable;  // tovuvpn-window (tovuvpn-window.exe)
    std::chrono::milliseconds grace;   // hidden this long, the window process ends
    // The window program found no web engine (WINDOW_EXIT_NO_VIEW); `asked`: it was started to
    // be seen, not for a tray action.
    std::function<void(bool asked)> on_no_view = nullptr;
  };

  WindowControl(Options options, Handle handle);
  ~WindowControl();
  WindowControl(const WindowControl&) = delete;
  WindowControl& operator=(const WindowControl&) = delete;

  // Shows the window, starting a window process when none runs.
  void show();
  // An event for the page. Log lines are remembered for the next window; a tray action with no
  // page to run it starts a hidden window, whose page then acts as it would in a visible one.
  void deliver(std::string_view event, const Json& payload, std::int64_t at_ms);
  // Without a panel a hidden window could not come back: the window then minimises instead.
  void set_tray_registered(bool registered);
  // True while a window process (and so a page) runs.
  bool has_page() const { return static_cast<bool>(current_); }
  // A window is on screen; and it also has the focus (the user is looking at it).
  bool visible() const { return current_ && visible_; }
  bool looked_at() const { return visible() && focused_; }
  // Ends the window process, waiting at most `bound` for it to leave by itself.
  void end(std::chrono::milliseconds bound);

  const PageMemory& memory() const { return memory_; }

private:
  struct Process;

  void start(bool visible);
  void drop(Process* process);
  void on_line(Process* process, std::string_view line);
  void on_call(Process* process, Call call);
  void on_report(Process* process, const WindowReport& report);
  void send_session(Process* process);
  void set_visible(bool visible);
  void arm_grace(std::chrono::milliseconds delay);
  void disarm_grace();
  void on_grace();
  bool is_current(std::uint64_t serial) const;

  Options options_;
  Handle handle_;
  PageMemory memory_;
  bool tray_registered_ = false;
  std::unique_ptr<Process> current_;
  bool visible_ = false;
  bool focused_ = false;
  std::uint64_t grace_timer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovu::resident
