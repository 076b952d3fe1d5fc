// tovu-headless: the backend without window or tray, driven by JSON lines on standard input.
//   in:  {"id": <any>, "cmd": "<command>", "args": {...}}      (args may be omitted)
//   out: {"id": <same>, "ok": <result>} | {"id": <same>, "err": <rejection>}
//        {"event": "<name>", "payload": <payload>}
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "backend.hpp"
#include "http.hpp"
#include "limits.hpp"
#include "protocol.hpp"
#include "runtime.hpp"

namespace {

using tovu::Json;

// How long pending commands may still finish once the input has ended.
constexpr auto DRAIN_LIMIT = std::chrono::seconds(30);

class LineWriter {
public:
  void write(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

private:
  std::mutex mutex_;
};

class HeadlessHost final : public tovu::Host {
public:
  explicit HeadlessHost(LineWriter& out) : out_(out) {}
  void emit(std::string_view event, const Json& payload) override {
    out_.write(tovu::event_line(event, payload));
  }
  bool set_tray_connected(bool) override { return false; }

private:
  LineWriter& out_;
};

class Pending {
public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) cv_.notify_all();
  }
  void wait_for_all(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return count_ == 0; });
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

#ifdef _WIN32
tovu::Backend* g_backend = nullptr;

// Console close, Ctrl+C, log-off and shut-down arrive on a thread of their own.
BOOL WINAPI on_console_event(DWORD) {
  if (g_backend) g_backend->exit_cleanup();
  std::fflush(stdout);
  ::_exit(0);
}
#endif

}  // namespace

int main() {
  tovu::http::global_init();

#ifdef _WIN32
  // The lines are bytes both ways: no CR added before LF, no ^Z taken as the end.
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
#else
  // Termination signals are taken by one thread that runs the exit clean-up, whoever else is busy.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
#endif

  // Setup, in the client's order: configuration, store, shared state, Wintun, background
  // registration (there is no tray here).
  tovu::Runtime runtime(2);
  LineWriter out;
  HeadlessHost host(out);
  tovu::Backend backend(runtime, host);
  backend.finish_setup();

#ifdef _WIN32
  g_backend = &backend;
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  std::thread([&backend, signals] {
    int sig = 0;
    if (sigwait(&signals, &sig) == 0) {
      backend.exit_cleanup();
      std::fflush(stdout);
      ::_exit(0);
    }
  }).detach();
#endif

  Pending pending;
  // Lines are cut by a splitter that never holds more than one bounded line.
  tovu::LineSplitter lines(tovu::MAX_CALL_LINE);
  auto on_line = [&](std::string_view line) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    pending.add();
    backend.handle(line, [&out, &pending](const Json& id, tovu::Outcome outcome) {
      out.write(tovu::answer_line(id, outcome));
      pending.done();
    });
  };
  auto on_overlong = [&] { out.write(tovu::answer_line(nullptr, std::unexpected(Json("line too long")))); };
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)), on_line, on_overlong);
  }
  // A last line without a line end still counts.
  if (lines.partial()) lines.feed("\n", on_line, on_overlong);

  pending.wait_for_all(DRAIN_LIMIT);
  backend.exit_cleanup();
  runtime.shutdown();
  std::fflush(stdout);
  // Tasks still running past the drain limit must not hold the exit.
  ::_exit(0);
}
