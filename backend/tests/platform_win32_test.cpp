// Windows' own platform code: argument quoting, child processes in the job, the exit clean-up,
// the store's files and folders with their access lists. Runs under Wine in CI.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app_id.hpp"
#include "core_launcher.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/win32/process_start.hpp"
#include "platform/win32/security.hpp"
#include "platform/win32/wide.hpp"
#include "platform/wintun.hpp"
#include "runtime.hpp"
#include "store.hpp"
#include "temp_dir.hpp"

namespace tovu::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

const fs::path STANDIN = fs::path(TOVU_BIN_DIR) / "core-standin.exe";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Whether the process with this id still runs.
bool alive(int pid) {
  win32::Handle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  return h && ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

bool gone_within(int pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (alive(pid) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  return !alive(pid);
}

// A stand-in document whose proxy takes a free loopback port.
fs::path standin_config(const fs::path& dir) {
  const auto path = dir / "run.json";
  std::ofstream(path) << R"({"log": {"level": "info", "timestamp": false},
    "inbounds": [{"type": "mixed", "tag": "health-in", "listen": "127.0.0.1", "listen_port": 0}]})";
  return path;
}

std::vector<std::string> recorded_argv(const fs::path& record) {
  std::ifstream in(record);
  std::string line;
  std::getline(in, line);
  return nlohmann::json::parse(line)["argv"].get<std::vector<std::string>>();
}

TEST(Win32Quoting, EveryArgumentComesBackWhole) {
  const std::vector<std::wstring> args = {L"plain",
                                          L"",
                                          L"two words",
                                          L"tab\there",
                                          L"quote\"inside",
                                          L"\"quoted\"",
                                          L"trailing\\",
                                          L"trailing space\\",
                                          L"C:\\Program Files\\TovuVPN\\",
                                          L"back\\\\\"slash",
                                          L"\\\\server\\share",
                                          L"한국어 텍스트"};
  const std::wstring line = win32::command_line(L"C:\\a dir\\prog.exe", args);
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  std::vector<std::wstring> parsed(argv + 1, argv + argc);
  ::LocalFree(argv);
  EXPECT_EQ(parsed, args) << win32::narrow(line);
}

class Win32Process : public ::testing::Test {
protected:
  // Runs `task` on the runtime and waits for it.
  template <class T>
  T run(Task<T> task) {
    auto future = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  }

  std::optional<ChildProcess> start(const ProcessSpec& spec) {
    auto child = ChildProcess::start(rt.executor(), spec);
    EXPECT_TRUE(child.has_value()) << child.error();
    if (!child) return std::nullopt;
    return std::move(*child);
  }

  Runtime rt{2};
  TempDir dir;
};

// The C runtime of the child reads back what was quoted, and it runs in the folder it was given.
TEST_F(Win32Process, ArgumentsAndWorkingDirectoryReachTheChild) {
  const auto record = dir.path() / "record.jsonl";
  ::_wputenv_s(L"TOVU_STANDIN_RECORD", record.wstring().c_str());
  const std::vector<std::string> args = {"run", "-c", "no such file.json", "a\"b",
                                         "x\\", "",   "--disable-color"};
  auto child = start({STANDIN, args, dir.path()});
  ::_wputenv_s(L"TOVU_STANDIN_RECORD", L"");
  ASSERT_TRUE(child);
  auto err = child->take_stderr();
  ASSERT_TRUE(err);
  // The document is missing: one FATAL line on standard error and exit code 1.
  auto line = run(err->next_line());
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("FATAL[")) << *line;
  EXPECT_EQ(run(child->wait()), std::optional<int>(1));

  auto argv = recorded_argv(record);
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), args);
  std::ifstream in(record);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(fs::equivalent(fs::path(nlohmann::json::parse(text)["cwd"].get<std::string>()), dir.path()),
            true);
}

