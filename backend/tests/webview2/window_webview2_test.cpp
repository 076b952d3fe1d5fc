// tovuvpn-window.exe under Wine against our fake WebView2 runtime, driven over its standard input
// and output by the resident's own link code, as the resident drives it. The fake is found by the
// window's real loader through the registry value each test sets, records every call made on it,
// and plays the page on command.

#include <windows.h>

#include <shlobj.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_text.hpp"
#include "limits.hpp"
#include "message_pump_win32.hpp"
#include "platform/win32/wide.hpp"
#include "read_back.hpp"
#include "temp_dir.hpp"
#include "window_exit.hpp"
#include "window_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovu::Json;
using tovu::resident::WindowProcess;

const fs::path WINDOW = fs::path(TOVU_BIN_DIR) / "tovuvpn-window.exe";
constexpr const wchar_t* CLIENT_STATE_KEY =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr std::string_view ORIGIN = "https://app.tovuvpn.invalid/";
constexpr std::string_view POLICY =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";
using tovu::testing::pump_until;
constexpr auto PATIENCE = tovu::testing::PUMP_PATIENCE;

void set_runtime_folder(const std::optional<fs::path>& folder) {
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, CLIENT_STATE_KEY, 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (folder) {
    const std::wstring text = folder->wstring();
    ::RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  } else {
    ::RegDeleteValueW(key, L"EBWebView");
  }
  ::RegCloseKey(key);
}

constexpr const wchar_t* POLICY_KEY =
    L"SOFTWARE\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder";

