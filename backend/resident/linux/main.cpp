// tovuvpn: the resident. The backend, the tray, single instance and the exit clean-up on a GLib main
// loop, with no GTK and no web engine loaded; the window is a process of its own (tovuvpn-window)
// started on demand.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gio/gio.h>
#include <glib-unix.h>

#include "app_id.hpp"
#include "http.hpp"
#include "resident.hpp"
#include "resident_common.hpp"
#include "resume_watch.hpp"

namespace {

using namespace tovu;

// Our own options only: GApplication's would otherwise print a file argument's GLib-CRITICAL and
// exit 1 on an unknown option. Usage errors exit 2, as command-line tools do.
std::optional<resident::CommandLine> parse_command_line(int argc, char** argv, std::string& error) {
  resident::CommandLine line;
  gboolean help = FALSE, version = FALSE, hidden = FALSE;
  gchar** rest = nullptr;
  GOptionEntry entries[] = {
      {"help", 'h', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &help, nullptr, nullptr},
      {"version", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &version, nullptr, nullptr},
      {"hidden", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &hidden, nullptr, nullptr},
      {G_OPTION_REMAINING, 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING_ARRAY, &rest, nullptr, nullptr},
      {nullptr, 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  GOptionContext* context = g_option_context_new(nullptr);
  g_option_context_set_help_enabled(context, FALSE);
  g_option_context_add_main_entries(context, entries, nullptr);
  // Parse a copy: GOption rearranges the vector it is given.
  gchar** args = g_new0(gchar*, argc + 1);
  for (int i = 0; i < argc; ++i)
    args[i] = g_strdup(argv[i]);
  GError* failure = nullptr;
  bool ok = g_option_context_parse_strv(context, &args, &failure);
  if (!ok) {
    error = failure ? failure->message : "invalid arguments";
  } else if (rest && rest[0]) {
    error = std::string("unexpected argument '") + rest[0] + "'";
    ok = false;
  }
  if (failure) g_error_free(failure);
  g_strfreev(rest);
  g_strfreev(args);
  g_option_context_free(context);
  if (!ok) return std::nullopt;
  line.help = help;
  line.version = version;
  line.hidden = hidden;
  return line;
}

struct Program {
  GApplication* app = nullptr;
  std::unique_ptr<resident::Resident> resident;
  std::unique_ptr<resident::ResumeWatch> resume;
  bool set_up = false;
  bool start_hidden = false;  // --hidden: the first start shows only the tray
  int exit_code = 0;
};

void on_activate(GApplication*, gpointer data) {
  auto& p = *static_cast<Program*>(data);
  if (p.set_up) return p.resident->show_window();  // a second launch lands here
  std::string error;
  if (!p.resident->setup(p.start_hidden, error)) {
    std::fprintf(stderr, "tovuvpn: %s\n", error.c_str());
    p.exit_code = 1;
    g_application_quit(p.app);
    return;
  }
  p.set_up = true;
  // Nothing holds a GApplication without windows: we do, until 종료.
  g_application_hold(p.app);
  p.resume = resident::watch_resume([&p] { p.resident->resumed(); });
}

// Runs once however the program ends: the tray's quit or a signal.
void on_shutdown(GApplication*, gpointer data) { static_cast<Program*>(data)->resident->clean_up(); }

gboolean on_exit_signal(gpointer data) {
  static_cast<Program*>(data)->resident->quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string usage_error;
  auto line = parse_command_line(argc, argv, usage_error);
  if (auto code = resident::answer_command_line(line, usage_error)) return *code;

  http::global_init();
  std::signal(SIGPIPE, SIG_IGN);
  g_set_prgname("tovuvpn");
  g_set_application_name("TovuVPN");

  auto p = std::make_unique<Program>();
  p->start_hidden = line->hidden;
  // The application id makes a second start show the running client's window instead.
  p->app = g_application_new(std::string(APP_IDENTIFIER).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  p->resident = std::make_unique<resident::Resident>([app = p->app] { g_application_quit(app); });
  g_signal_connect(p->app, "activate", G_CALLBACK(on_activate), p.get());
  g_signal_connect(p->app, "shutdown", G_CALLBACK(on_shutdown), p.get());
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, on_exit_signal, p.get());

  // Our options are read; GApplication sees none of them.
  GError* error = nullptr;
  if (!g_application_register(p->app, nullptr, &error)) {
    std::fprintf(stderr, "tovuvpn: %s\n", error ? error->message : "cannot register the application");
    if (error) g_error_free(error);
    g_object_unref(p->app);
    return 1;
  }
  // A hidden start (at login) while the client already runs has nothing to do.
  if (line->hidden && g_application_get_is_remote(p->app)) {
    g_object_unref(p->app);
    return 0;
  }
  char* app_argv[] = {argv[0], nullptr};
  int status = g_application_run(p->app, 1, app_argv);
  if (status == 0) status = p->exit_code;

  p->resume.reset();
  p->resident->tear_down();
  g_object_unref(p->app);
  return status;
}