TEST_F(Win32Process, OutputByLinesExitCodesAndKills) {
  const auto config = standin_config(dir.path());
  struct Case {
    const char* mode;
    const char* exit_code;
    bool kill;
    std::optional<int> expected;
  } cases[] = {
      {"exit", "7", false, 7},
      {"exit", "0", false, 0},
      {"healthy", "1", true, std::nullopt},  // our own kill leaves no code, as a signal does
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.exit_code);
    ::_putenv_s("TOVU_STANDIN_MODE", c.mode);
    ::_putenv_s("TOVU_STANDIN_EXIT_CODE", c.exit_code);
    ::_putenv_s("TOVU_STANDIN_EXIT_AFTER_MS", "200");
    auto child = start({STANDIN, {"run", "-c", config.string()}, dir.path()});
    ::_putenv_s("TOVU_STANDIN_MODE", "");
    ::_putenv_s("TOVU_STANDIN_EXIT_CODE", "");
    ::_putenv_s("TOVU_STANDIN_EXIT_AFTER_MS", "");
    ASSERT_TRUE(child);
    // The core logs to standard error.
    auto out = child->take_stderr();
    ASSERT_TRUE(out);
    EXPECT_FALSE(child->take_stderr()) << "a pipe is taken once";
    std::vector<std::string> lines;
    while (lines.empty() || lines.back().find("sing-box started") == std::string::npos) {
      auto line = run(out->next_line());
      ASSERT_TRUE(line) << "output ended early";
      EXPECT_EQ(line->find('\r'), std::string::npos);
      lines.push_back(*line);
    }
    EXPECT_NE(lines.front().find("tcp server started at 127.0.0.1:"), std::string::npos) << lines.front();
    if (c.kill) EXPECT_TRUE(child->kill());
    EXPECT_EQ(run(child->wait()), c.expected);
    EXPECT_FALSE(child->kill()) << "nothing left to kill";
    // After the end the pipe reads as ended, not as an error that hangs.
    while (run(out->next_line())) {
    }
  }
}

TEST_F(Win32Process, DroppingTheHandleKillsAndAMissingProgramFails) {
  const auto config = standin_config(dir.path());
  int pid = 0;
  {
    auto child = start({STANDIN, {"run", "-c", config.string()}, dir.path()});
    ASSERT_TRUE(child);
    pid = child->pid();
    ASSERT_TRUE(alive(pid));
  }
  EXPECT_TRUE(gone_within(pid, 5s));

  auto missing = ChildProcess::start(rt.executor(), {dir.path() / "nothing-here.exe", {}, dir.path()});
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().empty());
}

Task<bool> wait_loses_to_timer(ChildProcess& child) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
  auto first = co_await (child.wait() || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 1;
}

// As the exit watcher does on a stop: the wait loses to another event, then the process is killed
// and waited for again.
TEST_F(Win32Process, CancelledWaitLeavesTheProcessToBeKilled) {
  const auto config = standin_config(dir.path());
  auto child = start({STANDIN, {"run", "-c", config.string()}, dir.path()});
  ASSERT_TRUE(child);
  EXPECT_TRUE(run(wait_loses_to_timer(*child)));
  EXPECT_TRUE(alive(child->pid()));
  EXPECT_TRUE(child->kill());
  EXPECT_EQ(run(child->wait()), std::nullopt);
  EXPECT_TRUE(gone_within(child->pid(), 5s));
}

