#pragma once
// Our own WebView2 loader: finds the installed Evergreen runtime the documented way, loads its
// EmbeddedBrowserWebView.dll and asks it for an environment. No WebView2Loader.dll is shipped.

#include <windows.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "webview2_abi.hpp"

namespace tovu::webview2 {

// The stable channel's client-state key; its EBWebView value names the runtime's folder.
inline constexpr const wchar_t* CLIENT_STATE_KEY =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr const wchar_t* RUNTIME_VALUE = L"EBWebView";
// An administrator's fixed-version runtime: a value named after the program's file name (or "*"
// for every program) holding the runtime's folder.
inline constexpr const wchar_t* POLICY_KEY =
    L"SOFTWARE\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder";

// How the runtime's export is told where it came from.
enum class RuntimeKind : int { installed = 0, fixed_version = 1 };

struct Runtime {
  std::filesystem::path dll;
  RuntimeKind kind;
};

// The runtime's DLL: the administrator's fixed version when the policy names one (machine, then
// user), else the installed runtime (machine-wide first, then the user's); nothing when none is.
// `program`: our executable's file name, as the policy's values are named.
std::optional<Runtime> find_runtime(const std::wstring& program);

// Drops every inherited WEBVIEW2_* variable: they would pick another browser or pass it arguments.
void clear_inherited_overrides();

// %LOCALAPPDATA%\<app id>\WebView2: the browser's profile (local storage included).
std::optional<std::filesystem::path> user_data_folder();

// Loads `dll` and starts creating an environment; `handler` is called later on this thread.
std::expected<void, std::string> create_environment(
    const Runtime& runtime, const std::filesystem::path& data_folder,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace tovu::webview2