// The administrator's fixed-version policy for programs named `name` (nothing: no policy at all).
void set_policy(const std::wstring& name, const std::optional<fs::path>& folder) {
  if (!folder) {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, POLICY_KEY);
    return;
  }
  HKEY key = nullptr;
  ASSERT_EQ(
      ::RegCreateKeyExW(HKEY_CURRENT_USER, POLICY_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  const std::wstring text = folder->wstring();
  ::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
}

// The window's exit code when started by hand with the link's flag, once it has ended.
DWORD run_to_exit() {
  std::wstring line = L"\"" + WINDOW.wstring() + L"\" --bridge-stdio";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(WINDOW.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi))
    return static_cast<DWORD>(-1);
  ::CloseHandle(pi.hThread);
  DWORD code = static_cast<DWORD>(-2);
  if (::WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  return code;
}

bool has(const Json& j, const char* key, const Json& value) {
  return j.is_object() && j.contains(key) && j[key] == value;
}

class WebView2Window : public ::testing::Test {
protected:
  void SetUp() override {
    tovu::resident::main_thread::bind();
    record_ = dir_.path() / "record.jsonl";
    commands_ = dir_.path() / "commands.jsonl";
    std::ofstream(commands_).flush();
    set_runtime_folder(fs::absolute(TOVU_FAKE_RUNTIME_DIR));
    ::SetEnvironmentVariableW(L"TOVU_FAKE_WEBVIEW_RECORD", record_.wstring().c_str());
    ::SetEnvironmentVariableW(L"TOVU_FAKE_WEBVIEW_COMMANDS", commands_.wstring().c_str());
    // Whoever started the resident may have these set; the window must not pass them on.
    ::SetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", L"--remote-debugging-port=9222");
    ::SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", L"C:\\elsewhere");
  }
  void TearDown() override {
    if (window_) {
      window_->close();
      if (!window_->wait_exit(10s)) window_->force_exit();
    }
    ::SetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", nullptr);
    ::SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", nullptr);
    set_policy(L"", std::nullopt);
  }

  void start(bool hidden = false) {
    std::string error;
    window_ = WindowProcess::start(
        WINDOW, hidden, tovu::MAX_BACKEND_LINE,
        WindowProcess::Handlers{
            .on_line = [this](std::string_view line) { lines_.push_back(std::string(line)); },
            .on_overlong = {},
            .on_closed = [this] { closed_ = true; },
            .on_exited = [this](int) { exited_ = true; },
        },
        error);
    ASSERT_TRUE(window_) << error;
  }
  void send(const Json& line) { ASSERT_TRUE(window_->send(line.dump())); }
  void command(const Json& c) {
    std::ofstream out(commands_, std::ios::app | std::ios::binary);
    out << c.dump() << '\n';
  }

  std::vector<Json> recorded() const { return tovu::testing::read_json_lines(record_); }
  // The `n`th recorded line that passes `match`, once there is one.
  std::optional<Json> wait_record(const std::function<bool(const Json&)>& match, int n = 1) {
    std::optional<Json> found;
    pump_until([&] {
      int seen = 0;
      for (const auto& j : recorded())
        if (match(j) && ++seen == n) {
          found = j;
          return true;
        }
      return false;
    });
    return found;
  }
  std::optional<Json> wait_line(const std::function<bool(const Json&)>& match) {
    std::optional<Json> found;
    pump_until([&] {
      for (const auto& l : lines_)
        if (auto j = tovu::parse_json_strict(l); j && match(*j)) {
          found = *j;
          return true;
        }
      return false;
    });
    return found;
  }
  // Starts the window with a session and waits for the page's first load.
  void open_page(const Json& session = Json{{"trayRegistered", true}}) {
    start();
    send(Json{{"session", session}});
    ASSERT_TRUE(wait_record([](const Json& j) { return has(j, "event", "NavigationCompleted"); }))
        << "the page never loaded";
  }
  void page_says(const Json& message, std::string_view source = "https://app.tovuvpn.invalid/index.html") {
    command(Json{{"do", "message"}, {"source", source}, {"text", message.dump()}});
  }
  std::vector<Json> posted_to_page() const {
    std::vector<Json> out;
    for (const auto& j : recorded())
      if (has(j, "call", "PostWebMessageAsString"))
        if (auto m = tovu::parse_json_strict(j["text"].get<std::string>())) out.push_back(*m);
    return out;
  }

  tovu::testing::TempDir dir_;
  fs::path record_;
  fs::path commands_;
  std::unique_ptr<WindowProcess> window_;
  std::vector<std::string> lines_;
  bool closed_ = false;
  bool exited_ = false;
};

TEST_F(WebView2Window, WithoutARuntimeItEndsWithItsOwnCode) {
  struct Case {
    const char* name;
    std::optional<fs::path> folder;
  };
  const Case cases[] = {
      {"no registry value", std::nullopt},
      {"a value naming a folder without the runtime", dir_.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_runtime_folder(c.folder);
    EXPECT_EQ(run_to_exit(), static_cast<DWORD>(tovu::shell::WINDOW_EXIT_NO_RUNTIME));
  }
}

// An administrator's fixed-version runtime wins over the installed one, for this program by name
// or for every program; a fixed folder without the runtime is no runtime, not a fall back.
TEST_F(WebView2Window, TheAdministratorsFixedVersionPolicyWins) {
  const fs::path fake = fs::absolute(TOVU_FAKE_RUNTIME_DIR);
  struct Case {
    const char* name;
    const wchar_t* value_name;
    fs::path policy_folder;
    std::optional<fs::path> installed;
    bool loads;
  };
  const Case cases[] = {
      {"named after the program, nothing installed", L"tovuvpn-window.exe", fake, std::nullopt, true},
      {"for every program, nothing installed", L"*", fake, std::nullopt, true},
      {"another program's policy", L"someone-else.exe", dir_.path(), fake, true},
      {"a fixed folder without the runtime", L"tovuvpn-window.exe", dir_.path(), fake, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_policy(L"", std::nullopt);
    set_policy(c.value_name, c.policy_folder);
    set_runtime_folder(c.installed);
    fs::remove(record_);
    if (!c.loads) {
      EXPECT_EQ(run_to_exit(), static_cast<DWORD>(tovu::shell::WINDOW_EXIT_NO_RUNTIME));
      continue;
    }
    start();
    auto created = wait_record(
        [](const Json& j) { return has(j, "call", "CreateWebViewEnvironmentWithOptionsInternal"); });
    ASSERT_TRUE(created);
    const bool fixed = std::wstring(c.value_name) != L"someone-else.exe";
    // The runtime is told which kind it is: 1 for a fixed-version folder, 0 for the installed one.
    EXPECT_EQ((*created)["runtimeType"], fixed ? 1 : 0);
    window_->close();
    EXPECT_TRUE(window_->wait_exit(30s));
    window_.reset();
  }
}

TEST_F(WebView2Window, LoadsLockedDownFromItsOwnFolderWithoutInheritedOverrides) {
  open_page();
  auto created = wait_record(
      [](const Json& j) { return has(j, "call", "CreateWebViewEnvironmentWithOptionsInternal"); });
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["webview2Variables"], Json::array());
  const std::string folder = (*created)["userDataFolder"];
  // The user's local application data, never the roaming profile or the program's folder.
  wchar_t* local = nullptr;
  ASSERT_EQ(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &local), S_OK);
  const fs::path expected = fs::path(local) / L"rav.uzovuda.dazirez" / L"WebView2";
  ::CoTaskMemFree(local);
  EXPECT_EQ(fs::path(tovu::platform::win32::widen(folder)), expected);

  // Release build: what a page could use to leave the page or inspect it is off.
  const std::pair<const char*, bool> settings[] = {
      {"put_AreDevToolsEnabled", false},
      {"put_AreDefaultContextMenusEnabled", false},
      {"put_IsZoomControlEnabled", false},
      {"put_IsStatusBarEnabled", false},
      {"put_AreBrowserAcceleratorKeysEnabled", false},
      {"put_IsPinchZoomEnabled", false},
      {"put_IsSwipeNavigationEnabled", false},
      {"put_AreHostObjectsAllowed", false},
      {"put_IsWebMessageEnabled", true},
  };
  const auto all = recorded();
  for (const auto& [name, value] : settings) {
    SCOPED_TRACE(name);
    bool seen = false;
    for (const auto& j : all)
      if (has(j, "call", std::string("Settings.") + name)) {
        seen = true;
        EXPECT_EQ(j["value"], value);
      }
    EXPECT_TRUE(seen);
  }
  // The bridge went in before the page loaded, with the session in it.
  auto script =
      wait_record([](const Json& j) { return has(j, "call", "AddScriptToExecuteOnDocumentCreated"); });
  ASSERT_TRUE(script);
  EXPECT_NE((*script)["script"].get<std::string>().find("\"trayRegistered\":true"), std::string::npos);
}

TEST_F(WebView2Window, EveryServedResponseCarriesThePolicy) {
  open_page();
  struct Case {
    std::string uri;
    int status;
    const char* type;
  };
  const Case cases[] = {
      {std::string(ORIGIN) + "index.html", 200, "text/html"},
      {std::string(ORIGIN) + "main.js", 200, "text/javascript"},
      {std::string(ORIGIN) + "styles.css", 200, "text/css"},
      {std::string(ORIGIN) + "main.js?v=2#top", 200, "text/javascript"},
      {std::string(ORIGIN) + "missing.html", 404, "text/plain"},
      {std::string(ORIGIN) + "../../secret", 404, "text/plain"},
  };
  for (const auto& c : cases)
    if (c.uri != std::string(ORIGIN) + "index.html") command(Json{{"do", "request"}, {"uri", c.uri}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto served = wait_record(
        [&](const Json& j) { return has(j, "event", "WebResourceRequested") && j["uri"] == c.uri; });
    ASSERT_TRUE(served);
    EXPECT_EQ((*served)["status"], c.status);
    const std::string headers = (*served)["headers"];
    EXPECT_NE(headers.find("Content-Security-Policy: " + std::string(POLICY)), std::string::npos) << headers;
    EXPECT_NE(headers.find(std::string("Content-Type: ") + c.type), std::string::npos) << headers;
    EXPECT_NE(headers.find("X-Content-Type-Options: nosniff"), std::string::npos) << headers;
  }
}

TEST_F(WebView2Window, OnlyItsOwnOriginIsShownAndNothingElseIsGranted) {
  open_page();
  struct Case {
    std::string uri;
    bool cancelled;
  };
  const Case cases[] = {
      {std::string(ORIGIN) + "index.html", false},
      {"https://example.com/", true},
      {"http://app.tovuvpn.invalid/index.html", true},
      {"https://app.tovuvpn.invalid.example.com/", true},
      {"file:///C:/windows/win.ini", true},
  };
  for (const auto& c : cases)
    command(Json{{"do", "navigate"}, {"uri", c.uri}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // The page's own first load is the first start for its URI; ours comes second.
    const int n = c.uri == std::string(ORIGIN) + "index.html" ? 2 : 1;
    auto started = wait_record(
        [&](const Json& j) { return has(j, "event", "NavigationStarting") && j["uri"] == c.uri; }, n);
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["cancelled"], c.cancelled);
  }
  command(Json{{"do", "new_window"}, {"uri", "https://example.com/"}});
  command(Json{{"do", "permission"}, {"uri", std::string(ORIGIN) + "index.html"}, {"kind", 3}});
  auto opened = wait_record([](const Json& j) { return has(j, "event", "NewWindowRequested"); });
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["handled"], true);
  auto asked = wait_record([](const Json& j) { return has(j, "event", "PermissionRequested"); });
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["state"], 2);  // denied
}

