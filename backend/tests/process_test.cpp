#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include "limits.hpp"

#include "platform/process.hpp"
#include "process_watch.hpp"
#include "temp_dir.hpp"

namespace tovu::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* HELPER_ENV = "TOVU_PROCESS_TEST_HELPER";

// When this test binary is started as a helper, it starts `sleep 60` as its own child, prints the
// child's pid and waits to be killed. Runs before main, so no test framework is involved.
const bool helper_mode = [] {
  if (!std::getenv(HELPER_ENV)) return false;
  asio::io_context io;
  auto child = ChildProcess::start(io.get_executor(), {"/bin/sleep", {"60"}, "/"});
  if (!child) std::_Exit(3);
  std::cout << child->pid() << std::endl;
  for (;;)
    ::pause();
}();

template <class T>
T run(asio::io_context& io, Task<T> task) {
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return result.get();
}

Task<std::vector<std::string>> read_all(LineReader reader) {
  std::vector<std::string> lines;
  while (auto line = co_await reader.next_line())
    lines.push_back(std::move(*line));
  co_return lines;
}

using tovu::testing::gone_within;
using tovu::testing::running;

using tovu::testing::TempDir;

TEST(ChildProcess, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  asio::io_context io;
  const std::vector<std::string> args = {"a b", "$HOME", "; echo injected", "'q' \"d\"", ""};
  std::vector<std::string> argv = {"%s|\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = ChildProcess::start(io.get_executor(), {"/usr/bin/printf", argv, "/"});
  ASSERT_TRUE(child.has_value()) << child.error();
  auto lines = run(io, read_all(*child->take_stdout()));
  std::vector<std::string> expected;
  for (const auto& a : args)
    expected.push_back(a + "|");
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(run(io, child->wait()), std::optional<int>(0));
}

TEST(ChildProcess, WorkingDirectorySeparatePipesAndExitCode) {
  asio::io_context io;
  TempDir dir;
  auto child =
      ChildProcess::start(io.get_executor(), {"/bin/sh", {"-c", "pwd; echo to-err >&2; exit 7"}, dir.path()});
  ASSERT_TRUE(child.has_value()) << child.error();
  auto out = run(io, read_all(*child->take_stdout()));
  auto err = run(io, read_all(*child->take_stderr()));
  EXPECT_EQ(out, std::vector<std::string>{std::filesystem::canonical(dir.path()).string()});
  EXPECT_EQ(err, std::vector<std::string>{"to-err"});
  EXPECT_EQ(run(io, child->wait()), std::optional<int>(7));
  EXPECT_FALSE(child->take_stdout().has_value());
}

TEST(LineReader, SplitsOnLineFeedAndKeepsEverythingElse) {
  asio::io_context io;
  const std::string long_line(20000, 'x');  // longer than one read
  auto child = ChildProcess::start(
      io.get_executor(), {"/usr/bin/printf",
                          {"one\\r\\n  two  \\n\\nbad \\377 byte\\n%s\\nlast without newline", long_line},
                          "/"});
  ASSERT_TRUE(child.has_value()) << child.error();
  auto lines = run(io, read_all(*child->take_stdout()));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "  two  ", "", "bad \xff byte", long_line,
                                             "last without newline"}));
}

TEST(LineReader, ALineThatNeverEndsComesInBoundedPieces) {
  asio::io_context io;
  const std::string endless(tovu::MAX_OUTPUT_LINE * 2 + 10, 'y');
  // Made by the child itself: one argument could not carry it.
  const std::string script =
      "head -c " + std::to_string(endless.size()) + R"( /dev/zero | tr '\0' y; printf '\nafter\n')";
  auto child = ChildProcess::start(io.get_executor(), {"/bin/sh", {"-c", script}, "/"});
  ASSERT_TRUE(child.has_value()) << child.error();
  auto lines = run(io, read_all(*child->take_stdout()));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "after");
  std::string joined;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), tovu::MAX_OUTPUT_LINE);
    joined += lines[i];
  }
  EXPECT_EQ(joined, endless);
}

