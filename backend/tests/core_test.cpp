// Where the core and the tunnel library are looked for.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core.hpp"
#include "platform/process.hpp"
#include "runtime.hpp"
#include "temp_dir.hpp"

namespace tovu {
namespace {

using testing::TempDir;

// Only the core's level field, or the Go runtime's own crash report, makes a line fatal.
TEST(CoreOutput, FatalLevelNotFatalWords) {
  struct Case {
    const char* line;
    bool fatal;
  };
  const Case cases[] = {
      {"FATAL[0000] start service: start inbound/tun[tun-in]: configure tun interface: operation not "
       "permitted",
       true},
      {"FATAL[0012] decode config at run.json: unknown field", true},
      {"+0000 2026-12-16 20:24:04 FATAL router: something broke", true},
      {"-0700 2026-12-16 20:24:04 PANIC oops", true},
      {"FATAL no timestamps in this document", true},
      {"panic: runtime error: index out of range [8] with length 8", true},
      {"fatal error: concurrent map writes", true},
      {"+0000 2026-12-16 20:24:04 INFO [1 0ms] inbound/mixed[health-in]: inbound connection to "
       "fatal.example:80",
       false},
      {"+0000 2026-12-16 20:24:04 ERROR dns: exchange failed for www.fatal-error.example. IN A: timeout",
       false},
      {"+0000 2026-12-16 20:24:04 INFO outbound/direct: GET /FATAL[0000] HTTP/1.1", false},
      {"INFO [1 0ms] inbound connection to fatal:443", false},
      {"WARN FATAL", false},
      {"FATALITY[0000] not a level", false},
      {"FATAL[abc] not a start-up line", false},
      {"x FaTaL y", false},
      {"goroutine 1 [running]:", false},
      {"\tpanic: indented, a stack frame's text", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_fatal_core_line(c.line), c.fatal);
  }
}

TEST(FindCoreExecutable, CandidateOrder) {
  // The platform's two names: the full target name first, then the short one.
  const std::string full(platform::CORE_IMAGE_NAMES[0]);
  const std::string short_name(platform::CORE_IMAGE_NAMES[1]);
  struct Case {
    const char* label;
    std::vector<std::string> files;
    std::string expected;
  } cases[] = {
      {"both names beside: the first", {short_name, full}, full},
      {"beside before binaries", {"binaries/" + full, short_name}, short_name},
      {"only in binaries", {"binaries/" + short_name}, "binaries/" + short_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    for (const auto& f : c.files) {
      std::filesystem::create_directories((dir.path() / f).parent_path());
      std::ofstream(dir.path() / f) << "x";
    }
    auto found = find_core_executable(dir.path());
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, dir.path() / c.expected);
  }
}

// After a probe that got nothing through, the server's own port tells "down" from "refusing us".
TEST(ServerAnswers, AListeningPortAnswersAClosedOneDoesNot) {
  using namespace std::chrono_literals;
  Runtime rt(1);
  asio::io_context io;
  asio::ip::tcp::acceptor open(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::acceptor closing(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto listening = open.local_endpoint().port();
  const auto closed = closing.local_endpoint().port();
  closing.close();
  const struct {
    std::string host;
    std::uint16_t port;
    bool want;
  } cases[] = {
      {"127.0.0.1", listening, true}, {"127.0.0.1", closed, false}, {"no-such-host.invalid", 443, false}};
  for (const auto& c : cases) {
    auto answer = asio::co_spawn(rt.executor(), server_answers(c.host, c.port, 2s), asio::use_future);
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.want) << c.host << ":" << c.port;
  }
}

}  // namespace
}  // namespace tovu
