// The window process on Linux: GSubprocess, a socket pair whose other end is the window's
// descriptor 3, and GLib's default main context as the main thread.

#include "window_process.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <gio/gio.h>

#include "line_socket.hpp"

namespace tovu::resident {

namespace main_thread {

namespace {

using Work = std::function<void()>;

gboolean run_once(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy_work(gpointer data) { delete static_cast<Work*>(data); }

}  // namespace

void bind() {}

void post(std::function<void()> fn) {
  // The default context is woken from any thread.
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_once, new Work(std::move(fn)), &destroy_work);
}

TimerId after(std::chrono::milliseconds delay, std::function<void()> fn) {
  return g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), &run_once,
                            new Work(std::move(fn)), &destroy_work);
}

void cancel(TimerId id) {
  if (id) g_source_remove(static_cast<guint>(id));
}

}  // namespace main_thread

struct WindowProcess::Impl {
  GSubprocess* child = nullptr;
  std::unique_ptr<link::LineSocket> socket;
  // The exit watch and a posted end of the link may outlive us; they then find these empty.
  std::shared_ptr<std::function<void(int)>> on_exited;
  std::shared_ptr<std::function<void()>> on_closed;

  ~Impl() {
    *on_closed = nullptr;
    socket.reset();
    if (child) g_object_unref(child);
  }
};

WindowProcess::WindowProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WindowProcess::~WindowProcess() = default;

std::unique_ptr<WindowProcess> WindowProcess::start(const std::filesystem::path& program, bool hidden,
                                                    std::size_t max_line, Handlers handlers,
                                                    std::string& error) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    error = std::string("cannot make the window's socket: ") + std::strerror(errno);
    return nullptr;
  }
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  // The child's end becomes its descriptor 3; every other descriptor of ours stays closed to it.
  g_subprocess_launcher_take_fd(launcher, fds[1], 3);
  const std::string exe = program.string();
  std::vector<const char*> argv = {exe.c_str(), "--bridge-fd=3"};
  if (hidden) argv.push_back("--hidden");
  argv.push_back(nullptr);
  GError* gerror = nullptr;
  GSubprocess* child = g_subprocess_launcher_spawnv(launcher, argv.data(), &gerror);
  g_object_unref(launcher);  // closes the child's end here
  if (!child) {
    error = gerror ? gerror->message : "unknown error";
    if (gerror) g_error_free(gerror);
    ::close(fds[0]);
    return nullptr;
  }

  auto impl = std::make_unique<Impl>();
  impl->child = child;
  impl->on_exited = std::make_shared<std::function<void(int)>>(std::move(handlers.on_exited));
  // The socket may report its end from inside send(): the handler runs from the loop instead.
  impl->on_closed = std::make_shared<std::function<void()>>(std::move(handlers.on_closed));
  impl->socket = std::make_unique<link::LineSocket>(fds[0], max_line,
                                                    link::LineSocket::Handlers{
                                                        .on_line = std::move(handlers.on_line),
                                                        .on_overlong = std::move(handlers.on_overlong),
                                                        .on_closed =
                                                            [on_closed = impl->on_closed] {
                                                              main_thread::post([on_closed] {
                                                                // A copy: the handler may close us, which
                                                                // empties the original.
                                                                if (auto handler = *on_closed) handler();
                                                              });
                                                            },
                                                    });
  g_subprocess_wait_async(
      child, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<std::function<void(int)>>> watch(
            static_cast<std::weak_ptr<std::function<void(int)>>*>(data));
        auto* child = G_SUBPROCESS(source);
        const bool ended = g_subprocess_wait_finish(child, result, nullptr);
        const int code =
            ended && g_subprocess_get_if_exited(child) ? g_subprocess_get_exit_status(child) : -1;
        if (auto shared = watch->lock()) {
          if (auto handler = *shared) handler(code);
        }
      },
      new std::weak_ptr<std::function<void(int)>>(impl->on_exited));
  return std::unique_ptr<WindowProcess>(new WindowProcess(std::move(impl)));
}

bool WindowProcess::send(std::string_view line) { return impl_->socket->send(line); }

void WindowProcess::set_max_queued(std::size_t bytes) { impl_->socket->max_queued = bytes; }

void WindowProcess::close() {
  impl_->socket->close();
  *impl_->on_closed = nullptr;
}

// Nothing to grant here: on Linux the window manager decides who gets the focus.
void WindowProcess::allow_focus() {}

void WindowProcess::force_exit() {
  if (g_subprocess_get_identifier(impl_->child)) g_subprocess_force_exit(impl_->child);
}

bool WindowProcess::wait_exit(std::chrono::milliseconds bound) {
  // GLib reaps the child from the main context, so that is turned while waiting.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (g_subprocess_get_identifier(impl_->child) && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(10 * 1000);
  }
  return !g_subprocess_get_identifier(impl_->child);
}

}  // namespace tovu::resident
