#pragma once
// The resident, once for every platform: the backend and its host, the window on demand, the tray,
// the notices, setup, quit and the exit clean-up. What differs per platform is behind a small seam:
// the main thread's loop (main_thread::post and after, window_process.hpp), the tray (tray.hpp of
// linux/ or win32/, with its notifications) and how the loop ends; each platform's main keeps its
// command line, its loop and its single-instance check.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend.hpp"
#include "host.hpp"
#include "notices.hpp"
#include "runtime.hpp"
#include "tray.hpp"
#include "window_control.hpp"
#include "window_process.hpp"

namespace tovu::resident {

// The backend's host in the resident. Every event, from whatever thread, reaches the resident
// through the main thread's post and is routed there, never on the emitting thread; once closed,
// events still on their way are dropped, so none can reach objects being torn down.
class EventPost final : public Host {
public:
  using Route = std::function<void(const std::string& event, const Json& payload, std::int64_t at_ms)>;

  // `tray_connected` sets the tray's picture (main thread), false when there is none.
  EventPost(Route route, std::function<bool(bool)> tray_connected);
  void emit(std::string_view event, const Json& payload) override;
  bool set_tray_connected(bool connected) override;
  // Main thread. Nothing routes after this returns.
  void close();

private:
  struct Shared {
    std::atomic<bool> open{true};
    Route route;
  };
  std::shared_ptr<Shared> shared_;
  std::function<bool(bool)> tray_connected_;
};

class Resident {
public:
  // `end_loop` ends the platform's main loop (main thread); the platform's main then tears down.
  explicit Resident(std::function<void()> end_loop);
  ~Resident();
  Resident(const Resident&) = delete;
  Resident& operator=(const Resident&) = delete;

  // The one-time setup: configuration, store, shared state, tunnel library, window control, tray,
  // background registration; then the window, unless `hidden` (a start at login). Only a tray that
  // cannot be built fails it (`error` set).
  bool setup(bool hidden, std::string& error);
  // Shows the window (a second start, the tray's "열기").
  void show_window();
  // "종료" or a signal: the loop ends, the exit clean-up follows.
  void quit();
  // The exit clean-up, once however the program ends: the window goes, then the tunnel and this
  // client's cores.
  void clean_up();
  // After sleep the tunnel's connections may be long dead: look through it at once.
  void resumed();
  // Ends everything in order; after it nothing reaches the tray or the window.
  void tear_down();

  // A call from the command line. `connect` goes through the page as the tray's 연결 does (a hidden
  // window when none is open), so the page's rules hold for it; the others are the backend's, plus
  // `status` and `get_log`, which only the resident knows.
  void control_call(Call call, std::function<void(Outcome)> settle);
  // Where state and log events go besides the window (the command line's clients).
  using EventSink = std::function<void(const std::string& event, const Json& payload, std::int64_t at_ms)>;
  void set_event_sink(EventSink sink) { event_sink_ = std::move(sink); }

private:
  void on_event(const std::string& event, const Json& payload, std::int64_t at_ms);
  void on_no_view(bool asked);

  std::function<void()> end_loop_;
  Runtime runtime_;
  EventPost host_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<WindowControl> windows_;
  NoticeRules notices_;
  EventSink event_sink_;
  std::string state_name_ = "idle";
  std::int64_t state_since_ms_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  main_thread::TimerId hidden_bound_ = 0;
  bool quitting_ = false;
  bool cleaned_up_ = false;
  bool torn_down_ = false;
};

}  // namespace tovu::resident