TEST_F(WebView2Window, APageCallReachesTheResidentAndItsAnswerReturnsButForeignSourcesAreIgnored) {
  open_page();
  page_says(Json{{"t", "ready"}});
  // A frame from elsewhere speaks first: the resident must never hear it.
  page_says(Json{{"t", "invoke"}, {"id", 1}, {"call", R"({"cmd":"disconnect","args":{}})"}},
            "https://example.com/");
  page_says(Json{{"t", "invoke"}, {"id", 7}, {"call", R"({"cmd":"get_state","args":{}})"}});
  auto call = wait_line([](const Json& j) { return j.contains("cmd"); });
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["cmd"], "get_state");
  send(Json{{"id", (*call)["id"]}, {"ok", {{"state", "disconnected"}}}});
  ASSERT_TRUE(wait_record([](const Json& j) {
    return has(j, "call", "PostWebMessageAsString") &&
           j["text"].get<std::string>().find("\"reply\"") != std::string::npos;
  }));
  std::optional<Json> reply;
  for (const auto& m : posted_to_page())
    if (m.value("t", "") == "reply") reply = m;
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], 7);
  EXPECT_EQ((*reply)["reply"], (Json{{"ok", true}, {"value", {{"state", "disconnected"}}}}));
  for (const auto& l : lines_)
    EXPECT_EQ(l.find("disconnect"), std::string::npos) << l;
}

