#include "window_control.hpp"

#include <cstdio>
#include <variant>

#include "limits.hpp"
#include "window_process.hpp"

namespace tovu::resident {

namespace {

// A window process asked to leave gets this long before it is killed.
constexpr std::chrono::milliseconds LEAVE_BOUND{5000};
// Hidden with calls still unanswered (a tray connect in progress): look again this much later.
constexpr std::chrono::milliseconds OWED_RECHECK{1000};

std::uint64_t next_serial = 0;

}  // namespace

struct WindowControl::Process {
  // Shared with the timer that ends it once it has been let go.
  std::shared_ptr<WindowProcess> window;
  std::uint64_t serial = 0;
  int owed = 0;  // calls not answered yet
};

WindowControl::WindowControl(Options options, Handle handle)
    : options_(std::move(options)), handle_(std::move(handle)) {
  main_thread::bind();
}

WindowControl::~WindowControl() {
  *alive_ = false;
  end(std::chrono::milliseconds(0));
}

bool WindowControl::is_current(std::uint64_t serial) const { return current_ && current_->serial == serial; }

void WindowControl::show() {
  if (!current_) return start(true);
  current_->window->allow_focus();
  current_->window->send(order_line({.kind = WindowOrder::Kind::show}));
  set_visible(true);
}

void WindowControl::deliver(std::string_view event, const Json& payload, std::int64_t at_ms) {
  if (event == "vpn://log")
    memory_.add_line(at_ms, payload.is_string() ? payload.get<std::string>() : payload.dump());
  if (!current_ && (event == "tray://connect" || event == "tray://disconnect")) start(false);
  if (!current_) return;
  // The time the line was made travels with it, so the page and the kept log show the same one.
  current_->window->send(event_line(event, payload, at_ms));
}

void WindowControl::set_tray_registered(bool registered) {
  tray_registered_ = registered;
  if (current_)
    current_->window->send(order_line({.kind = WindowOrder::Kind::tray, .registered = registered}));
}

void WindowControl::start(bool visible) {
  const std::uint64_t serial = ++next_serial;
  // Every handler finds its process by serial: one that was let go has no say any more.
  auto if_current = [alive = std::weak_ptr<bool>(alive_), this, serial](auto action) {
    return [alive, this, serial, action] {
      auto a = alive.lock();
      if (a && *a && is_current(serial)) action(current_.get());
    };
  };
  std::string error;
  auto window = WindowProcess::start(
      options_.executable, !visible, MAX_CALL_LINE,
      WindowProcess::Handlers{
          .on_line =
              [alive = std::weak_ptr<bool>(alive_), this, serial](std::string_view line) {
                auto a = alive.lock();
                if (a && *a && is_current(serial)) on_line(current_.get(), line);
              },
          // Answered like any malformed call, so the page's promise settles.
          .on_overlong = if_current([](Process* p) {
            p->window->send(answer_line(nullptr, std::unexpected(Json(LINE_TOO_LONG))));
          }),
          .on_closed = if_current([this](Process* p) { drop(p); }),
          // The window process ended by itself (a crash, a kill): the connection is not its
          // business; the next open starts a new one.
          .on_exited =
              [alive = std::weak_ptr<bool>(alive_), this, serial, visible](int exit_code) {
                auto a = alive.lock();
                if (!a || !*a) return;
                // Told even when the link's end already let the process go.
                if (exit_code == WINDOW_EXIT_NO_VIEW && options_.on_no_view) options_.on_no_view(visible);
                if (is_current(serial)) drop(current_.get());
              },
      },
      error);
  if (!window) {
    std::fprintf(stderr, "tovuvpn: cannot start %s: %s\n", options_.executable.string().c_str(),
                 error.c_str());
    return;
  }
  current_ = std::make_unique<Process>();
  current_->window = std::move(window);
  current_->serial = serial;
  send_session(current_.get());
  set_visible(visible);
}

void WindowControl::send_session(Process* process) {
  Json session = memory_.snapshot();
  session["trayRegistered"] = tray_registered_;
  process->window->send(session_line(session));
}

void WindowControl::on_line(Process* process, std::string_view line) {
  auto decoded = decode_line(line);
  if (!decoded) {
    process->window->send(answer_line(nullptr, std::unexpected(Json(decoded.error()))));
    return;
  }
  if (auto* call = std::get_if<Call>(&*decoded)) return on_call(process, std::move(*call));
  if (auto* report = std::get_if<WindowReport>(&*decoded)) return on_report(process, *report);
  // An order is ours to give; anything else from the window is no call either.
  if (std::holds_alternative<WindowOrder>(*decoded)) return;
  process->window->send(answer_line(nullptr, std::unexpected(Json(NOT_A_CALL))));
}

void WindowControl::on_call(Process* process, Call call) {
  ++process->owed;
  Json id = call.id;
  handle_(std::move(call), [alive = std::weak_ptr<bool>(alive_), this, serial = process->serial,
                            id = std::move(id)](Outcome outcome) {
    // Outcomes come from any thread; the link is the main thread's.
    main_thread::post([alive, this, serial, text = answer_line(id, outcome)] {
      auto a = alive.lock();
      if (!a || !*a || !is_current(serial)) return;
      --current_->owed;
      current_->window->send(text);
    });
  });
}

void WindowControl::on_report(Process* process, const WindowReport& report) {
  switch (report.kind) {
    case WindowReport::Kind::hidden:
      return set_visible(false);
    case WindowReport::Kind::shown:
      return set_visible(true);
    case WindowReport::Kind::focus:
      focused_ = report.focused;
      return;
    case WindowReport::Kind::keep:
      memory_.take_report(report.kept);
      return;
    case WindowReport::Kind::session:
      // The page is being loaded again (its web process ended): it starts from what we keep now.
      return send_session(process);
  }
}

void WindowControl::set_visible(bool visible) {
  visible_ = visible;
  if (!visible) focused_ = false;
  if (visible)
    disarm_grace();
  else
    arm_grace(options_.grace);
}

void WindowControl::arm_grace(std::chrono::milliseconds delay) {
  disarm_grace();
  if (!current_) return;
  grace_timer_ = main_thread::after(delay, [this] {
    grace_timer_ = 0;
    on_grace();
  });
}

void WindowControl::disarm_grace() {
  if (grace_timer_) main_thread::cancel(grace_timer_);
  grace_timer_ = 0;
}

void WindowControl::on_grace() {
  if (!current_ || visible_) return;
  if (current_->owed > 0) return arm_grace(OWED_RECHECK);
  drop(current_.get());
}

void WindowControl::drop(Process* process) {
  if (!process || process != current_.get()) return;
  disarm_grace();
  // Closing the link is the window's signal to leave; it gets a moment to put its page away.
  process->window->close();
  main_thread::after(LEAVE_BOUND, [window = process->window] { window->force_exit(); });
  current_.reset();
  visible_ = false;
  focused_ = false;
}

void WindowControl::end(std::chrono::milliseconds bound) {
  if (!current_) return;
  std::shared_ptr<WindowProcess> window = current_->window;
  drop(current_.get());
  if (!window->wait_exit(bound)) window->force_exit();
}

}  // namespace tovu::resident