TEST(ChildProcess, StartFailuresCarryTheSystemText) {
  asio::io_context io;
  TempDir dir;
  const auto not_executable = dir.path() / "plain-file";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0644);
  struct Case {
    const char* label;
    ProcessSpec spec;
    std::string expected;
  } cases[] = {
      {"missing program", {dir.path() / "absent", {}, dir.path()}, "No such file or directory"},
      {"missing working directory", {"/bin/true", {}, dir.path() / "absent"}, "No such file or directory"},
      {"not executable", {not_executable, {}, dir.path()}, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto child = ChildProcess::start(io.get_executor(), c.spec);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), c.expected);
  }
}

TEST(ChildProcess, KillEndsItAndASignalDeathHasNoExitCode) {
  asio::io_context io;
  auto child = ChildProcess::start(io.get_executor(), {"/bin/sleep", {"30"}, "/"});
  ASSERT_TRUE(child.has_value()) << child.error();
  const int pid = child->pid();
  EXPECT_TRUE(child->kill());
  EXPECT_EQ(run(io, child->wait()), std::nullopt);
  EXPECT_FALSE(running(pid));
  EXPECT_FALSE(child->kill()) << "already reaped";
}

Task<bool> wait_loses_to_timer(ChildProcess& child) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
  auto first = co_await (child.wait() || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 1;
}

TEST(ChildProcess, CancelledWaitLeavesTheProcessToBeKilledAndReaped) {
  asio::io_context io;
  auto child = ChildProcess::start(io.get_executor(), {"/bin/sleep", {"30"}, "/"});
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_TRUE(run(io, wait_loses_to_timer(*child)));
  EXPECT_TRUE(running(child->pid()));
  EXPECT_TRUE(child->kill());
  EXPECT_EQ(run(io, child->wait()), std::nullopt);
}

TEST(ChildProcess, DroppingTheHandleKillsTheProcess) {
  asio::io_context io;
  int pid = -1;
  {
    auto child = ChildProcess::start(io.get_executor(), {"/bin/sleep", {"30"}, "/"});
    ASSERT_TRUE(child.has_value()) << child.error();
    pid = child->pid();
    ASSERT_TRUE(running(pid));
  }
  EXPECT_TRUE(gone_within(pid, 2s));
}

TEST(ChildProcess, OutlivesTheThreadThatStartedIt) {
  // The death signal follows the forking thread; a task's thread ending must not end the core.
  asio::io_context io;
  std::optional<ChildProcess> child;
  std::thread([&] {
    auto started = ChildProcess::start(io.get_executor(), {"/bin/sleep", {"30"}, "/"});
    if (started) child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child.has_value());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(running(child->pid()));
}

TEST(ChildProcess, DiesWhenItsParentIsKilled) {
  asio::io_context io;
  ::setenv(HELPER_ENV, "1", 1);
  auto helper = ChildProcess::start(io.get_executor(), {"/proc/self/exe", {}, "/"});
  ::unsetenv(HELPER_ENV);
  ASSERT_TRUE(helper.has_value()) << helper.error();
  auto reader = helper->take_stdout();
  auto line = run(io, reader->next_line());
  ASSERT_TRUE(line.has_value());
  const int grandchild = std::stoi(*line);
  ASSERT_TRUE(running(grandchild));

  ASSERT_TRUE(helper->kill());  // SIGKILL: no clean-up code of the parent runs
  run(io, helper->wait());
  EXPECT_TRUE(gone_within(grandchild, 2s));
  if (running(grandchild)) ::kill(grandchild, SIGKILL);
}

// Starts `program 30` with the given real and effective user ids, without a death signal tie, so
// the test can see whether a kill reached it. Root only.
pid_t start_as_user(const std::filesystem::path& program, uid_t real, uid_t effective) {
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresuid(real, effective, effective) != 0) ::_exit(126);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  return pid;
}

bool runs(pid_t pid, const std::filesystem::path& program) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program;
}

