#include <signal.h>
#include <sys/stat.h>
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

TEST(KillByImageNames, MatchesTheFullExecutableNameOnly) {
  asio::io_context io;
  TempDir dir;
  // Longer than the 15 characters the kernel keeps as the command name.
  const auto target = dir.path() / "tovu-image-name-target-0123456789";
  const auto bystander = dir.path() / "tovu-image-name-target-01234";
  std::filesystem::copy_file("/bin/sleep", target);
  std::filesystem::copy_file("/bin/sleep", bystander);
  auto victim = ChildProcess::start(io.get_executor(), {target, {"30"}, "/"});
  auto other = ChildProcess::start(io.get_executor(), {bystander, {"30"}, "/"});
  ASSERT_TRUE(victim.has_value() && other.has_value());

  const std::string_view names[] = {"tovu-image-name-target-0123456789", "no-such-image"};
  kill_by_image_names(names);
  EXPECT_EQ(run(io, victim->wait()), std::nullopt) << "killed by a signal";
  EXPECT_TRUE(running(other->pid()));
}

}  // namespace
}  // namespace tovu::platform
