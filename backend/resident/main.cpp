// tovuvpn: the resident. The backend, the tray, single instance and the exit clean-up on a GLib main
// loop, with no GTK and no web engine loaded; the window is a process of its own (tovuvpn-window)
// started on demand.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gio/gio.h>
#include <glib-unix.h>

#include "backend.hpp"
#include "http.hpp"
#include "platform/platform.hpp"
#include "protocol.hpp"
#include "runtime.hpp"
#include "store.hpp"
#include "tray.hpp"
#include "window_control.hpp"

namespace {

using namespace tovu;

// A closed window's web engine stays this long, so a quick reopen is instant; see the benchmark.
constexpr auto DEFAULT_GRACE = std::chrono::seconds(60);

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::chrono::milliseconds grace_period() {
  // Tests shorten it; nothing else should.
  if (const char* v = std::getenv("TOVU_WINDOW_GRACE_MS"); v && *v) {
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (end && *end == '\0' && ms >= 0 && ms <= 24LL * 3600 * 1000) return std::chrono::milliseconds(ms);
  }
  return DEFAULT_GRACE;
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
  GApplication* app = nullptr;
  bool set_up = false;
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
  // With no page to tell it, the tray follows the state as the page would have.
  if (event == "vpn://state" && !r.windows->has_page() && r.tray) {
    r.tray->set_connected(payload.is_object() && payload.value("state", "") == "connected");
  }
  r.windows->deliver(event, payload, at_ms);
}

void ResidentHost::emit(std::string_view event, const Json& payload) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<EventJob*>(data);
        on_event(*job->resident, job->event, job->payload, job->at_ms);
        return G_SOURCE_REMOVE;
      },
      new EventJob{&resident_, std::string(event), payload, now_ms()},
      [](gpointer data) { delete static_cast<EventJob*>(data); });
}

bool ResidentHost::set_tray_connected(bool connected) {
  return resident_.tray ? resident_.tray->set_connected(connected) : false;
}

void quit(Resident& r) {
  r.exit_code = 0;
  g_application_quit(r.app);
}

// The one-time setup: configuration, store, shared state, tunnel library, tray, background
// registration. Only a tray that cannot be built ends the program.
bool setup(Resident& r) {
  r.backend = std::make_unique<Backend>(r.runtime, r.host);

  auto exe_dir = platform::executable_dir();
  r.windows = std::make_unique<resident::WindowControl>(
      resident::WindowControl::Options{
          .executable = (exe_dir ? *exe_dir : std::filesystem::path(".")) / "tovuvpn-window",
          .grace = grace_period(),
      },
      [&r](std::string_view line, std::function<void(std::string)> answer) {
        r.backend->handle(line, [answer = std::move(answer)](const Json& id, Outcome outcome) {
          answer(answer_line(id, outcome));
        });
      });

  r.tray = std::make_unique<resident::Tray>(resident::Tray::Actions{
      .show_window = [&r] { r.windows->show(); },
      .connect = [&r] { on_event(r, "tray://connect", nullptr, now_ms()); },
      .disconnect = [&r] { on_event(r, "tray://disconnect", nullptr, now_ms()); },
      .quit = [&r] { quit(r); },
      .registration_changed = [&r](bool registered) { r.windows->set_tray_registered(registered); },
  });
  std::string error;
  if (!r.tray->start(error)) {
    std::fprintf(stderr, "tovuvpn: %s\n", error.c_str());
    return false;
  }

  r.backend->finish_setup();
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
  http::global_init();
  std::signal(SIGPIPE, SIG_IGN);
  g_set_prgname("tovuvpn");
  g_set_application_name("TovuVPN");

  auto r = std::make_unique<Resident>();
  // The application id makes a second start show the running client's window instead.
  r->app = g_application_new(std::string(APP_IDENTIFIER).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(r->app, "activate", G_CALLBACK(on_activate), r.get());
  g_signal_connect(r->app, "shutdown", G_CALLBACK(on_shutdown), r.get());
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, on_exit_signal, r.get());

  int status = g_application_run(r->app, argc, argv);
  if (status == 0) status = r->exit_code;

  // Tear down in order: nothing may reach the tray or the window once they are gone, and the pool
  // must stop before the state it works on.
  r->windows.reset();
  r->tray.reset();
  r->runtime.shutdown();
  r->backend.reset();
  g_object_unref(r->app);
  return status;
}