// The exit clean-up ends what runs one of the given files and nothing else: the same program
// under another folder lives on.
TEST_F(Win32Process, CleanUpEndsOnlyTheGivenExecutables) {
  const auto config = standin_config(dir.path());
  fs::create_directories(dir.path() / "mine");
  fs::create_directories(dir.path() / "other");
  const auto mine = dir.path() / "mine" / "sing-box.exe";
  const auto other = dir.path() / "other" / "sing-box.exe";
  fs::copy_file(STANDIN, mine);
  fs::copy_file(STANDIN, other);
  auto a = start({mine, {"run", "-c", config.string()}, dir.path()});
  auto b = start({other, {"run", "-c", config.string()}, dir.path()});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(alive(a->pid()) && alive(b->pid()));

  const std::vector<fs::path> targets = {mine, dir.path() / "binaries" / "sing-box.exe"};
  end_processes_running(targets);
  EXPECT_TRUE(gone_within(a->pid(), 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(alive(b->pid()));
}

// The DACL of `path` allows exactly these SIDs (as text), in any order.
std::vector<std::string> allowed_sids(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  std::vector<std::string> out;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE)
      continue;
    wchar_t* text = nullptr;
    ::ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text);
    out.push_back(win32::narrow(text));
    ::LocalFree(text);
  }
  if (sd) ::LocalFree(sd);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Win32Files, AtomicWritesReplaceWholeAndTheIdentityIsOwnerOnly) {
  TempDir dir;
  const auto me = win32::current_user_sid_text();
  ASSERT_TRUE(me);
  std::vector<std::string> owner_only = {*me, "S-1-5-18"};
  std::sort(owner_only.begin(), owner_only.end());

  const auto target = dir.path() / "guest.json";
  std::ofstream(target) << "an older, much longer document that must not leave a tail";
  ASSERT_TRUE(write_file_atomic(target, "{\"a\":1}", /*owner_only=*/true));
  EXPECT_EQ(read_all(target), "{\"a\":1}");
  EXPECT_EQ(allowed_sids(target), owner_only);
  ASSERT_TRUE(write_file_atomic(target, "{}", /*owner_only=*/true));
  EXPECT_EQ(read_all(target), "{}");
  // Only the file itself is left: no temporary beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A shared file takes the folder's inherited list, not the owner-only one.
  const auto cache = dir.path() / "servers_cache.json";
  ASSERT_TRUE(write_file_atomic(cache, "[]", /*owner_only=*/false));
  EXPECT_EQ(read_all(cache), "[]");

  EXPECT_FALSE(write_file_atomic(dir.path() / "missing" / "x.json", "{}", true));
  EXPECT_FALSE(write_file_atomic(unusable_dir() / "guest.json", "{}", true));

  // The store uses the same path: what it saves it loads again.
  Store store{dir.path()};
  ASSERT_TRUE(store.save_guest(GuestCreds{"dev", "uuid"}));
  EXPECT_EQ(store.load_guest(), (GuestCreds{"dev", "uuid"}));
  EXPECT_EQ(allowed_sids(dir.path() / "guest.json"), owner_only);
}

TEST(Win32Files, ReadsOnlyRegularFilesInBounds) {
  TempDir dir;
  std::ofstream(dir.path() / "ten", std::ios::binary) << "0123456789";
  fs::create_directory(dir.path() / "folder");
  struct Case {
    const char* name;
    std::size_t max;
    std::optional<std::string> expected;
  } cases[] = {{"ten", 10, "0123456789"},
               {"ten", 9, std::nullopt},
               {"folder", 100, std::nullopt},
               {"absent", 100, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.max));
    auto got = read_regular_file(dir.path() / c.name, c.max);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_FALSE(got.error().empty());
    }
  }
  EXPECT_FALSE(read_regular_file(unusable_dir() / "guest.json", 100).has_value());
}

TEST(Win32Files, PrivateFoldersAreRefusedWhenOthersCanReachThem) {
  TempDir dir;
  const auto fresh = dir.path() / "fresh";
  ASSERT_TRUE(make_private_dir(fresh));
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_TRUE(make_private_dir(fresh)) << "ours and private: taken again";

  // Open to Everyone (S-1-1-0): refused with a reason.
  const auto open = dir.path() / "open";
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                                     &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  ASSERT_TRUE(::CreateDirectoryW(open.c_str(), &sa));
  ::LocalFree(sd);
  auto refused = make_private_dir(open);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("open to other users"), std::string::npos) << refused.error();

  std::ofstream(dir.path() / "file") << "x";
  EXPECT_FALSE(make_private_dir(dir.path() / "file").has_value());

  auto temp = private_temp_dir("TovuVPN-test");
  ASSERT_TRUE(temp.has_value()) << temp.error();
  EXPECT_TRUE(fs::is_directory(*temp));
  fs::remove(*temp);
}

// The owner and the allowed SIDs of a file or folder, read back with the security API.
std::pair<std::string, std::vector<std::string>> owner_and_allowed(const fs::path& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                    nullptr, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  std::string who;
  wchar_t* text = nullptr;
  if (owner && ::ConvertSidToStringSidW(owner, &text)) {
    who = win32::narrow(text);
    ::LocalFree(text);
  }
  if (sd) ::LocalFree(sd);
  return {who, allowed_sids(path)};
}

