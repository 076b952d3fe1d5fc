// The whole Windows client under Wine: the resident tovuvpn.exe with its real window
// tovuvpn-window.exe, the window's page played through our fake WebView2 runtime, a fake operator
// service on loopback and the stand-in core. The tray's 연결 reaches the page, and the page's own
// connect call goes through the window and the resident to a connected tunnel.

#include <windows.h>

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
#include <vector>

#include <gtest/gtest.h>

#include "app_id.hpp"
#include "fake_server.hpp"
#include "json_text.hpp"
#include "platform/platform.hpp"
#include "read_back.hpp"
#include "system_tray_win32.hpp"
#include "temp_dir.hpp"
#include "win32/tray.hpp"

namespace {

namespace fs = std::filesystem;
using tovu::testing::eventually;
using tovu::testing::read_file;
using namespace std::chrono_literals;
using tovu::Json;
using tovu::resident::Tray;

constexpr const wchar_t* CLIENT_STATE_KEY =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr std::string_view PAGE = "https://app.tovuvpn.invalid/index.html";
// The shipped configuration's own server: no list is needed to connect to it.
constexpr std::string_view SERVER_ID = "kr-seoul-1";

bool has(const Json& j, const char* key, const Json& value) {
  return j.is_object() && j.contains(key) && j[key] == value;
}

class WholeClient : public ::testing::Test {
protected:
  void SetUp() override {
    tovu::testing::require_system_tray();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path bin = TOVU_BIN_DIR;
    for (const char* exe : {"tovuvpn.exe", "tovuvpn-window.exe", "core-standin.exe"})
      ASSERT_TRUE(fs::exists(bin / exe)) << "build " << exe << " first";
    fs::copy_file(bin / "tovuvpn.exe", dir_.path() / "tovuvpn.exe");
    fs::copy_file(bin / "tovuvpn-window.exe", dir_.path() / "tovuvpn-window.exe");
    fs::copy_file(bin / "core-standin.exe", dir_.path() / "sing-box.exe");
    // The shipped configuration, its service on our loopback fake.
    std::string config = read_file(bin / "tovu.config.toml");
    config = std::regex_replace(config, std::regex("api_base_url = \"[^\"]*\""),
                                "api_base_url = \"" + api_.url() + "\"");
    ASSERT_NE(config.find(api_.url()), std::string::npos);
    std::ofstream(dir_.path() / "tovu.config.toml") << config;
    api_.script("/auth/register",
                {{200, R"({"device_id":"device-1","vpn_uuid":"0f8fad5b-d9cb-469f-a165-70867728950e"})",
                  "application/json"}});

    // The fake runtime, found by the window's own loader as an installed one.
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, CLIENT_STATE_KEY, 0, nullptr, 0,
                                KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring folder = fs::absolute(TOVU_FAKE_RUNTIME_DIR).wstring();
    ::RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                     static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);

    record_ = dir_.path() / "webview.jsonl";
    commands_ = dir_.path() / "page.jsonl";
    std::ofstream(commands_).flush();
    fs::create_directories(dir_.path() / "appdata");
    fs::create_directories(dir_.path() / "localappdata");

    // The client keeps its store in the user's known folder whatever APPDATA says, and an identity
    // kept from an earlier run would skip the registration: the store is set aside meanwhile.
    auto store = tovu::platform::user_data_dir(std::string(tovu::APP_IDENTIFIER));
    ASSERT_TRUE(store.has_value());
    store_ = *store;
    saved_store_ = store_;
    saved_store_ += L".test-saved";
    std::error_code ec;
    if (fs::exists(store_, ec) && !fs::exists(saved_store_, ec)) fs::rename(store_, saved_store_, ec);
    fs::remove_all(store_, ec);
  }

  void TearDown() override {
    if (process_) {
      // 종료 from the tray: the client ends its core and its window and leaves.
      if (tray_) ::PostMessageW(tray_, WM_COMMAND, Tray::QUIT, 0);
      if (::WaitForSingleObject(process_, 60000) != WAIT_OBJECT_0) ::TerminateProcess(process_, 99);
      ::CloseHandle(process_);
    }
    if (store_.empty()) return;
    std::error_code ec;
    fs::remove_all(store_, ec);
    if (fs::exists(saved_store_, ec)) fs::rename(saved_store_, store_, ec);
  }

