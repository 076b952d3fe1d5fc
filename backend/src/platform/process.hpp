#pragma once
// Child processes: started from an argument vector (never through a shell), output read by lines,
// exit awaited without holding a thread, killed when the handle is dropped.

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#ifdef _WIN32
#include <asio/windows/object_handle.hpp>
#include <asio/windows/stream_handle.hpp>
#else
#include <asio/posix/stream_descriptor.hpp>
#endif

#include "runtime.hpp"

namespace tovu::platform {

// Image names of the tunnel core, in the order they are looked for.
#ifdef _WIN32
inline constexpr std::array<std::string_view, 2> CORE_IMAGE_NAMES = {"sing-box-x86_64-pc-windows-msvc.exe",
                                                                     "sing-box.exe"};
#else
inline constexpr std::array<std::string_view, 2> CORE_IMAGE_NAMES = {"sing-box-x86_64-unknown-linux-gnu",
                                                                     "sing-box"};
#endif

// The read end of a child's output pipe: a descriptor on Linux, an overlapped named pipe on Windows.
#ifdef _WIN32
using PipeStream = asio::windows::stream_handle;
#else
using PipeStream = asio::posix::stream_descriptor;
#endif

struct ProcessSpec {
  std::filesystem::path program;  // run as is: no search path, no shell
  std::vector<std::string> args;  // after argv[0], which is the program path
  std::filesystem::path working_dir;
  // Linux: the child is asked to stop (SIGTERM) rather than killed when this process dies, so it
  // can undo what it changed on the system. Windows ends it through the job object either way.
  bool polite_end = false;
  // Linux: the child's whole environment ("NAME=value" each) instead of this process's own, for a
  // privileged parent that must not hand its callers' or its own variables on. Windows refuses it.
  std::optional<std::vector<std::string>> environment = std::nullopt;
  // Windows: written whole to the child's standard input, which is then closed (without it the
  // child reads an empty input). Linux refuses it.
  std::optional<std::string> input = std::nullopt;
};

// Reads one pipe line by line.
class LineReader {
public:
  explicit LineReader(PipeStream pipe);
  LineReader(LineReader&&) noexcept = default;
  LineReader& operator=(LineReader&&) noexcept = default;

  // The next line without its line feed (and a carriage return before it). A last line without a
  // line feed is returned too; a line longer than MAX_OUTPUT_LINE comes in pieces of that size.
  // Nothing at end of input or after a read error. Bytes are passed on as read, valid UTF-8 or not.
  Task<std::optional<std::string>> next_line();

private:
  PipeStream pipe_;
  std::string buffer_;
  bool ended_ = false;
};

class ChildProcess {
public:
  // Starts the program with standard output and error piped to us and standard input inherited
  // (on Windows: the null device, and no console window). The child is also killed when this
  // whole process dies, however it dies. The error is the system's own text.
  static std::expected<ChildProcess, std::string> start(const asio::any_io_executor& ex,
                                                        const ProcessSpec& spec);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();  // kills and reaps the process when it is still running

  int pid() const { return pid_; }

  // Each pipe can be taken once.
  std::optional<LineReader> take_stdout();
  std::optional<LineReader> take_stderr();

  // Completes once the process has ended, and reaps it: its exit code, or nothing when a signal
  // (on Windows: our own kill) ended it or waiting failed. Cancellable (e.g. the losing side of `||`): a
  // cancelled wait leaves the process running and reapable.
  Task<std::optional<int>> wait();

  // Sends SIGKILL (on Windows: terminates it). False when the process has already been reaped or the signal
  // failed.
  bool kill();
  // Asks the process to end (SIGTERM; on Windows there is no such request: terminates it). False as kill().
  bool terminate();

private:
  ChildProcess() = default;
  void release();

  int pid_ = -1;
  bool reaped_ = false;
  std::optional<int> exit_code_;
#ifdef _WIN32
  std::optional<asio::windows::object_handle> process_;
  bool killed_ = false;
#else
  std::optional<asio::posix::stream_descriptor> pidfd_;
#endif
  std::optional<PipeStream> stdout_;
  std::optional<PipeStream> stderr_;
};

// Ends every process of this user (other than this one) that runs one of `executables`, compared as
// canonical paths; a path that does not exist matches nothing. Other users' processes and other
// copies of the same program are left alone. Failures are ignored. On Linux each is asked first
// (SIGTERM) and killed only if it is still there after `grace`; Windows terminates them at once.
void end_processes_running(std::span<const std::filesystem::path> executables,
                           std::chrono::milliseconds grace = std::chrono::milliseconds::zero());

}  // namespace tovu::platform