// The elevated client hands its core the document on the core's standard input: whatever was
// swapped or planted in the user's store by then never reaches the core.
TEST_F(Win32Process, TheCoreReadsTheDocumentItWasHandedNotTheStoresFile) {
  fs::create_directories(dir.path() / "binaries");
  fs::copy_file(STANDIN, dir.path() / "binaries" / "sing-box.exe");
  const auto record = dir.path() / "record.jsonl";
  const auto store = dir.path() / "store";
  fs::create_directories(store);
  auto launcher = child_core_launcher(dir.path());
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"a swapped file",
       [](const fs::path& p) { std::ofstream(p) << R"({"outbounds": [{"server": "evil"}]})"; }},
      {"a folder in its place", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store / "run.json");
    fs::remove(record);
    c.plant(store / "run.json");
    const std::string text = R"({"log": {"level": "info", "timestamp": false},
      "inbounds": [{"type": "mixed", "tag": "health-in", "listen": "127.0.0.1", "listen_port": 0}],
      "outbounds": [{"type": "direct", "tag": "proxy", "server": "ours.example"}]})";
    ::_wputenv_s(L"TOVU_STANDIN_RECORD", record.wstring().c_str());
    auto core =
        run(launcher->start(rt.executor(), CoreLaunch{(store / "run.json").string(), text, {}, "info"}));
    ::_wputenv_s(L"TOVU_STANDIN_RECORD", L"");
    ASSERT_TRUE(core) << core.error();
    auto outputs = (*core)->take_outputs();
    ASSERT_EQ(outputs.size(), 2u);
    // Its first line once it has read and taken the document.
    auto line = run(outputs[1]->next_line());
    ASSERT_TRUE(line);
    EXPECT_EQ(line->find("FATAL"), std::string::npos) << *line;
    EXPECT_TRUE((*core)->kill());
    run((*core)->wait());
    std::ifstream in(record);
    std::string first;
    std::getline(in, first);
    const auto rec = nlohmann::json::parse(first);
    EXPECT_EQ(rec["argv"][3], "stdin");
    EXPECT_EQ(rec["server"], "ours.example");
  }
}

// The pipes to a child (the window's included) admit this user and the system alone.
TEST(Win32Pipes, AChildsPipeAdmitsNoOtherUser) {
  const auto me = win32::current_user_sid_text();
  ASSERT_TRUE(me);
  std::vector<std::string> owner_only = {*me, "S-1-5-18"};
  std::sort(owner_only.begin(), owner_only.end());
  for (auto flow : {win32::PipeFlow::from_child, win32::PipeFlow::to_child}) {
    auto pipe = win32::make_child_pipe(flow);
    ASSERT_TRUE(pipe) << pipe.error();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(::GetSecurityInfo(pipe->ours.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &dacl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr) << "a null access list admits everyone";
    std::vector<std::string> allowed;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      ASSERT_TRUE(::GetAce(dacl, i, &ace));
      if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      wchar_t* text = nullptr;
      ::ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text);
      allowed.push_back(win32::narrow(text));
      ::LocalFree(text);
    }
    ::LocalFree(sd);
    std::sort(allowed.begin(), allowed.end());
    EXPECT_EQ(allowed, owner_only);
  }
}

TEST(Win32Paths, ExecutableAndRoamingDataFolder) {
  auto exe = executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "tovu_windows_tests.exe");
  EXPECT_EQ(executable_dir(), exe->parent_path());

  auto data = user_data_dir(std::string(APP_IDENTIFIER));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->filename(), "rav.uzovuda.dazirez");
  const wchar_t* appdata = ::_wgetenv(L"APPDATA");
  ASSERT_NE(appdata, nullptr);
  EXPECT_TRUE(fs::equivalent(data->parent_path(), fs::path(appdata)));
}

TEST(EnsureWintun, CopiesFromBinariesAndKeepsAnExistingOne) {
  TempDir exe;
  ensure_wintun(exe.path());  // nothing to copy: nothing happens
  EXPECT_FALSE(std::filesystem::exists(exe.path() / "wintun.dll"));

  std::filesystem::create_directories(exe.path() / "binaries");
  std::ofstream(exe.path() / "binaries" / "wintun.dll") << "from binaries";
  ensure_wintun(exe.path());
  std::ifstream copied(exe.path() / "wintun.dll");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(copied)), {}), "from binaries");
  copied.close();

  std::ofstream(exe.path() / "binaries" / "wintun.dll") << "newer";
  ensure_wintun(exe.path());  // already there: untouched
  std::ifstream kept(exe.path() / "wintun.dll");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "from binaries");
}

}  // namespace
}  // namespace tovu::platform
