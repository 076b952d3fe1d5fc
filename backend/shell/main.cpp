// tovuvpn: the desktop application. One GTK main thread owns the window, the webview, the tray and
// the synchronous commands; the backend's runtime pool runs everything else.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "backend.hpp"
#include "gtk_host.hpp"
#include "http.hpp"
#include "main_window.hpp"
#include "runtime.hpp"
#include "tray.hpp"

namespace {

using namespace tovu;

struct Shell {
  Runtime runtime;
  shell::GtkHost host;
  std::unique_ptr<Backend> backend;
  std::unique_ptr<shell::Tray> tray;
  std::unique_ptr<shell::MainWindow> window;
  GtkApplication* gtk = nullptr;
  int exit_code = 0;
};

void quit(Shell& s) {
  s.exit_code = 0;
  g_application_quit(G_APPLICATION(s.gtk));
}

// The one-time setup: configuration, store, shared state, tunnel library, tray, background
// registration. Only a tray that cannot be built ends the program.
bool setup(Shell& s) {
  s.backend = std::make_unique<Backend>(s.runtime, s.host);

  s.tray = std::make_unique<shell::Tray>(shell::Tray::Actions{
      .show_window =
          [&s] {
            if (s.window) s.window->show();
          },
      .connect = [&s] { s.host.emit("tray://connect", nullptr); },
      .disconnect = [&s] { s.host.emit("tray://disconnect", nullptr); },
      .quit = [&s] { quit(s); },
  });
  std::string error;
  if (!s.tray->start(error)) {
    std::fprintf(stderr, "tovuvpn: %s\n", error.c_str());
    return false;
  }

  s.backend->finish_setup();
  return true;
}

void on_activate(GtkApplication*, gpointer data) {
  auto& s = *static_cast<Shell*>(data);
  if (s.window) {
    // Started again while running: bring the existing window forward instead.
    s.window->show();
    return;
  }
  if (!setup(s)) {
    s.exit_code = 1;
    g_application_quit(G_APPLICATION(s.gtk));
    return;
  }
  s.window = std::make_unique<shell::MainWindow>(
      s.gtk,
      [&s](std::string_view message, Settle settle) {
        s.backend->handle(message, [settle = std::move(settle)](const Json&, Outcome outcome) {
          settle(std::move(outcome));
        });
      },
      [&s] { return s.tray && s.tray->registered(); });
  s.host.attach(s.window.get(), s.tray.get());
  s.window->start();
}

// Runs once however the program ends: the tray's quit, a signal, or the session ending.
void on_shutdown(GApplication*, gpointer data) {
  auto& s = *static_cast<Shell*>(data);
  if (s.backend) s.backend->exit_cleanup();
}

gboolean on_exit_signal(gpointer data) {
  quit(*static_cast<Shell*>(data));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  http::global_init();
  g_set_prgname("tovuvpn");
  g_set_application_name("TovuVPN");
  gdk_set_program_class("TovuVPN");

  auto s = std::make_unique<Shell>();
  // The application id makes a second start show the running window rather than a second client.
  s->gtk = gtk_application_new(std::string(APP_IDENTIFIER).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  // Lets the session manager's logout end us through the normal quit path.
  g_object_set(s->gtk, "register-session", TRUE, nullptr);
  g_signal_connect(s->gtk, "activate", G_CALLBACK(on_activate), s.get());
  g_signal_connect(s->gtk, "shutdown", G_CALLBACK(on_shutdown), s.get());
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, on_exit_signal, s.get());

  int status = g_application_run(G_APPLICATION(s->gtk), argc, argv);
  if (status == 0) status = s->exit_code;

  // Tear down in order: nothing may reach the window or tray once they are gone, and the pool
  // must stop before the state it works on.
  s->host.detach();
  s->window.reset();
  s->tray.reset();
  s->runtime.shutdown();
  s->backend.reset();
  g_object_unref(s->gtk);
  return status;
}
