// The window runs as the desktop user: started under the desktop's shell (fake-shell.exe stands in
// for Explorer, which Wine's desktop lacks), it is the shell's child and still talks over its
// pipes; where the shell cannot be used it starts as before, and the resident says why.

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "child_rights_win32.hpp"
#include "message_pump_win32.hpp"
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
using namespace child_rights;

// fake-shell.exe, the desktop's shell for as long as this lives. Started by hand, outside our job,
// so that what its children inherit from it is its own.
class FakeShell {
public:
  explicit FakeShell(bool locked) {
    std::wstring line = command_line(
        FAKE_SHELL, locked ? std::vector<std::wstring>{L"--locked"} : std::vector<std::wstring>{});
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(FAKE_SHELL.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                          &pi))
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

TEST(WindowRights, WithoutAShellWindowTheChildKeepsOurRightsSaysWhyAndTalks) {
  if (::GetShellWindow()) GTEST_SKIP() << "this desktop has a shell";
  std::string error;
  auto child = Child::start(STANDIN, ChildRights::desktop_user, error);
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
      {"desktop user, shell refuses", ChildRights::desktop_user, true, false,
       "cannot open the shell's process: "},
  };
  ASSERT_TRUE(running_elevated()) << "Wine runs every program elevated; the shell is used only then";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell(c.locked_shell);
    ASSERT_TRUE(shell.ready()) << "the desktop did not take the fake shell";
    std::string error;
    auto child = Child::start(STANDIN, c.rights, error);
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

// rights-starter.exe with our token, or with the unelevated one linked to it: an unelevated
// starter has nothing to shed and keeps the window as its own child, shell or not.
TEST(WindowRights, AnUnelevatedStarterKeepsTheWindowAsItsOwnChild) {
  struct Case {
    const char* name;
    bool elevated;
    const char* parent;
  };
  const Case cases[] = {{"elevated", true, "shell"}, {"unelevated", false, "self"}};
  const fs::path starter = fs::path(TOVU_BIN_DIR) / "rights-starter.exe";
  ASSERT_TRUE(running_elevated());
  HANDLE raw = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &raw));
  Handle own(raw);
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(own.get(), TokenLinkedToken, &linked, sizeof linked, &size));
  Handle linked_token(linked.LinkedToken);
  HANDLE primary = nullptr;
  ASSERT_TRUE(::DuplicateTokenEx(linked_token.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation,
                                 TokenPrimary, &primary));
  Handle unelevated(primary);

  FakeShell shell(false);
  ASSERT_TRUE(shell.ready());
  tovu::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path result = dir.path() / (std::string(c.name) + ".txt");
    std::wstring line = command_line(starter, {STANDIN.wstring(), result.wstring()});
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL started =
        c.elevated ? ::CreateProcessW(starter.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                                      nullptr, nullptr, &si, &pi)
                   : ::CreateProcessAsUserW(unelevated.get(), starter.c_str(), line.data(), nullptr, nullptr,
                                            FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    ASSERT_TRUE(started) << error_text(::GetLastError());
    Handle process(pi.hProcess);
    Handle thread(pi.hThread);
    ASSERT_EQ(::WaitForSingleObject(process.get(), 2 * PATIENCE_MS), WAIT_OBJECT_0);
    DWORD code = 1;
    ::GetExitCodeProcess(process.get(), &code);
    std::ifstream in(result);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), std::string("elevated=") + (c.elevated ? "1" : "0") + "\nparent=" + c.parent +
                              "\nanswer={\"window\":\"shown\"}\nkept=\n");
    EXPECT_EQ(code, 0u) << "its window did not end, or left a copy of its output behind";
  }
}

// What the client opens for the user (a URL's opener, and so the browser) is started under the
// shell, or not at all: never with our elevated rights.
TEST(WindowRights, WhatIsOpenedForTheUserStartsUnderTheShellOrNotAtAll) {
  ASSERT_TRUE(running_elevated()) << "Wine runs every program elevated; the shell is used only then";
  const fs::path probe = fs::path(TOVU_BIN_DIR) / "rights-probe.exe";
  struct Case {
    const char* name;
    std::optional<bool> locked_shell;  // none: no shell window at all
    bool opens;
  };
  const Case cases[] = {{"a usable shell", false, true},
                        {"a shell we may not use", true, false},
                        {"no shell", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeShell> shell;
    if (c.locked_shell) {
      shell.emplace(*c.locked_shell);
      ASSERT_TRUE(shell->ready());
    } else if (::GetShellWindow()) {
      continue;
    }
    tovu::testing::TempDir dir;
    const fs::path result = dir.path() / "result.txt";
    auto started = start_detached_as_desktop_user(probe, {result.wstring()});
    if (!c.opens) {
      ASSERT_FALSE(started);
      EXPECT_NE(started.error().find("cannot be started as the desktop user"), std::string::npos)
          << started.error();
      ::Sleep(2000);
      EXPECT_FALSE(fs::exists(result)) << "it was started with our rights";
      continue;
    }
    ASSERT_TRUE(started) << started.error();
    for (DWORD waited = 0; waited < PATIENCE_MS && !fs::exists(result); waited += 50)
      ::Sleep(50);
    std::ifstream in(result);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("parent=shell\n"), std::string::npos) << text.str();
  }
}

}  // namespace
}  // namespace tovu::platform::win32

namespace tovu::resident {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::pump_until;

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
      EXPECT_EQ(log,
                "tovuvpn: the window runs with the resident's rights: no shell window on this desktop\n");
    ASSERT_TRUE(window->send(R"({"window":"show"})"));
    ASSERT_TRUE(pump_until([&] { return !lines.empty(); }));
    EXPECT_EQ(lines.front(), R"({"window":"shown"})");
    // The stand-in wrote its pid first: its parent is the shell when there is one.
    std::ifstream record(dir.path() / "record.txt");
    std::string line;
    std::string last_start;
    while (std::getline(record, line))
      if (line.starts_with("start ")) last_start = line;
    const DWORD pid = static_cast<DWORD>(std::stoul(last_start.substr(6)));
    EXPECT_EQ(platform::win32::child_rights::parent_of(pid),
              with_shell ? shell->pid() : ::GetCurrentProcessId());
    window->close();
    EXPECT_TRUE(window->wait_exit(60s));
  }
}

}  // namespace
}  // namespace tovu::resident
