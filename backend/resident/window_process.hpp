#pragma once
// What WindowControl needs of the system, one implementation per platform (linux/, win32/): the
// window program started with its link of JSON lines, one-shot timers, and running work on the
// main thread. Main thread only, except main_thread::post.
//
// The main thread is the one that runs the resident's loop: GLib's default main context on Linux;
// on Windows any thread that pumps its messages (GetMessage/DispatchMessage), bound by
// main_thread::bind() (WindowControl's constructor does it).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tovu::resident {

namespace main_thread {

// Makes the calling thread the main thread. Idempotent; call it before any other thread posts.
void bind();
// Runs `fn` on the main thread soon, never inside the caller. Any thread.
void post(std::function<void()> fn);
// Runs `fn` once on the main thread after `delay`; the id is never 0.
using TimerId = std::uint64_t;
TimerId after(std::chrono::milliseconds delay, std::function<void()> fn);
// Cancels a timer that has not fired yet; an id of a timer that fired (or 0) must not be passed.
void cancel(TimerId id);

}  // namespace main_thread

// The window program, started with its link: on Linux a socket as its descriptor 3
// (--bridge-fd=3), on Windows its standard input and output (--bridge-stdio). Neither closing the
// link nor destroying this object ends the process: it is asked to leave by the link closing, and
// force_exit() ends it.
class WindowProcess {
public:
  // Run on the main thread from its loop, never from inside a call of ours. A handler may close()
  // this object but must not destroy it.
  struct Handlers {
    std::function<void(std::string_view line)> on_line;
    std::function<void()> on_overlong;             // a line over `max_line` was dropped
    std::function<void()> on_closed;               // the window closed the link, or the link failed; once
    std::function<void(int exit_code)> on_exited;  // the process ended (-1: code unknown); once
  };

  // Starts `program`, with --hidden when it is to start without showing its window. Nothing
  // (and `error` set) when it cannot be started.
  static std::unique_ptr<WindowProcess> start(const std::filesystem::path& program, bool hidden,
                                              std::size_t max_line, Handlers handlers, std::string& error);
  ~WindowProcess();
  WindowProcess(const WindowProcess&) = delete;
  WindowProcess& operator=(const WindowProcess&) = delete;

  // Queues one line (a line end is added) without ever waiting for the window. False once the
  // link is closed, or when the window has left `max_queued` bytes unread: the link is then
  // closed (and on_closed follows).
  bool send(std::string_view line);
  void set_max_queued(std::size_t bytes);
  // Closes the link at once: the window's signal to leave. Only on_exited may follow.
  void close();
  // Lets the window take the focus when it shows itself next: on Windows a process in the
  // background may not, unless the one the user just acted on (us) allows it.
  void allow_focus();
  // Ends the process now; nothing when it has ended already.
  void force_exit();
  // Waits at most `bound` for the process to end; true once it has.
  bool wait_exit(std::chrono::milliseconds bound);

  struct Impl;

private:
  explicit WindowProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovu::resident
