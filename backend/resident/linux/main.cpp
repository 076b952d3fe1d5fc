// tovuvpn: the resident. The backend, the tray, single instance and the exit clean-up on a GLib main
// loop, with no GTK and no web engine loaded; the window is a process of its own (tovuvpn-window)
// started on demand.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib-unix.h>

#include "app_id.hpp"
#include "cli.hpp"
#include "control_socket.hpp"
#include "http.hpp"
#include "platform/platform.hpp"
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

// The command line's end of the control socket: blocking reads bounded by poll.
class SocketLink final : public resident::cli::ControlLink {
public:
  explicit SocketLink(int fd) : fd_(fd) {}
  ~SocketLink() override { ::close(fd_); }
  bool send_line(std::string_view line) override {
    std::string text(line);
    text.push_back('\n');
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline,
                                       bool& timed_out) override {
    timed_out = false;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      // A resident never sends a line this long; one that does is not to be believed.
      if (buffer_.size() > 64 * 1024 * 1024) return std::nullopt;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        return std::nullopt;
      }
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::nullopt;
      if (ready == 0) continue;
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

private:
  int fd_;
  std::string buffer_;
};

int run_command_line(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  resident::cli::Connector connector{
      .connect = [](bool& no_client, std::string& error) -> std::unique_ptr<resident::cli::ControlLink> {
        no_client = false;
        auto path = resident::control_socket_path();
        if (!path) {
          error = path.error();
          return nullptr;
        }
        auto fd = resident::connect_control(*path);
        if (!fd) {
          no_client = fd.error().no_client;
          error = fd.error().text;
          return nullptr;
        }
        return std::make_unique<SocketLink>(*fd);
      },
      .start_hidden =
          [](std::string& error) {
            auto self = platform::executable_path();
            if (!self) {
              error = "cannot find this program's own path";
              return false;
            }
            std::string program = self->string();
            gchar* args[] = {program.data(), const_cast<gchar*>("--hidden"), nullptr};
            GError* failure = nullptr;
            // Its own session, and none of our output streams: a script reading ours must not wait
            // for the client to end.
            bool ok = g_spawn_async(
                nullptr, args, nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL |
                                         G_SPAWN_STDIN_FROM_DEV_NULL),
                [](gpointer) { ::setsid(); }, nullptr, nullptr, &failure);
            if (!ok) error = failure ? failure->message : "cannot start";
            if (failure) g_error_free(failure);
            return ok;
          },
  };
  return resident::cli::run(argc, argv, connector);
}

struct Program {
  GApplication* app = nullptr;
  std::unique_ptr<resident::Resident> resident;
  std::unique_ptr<resident::ControlServer> control;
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
  // The command line's way in. Without it the client still runs; the command line then says why.
  if (auto path = resident::control_socket_path(); !path) {
    std::fprintf(stderr, "tovuvpn: no control socket: %s\n", path.error().c_str());
  } else if (auto server = resident::ControlServer::listen(
                 *path, [r = p.resident.get()](Call call, std::function<void(Outcome)> settle) {
                   r->control_call(std::move(call), std::move(settle));
                 })) {
    p.control = std::move(*server);
    p.resident->set_event_sink(
        [c = p.control.get()](const std::string& event, const Json& payload, std::int64_t at_ms) {
          c->broadcast(event, payload, at_ms);
        });
  } else {
    std::fprintf(stderr, "tovuvpn: no control socket: %s\n", server.error().c_str());
  }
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
  if (resident::cli::is_subcommand(argc, argv)) return run_command_line(argc, argv);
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
  p->resident->set_event_sink(nullptr);
  p->control.reset();
  p->resident->tear_down();
  g_object_unref(p->app);
  return status;
}
