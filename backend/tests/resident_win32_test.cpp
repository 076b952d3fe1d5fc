// tovuvpn.exe under Wine: its options, one client per session (a second start hands over to the
// first and leaves), the icon in the system tray for as long as it runs, and a clean exit with
// code 0 however it is asked to quit.
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "json_text.hpp"
#include "platform/platform.hpp"
#include "read_back.hpp"
#include "system_tray_win32.hpp"
#include "temp_dir.hpp"
#include "win32/tray.hpp"

namespace {

namespace fs = std::filesystem;
using tovu::resident::Tray;
using tovu::testing::eventually;
using tovu::testing::read_file;
using namespace std::chrono_literals;

class Child {
public:
  Child(const fs::path& exe, const std::wstring& args, const std::wstring& environment) {
    std::wstring line = L"\"" + exe.wstring() + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ok_ = ::CreateProcessW(exe.wstring().c_str(), line.data(), nullptr, nullptr, FALSE,
                           CREATE_UNICODE_ENVIRONMENT, const_cast<wchar_t*>(environment.c_str()),
                           exe.parent_path().wstring().c_str(), &si, &pi);
    if (ok_) {
      ::CloseHandle(pi.hThread);
      process_ = pi.hProcess;
      pid_ = pi.dwProcessId;
    }
  }
  ~Child() {
    if (!process_) return;
    if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) ::TerminateProcess(process_, 99);
    ::WaitForSingleObject(process_, 10000);
    ::CloseHandle(process_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return ok_; }
  DWORD pid() const { return pid_; }
  // The exit code once it has ended within `bound`.
  std::optional<DWORD> wait(std::chrono::milliseconds bound) {
    if (::WaitForSingleObject(process_, static_cast<DWORD>(bound.count())) != WAIT_OBJECT_0)
      return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return code;
  }

private:
  bool ok_ = false;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

// The tray window of the process `pid`, once it has one.
HWND tray_window_of(DWORD pid, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  do {
    for (HWND w = ::FindWindowExW(nullptr, nullptr, Tray::WINDOW_CLASS, nullptr); w;
         w = ::FindWindowExW(nullptr, w, Tray::WINDOW_CLASS, nullptr)) {
      DWORD owner = 0;
      ::GetWindowThreadProcessId(w, &owner);
      if (owner == pid) return w;
    }
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < end);
  return nullptr;
}

using tovu::testing::icon_known;

class ResidentWin32 : public ::testing::Test {
protected:
  void SetUp() override {
    auto bin = tovu::platform::executable_dir();
    ASSERT_TRUE(bin);
    ASSERT_TRUE(fs::exists(*bin / "tovuvpn.exe")) << "build tovuvpn first";
    exe_ = dir_.path() / "tovuvpn.exe";
    fs::copy_file(*bin / "tovuvpn.exe", exe_);
    // A service nobody answers: the start-up registration fails at once, silently.
    std::ifstream shipped(*bin / "tovu.config.toml");
    std::string config((std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
    config = std::regex_replace(config, std::regex("api_base_url = \"[^\"]*\""),
                                "api_base_url = \"http://127.0.0.1:9/\"");
    ASSERT_NE(config.find("127.0.0.1:9/"), std::string::npos);
    std::ofstream(dir_.path() / "tovu.config.toml") << config;
    fs::create_directories(dir_.path() / "appdata");
    // Our own environment, with the store in the test's folder.
    for (const wchar_t* e = ::GetEnvironmentStringsW(); *e; e += wcslen(e) + 1) {
      // Without what we set ourselves (another suite may have left its own record file here).
      if (_wcsnicmp(e, L"APPDATA=", 8) != 0 && _wcsnicmp(e, L"TOVU_STANDIN_RECORD=", 20) != 0)
        environment_.append(e).push_back(L'\0');
    }
    environment_.append(L"APPDATA=" + (dir_.path() / "appdata").wstring()).push_back(L'\0');
  }

  std::unique_ptr<Child> start(const std::wstring& args) {
    std::wstring environment = environment_;
    if (!record_.empty()) environment.append(L"TOVU_STANDIN_RECORD=" + record_.wstring()).push_back(L'\0');
    auto child = std::make_unique<Child>(exe_, args, environment);
    EXPECT_TRUE(child->started());
    return child;
  }

  struct Run {
    std::optional<DWORD> code;
    std::string out;
  };
  // tovuvpn-cli.exe beside the client, its output read back.
  Run cli(const std::wstring& args) {
    SECURITY_ATTRIBUTES sa{.nLength = sizeof sa, .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    EXPECT_TRUE(::CreatePipe(&read_end, &write_end, &sa, 0));
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    const fs::path exe = dir_.path() / "tovuvpn-cli.exe";
    std::wstring line = L"\"" + exe.wstring() + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = write_end;
    si.hStdError = write_end;
    PROCESS_INFORMATION pi{};
    Run run;
    const bool started =
        ::CreateProcessW(exe.wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                         CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                         const_cast<wchar_t*>(environment_.c_str()), dir_.path().wstring().c_str(), &si, &pi);
    ::CloseHandle(write_end);
    EXPECT_TRUE(started);
    if (started) {
      char chunk[4096];
      DWORD n = 0;
      while (::ReadFile(read_end, chunk, sizeof chunk, &n, nullptr) && n)
        run.out.append(chunk, n);
      if (::WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) {
        DWORD code = 0;
        ::GetExitCodeProcess(pi.hProcess, &code);
        run.code = code;
      }
      ::CloseHandle(pi.hThread);
      ::CloseHandle(pi.hProcess);
    }
    ::CloseHandle(read_end);
    return run;
  }

  tovu::testing::TempDir dir_;
  fs::path exe_;
  std::wstring environment_;
  fs::path record_;  // where the stand-in window writes down what reaches it
};

TEST_F(ResidentWin32, OptionsAnswerWithoutStarting) {
  struct Case {
    const wchar_t* args;
    DWORD code;
  };
  for (const auto& c : {Case{L"--version", 0}, Case{L"--help", 0}, Case{L"--bogus", 2}, Case{L"stray", 2}}) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.args)));
    auto child = start(c.args);
    EXPECT_EQ(child->wait(60s), c.code);
  }
}

// What Windows reads from the file before running it: the manifest, the version, the icon, and
// that it is a windowed program without a console.
TEST_F(ResidentWin32, ResourcesDescribeTheProgram) {
  HMODULE image = ::LoadLibraryExW(exe_.wstring().c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr);
  auto resource = [&](LPCWSTR type) -> std::string {
    HRSRC found = ::FindResourceW(image, MAKEINTRESOURCEW(1), type);
    if (!found) return {};
    HGLOBAL loaded = ::LoadResource(image, found);
    return {static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(image, found)};
  };
  const std::string manifest = resource(RT_MANIFEST);
  for (const char* part :
       {"level=\"requireAdministrator\" uiAccess=\"false\"", "PerMonitorV2, PerMonitor", "<longPathAware",
        ">true</longPathAware>", "Microsoft.Windows.Common-Controls", "version=\"6.0.0.0\""})
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  EXPECT_FALSE(resource(RT_GROUP_ICON).empty()) << "no program icon";
  ::FreeLibrary(image);

  DWORD ignored = 0;
  std::string info(::GetFileVersionInfoSizeW(exe_.wstring().c_str(), &ignored), '\0');
  ASSERT_FALSE(info.empty());
  ASSERT_TRUE(::GetFileVersionInfoW(exe_.wstring().c_str(), 0, static_cast<DWORD>(info.size()), info.data()));
  auto text = [&](const wchar_t* name) {
    wchar_t* value = nullptr;
    UINT length = 0;
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!::VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) || !length)
      return std::wstring();
    return std::wstring(value);
  };
  EXPECT_EQ(text(L"ProductName"), L"TovuVPN");
  EXPECT_EQ(text(L"FileDescription"), L"TovuVPN");
  EXPECT_EQ(text(L"FileVersion"), L"0.1.0");
  EXPECT_EQ(text(L"ProductVersion"), L"0.1.0");
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(1, 0));  // 0.1
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);              // .0.0

  // The PE header's subsystem: windowed, so no console opens with it.
  std::ifstream file(exe_, std::ios::binary);
  std::string head(4096, '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(head.data());
  ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(head.data() + dos->e_lfanew);
  ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
  EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
  EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
}

