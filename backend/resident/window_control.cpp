#include "window_control.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "json_text.hpp"
#include "limits.hpp"
#include "protocol.hpp"

namespace tovu::resident {

namespace {

// A window process asked to leave gets this long before it is killed.
constexpr guint LEAVE_BOUND_MS = 5000;
// Hidden with calls still unanswered (a tray connect in progress): look again this much later.
constexpr guint OWED_RECHECK_MS = 1000;

std::string window_message(const char* what) { return Json{{"window", what}}.dump(); }

}  // namespace

struct WindowControl::Process {
  GSubprocess* child = nullptr;
  std::unique_ptr<link::LineSocket> socket;
  std::uint64_t serial = 0;
  int owed = 0;  // calls not answered yet
};

namespace {

std::uint64_t next_serial = 0;

struct ExitWatch {
  std::weak_ptr<bool> alive;
  WindowControl* control;
  std::uint64_t serial;
};

}  // namespace

WindowControl::WindowControl(Options options, Handle handle)
    : options_(std::move(options)), handle_(std::move(handle)) {}

WindowControl::~WindowControl() {
  *alive_ = false;
  end(std::chrono::milliseconds(0));
}

void WindowControl::show() {
  if (!current_) return start(true);
  current_->socket->send(window_message("show"));
  set_visible(true);
}

void WindowControl::deliver(std::string_view event, const Json& payload, std::int64_t at_ms) {
  if (event == "vpn://log")
    memory_.add_line(at_ms, payload.is_string() ? payload.get<std::string>() : payload.dump());
  if (!current_ && (event == "tray://connect" || event == "tray://disconnect")) start(false);
  if (!current_) return;
  // The time the line was made travels with it, so the page and the kept log show the same one.
  Json line = Json{{"event", event}, {"payload", payload}, {"at", at_ms}};
  current_->socket->send(line.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

void WindowControl::set_tray_registered(bool registered) {
  tray_registered_ = registered;
  if (current_) current_->socket->send(Json{{"window", "tray"}, {"registered", registered}}.dump());
}

void WindowControl::start(bool visible) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("tovuvpn: cannot make the window's socket");
    return;
  }
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  // The child's end becomes its descriptor 3; every other descriptor of ours stays closed to it.
  g_subprocess_launcher_take_fd(launcher, fds[1], 3);
  const std::string exe = options_.executable.string();
  std::vector<const char*> argv = {exe.c_str(), "--bridge-fd=3"};
  if (!visible) argv.push_back("--hidden");
  argv.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* child = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  g_object_unref(launcher);  // closes the child's end here
  if (!child) {
    std::fprintf(stderr, "tovuvpn: cannot start %s: %s\n", exe.c_str(),
                 error ? error->message : "unknown error");
    if (error) g_error_free(error);
    ::close(fds[0]);
    return;
  }

  auto process = std::make_unique<Process>();
  process->child = child;
  process->serial = ++next_serial;
  const std::uint64_t serial = process->serial;
  Process* raw = process.get();
  process->socket = std::make_unique<link::LineSocket>(
      fds[0], MAX_CALL_LINE,
      link::LineSocket::Handlers{
          .on_line = [this, raw](std::string_view line) { on_line(raw, line); },
          .on_overlong =
              [this, raw] {
                // Answered like any malformed call, so the page's promise settles.
                raw->socket->send(answer_line(nullptr, std::unexpected(Json("line too long"))));
              },
          .on_closed =
              [this, serial] {
                // Not from inside the socket's own handler: let it unwind first.
                struct Lost {
                  std::weak_ptr<bool> alive;
                  WindowControl* control;
                  std::uint64_t serial;
                };
                g_idle_add_full(
                    G_PRIORITY_DEFAULT,
                    [](gpointer data) -> gboolean {
                      auto* l = static_cast<Lost*>(data);
                      if (!l->alive.expired() && *l->alive.lock() && l->control->current_ &&
                          l->control->current_->serial == l->serial)
                        l->control->drop(l->control->current_.get());
                      return G_SOURCE_REMOVE;
                    },
                    new Lost{alive_, this, serial}, [](gpointer data) { delete static_cast<Lost*>(data); });
              },
      });
  g_subprocess_wait_async(child, nullptr, &WindowControl::on_exited, new ExitWatch{alive_, this, serial});
  current_ = std::move(process);
  send_session(current_.get());
  set_visible(visible);
}

void WindowControl::send_session(Process* process) {
  Json session = memory_.snapshot();
  session["trayRegistered"] = tray_registered_;
  process->socket->send(
      Json{{"session", std::move(session)}}.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

void WindowControl::on_line(Process* process, std::string_view line) {
  auto parsed = parse_json_strict(line);
  if (parsed && parsed->is_object() && parsed->contains("window")) return on_report(process, *parsed);
  ++process->owed;
  struct Answer {
    std::weak_ptr<bool> alive;
    WindowControl* control;
    std::uint64_t serial;
    std::string line;
  };
  handle_(line,
          [alive = std::weak_ptr<bool>(alive_), control = this, serial = process->serial](std::string text) {
            // Answers come from any thread; the socket is the main thread's.
            g_main_context_invoke_full(
                nullptr, G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                  auto* a = static_cast<Answer*>(data);
                  auto alive = a->alive.lock();
                  if (!alive || !*alive) return G_SOURCE_REMOVE;
                  auto& current = a->control->current_;
                  if (current && current->serial == a->serial) {
                    --current->owed;
                    current->socket->send(a->line);
                  }
                  return G_SOURCE_REMOVE;
                },
                new Answer{alive, control, serial, std::move(text)},
                [](gpointer data) { delete static_cast<Answer*>(data); });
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
    arm_grace();
}

void WindowControl::arm_grace() {
  disarm_grace();
  if (!current_) return;
  grace_source_ = g_timeout_add(static_cast<guint>(options_.grace.count()), &WindowControl::on_grace, this);
}

void WindowControl::disarm_grace() {
  if (grace_source_) g_source_remove(grace_source_);
  grace_source_ = 0;
}

gboolean WindowControl::on_grace(gpointer self) {
  auto* c = static_cast<WindowControl*>(self);
  c->grace_source_ = 0;
  if (!c->current_ || c->visible_) return G_SOURCE_REMOVE;
  if (c->current_->owed > 0) {
    c->grace_source_ = g_timeout_add(OWED_RECHECK_MS, &WindowControl::on_grace, c);
    return G_SOURCE_REMOVE;
  }
  c->drop(c->current_.get());
  return G_SOURCE_REMOVE;
}

void WindowControl::drop(Process* process) {
  if (!process || process != current_.get()) return;
  disarm_grace();
  // Closing the socket is the window's signal to leave; it gets a moment to put its page away.
  process->socket->close();
  GSubprocess* child = process->child;
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, LEAVE_BOUND_MS,
      [](gpointer data) -> gboolean {
        g_subprocess_force_exit(G_SUBPROCESS(data));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(child), g_object_unref);
  g_object_unref(child);
  current_.reset();
  visible_ = false;
  focused_ = false;
}

void WindowControl::on_exited(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ExitWatch> watch(static_cast<ExitWatch*>(data));
  g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
  auto alive = watch->alive.lock();
  if (!alive || !*alive) return;
  auto& current = watch->control->current_;
  // The window process ended by itself (a crash, a kill): the connection is not its business;
  // the next open starts a new one.
  if (current && current->serial == watch->serial) watch->control->drop(current.get());
}

void WindowControl::end(std::chrono::milliseconds bound) {
  if (!current_) return;
  GSubprocess* child = G_SUBPROCESS(g_object_ref(current_->child));
  drop(current_.get());
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (g_subprocess_get_identifier(child) && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(10 * 1000);
  }
  if (g_subprocess_get_identifier(child)) g_subprocess_force_exit(child);
  g_object_unref(child);
}

}  // namespace tovu::resident
