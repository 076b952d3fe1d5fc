#include "window_control.hpp"

#include <cstdio>

#include "json_text.hpp"
#include "limits.hpp"
#include "protocol.hpp"
#include "window_process.hpp"

namespace tovu::resident {

namespace {

// A window process asked to leave gets this long before it is killed.
constexpr std::chrono::milliseconds LEAVE_BOUND{5000};
// Hidden with calls still unanswered (a tray connect in progress): look again this much later.
constexpr std::chrono::milliseconds OWED_RECHECK{1000};

std::string window_message(const char* what) { return Json{{"window", what}}.dump(); }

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
  current_->window->send(window_message("show"));
  set_visible(true);
}

void WindowControl::deliver(std::string_view event, const Json& payload, std::int64_t at_ms) {
  if (event == "vpn://log")
    memory_.add_line(at_ms, payload.is_string() ? payload.get<std::string>() : payload.dump());
  if (!current_ && (event == "tray://connect" || event == "tray://disconnect")) start(false);
  if (!current_) return;
  // The time the line was made travels with it, so the page and the kept log show the same one.
  Json line = Json{{"event", event}, {"payload", payload}, {"at", at_ms}};
  current_->window->send(line.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

void WindowControl::set_tray_registered(bool registered) {
  tray_registered_ = registered;
  if (current_) current_->window->send(Json{{"window", "tray"}, {"registered", registered}}.dump());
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
            p->window->send(answer_line(nullptr, std::unexpected(Json("line too long"))));
          }),
          .on_closed = if_current([this](Process* p) { drop(p); }),
          // The window process ended by itself (a crash, a kill): the connection is not its
          // business; the next open starts a new one.
          .on_exited = if_current([this](Process* p) { drop(p); }),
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
  process->window->send(
      Json{{"session", std::move(session)}}.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

void WindowControl::on_line(Process* process, std::string_view line) {
  auto parsed = parse_json_strict(line);
  if (parsed && parsed->is_object() && parsed->contains("window")) return on_report(process, *parsed);
  ++process->owed;
  handle_(line, [alive = std::weak_ptr<bool>(alive_), this, serial = process->serial](std::string text) {
    // Answers come from any thread; the link is the main thread's.
    main_thread::post([alive, this, serial, text = std::move(text)] {
      auto a = alive.lock();
      if (!a || !*a || !is_current(serial)) return;
      --current_->owed;
      current_->window->send(text);
    });
  });
}

void WindowControl::on_report(Process* process, const Json& report) {
  const auto& what = report["window"];
  if (what == "hidden") {
    set_visible(false);
  } else if (what == "shown") {
    set_visible(true);
  } else if (what == "focus") {
    focused_ = report.value("focused", false);
  } else if (what == "keep") {
    memory_.take_report(report);
  } else if (what == "session") {
    // The page is being loaded again (its web process ended): it starts from what we keep now.
    send_session(process);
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
