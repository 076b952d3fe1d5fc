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
std::optional<std::wstring> registry_text(HKEY root, const wchar_t* path, const wchar_t* name, REGSAM view) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(root, path, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return std::nullopt;
  std::vector<wchar_t> buffer(MAX_PATH * 2);
  DWORD type = 0;
  DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  const LSTATUS got =
      ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
  ::RegCloseKey(key);
  if (got != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  std::wstring text(buffer.data(), bytes / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0')
    text.pop_back();
  if (type == REG_EXPAND_SZ) {
    std::vector<wchar_t> expanded(32 * 1024);
    const DWORD n =
        ::ExpandEnvironmentStringsW(text.c_str(), expanded.data(), static_cast<DWORD>(expanded.size()));
    if (n == 0 || n > expanded.size()) return std::nullopt;
    text.assign(expanded.data());
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<fs::path> dll_in(const std::wstring& folder) {
  fs::path dll = fs::path(folder) / DLL_IN_FOLDER;
  std::error_code ec;
  if (fs::is_regular_file(dll, ec)) return dll;
  return std::nullopt;
}

}  // namespace

std::optional<Runtime> find_runtime(const std::wstring& program) {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    for (const std::wstring& name : {program, std::wstring(L"*")}) {
      auto folder = registry_text(root, POLICY_KEY, name.c_str(), 0);
      if (!folder) continue;
      // The administrator's choice stands: a policy folder without the runtime (or a relative one,
      // which would be read against wherever we were started) means no runtime, not a quiet fall
      // back to another version.
      auto dll = fs::path(*folder).is_absolute() ? dll_in(*folder) : std::nullopt;
      if (!dll) return std::nullopt;
      return Runtime{*dll, RuntimeKind::fixed_version};
    }
  }
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    // EdgeUpdate writes its keys in the 32-bit view.
    auto folder = registry_text(root, CLIENT_STATE_KEY, RUNTIME_VALUE, KEY_WOW64_32KEY);
    if (!folder) continue;
    if (auto dll = dll_in(*folder)) return Runtime{*dll, RuntimeKind::installed};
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
    const Runtime& runtime, const fs::path& data_folder,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // Only the runtime's own folder is searched for what the DLL needs.
  HMODULE module = ::LoadLibraryExW(runtime.dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module)
    return std::unexpected("cannot load the runtime: " + platform::win32::error_text(::GetLastError()));
  auto create = reinterpret_cast<CreateEnvironmentInternal>(
      reinterpret_cast<void*>(::GetProcAddress(module, CREATE_ENVIRONMENT_EXPORT)));
  if (!create) return std::unexpected(std::string("the runtime has no ") + CREATE_ENVIRONMENT_EXPORT);
  std::error_code ec;
  fs::create_directories(data_folder, ec);
  // The module stays loaded for the life of the process: the environment lives in it.
  const HRESULT hr = create(true, static_cast<int>(runtime.kind), data_folder.c_str(), nullptr, handler);
  if (FAILED(hr))
    return std::unexpected("the runtime refused an environment: " + platform::win32::error_text(hr));
  return {};
}

}  // namespace tovu::webview2
