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
#include "limits.hpp"
#include "line_socket.hpp"
#include "main_window.hpp"
#include "window_link.hpp"

namespace {

using namespace tovu;

// The view the link drives: the one main window, made when the first session comes.
class GtkView final : public shell::View {
public:
  GtkView(GtkApplication* app, bool hidden) : app_(app), hidden_(hidden) {}
  void attach(shell::WindowLink& link) { link_ = &link; }
  // Before the link lets go of its owed calls' page.
  void close() { window_.reset(); }

  void start(const Json& session) override {
    window_ = std::make_unique<shell::MainWindow>(app_, *link_, session);
    window_->start(hidden_);
  }
  void reload(const Json& session) override { window_->reload(session); }
  void deliver(const Event& event) override { window_->run_script(shell::deliver_script(event)); }
  void show() override { window_->show(); }

private:
  GtkApplication* app_;
  bool hidden_;
  shell::WindowLink* link_ = nullptr;
  std::unique_ptr<shell::MainWindow> window_;
};

struct WindowProcess {
  GtkApplication* app = nullptr;
  int fd = -1;
  bool hidden = false;
  std::unique_ptr<link::LineSocket> socket;
  std::unique_ptr<GtkView> view;
  // After the view, so it goes first and its owed answers still find the page.
  std::unique_ptr<shell::WindowLink> link;
};

void on_activate(GtkApplication*, gpointer data) {
  auto& w = *static_cast<WindowProcess*>(data);
  if (w.socket) return;
  // GTK's start-up sets the class from the program name, capitalised; ours is the id as it is.
  gdk_set_program_class(std::string(APP_IDENTIFIER).c_str());
  // Alive until the resident lets us go, window shown or not.
  g_application_hold(G_APPLICATION(w.app));
  w.view = std::make_unique<GtkView>(w.app, w.hidden);
  w.link = std::make_unique<shell::WindowLink>(
      *w.view, [&w](std::string_view line) { return w.socket && w.socket->send(line); }, MAX_CALL_LINE);
  w.view->attach(*w.link);
  w.socket = std::make_unique<link::LineSocket>(
      w.fd, MAX_BACKEND_LINE,
      link::LineSocket::Handlers{
          .on_line =
              [&w](std::string_view line) {
                if (!w.link->receive(line))
                  std::fprintf(stderr, "tovuvpn-window: unreadable line from the resident\n");
              },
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
  if (w->link) w->link->abandon();
  if (w->view) w->view->close();
  w->link.reset();
  w->view.reset();
  w->socket.reset();
  g_object_unref(w->app);
  return status;
}
