// The window runs as the desktop user: started under the desktop's shell (fake-shell.exe stands in
// for Explorer, which Wine's desktop lacks), it is the shell's child and still talks over its
// pipes; where the shell cannot be used it starts as before, and the resident says why.

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/win32/process_start.hpp"
#include "platform/win32/wide.hpp"
#include "temp_dir.hpp"
#include "window_process.hpp"

namespace tovu::platform::win32 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path STANDIN = fs::path(TOVU_BIN_DIR) / "window-standin.exe";
const fs::path FAKE_SHELL = fs::path(TOVU_BIN_DIR) / "fake-shell.exe";
// Wine on a loaded machine takes seconds to start a process.
constexpr DWORD PATIENCE_MS = 60000;

std::optional<DWORD> parent_of(DWORD pid) {
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == pid) return entry.th32ParentProcessID;
  }
  return std::nullopt;
}

DWORD shell_pid() {
  DWORD pid = 0;
  if (HWND shell = ::GetShellWindow()) ::GetWindowThreadProcessId(shell, &pid);
  return pid;
}

// fake-shell.exe, the desktop's shell for as long as this lives. Started by hand, outside our job,
// so that what its children inherit from it is its own.
class FakeShell {
public:
  explicit FakeShell(bool locked) {
    std::wstring line = command_line(FAKE_SHELL, locked ? std::vector<std::wstring>{L"--locked"}
                                                        : std::vector<std::wstring>{});
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(FAKE_SHELL.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      return;
    ::CloseHandle(pi.hThread);
    process_ = Handle(pi.hProcess);
    pid_ = pi.dwProcessId;
    for (DWORD waited = 0; waited < PATIENCE_MS && shell_pid() != pid_; waited += 20) {
      if (::WaitForSingleObject(process_.get(), 20) == WAIT_OBJECT_0) return;  // refused: exit 3
    }
  }
  ~FakeShell() {
    if (!process_) return;
    ::TerminateProcess(process_.get(), 0);
    ::WaitForSingleObject(process_.get(), PATIENCE_MS);
  }
  FakeShell(const FakeShell&) = delete;
  FakeShell& operator=(const FakeShell&) = delete;

  bool ready() const { return pid_ && shell_pid() == pid_; }
  DWORD pid() const { return pid_; }

private:
  Handle process_;
  DWORD pid_ = 0;
};

// One overlapped transfer on our end of a child pipe, bounded: the system's error, 0 when done.
DWORD transfer(HANDLE pipe, bool read, void* data, DWORD size, DWORD& done) {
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
    ADD_FAILURE() << "the pipe stayed silent";
    return ERROR_TIMEOUT;
  }
  return ::GetOverlappedResult(pipe, &io, &done, TRUE) ? 0 : ::GetLastError();
}

// The stand-in window on two pipes of ours; its error output goes nowhere.
struct Child {
  ChildPipe input;
  ChildPipe output;
  StartedChild started;

