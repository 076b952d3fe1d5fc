// tovuvpn: the resident. The backend, the tray, single instance and the exit clean-up on a GLib main
// loop, with no GTK and no web engine loaded; the window is a process of its own (tovuvpn-window)
// started on demand.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gio/gio.h>
#include <glib-unix.h>

#include "backend.hpp"
#include "http.hpp"
#include "linux/resume_watch.hpp"
#include "notices.hpp"
#include "notifier.hpp"
#include "resident_common.hpp"
#include "runtime.hpp"
#include "store.hpp"
#include "tray.hpp"
#include "window_control.hpp"

namespace {

using namespace tovu;

// Started with --hidden and still no panel after this long: show the window after all.
constexpr guint HIDDEN_TRAY_BOUND_MS = resident::HIDDEN_TRAY_BOUND.count();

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

struct Resident;

// The backend's host: events and the tray picture, carried to the main thread.
class ResidentHost final : public Host {
public:
  explicit ResidentHost(Resident& r) : resident_(r) {}
  void emit(std::string_view event, const Json& payload) override;
  bool set_tray_connected(bool connected) override;

private:
  Resident& resident_;
};

struct Resident {
  Runtime runtime;
  ResidentHost host{*this};
  std::unique_ptr<Backend> backend;
  std::unique_ptr<resident::Tray> tray;
  std::unique_ptr<resident::WindowControl> windows;
  std::unique_ptr<resident::ResumeWatch> resume;
  resident::Notifier notifier;
  NoticeRules notices;
  bool quitting = false;
  GApplication* app = nullptr;
  bool set_up = false;
  bool start_hidden = false;  // --hidden: the first start shows only the tray
  guint hidden_bound = 0;
  int exit_code = 0;
};

struct EventJob {
  Resident* resident;
  std::string event;
  Json payload;
  std::int64_t at_ms;
};

void on_event(Resident& r, const std::string& event, const Json& payload, std::int64_t at_ms) {
  if (!r.windows) return;
  resident::route_event(
      *r.windows, r.tray.get(), r.notices, r.quitting,
      [&r](const Notice& notice) { r.notifier.notify(notice.summary, notice.body); }, event, payload, at_ms);
}

void ResidentHost::emit(std::string_view event, const Json& payload) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<EventJob*>(data);
        on_event(*job->resident, job->event, job->payload, job->at_ms);
        return G_SOURCE_REMOVE;
      },
      new EventJob{&resident_, std::string(event), payload, resident::now_ms()},
      [](gpointer data) { delete static_cast<EventJob*>(data); });
}

bool ResidentHost::set_tray_connected(bool connected) {
  return resident_.tray ? resident_.tray->set_connected(connected) : false;
}

void quit(Resident& r) {
  // The exit clean-up ends the tunnel on purpose: no notice for that.
  r.quitting = true;
  r.exit_code = 0;
  g_application_quit(r.app);
}

// The one-time setup: configuration, store, shared state, tunnel library, tray, background
// registration. Only a tray that cannot be built ends the program.
bool setup(Resident& r) {
  r.backend = std::make_unique<Backend>(r.runtime, r.host);

  r.windows = std::make_unique<resident::WindowControl>(
      resident::window_options(), resident::backend_calls(*r.backend, r.notices, r.windows));

  r.tray = std::make_unique<resident::Tray>(resident::Tray::Actions{
      .show_window = [&r] { r.windows->show(); },
      .connect = [&r] { on_event(r, "tray://connect", nullptr, resident::now_ms()); },
      .disconnect = [&r] { on_event(r, "tray://disconnect", nullptr, resident::now_ms()); },
      .quit = [&r] { quit(r); },
      .registration_changed = [&r](bool registered) { r.windows->set_tray_registered(registered); },
      .session_ending = {},  // the end of a session reaches us as a signal
  });
  std::string error;
  if (!r.tray->start(error)) {
    std::fprintf(stderr, "tovuvpn: %s\n", error.c_str());
    return false;
  }

  r.backend->finish_setup();
  // After sleep the tunnel's connections may be long dead: look through it at once.
  r.resume = resident::watch_resume([&r] { r.backend->app().connection.check_now("절전 해제"); });
  return true;
}

void on_activate(GApplication*, gpointer data) {
  auto& r = *static_cast<Resident*>(data);
  if (!r.set_up) {
    if (!setup(r)) {
      r.exit_code = 1;
      g_application_quit(r.app);
      return;
    }
    r.set_up = true;
    // Nothing holds a GApplication without windows: we do, until 종료.
    g_application_hold(r.app);
    if (r.start_hidden) {
      // Without a panel nothing could ever show the window: then it comes after all.
      r.hidden_bound = g_timeout_add(
          HIDDEN_TRAY_BOUND_MS,
          [](gpointer data) -> gboolean {
            auto& r = *static_cast<Resident*>(data);
            r.hidden_bound = 0;
            if (!r.tray->registered()) r.windows->show();
            return G_SOURCE_REMOVE;
          },
          &r);
      return;
    }
  }
  // The first start and every later one (a second launch lands here) show the window.
  r.windows->show();
}

// Runs once however the program ends: the tray's quit or a signal.
void on_shutdown(GApplication*, gpointer data) {
  auto& r = *static_cast<Resident*>(data);
  if (r.windows) r.windows->end(std::chrono::seconds(3));
  if (r.backend) r.backend->exit_cleanup();
}

gboolean on_exit_signal(gpointer data) {
  quit(*static_cast<Resident*>(data));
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

  auto r = std::make_unique<Resident>();
  r->start_hidden = line->hidden;
  // The application id makes a second start show the running client's window instead.
  r->app = g_application_new(std::string(APP_IDENTIFIER).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(r->app, "activate", G_CALLBACK(on_activate), r.get());
  g_signal_connect(r->app, "shutdown", G_CALLBACK(on_shutdown), r.get());
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, on_exit_signal, r.get());

  // Our options are read; GApplication sees none of them.
  GError* error = nullptr;
  if (!g_application_register(r->app, nullptr, &error)) {
    std::fprintf(stderr, "tovuvpn: %s\n", error ? error->message : "cannot register the application");
    if (error) g_error_free(error);
    g_object_unref(r->app);
    return 1;
  }
  // A hidden start (at login) while the client already runs has nothing to do.
  if (line->hidden && g_application_get_is_remote(r->app)) {
    g_object_unref(r->app);
    return 0;
  }
  char* app_argv[] = {argv[0], nullptr};
  int status = g_application_run(r->app, 1, app_argv);
  if (status == 0) status = r->exit_code;

  // Tear down in order: nothing may reach the tray or the window once they are gone, and the pool
  // must stop before the state it works on.
  if (r->hidden_bound) g_source_remove(r->hidden_bound);
  r->resume.reset();
  r->windows.reset();
  r->tray.reset();
  r->runtime.shutdown();
  r->backend.reset();
  g_object_unref(r->app);
  return status;
}