TEST_F(WebView2Window, EventsWaitForThePageAndArriveInOrder) {
  open_page();
  for (int i = 1; i <= 3; ++i)
    send(Json{{"event", "state"}, {"payload", {{"n", i}}}, {"at", 1000 + i}});
  page_says(Json{{"t", "ready"}});
  send(Json{{"event", "state"}, {"payload", {{"n", 4}}}, {"at", 1004}});
  ASSERT_TRUE(wait_record([](const Json& j) {
    return has(j, "call", "PostWebMessageAsString") &&
           j["text"].get<std::string>().find("\"n\":4") != std::string::npos;
  }));
  // Nothing reached the page before its bridge said it was ready.
  const auto all = recorded();
  std::size_t ready_at = all.size(), first_post = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (has(all[i], "event", "WebMessageReceived") && ready_at == all.size()) ready_at = i;
    if (has(all[i], "call", "PostWebMessageAsString") && first_post == all.size()) first_post = i;
  }
  EXPECT_LT(ready_at, first_post);
  std::vector<int> order;
  for (const auto& m : posted_to_page())
    if (m.value("t", "") == "event") {
      order.push_back(m["payload"]["n"]);
      EXPECT_EQ(m["at"], 1000 + m["payload"]["n"].get<int>());
    }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(WebView2Window, CloseHidesBoundsFollowTheSizeAndTheEndOfInputEndsIt) {
  open_page();
  auto created = wait_record(
      [](const Json& j) { return has(j, "call", "CreateWebViewEnvironmentWithOptionsInternal"); });
  ASSERT_TRUE(created);
  // The window whose process made the environment is ours: find it by class, one window per run.
  HWND window = nullptr;
  pump_until([&] { return (window = ::FindWindowW(L"TovuVPN.Window", nullptr)) != nullptr; });
  ASSERT_TRUE(window);

  ASSERT_TRUE(::SetWindowPos(window, nullptr, 0, 0, 500, 700, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE));
  RECT client{};
  ::GetClientRect(window, &client);
  auto bounds = wait_record([&](const Json& j) {
    return has(j, "call", "put_Bounds") && j["right"] == client.right && j["bottom"] == client.bottom;
  });
  EXPECT_TRUE(bounds) << "no put_Bounds for " << client.right << "x" << client.bottom;

  ::PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(wait_line([](const Json& j) { return has(j, "window", "hidden"); }));
  EXPECT_FALSE(::IsWindowVisible(window));
  send(Json{{"window", "show"}});
  ASSERT_TRUE(wait_line([](const Json& j) { return has(j, "window", "shown"); }));
  EXPECT_TRUE(::IsWindowVisible(window));

  window_->close();
  EXPECT_TRUE(pump_until([&] { return exited_; }));
}

