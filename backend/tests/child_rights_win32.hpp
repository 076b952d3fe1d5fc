#pragma once
// Starting the stand-in window with chosen rights and talking to it over its pipes, and telling
// whose child a process is: for the window-rights suite and its starter program.

#include <windows.h>

#include <tlhelp32.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/win32/process_start.hpp"
#include "platform/win32/wide.hpp"

namespace tovu::platform::win32::child_rights {

// Wine on a loaded machine takes seconds to start a process.
constexpr DWORD PATIENCE_MS = 60000;

// The parent process id the system records for `pid`, while it runs.
inline std::optional<DWORD> parent_of(DWORD pid) {
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == pid) return entry.th32ParentProcessID;
  }
  return std::nullopt;
}

// The process behind the desktop's shell window; 0 when there is none.
inline DWORD shell_pid() {
  DWORD pid = 0;
  if (HWND shell = ::GetShellWindow()) ::GetWindowThreadProcessId(shell, &pid);
  return pid;
}

// One overlapped transfer on our end of a child pipe, bounded: the system's error, 0 when done.
inline DWORD transfer(HANDLE pipe, bool read, void* data, DWORD size, DWORD& done) {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED io{};
  io.hEvent = event.get();
  done = 0;
  const BOOL ok =
      read ? ::ReadFile(pipe, data, size, nullptr, &io) : ::WriteFile(pipe, data, size, nullptr, &io);
  if (!ok && ::GetLastError() != ERROR_IO_PENDING) return ::GetLastError();
  if (::WaitForSingleObject(event.get(), PATIENCE_MS) != WAIT_OBJECT_0) {
    ::CancelIoEx(pipe, &io);
    ::GetOverlappedResult(pipe, &io, &done, TRUE);
    return ERROR_TIMEOUT;
  }
  return ::GetOverlappedResult(pipe, &io, &done, TRUE) ? 0 : ::GetLastError();
}

// The stand-in window (window-standin.exe) on two pipes of ours; its error output goes nowhere.
struct Child {
  ChildPipe input;
  ChildPipe output;
  StartedChild started;

  static std::optional<Child> start(const std::filesystem::path& program, ChildRights rights,
                                    std::string& error) {
    auto input = make_child_pipe(PipeFlow::to_child);
    auto output = make_child_pipe(PipeFlow::from_child);
    if (!input || !output) {
      error = "no pipe";
      return std::nullopt;
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle null_err(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    auto started = start_child(program, {L"--bridge-stdio"}, {}, input->theirs.get(), output->theirs.get(),
                               null_err.get(), rights);
    if (!started) {
      error = started.error();
      return std::nullopt;
    }
    // As the resident does: the child's ends are its own now, so its leaving ends our reads.
    input->theirs.reset();
    output->theirs.reset();
    return Child{std::move(*input), std::move(*output), std::move(*started)};
  }

  // Asks it to show and reads its answer.
  std::string ask_show() {
    std::string line = "{\"window\":\"show\"}\n";
    DWORD n = 0;
    if (transfer(input.ours.get(), false, line.data(), static_cast<DWORD>(line.size()), n) != 0)
      return "<write failed>";
    std::string got;
    char buffer[256];
    while (got.find('\n') == std::string::npos) {
      if (transfer(output.ours.get(), true, buffer, sizeof buffer, n) != 0) return got + "<read failed>";
      got.append(buffer, n);
    }
    return got.substr(0, got.find('\n'));
  }

  // Ends its input: it leaves, and our read of its output then ends too, unless a copy of its
  // output was left behind somewhere.
  bool ends_and_lets_go() {
    input.ours.reset();
    if (::WaitForSingleObject(started.process.get(), PATIENCE_MS) != WAIT_OBJECT_0) return false;
    char buffer[256];
    DWORD n = 0;
    DWORD error = 0;
    while ((error = transfer(output.ours.get(), true, buffer, sizeof buffer, n)) == 0) {
    }
    return error == ERROR_BROKEN_PIPE;
  }
};

}  // namespace tovu::platform::win32::child_rights
