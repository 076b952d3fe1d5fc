// tovuvpn-window: the window, a process of its own. GTK, the web view, the page and its bridge; no
// system work. Every call of the page goes to the resident (tovuvpn), which started us and handed
// us a socket, and every event comes from it, as JSON lines. The socket closing ends us.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "app_id.hpp"
#include "json_text.hpp"
#include "limits.hpp"
#include "line_socket.hpp"
#include "main_window.hpp"
#include "protocol.hpp"
#include "window_link.hpp"

namespace {

using namespace tovu;

struct WindowProcess {
  GtkApplication* app = nullptr;
  int fd = -1;
  bool hidden = false;
  std::unique_ptr<link::LineSocket> socket;
  // The page's calls and their owed answers; declared after the socket, so it goes first.
  link::WindowLink calls{[this](std::string_view line) { return socket && socket->send(line); },
                         MAX_CALL_LINE};
  std::unique_ptr<shell::MainWindow> window;
  bool tray_registered = false;
};

void report(WindowProcess& w, const Json& message) {
  if (w.socket) w.socket->send(message.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

void on_session(WindowProcess& w, const Json& session) {
  if (session.is_object()) w.tray_registered = session.value("trayRegistered", false);
  if (w.window) return w.window->reload(session);
  w.window = std::make_unique<shell::MainWindow>(
      w.app, session,
      shell::MainWindow::Callbacks{
          .dispatch = [&w](std::string_view message,
                           shell::MainWindow::Settle settle) { w.calls.call(message, std::move(settle)); },
          .report = [&w](const Json& message) { report(w, message); },
      });
  w.window->set_can_hide(w.tray_registered);
  w.window->start(w.hidden);
}

void on_line(WindowProcess& w, std::string_view line) {
  auto parsed = parse_json_strict(line);
  if (!parsed || !parsed->is_object()) {
    std::fprintf(stderr, "tovuvpn-window: unreadable line from the resident\n");
    return;
  }
  Json& m = *parsed;
  if (auto session = m.find("session"); session != m.end()) return on_session(w, *session);
  if (!w.window) return;  // nothing before the session
  if (auto event = m.find("event"); event != m.end() && event->is_string()) {
    // JSON text with every non-ASCII character escaped is a valid script expression.
    std::string script = "window.__tovuDeliver&&window.__tovuDeliver(";
    script += event->dump(-1, ' ', true, nlohmann::detail::error_handler_t::replace);
    script += ',';
    script += m.contains("payload")
                  ? m["payload"].dump(-1, ' ', true, nlohmann::detail::error_handler_t::replace)
                  : std::string("null");
    if (auto at = m.find("at"); at != m.end() && at->is_number()) script += ',' + at->dump();
    script += ')';
    return w.window->run_when_ready(std::move(script));
  }
  if (w.calls.answer(m)) return;
  if (auto what = m.find("window"); what != m.end()) {
    if (*what == "show") {
      w.window->show();
    } else if (*what == "tray") {
      w.tray_registered = m.value("registered", false);
      w.window->set_can_hide(w.tray_registered);
    }
  }
}

void on_activate(GtkApplication*, gpointer data) {
  auto& w = *static_cast<WindowProcess*>(data);
  if (w.socket) return;
  // GTK's start-up sets the class from the program name, capitalised; ours is the id as it is.
  gdk_set_program_class(std::string(APP_IDENTIFIER).c_str());
  // Alive until the resident lets us go, window shown or not.
  g_application_hold(G_APPLICATION(w.app));
  w.socket = std::make_unique<link::LineSocket>(
      w.fd, MAX_BACKEND_LINE,
      link::LineSocket::Handlers{
          .on_line = [&w](std::string_view line) { on_line(w, line); },
          .on_overlong =
              [] { std::fprintf(stderr, "tovuvpn-window: a line from the resident was too long\n"); },
          .on_closed = [&w] { g_application_quit(G_APPLICATION(w.app)); },
      });
}

// WebKit's sandbox lends the page's process the user's whole cache folder, writable. This process
// takes a cache folder of its own (set before GLib first reads it), so that is all the page reaches.
void own_cache_folder() {
  std::filesystem::path base;
  if (const char* env = std::getenv("XDG_CACHE_HOME"); env && *env == '/')
    base = env;
  else if (const char* home = std::getenv("HOME"); home && *home)
    base = std::filesystem::path(home) / ".cache";
  else
    return;
  const auto own = base / std::string(APP_IDENTIFIER);
  std::error_code error;
  std::filesystem::create_directories(own, error);
  if (error || chmod(own.c_str(), 0700) != 0) return;
  setenv("XDG_CACHE_HOME", own.c_str(), 1);
}

std::optional<int> descriptor_from(std::string_view arg) {
  constexpr std::string_view prefix = "--bridge-fd=";
  if (!arg.starts_with(prefix)) return std::nullopt;
  char* end = nullptr;
  std::string digits(arg.substr(prefix.size()));
  long fd = std::strtol(digits.c_str(), &end, 10);
  if (digits.empty() || *end != '\0' || fd < 3 || fd > 1024) return std::nullopt;
  return static_cast<int>(fd);
}

}  // namespace

int main(int argc, char** argv) {
  auto w = std::make_unique<WindowProcess>();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (auto fd = descriptor_from(arg)) {
      w->fd = *fd;
    } else if (arg == "--hidden") {
      w->hidden = true;
    }
  }
  if (w->fd < 0 || fcntl(w->fd, F_GETFD) < 0) {
    std::fprintf(stderr, "tovuvpn-window: start tovuvpn instead; this is its window\n");
    return 2;
  }
  // The resident ending closes our socket; if it dies before we even read it, this ends us too.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;
  std::signal(SIGPIPE, SIG_IGN);
  own_cache_folder();

  // WM_CLASS (name and class) is the application id, as the desktop file's StartupWMClass says, so
  // docks tie the window to its launcher.
  const std::string app_id(APP_IDENTIFIER);
  g_set_prgname(app_id.c_str());
  g_set_application_name("TovuVPN");
  // Not unique: the resident is the one instance; it starts at most one of us at a time.
  w->app = gtk_application_new(app_id.c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(w->app, "activate", G_CALLBACK(on_activate), w.get());
  char* gtk_argv[] = {argv[0], nullptr};
  int status = g_application_run(G_APPLICATION(w->app), 1, gtk_argv);

  // Owed answers settle as "no answer" while the page can still take them.
  w->calls.abandon();
  w->window.reset();
  w->socket.reset();
  g_object_unref(w->app);
  return status;
}
