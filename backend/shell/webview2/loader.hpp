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

// The runtime's DLL, machine-wide install first, then the user's; nothing when none is installed.
std::optional<std::filesystem::path> find_runtime();

// Drops every inherited WEBVIEW2_* variable: they would pick another browser or pass it arguments.
void clear_inherited_overrides();

// %LOCALAPPDATA%\<app id>\WebView2: the browser's profile (local storage included).
std::optional<std::filesystem::path> user_data_folder();

// Loads `dll` and starts creating an environment; `handler` is called later on this thread.
std::expected<void, std::string> create_environment(const std::filesystem::path& dll,
                                                    const std::filesystem::path& data_folder,
                                                    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace tovu::webview2
