// The window process on Windows: tovuvpn-window.exe with its standard input and output as our
// link, a thread per pipe so the main thread never waits on the window, and a message-only window
// of ours on the main thread that runs posted work and timers from its message loop.

#include "window_process.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "limits.hpp"
#include "platform/win32/process_start.hpp"
#include "platform/win32/wide.hpp"
#include "protocol.hpp"

namespace tovu::resident {

using platform::win32::Handle;

namespace main_thread {

namespace {

constexpr UINT RUN_POSTED = WM_APP + 1;

struct Loop {
  HWND window = nullptr;
  std::mutex mutex;  // guards posted and signalled
  std::deque<std::function<void()>> posted;
  bool signalled = false;  // a RUN_POSTED message is on its way
  // Main thread only.
  std::map<UINT_PTR, std::function<void()>> timers;
  UINT_PTR next_timer = 0;
};

// Never destroyed: timers may hold windows let go until this process ends, which ends them too.
Loop& loop() {
  static Loop* the_loop = new Loop;
  return *the_loop;
}

void run_posted() {
  Loop& l = loop();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(l.mutex);
    batch.swap(l.posted);
    l.signalled = false;
  }
  for (auto& work : batch)
    work();
}

LRESULT CALLBACK on_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == RUN_POSTED) {
    run_posted();
    return 0;
  }
  if (message == WM_TIMER) {
    ::KillTimer(window, wparam);  // one-shot
    Loop& l = loop();
    auto it = l.timers.find(wparam);
    if (it == l.timers.end()) return 0;
    auto work = std::move(it->second);
    l.timers.erase(it);
    work();
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

void bind() {
  Loop& l = loop();
  if (l.window) return;
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = &on_message;
  type.hInstance = ::GetModuleHandleW(nullptr);
  type.lpszClassName = L"TovuVPN.MainThread";
  ::RegisterClassExW(&type);
  // Message-only: never shown, not enumerated, gets no broadcasts; it belongs to this thread.
  l.window = ::CreateWindowExW(0, type.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               type.hInstance, nullptr);
}

void post(std::function<void()> fn) {
  Loop& l = loop();
  std::lock_guard lock(l.mutex);
  l.posted.push_back(std::move(fn));
  // One message carries everything posted until it is handled, so the queue's limit is never met.
  if (!l.signalled) l.signalled = ::PostMessageW(l.window, RUN_POSTED, 0, 0) != 0;
}

TimerId after(std::chrono::milliseconds delay, std::function<void()> fn) {
  Loop& l = loop();
  const UINT_PTR id = ++l.next_timer;
  const auto ms = std::clamp<std::int64_t>(delay.count(), USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
  l.timers.emplace(id, std::move(fn));
  ::SetTimer(l.window, id, static_cast<UINT>(ms), nullptr);
  return id;
}

void cancel(TimerId id) {
  Loop& l = loop();
  ::KillTimer(l.window, static_cast<UINT_PTR>(id));
  l.timers.erase(static_cast<UINT_PTR>(id));
}

}  // namespace main_thread

namespace {

// A window that stops reading is cut off once this much waits for it, as on Linux.
constexpr std::size_t DEFAULT_MAX_QUEUED = 256 * MIB;
// Lines read but not yet handled on the main thread: the reader waits beyond this.
constexpr std::size_t MAX_UNHANDLED = 4 * MIB;
constexpr DWORD READ_CHUNK = 64 * 1024;
constexpr DWORD WRITE_CHUNK = 1024 * 1024;

enum class Io { done, failed, stopped };

// One overlapped read or write that gives up when `stop` is set.
Io transfer(HANDLE pipe, HANDLE event, HANDLE stop, bool read, void* data, DWORD size, DWORD& done) {
  OVERLAPPED io{};
  io.hEvent = event;
  const BOOL ok =
      read ? ::ReadFile(pipe, data, size, nullptr, &io) : ::WriteFile(pipe, data, size, nullptr, &io);
  if (!ok && ::GetLastError() != ERROR_IO_PENDING) return Io::failed;
  if (!ok) {
    HANDLE waits[] = {event, stop};
    if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      ::CancelIoEx(pipe, &io);
      ::GetOverlappedResult(pipe, &io, &done, TRUE);
      return Io::stopped;
    }
  }
  return ::GetOverlappedResult(pipe, &io, &done, TRUE) ? Io::done : Io::failed;
}

Handle event(bool manual) { return Handle(::CreateEventW(nullptr, manual, FALSE, nullptr)); }

// The window's error output is ours when we have one, as on Linux; otherwise the null device.
Handle error_output_for_child() {
  HANDLE ours = ::GetStdHandle(STD_ERROR_HANDLE);
  HANDLE copy = nullptr;
  if (ours && ours != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &copy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS))
    return Handle(copy);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// The link: shared by the main thread and the two pipe threads.
struct Link : std::enable_shared_from_this<Link> {
  enum class State { open, failed, closed };

  Link(std::size_t max_line, WindowProcess::Handlers handlers)
      : max_line(max_line), handlers(std::move(handlers)) {}

  const std::size_t max_line;
  Handle to_window;    // our end of its standard input
  Handle from_window;  // our end of its standard output
  Handle stop = event(true);
  Handle wake = event(false);     // more to write
  Handle drained = event(false);  // the main thread has handled lines

  std::mutex mutex;  // guards out and writing
  std::string out;
  std::size_t writing = 0;  // bytes the writer has taken and not written yet
  std::atomic<std::size_t> unhandled{0};

  // Main thread only.
  WindowProcess::Handlers handlers;
  State state = State::open;
  bool gone = false;  // the WindowProcess is destroyed
  bool exit_told = false;
  HANDLE process = nullptr;  // Impl's; alive while its exit wait can run
  std::size_t max_queued = DEFAULT_MAX_QUEUED;
  Handle reader;  // the pipe threads, plain Win32 ones
  Handle writer;

  // Stops both threads and closes our ends, which the window sees as the end of its input.
  void shut() {
    ::SetEvent(stop.get());
    for (Handle* thread : {&reader, &writer}) {
      if (*thread) ::WaitForSingleObject(thread->get(), INFINITE);
      thread->reset();
    }
    to_window.reset();
    from_window.reset();
  }

  void fail() {
    if (state != State::open) return;
    state = State::failed;
    shut();
    main_thread::post([self = shared_from_this()] {
      if (self->state != State::failed) return;
      self->state = State::closed;
      if (auto handler = self->handlers.on_closed) handler();
    });
  }
};

void read_from_window(std::shared_ptr<Link> link) {
  struct Piece {
    std::string line;
    bool overlong = false;
  };
  LineSplitter splitter(link->max_line);
  Handle io = event(true);
  std::vector<char> buffer(READ_CHUNK);
  for (;;) {
    // A window that floods us waits here instead of filling our memory.
    while (link->unhandled.load() > MAX_UNHANDLED) {
      HANDLE waits[] = {link->drained.get(), link->stop.get()};
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return;
    }
    DWORD n = 0;
    const Io got =
        transfer(link->from_window.get(), io.get(), link->stop.get(), true, buffer.data(), READ_CHUNK, n);
    if (got == Io::stopped) return;
    if (got == Io::failed) break;  // the window closed its output or ended
    std::vector<Piece> pieces;
    std::size_t bytes = 0;
    splitter.feed(
        std::string_view(buffer.data(), n),
        [&](std::string_view line) {
          pieces.push_back({std::string(line)});
          bytes += line.size();
        },
        [&] {
          pieces.push_back({{}, true});
        });
    if (pieces.empty()) continue;
    link->unhandled += bytes;
    main_thread::post([link, pieces = std::move(pieces), bytes] {
      // A handler may close the link: what it sent after that is not ours to handle.
      for (const auto& piece : pieces) {
        if (link->state != Link::State::open) break;
        if (piece.overlong) {
          if (link->handlers.on_overlong) link->handlers.on_overlong();
        } else if (link->handlers.on_line) {
          link->handlers.on_line(piece.line);
        }
      }
      link->unhandled -= bytes;
      ::SetEvent(link->drained.get());
    });
  }
  main_thread::post([link] { link->fail(); });
}

void write_to_window(std::shared_ptr<Link> link) {
  Handle io = event(true);
  for (;;) {
    std::string chunk;
    {
      std::lock_guard lock(link->mutex);
      chunk.swap(link->out);
      link->writing = chunk.size();
    }
    if (chunk.empty()) {
      HANDLE waits[] = {link->wake.get(), link->stop.get()};
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return;
      continue;
    }
    for (std::size_t pos = 0; pos < chunk.size();) {
      const DWORD size = static_cast<DWORD>(std::min<std::size_t>(chunk.size() - pos, WRITE_CHUNK));
      DWORD n = 0;
      const Io put =
          transfer(link->to_window.get(), io.get(), link->stop.get(), false, chunk.data() + pos, size, n);
      if (put == Io::stopped) return;
      if (put == Io::failed || n == 0) {
        main_thread::post([link] { link->fail(); });
        return;
      }
      pos += n;
      std::lock_guard lock(link->mutex);
      link->writing -= n;
    }
  }
}

// A thread of the system's own running `Body` with its share of the link.
template <void (*Body)(std::shared_ptr<Link>)>
Handle start_thread(const std::shared_ptr<Link>& link) {
  auto* share = new std::shared_ptr<Link>(link);
  HANDLE thread = ::CreateThread(
      nullptr, 0,
      [](LPVOID data) -> DWORD {
        std::unique_ptr<std::shared_ptr<Link>> held(static_cast<std::shared_ptr<Link>*>(data));
        Body(std::move(*held));
        return 0;
      },
      share, 0, nullptr);
  if (!thread) delete share;
  return Handle(thread);
}

void CALLBACK on_process_ended(PVOID context, BOOLEAN) {
  auto link = static_cast<Link*>(context)->shared_from_this();
  DWORD code = 0;
  const int exit_code = ::GetExitCodeProcess(link->process, &code) ? static_cast<int>(code) : -1;
  main_thread::post([link, exit_code] {
    if (link->gone || link->exit_told) return;
    link->exit_told = true;
    if (auto handler = link->handlers.on_exited) handler(exit_code);
  });
}

}  // namespace

struct WindowProcess::Impl {
  std::shared_ptr<Link> link;
  Handle process;
  HANDLE exit_wait = nullptr;