// The command line beside it: a console program that asks for no rights of its own, so running it
// never brings up an elevation prompt.
TEST_F(ResidentWin32, CommandLineProgramIsAConsoleProgramWithTheUsersRights) {
  const fs::path exe = *tovu::platform::executable_dir() / "tovuvpn-cli.exe";
  HMODULE image = ::LoadLibraryExW(exe.wstring().c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr);
  HRSRC found = ::FindResourceW(image, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(found, nullptr);
  const std::string manifest(static_cast<const char*>(::LockResource(::LoadResource(image, found))),
                             ::SizeofResource(image, found));
  ::FreeLibrary(image);
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("requireAdministrator"), std::string::npos) << manifest;
  std::ifstream file(exe, std::ios::binary);
  std::string head(4096, '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(head.data());
  ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(head.data() + dos->e_lfanew);
  EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_CUI);
}

TEST_F(ResidentWin32, OneClientPerSessionWithItsIconUntilQuit) {
  tovu::testing::require_system_tray();
  if (IsSkipped() || HasFatalFailure()) return;
  // The stand-in takes the window's place and writes down what reaches it.
  fs::copy_file(*tovu::platform::executable_dir() / "window-standin.exe", dir_.path() / "tovuvpn-window.exe");

  // Two ways to ask it to leave: the menu's 종료, and a polite close as taskkill without /F sends.
  struct Case {
    const char* name;
    UINT message;
    WPARAM wparam;
  };
  for (const auto& c : {Case{"종료", WM_COMMAND, Tray::QUIT}, Case{"close", WM_CLOSE, 0}}) {
    SCOPED_TRACE(c.name);
    const fs::path record =
        dir_.path() / (std::string("window-") + (c.message == WM_CLOSE ? "close" : "quit"));
    record_ = record;
    auto first = start(L"--hidden");
    HWND tray = tray_window_of(first->pid(), 60s);
    ASSERT_NE(tray, nullptr) << "no tray window";
    EXPECT_TRUE(eventually([&] { return icon_known(tray); })) << "the icon is not in the system tray";
    EXPECT_FALSE(fs::exists(record)) << "a hidden start opened the window";

    // Later starts find it: a hidden one (login) just leaves; any other hands over and leaves,
    // and the running client shows its window.
    for (const wchar_t* args : {L"--hidden", L""}) {
      auto again = start(args);
      EXPECT_EQ(again->wait(60s), 0u);
      EXPECT_FALSE(first->wait(0ms)) << "the running client ended";
    }
    EXPECT_EQ(tray_window_of(first->pid(), 0ms), tray);
    EXPECT_TRUE(eventually([&] { return read_file(record).find("\"session\"") != std::string::npos; }))
        << "the window was not shown: " << read_file(record);
    EXPECT_EQ(read_file(record).find("--hidden"), std::string::npos);

    // The menu's 연결 reaches the page.
    ASSERT_TRUE(::PostMessageW(tray, WM_COMMAND, Tray::CONNECT, 0));
    EXPECT_TRUE(eventually([&] { return read_file(record).find("tray://connect") != std::string::npos; }));

    ASSERT_TRUE(::PostMessageW(tray, c.message, c.wparam, 0));
    EXPECT_EQ(first->wait(60s), 0u);
    EXPECT_FALSE(icon_known(tray)) << "the icon outlived the client";
    // The window was asked to leave: its link closed before the client ended.
    EXPECT_NE(read_file(record).find("\neof\n"), std::string::npos) << read_file(record);
  }
}