  // The resident, as the desktop starts it, with its window's profile and the fake's files in the
  // test's folder. Its window inherits this environment.
  void start() {
    const std::wstring ours[] = {
        L"APPDATA=" + (dir_.path() / "appdata").wstring(),
        L"LOCALAPPDATA=" + (dir_.path() / "localappdata").wstring(),
        L"TOVU_FAKE_WEBVIEW_RECORD=" + record_.wstring(),
        L"TOVU_FAKE_WEBVIEW_COMMANDS=" + commands_.wstring(),
        L"TOVU_STANDIN_MODE=healthy",
    };
    std::wstring environment;
    for (const wchar_t* e = ::GetEnvironmentStringsW(); *e; e += wcslen(e) + 1) {
      const std::wstring entry(e);
      bool replaced = false;
      for (const auto& o : ours)
        replaced = replaced || _wcsnicmp(e, o.c_str(), o.find(L'=') + 1) == 0;
      if (!replaced && _wcsnicmp(e, L"TOVU_STANDIN_RECORD=", 20) != 0)
        environment.append(entry).push_back(L'\0');
    }
    for (const auto& o : ours)
      environment.append(o).push_back(L'\0');
    const fs::path exe = dir_.path() / "tovuvpn.exe";
    std::wstring line = L"\"" + exe.wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(exe.wstring().c_str(), line.data(), nullptr, nullptr, FALSE,
                                 CREATE_UNICODE_ENVIRONMENT, environment.data(),
                                 dir_.path().wstring().c_str(), &si, &pi));
    ::CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
  }

  HWND find_tray() {
    HWND found = nullptr;
    eventually([&] {
      for (HWND w = ::FindWindowExW(nullptr, nullptr, Tray::WINDOW_CLASS, nullptr); w;
           w = ::FindWindowExW(nullptr, w, Tray::WINDOW_CLASS, nullptr)) {
        DWORD owner = 0;
        ::GetWindowThreadProcessId(w, &owner);
        if (owner == pid_) found = w;
      }
      return found != nullptr;
    });
    return found;
  }

  std::vector<Json> recorded() const { return tovu::testing::read_json_lines(record_); }
  // What the window posted to the page, each message read back.
  std::vector<Json> posted_to_page() const {
    std::vector<Json> out;
    for (const auto& j : recorded())
      if (has(j, "call", "PostWebMessageAsString"))
        if (auto m = tovu::parse_json_strict(j["text"].get<std::string>())) out.push_back(*m);
    return out;
  }
  std::optional<Json> wait_posted(const std::function<bool(const Json&)>& match) {
    std::optional<Json> found;
    eventually([&] {
      for (const auto& m : posted_to_page())
        if (match(m)) {
          found = m;
          return true;
        }
      return false;
    });
    return found;
  }
  bool wait_recorded(const std::function<bool(const Json&)>& match) {
    return eventually([&] {
      for (const auto& j : recorded())
        if (match(j)) return true;
      return false;
    });
  }
  // The page, from its own origin, posts `message` through chrome.webview.
  void page_says(const Json& message) {
    std::ofstream out(commands_, std::ios::app | std::ios::binary);
    out << Json{{"do", "message"}, {"source", PAGE}, {"text", message.dump()}}.dump() << '\n';
  }
  std::string transcript() const { return read_file(record_); }

  tovu::testing::TempDir dir_;
  fs::path store_, saved_store_;
  tovu::testing::FakeServer api_;
  fs::path record_;
  fs::path commands_;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  HWND tray_ = nullptr;
};

TEST_F(WholeClient, TheTraysConnectReachesThePageAndThePagesConnectReachesConnected) {
  start();
  tray_ = find_tray();
  ASSERT_NE(tray_, nullptr) << "no tray window";

  // The resident shows its window, whose page loads through the runtime from the built-in files.
  ASSERT_TRUE(wait_recorded([](const Json& j) {
    return has(j, "event", "WebResourceRequested") && j["uri"] == std::string(PAGE) && j["status"] == 200;
  })) << transcript();
  ASSERT_TRUE(wait_recorded([](const Json& j) { return has(j, "event", "NavigationCompleted"); }))
      << transcript();
  page_says(Json{{"t", "ready"}});

  // 연결 in the tray menu: the page hears it (it decides what to connect to).
  ASSERT_TRUE(::PostMessageW(tray_, WM_COMMAND, Tray::CONNECT, 0));
  auto heard =
      wait_posted([](const Json& m) { return has(m, "t", "event") && m["event"] == "tray://connect"; });
  ASSERT_TRUE(heard) << transcript();

  // The page answers with its connect call; the tunnel comes up with the stand-in core.
  page_says(Json{{"t", "invoke"},
                 {"id", 1},
                 {"call", Json{{"cmd", "connect"}, {"args", {{"serverId", SERVER_ID}}}}.dump()}});
  auto reply = wait_posted([](const Json& m) { return has(m, "t", "reply") && m["id"] == 1; });
  ASSERT_TRUE(reply) << transcript();
  EXPECT_EQ((*reply)["reply"]["ok"], true) << reply->dump();
  auto connected = wait_posted([](const Json& m) {
    return has(m, "t", "event") && m["event"] == "vpn://state" && m["payload"].is_object() &&
           m["payload"].value("state", "") == "connected";
  });
  ASSERT_TRUE(connected) << transcript();
  EXPECT_EQ((*connected)["payload"]["data"]["server"]["id"], SERVER_ID) << connected->dump();
  EXPECT_GE(api_.count("/auth/register"), 1u) << "the guest identity came from the service";
}

}  // namespace