TEST_F(WebView2Window, AFailedPageProcessReloadsFromTheResidentsSession) {
  open_page();
  command(Json{{"do", "crash"}});
  ASSERT_TRUE(wait_line([](const Json& j) { return has(j, "window", "session"); }));
  send(Json{{"session", {{"trayRegistered", true}, {"logOpen", true}}}});
  auto second =
      wait_record([](const Json& j) { return has(j, "call", "AddScriptToExecuteOnDocumentCreated"); }, 2);
  ASSERT_TRUE(second);
  EXPECT_NE((*second)["script"].get<std::string>().find("\"logOpen\":true"), std::string::npos);
  EXPECT_TRUE(
      wait_record([](const Json& j) { return has(j, "call", "RemoveScriptToExecuteOnDocumentCreated"); }));
  EXPECT_TRUE(wait_record([](const Json& j) { return has(j, "call", "Navigate"); }, 2));
}

TEST_F(WebView2Window, ALinkTheUserFollowsLeavesThroughTheResidentAndNothingElseDoes) {
  open_page();
  struct Case {
    const char* uri;
    bool by_user;
    bool opened;
  };
  const Case cases[] = {
      {"https://www.tovu.example/promo", true, true},
      {"http://example.org/plain", true, true},
      {"https://example.com/by-script", false, false},
      {"file:///C:/windows/win.ini", true, false},
      {"javascript:alert(1)", true, false},
  };
  for (const auto& c : cases)
    command(Json{{"do", "navigate"}, {"uri", c.uri}, {"user", c.by_user}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto started = wait_record(
        [&](const Json& j) { return has(j, "event", "NavigationStarting") && j["uri"] == c.uri; });
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["cancelled"], true) << "the window itself never goes there";
  }
  // A call from the page after them all: once it has reached us, so has every line before it.
  page_says(Json{{"t", "invoke"}, {"id", 9}, {"call", R"({"cmd":"get_state","args":{}})"}});
  ASSERT_TRUE(wait_line([](const Json& j) { return has(j, "cmd", "get_state"); }));
  std::vector<std::string> opened;
  for (const auto& l : lines_)
    if (auto j = tovu::parse_json_strict(l); j && has(*j, "cmd", "open_url"))
      opened.push_back((*j)["args"]["url"]);
  std::vector<std::string> expected;
  for (const auto& c : cases)
    if (c.opened) expected.push_back(c.uri);
  EXPECT_EQ(opened, expected);
}

TEST_F(WebView2Window, ADeadBrowserIsReplacedAndThePageReloadsFromTheResidentsSession) {
  open_page();
  command(Json{{"do", "crash"}, {"kind", "browser"}});
  ASSERT_TRUE(wait_line([](const Json& j) { return has(j, "window", "session"); }));
  send(Json{{"session", {{"trayRegistered", true}, {"logOpen", true}}}});
  // A new environment and web view, locked down like the first, and the page loaded in it with
  // the fresh session.
  ASSERT_TRUE(wait_record(
      [](const Json& j) { return has(j, "call", "CreateWebViewEnvironmentWithOptionsInternal"); }, 2));
  ASSERT_TRUE(wait_record([](const Json& j) { return has(j, "call", "CreateCoreWebView2Controller"); }, 2));
  auto bridge =
      wait_record([](const Json& j) { return has(j, "call", "AddScriptToExecuteOnDocumentCreated"); }, 2);
  ASSERT_TRUE(bridge);
  EXPECT_NE((*bridge)["script"].get<std::string>().find("\"logOpen\":true"), std::string::npos);
  ASSERT_TRUE(wait_record([](const Json& j) { return has(j, "event", "NavigationCompleted"); }, 2));
  EXPECT_TRUE(wait_record(
      [](const Json& j) { return has(j, "call", "Settings.put_AreDevToolsEnabled") && j["value"] == false; },
      2));
  EXPECT_TRUE(wait_record([](const Json& j) { return has(j, "call", "add_WebMessageReceived"); }, 2));

  // The new page is heard and answered.
  page_says(Json{{"t", "ready"}});
  page_says(Json{{"t", "invoke"}, {"id", 3}, {"call", R"({"cmd":"get_state","args":{}})"}});
  auto call = wait_line([](const Json& j) { return has(j, "cmd", "get_state"); });
  ASSERT_TRUE(call);
  send(Json{{"id", (*call)["id"]}, {"ok", {{"state", "idle"}}}});
  EXPECT_TRUE(wait_record([](const Json& j) {
    return has(j, "call", "PostWebMessageAsString") &&
           j["text"].get<std::string>().find("\"idle\"") != std::string::npos;
  }));
}

}  // namespace