  ~Impl() {
    link->gone = true;
    link->state = Link::State::closed;
    link->shut();
    // Waits for a callback under way, which still uses the link.
    if (exit_wait) ::UnregisterWaitEx(exit_wait, INVALID_HANDLE_VALUE);
  }
};

WindowProcess::WindowProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WindowProcess::~WindowProcess() = default;

std::unique_ptr<WindowProcess> WindowProcess::start(const std::filesystem::path& program, bool hidden,
                                                    std::size_t max_line, Handlers handlers,
                                                    std::string& error) {
  using namespace platform::win32;
  auto input = make_child_pipe(PipeFlow::to_child);
  if (!input) {
    error = input.error();
    return nullptr;
  }
  auto output = make_child_pipe(PipeFlow::from_child);
  if (!output) {
    error = output.error();
    return nullptr;
  }
  Handle error_output = error_output_for_child();
  std::vector<std::wstring> args = {L"--bridge-stdio"};
  if (hidden) args.emplace_back(L"--hidden");
  // We run elevated for the tunnel; the window needs no rights and a web engine should not hold them.
  auto started = start_child(program, args, {}, input->theirs.get(), output->theirs.get(), error_output.get(),
                             ChildRights::desktop_user);
  if (!started) {
    error = started.error();
    return nullptr;
  }
  if (!started->kept_our_rights.empty())
    std::fprintf(stderr, "tovuvpn: the window runs with the resident's rights: %s\n",
                 started->kept_our_rights.c_str());
  // The window's ends are its own now: ours go with this scope, so its leaving ends our reads.

  auto impl = std::make_unique<Impl>();
  impl->link = std::make_shared<Link>(max_line, std::move(handlers));
  impl->link->to_window = std::move(input->ours);
  impl->link->from_window = std::move(output->ours);
  impl->link->reader = start_thread<read_from_window>(impl->link);
  impl->link->writer = start_thread<write_to_window>(impl->link);
  if (!impl->link->reader || !impl->link->writer) {
    error = "cannot start the link's threads: " + error_text(::GetLastError());
    impl->link->shut();
    ::TerminateProcess(started->process.get(), 1);
    return nullptr;
  }
  impl->process = std::move(started->process);
  impl->link->process = impl->process.get();
  if (!::RegisterWaitForSingleObject(&impl->exit_wait, impl->process.get(), &on_process_ended,
                                     impl->link.get(), INFINITE, WT_EXECUTEONLYONCE))
    impl->exit_wait = nullptr;  // its link closing still tells us it is gone
  return std::unique_ptr<WindowProcess>(new WindowProcess(std::move(impl)));
}

bool WindowProcess::send(std::string_view line) {
  Link& link = *impl_->link;
  if (link.state != Link::State::open) return false;
  {
    std::lock_guard lock(link.mutex);
    if (link.out.size() + link.writing + line.size() + 1 <= link.max_queued) {
      link.out.append(line);
      link.out.push_back('\n');
      ::SetEvent(link.wake.get());
      return true;
    }
  }
  link.fail();
  return false;
}

void WindowProcess::set_max_queued(std::size_t bytes) { impl_->link->max_queued = bytes; }

void WindowProcess::close() {
  impl_->link->state = Link::State::closed;
  impl_->link->shut();
}

void WindowProcess::allow_focus() { ::AllowSetForegroundWindow(::GetProcessId(impl_->process.get())); }

void WindowProcess::force_exit() {
  if (::WaitForSingleObject(impl_->process.get(), 0) == WAIT_TIMEOUT)
    ::TerminateProcess(impl_->process.get(), 1);
}

bool WindowProcess::wait_exit(std::chrono::milliseconds bound) {
  return ::WaitForSingleObject(impl_->process.get(),
                               static_cast<DWORD>(std::max<std::int64_t>(bound.count(), 0))) == WAIT_OBJECT_0;
}

}  // namespace tovu::resident