  static std::optional<Child> start(ChildRights rights, std::string& error) {
    auto input = make_child_pipe(PipeFlow::to_child);
    auto output = make_child_pipe(PipeFlow::from_child);
    if (!input || !output) {
      error = "no pipe";
      return std::nullopt;
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle null_err(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    auto started = start_child(STANDIN, {L"--bridge-stdio"}, {}, input->theirs.get(), output->theirs.get(),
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

TEST(WindowRights, WithoutAShellWindowTheChildKeepsOurRightsSaysWhyAndTalks) {
  if (::GetShellWindow()) GTEST_SKIP() << "this desktop has a shell";
  std::string error;
  auto child = Child::start(ChildRights::desktop_user, error);
  ASSERT_TRUE(child) << error;
  EXPECT_EQ(child->started.kept_our_rights, "no shell window on this desktop");
  EXPECT_EQ(parent_of(child->started.pid), ::GetCurrentProcessId());
  EXPECT_EQ(child->ask_show(), R"({"window":"shown"})");
  EXPECT_TRUE(child->ends_and_lets_go());
}

// Who the child's parent is, and whether it says it kept our rights, by what was asked and the shell.
TEST(WindowRights, OnlyTheDesktopUsersChildGoesUnderAUsableShell) {
  struct Case {
    const char* name;
    ChildRights rights;
    bool locked_shell;
    bool under_shell;
    const char* kept;  // the start of kept_our_rights
  };
  const Case cases[] = {
      {"desktop user", ChildRights::desktop_user, false, true, ""},
      {"ours", ChildRights::ours, false, false, ""},
      {"desktop user, shell refuses", ChildRights::desktop_user, true, false, "cannot open the shell's process: "},
  };
  ASSERT_TRUE(running_elevated()) << "Wine runs every program elevated; the shell is used only then";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell(c.locked_shell);
    ASSERT_TRUE(shell.ready()) << "the desktop did not take the fake shell";
    std::string error;
    auto child = Child::start(c.rights, error);
    ASSERT_TRUE(child) << error;
    if (*c.kept == '\0') {
      EXPECT_EQ(child->started.kept_our_rights, "");
    } else {
      EXPECT_TRUE(child->started.kept_our_rights.starts_with(c.kept)) << child->started.kept_our_rights;
    }
    EXPECT_EQ(parent_of(child->started.pid), c.under_shell ? shell.pid() : ::GetCurrentProcessId());
    EXPECT_EQ(child->ask_show(), R"({"window":"shown"})");
    // Nothing of ours stays with the shell: the copies it held for the child are closed again.
    EXPECT_TRUE(child->ends_and_lets_go());
  }
}

}  // namespace
}  // namespace tovu::platform::win32

namespace tovu::resident {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Turns the message loop until `done`, as the resident's main loop would.
bool pump_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  return true;
}

// Our error output into a file while this lives.
class CapturedErrors {
public:
  explicit CapturedErrors(fs::path path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::_dup(2);
    const int file = ::_wopen(path_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
    ::_dup2(file, 2);
    ::_close(file);
  }
  ~CapturedErrors() { restore(); }
  std::string text() {
    restore();
    std::ifstream in(path_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::_dup2(saved_, 2);
    ::_close(saved_);
    saved_ = -1;
  }
  fs::path path_;
  int saved_ = -1;
};

// The resident's own start of its window: under the shell when there is one, and said in its log
// when there is none.
TEST(WindowRights, TheResidentsWindowStartsUnderTheShellOrSaysWhyNot) {
  const fs::path standin = fs::path(TOVU_BIN_DIR) / "window-standin.exe";
  tovu::testing::TempDir dir;
  ::SetEnvironmentVariableW(L"TOVU_STANDIN_RECORD", (dir.path() / "record.txt").wstring().c_str());
  main_thread::bind();
  for (const bool with_shell : {true, false}) {
    SCOPED_TRACE(with_shell ? "with a shell" : "without a shell");
    std::optional<platform::win32::FakeShell> shell;
    if (with_shell) {
      shell.emplace(false);
      ASSERT_TRUE(shell->ready());
    } else if (::GetShellWindow()) {
      continue;
    }
    std::vector<std::string> lines;
    WindowProcess::Handlers handlers;
    handlers.on_line = [&](std::string_view line) { lines.emplace_back(line); };
    std::string error;
    std::unique_ptr<WindowProcess> window;
    std::string log;
    {
      CapturedErrors errors(dir.path() / "errors.txt");
      window = WindowProcess::start(standin, true, 1024 * 1024, std::move(handlers), error);
      log = errors.text();
    }
    ASSERT_TRUE(window) << error;
    if (with_shell)
      EXPECT_EQ(log, "");
    else
      EXPECT_EQ(log, "tovuvpn: the window runs with the resident's rights: no shell window on this desktop\n");
    ASSERT_TRUE(window->send(R"({"window":"show"})"));
    ASSERT_TRUE(pump_until([&] { return !lines.empty(); }));
    EXPECT_EQ(lines.front(), R"({"window":"shown"})");
    // The stand-in wrote its pid first: its parent is the shell when there is one.
    std::ifstream record(dir.path() / "record.txt");
    std::string first;
    std::string last_start;
    while (std::getline(record, first))
      if (first.starts_with("start ")) last_start = first;
    const DWORD pid = static_cast<DWORD>(std::stoul(last_start.substr(6)));
    EXPECT_EQ(platform::win32::parent_of(pid), with_shell ? shell->pid() : ::GetCurrentProcessId());
    window->close();
    EXPECT_TRUE(window->wait_exit(60s));
  }
}

}  // namespace
}  // namespace tovu::resident