// The command line beside the client: no client, then `connect` starts one hidden through the
// shell and its page gets the connect; the client answers over its pipe; usage errors exit 2.
TEST_F(ResidentWin32, CommandLineTalksToTheRunningClient) {
  tovu::testing::require_system_tray();
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path bin = *tovu::platform::executable_dir();
  fs::copy_file(bin / "tovuvpn-cli.exe", dir_.path() / "tovuvpn-cli.exe");
  fs::copy_file(bin / "window-standin.exe", dir_.path() / "tovuvpn-window.exe");
  const fs::path record = dir_.path() / "window-cli";
  environment_.append(L"TOVU_STANDIN_RECORD=" + record.wstring()).push_back(L'\0');

  struct Case {
    const wchar_t* args;
    DWORD code;
    const char* says;
  };
  for (const auto& c :
       {Case{L"status", 3, "no TovuVPN client is running"}, Case{L"disconnect", 3, "실행 중인"},
        Case{L"status --bogus", 2, "unknown option '--bogus'"}, Case{L"frobnicate", 2, "Usage: tovuvpn-cli"},
        Case{L"connect a b", 2, "unexpected argument"}, Case{L"log --help", 0, "log [--follow] [-n N]"}}) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.args)));
    auto run = cli(c.args);
    EXPECT_EQ(run.code, c.code) << run.out;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
  }

  auto started = cli(L"connect --no-wait");
  EXPECT_EQ(started.code, 0u) << started.out;
  HWND tray = nullptr;
  ASSERT_TRUE(eventually([&] { return (tray = ::FindWindowW(Tray::WINDOW_CLASS, nullptr)) != nullptr; }))
      << "no client was started";
  DWORD pid = 0;
  ::GetWindowThreadProcessId(tray, &pid);
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(process, nullptr);
  EXPECT_TRUE(eventually([&] { return read_file(record).find("tray://connect") != std::string::npos; }))
      << "the page did not get the connect: " << read_file(record);

  auto status = cli(L"status --json");
  ASSERT_EQ(status.code, 0u) << status.out;
  auto json = tovu::Json::parse(status.out, nullptr, false);
  ASSERT_TRUE(json.is_object()) << status.out;
  EXPECT_TRUE(json["state"].is_string()) << status.out;
  EXPECT_TRUE(json["since"].is_number()) << status.out;
  EXPECT_TRUE(json.contains("window") && json.contains("reconnecting")) << status.out;
  // The service does not answer here: the list is the one the client falls back on.
  auto servers = cli(L"servers --json");
  ASSERT_EQ(servers.code, 0u) << servers.out;
  auto list = tovu::Json::parse(servers.out, nullptr, false);
  ASSERT_TRUE(list.is_array() && !list.empty()) << servers.out;
  EXPECT_TRUE(list[0]["id"].is_string() && list[0].contains("auto")) << servers.out;
  EXPECT_FALSE(list[0].contains("credentials")) << "the tunnel's secrets reach the command line";
  auto log = cli(L"log -n 2");
  EXPECT_EQ(log.code, 0u) << log.out;
  auto disconnect = cli(L"disconnect");
  EXPECT_EQ(disconnect.code, 0u) << disconnect.out;
  EXPECT_NE(disconnect.out.find("disconnected"), std::string::npos) << disconnect.out;

  ASSERT_TRUE(::PostMessageW(tray, WM_COMMAND, Tray::QUIT, 0));
  EXPECT_EQ(::WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
  ::CloseHandle(process);
  auto after = cli(L"status");
  EXPECT_EQ(after.code, 3u) << after.out;
}

}  // namespace
