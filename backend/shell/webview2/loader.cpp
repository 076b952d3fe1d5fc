#include "loader.hpp"

#include <shlobj.h>

#include <string_view>
#include <vector>

#include "app_id.hpp"
#include "platform/win32/wide.hpp"

namespace tovu::webview2 {

namespace fs = std::filesystem;
using platform::win32::widen;

namespace {

// Where the runtime's folder keeps the DLL for this process's architecture.
const fs::path DLL_IN_FOLDER = fs::path(L"EBWebView") / L"x64" / L"EmbeddedBrowserWebView.dll";
// The runtime the EdgeUpdate keys name (as opposed to a fixed-version copy shipped with an app).
constexpr int RUNTIME_TYPE_INSTALLED = 0;

std::optional<std::wstring> registry_text(HKEY root) {
  HKEY key = nullptr;
  // EdgeUpdate writes its keys in the 32-bit view.
  if (::RegOpenKeyExW(root, CLIENT_STATE_KEY, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
    return std::nullopt;
  std::vector<wchar_t> buffer(MAX_PATH * 2);
  DWORD type = 0;
  DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  const LSTATUS got = ::RegQueryValueExW(key, RUNTIME_VALUE, nullptr, &type,
                                         reinterpret_cast<BYTE*>(buffer.data()), &bytes);
  ::RegCloseKey(key);
  if (got != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  std::wstring text(buffer.data(), bytes / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0')
    text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<fs::path> find_runtime() {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    auto folder = registry_text(root);
    if (!folder) continue;
    fs::path dll = fs::path(*folder) / DLL_IN_FOLDER;
    std::error_code ec;
    if (fs::is_regular_file(dll, ec)) return dll;
  }
  return std::nullopt;
}

void clear_inherited_overrides() {
  std::vector<std::wstring> names;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
      std::wstring_view e(entry);
      const auto eq = e.find(L'=', 1);  // "=C:" style entries start with '='
      if (eq == std::wstring_view::npos) continue;
      std::wstring name(e.substr(0, eq));
      std::wstring upper = name;
      for (auto& c : upper)
        c = static_cast<wchar_t>(::towupper(c));
      if (upper.starts_with(L"WEBVIEW2_")) names.push_back(name);
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& name : names)
    ::SetEnvironmentVariableW(name.c_str(), nullptr);
}

std::optional<fs::path> user_data_folder() {
  wchar_t* folder = nullptr;
  std::optional<fs::path> base;
  if (::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder) == S_OK && folder)
    base = fs::path(folder);
  if (folder) ::CoTaskMemFree(folder);
  if (!base || !base->is_absolute()) {
    const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA");
    if (!local || !*local || !fs::path(local).is_absolute()) return std::nullopt;
    base = fs::path(local);
  }
  return *base / widen(APP_IDENTIFIER) / L"WebView2";
}

std::expected<void, std::string> create_environment(
    const fs::path& dll, const fs::path& data_folder,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // Only the runtime's own folder is searched for what the DLL needs.
  HMODULE module = ::LoadLibraryExW(dll.c_str(), nullptr,
                                    LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) return std::unexpected("cannot load the runtime: " + platform::win32::error_text(::GetLastError()));
  auto create = reinterpret_cast<CreateEnvironmentInternal>(
      reinterpret_cast<void*>(::GetProcAddress(module, CREATE_ENVIRONMENT_EXPORT)));
  if (!create) return std::unexpected(std::string("the runtime has no ") + CREATE_ENVIRONMENT_EXPORT);
  std::error_code ec;
  fs::create_directories(data_folder, ec);
  // The module stays loaded for the life of the process: the environment lives in it.
  const HRESULT hr = create(true, RUNTIME_TYPE_INSTALLED, data_folder.c_str(), nullptr, handler);
  if (FAILED(hr)) return std::unexpected("the runtime refused an environment: " + platform::win32::error_text(hr));
  return {};
}

}  // namespace tovu::webview2