TEST(EndProcessesRunning, OnlyThisUsersProcessesOfTheGivenExecutables) {
  asio::io_context io;
  TempDir dir;
  const auto target = dir.path() / "core";
  const auto same_name_elsewhere = dir.path() / "elsewhere" / "core";
  const auto replaced = dir.path() / "replaced-core";
  std::filesystem::create_directories(same_name_elsewhere.parent_path());
  for (const auto& p : {target, same_name_elsewhere, replaced})
    std::filesystem::copy_file("/bin/sleep", p);
  // Traverse permission for the other user's copy.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                               std::filesystem::perms::others_exec |
                                               std::filesystem::perms::group_exec);

  auto victim = ChildProcess::start(io.get_executor(), {target, {"30"}, "/"});
  auto bystander = ChildProcess::start(io.get_executor(), {same_name_elsewhere, {"30"}, "/"});
  auto system_copy = ChildProcess::start(io.get_executor(), {"/bin/sleep", {"30"}, "/"});
  auto outdated = ChildProcess::start(io.get_executor(), {replaced, {"30"}, "/"});
  ASSERT_TRUE(victim && bystander && system_copy && outdated);
  // An update replaced the file under a running process: it still ran from that path.
  std::filesystem::remove(replaced);
  std::filesystem::copy_file("/bin/sleep", replaced);

  std::vector<pid_t> other_users;  // same executable, another real user: left alone
  if (::geteuid() == 0) {
    other_users.push_back(start_as_user(target, 65534, 65534));
    other_users.push_back(start_as_user(target, 65534, 0));  // the real user is what counts
    for (pid_t pid : other_users) {
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (!runs(pid, target) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(runs(pid, target)) << "the other user's copy did not start";
    }
  }

  const std::filesystem::path executables[] = {dir.path() / "." / "core", replaced, dir.path() / "absent"};
  end_processes_running(executables);

  EXPECT_EQ(run(io, victim->wait()), std::nullopt) << "killed by a signal";
  EXPECT_EQ(run(io, outdated->wait()), std::nullopt) << "killed by a signal";
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(running(bystander->pid())) << "same name, another path";
  EXPECT_TRUE(running(system_copy->pid())) << "same program, another path";
  for (pid_t pid : other_users) {
    EXPECT_TRUE(running(pid)) << "another user's process";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // A path that does not exist matches nothing, not even a process whose file was there.
  const auto removed = dir.path() / "removed-core";
  std::filesystem::copy_file("/bin/sleep", removed);
  auto orphan = ChildProcess::start(io.get_executor(), {removed, {"30"}, "/"});
  ASSERT_TRUE(orphan);
  std::filesystem::remove(removed);
  const std::filesystem::path gone[] = {removed};
  end_processes_running(gone);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(running(orphan->pid()));
}

// Ending politely: a process that handles SIGTERM ends by itself (its exit code shows it heard the
// request); one that ignores it is killed once the grace has passed. The same for a child we stop.
TEST(EndProcessesRunning, AsksFirstAndKillsOnlyWhatStays) {
  asio::io_context io;
  TempDir dir;
  const auto polite = dir.path() / "polite-core";
  const auto stubborn = dir.path() / "stubborn-core";
  for (const auto& p : {polite, stubborn})
    std::filesystem::copy_file("/bin/sh", p);
  auto heard = ChildProcess::start(io.get_executor(),
                                   {polite, {"-c", "trap 'exit 7' TERM; while :; do sleep 0.05; done"}, "/"});
  auto deaf = ChildProcess::start(io.get_executor(),
                                  {stubborn, {"-c", "trap '' TERM; while :; do sleep 0.05; done"}, "/"});
  ASSERT_TRUE(heard && deaf);
  std::this_thread::sleep_for(300ms);  // the traps are set

  const std::filesystem::path executables[] = {polite, stubborn};
  end_processes_running(executables, 500ms);
  EXPECT_EQ(run(io, heard->wait()), 7);
  EXPECT_EQ(run(io, deaf->wait()), std::nullopt) << "killed by a signal after the grace";

  auto child = ChildProcess::start(io.get_executor(),
                                   {polite, {"-c", "trap 'exit 9' TERM; while :; do sleep 0.05; done"}, "/"});
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(child->terminate());
  EXPECT_EQ(run(io, child->wait()), 9);
  EXPECT_FALSE(child->terminate()) << "already reaped";
}

}  // namespace
}  // namespace tovu::platform
