#include "platform/platform.hpp"

#include <windows.h>

#include <shlobj.h>

#include <atomic>
#include <cwchar>

#include "platform/win32/process_start.hpp"
#include "platform/win32/security.hpp"
#include "platform/win32/wide.hpp"

namespace tovu::platform {

namespace fs = std::filesystem;
using win32::error_text;
using win32::Handle;
using win32::narrow;
using win32::widen;

std::optional<fs::path> executable_path() {
  // Long paths: grow the buffer until the whole name fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return fs::path(buffer.substr(0, n));
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<fs::path> executable_dir() {
  auto p = executable_path();
  if (!p || !p->has_parent_path()) return std::nullopt;
  return p->parent_path();
}

std::optional<fs::path> user_data_dir(const std::string& app_id) {
  // The roaming application-data folder, joined with the identifier.
  wchar_t* folder = nullptr;
  if (::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder) == S_OK && folder) {
    fs::path p(folder);
    ::CoTaskMemFree(folder);
    if (p.is_absolute()) return p / widen(app_id);
  }
  if (folder) ::CoTaskMemFree(folder);
  if (const wchar_t* appdata = ::_wgetenv(L"APPDATA"); appdata && *appdata && fs::path(appdata).is_absolute())
    return fs::path(appdata) / widen(app_id);
  return std::nullopt;
}

fs::path program_file(std::string_view name) { return fs::path(widen(name) + L".exe"); }

fs::path temp_dir() {
  std::error_code ec;
  auto p = fs::temp_directory_path(ec);
  if (!ec && !p.empty()) return p;
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  return n ? fs::path(std::wstring(buffer, n)) : fs::path(L"C:\\Windows\\Temp");
}

std::expected<void, std::string> make_private_dir(const fs::path& dir) {
  auto security = win32::OwnerOnlySecurity::create();
  if (!security) return std::unexpected(std::string("cannot build an owner-only access list"));
  if (::CreateDirectoryW(dir.c_str(), security->attributes())) return {};
  const DWORD err = ::GetLastError();
  if (err != ERROR_ALREADY_EXISTS) return std::unexpected(error_text(err));
  const DWORD attrs = ::GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::unexpected(error_text(::GetLastError()));
  // A junction or symbolic link could point anywhere, like a symlink on Linux.
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
    return std::unexpected(dir.string() + " is not a directory");
  if (auto why = win32::why_not_private(dir.wstring())) return std::unexpected(dir.string() + " " + *why);
  return {};
}

std::expected<fs::path, std::string> private_temp_dir(const std::string& name) {
  auto sid = win32::current_user_sid_text();
  if (!sid) return std::unexpected(std::string("the current user is unknown"));
  fs::path dir = temp_dir() / widen(name + "-" + *sid);
  if (auto made = make_private_dir(dir); !made) return std::unexpected(made.error());
  return dir;
}

fs::path unusable_dir() {
  // '<' and '>' are not allowed in Windows file names: every open and create below it fails.
  return temp_dir() / L"<TovuVPN>";
}

std::expected<std::string, std::string> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  // Opening a directory needs FILE_FLAG_BACKUP_SEMANTICS, so one fails here; pipes and devices
  // are told apart by their type on the open handle.
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(error_text(::GetLastError()));
  if (::GetFileType(file.get()) != FILE_TYPE_DISK)
    return std::unexpected(path.string() + " is not a regular file");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::unexpected(error_text(::GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return std::unexpected(path.string() + " is not a regular file");
  const unsigned long long size =
      (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  const std::string too_large = path.string() + " is larger than " + std::to_string(max_bytes) + " bytes";
  if (size > max_bytes) return std::unexpected(too_large);

  // The file may grow after the size was taken, so the limit holds for what is read as well.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  char chunk[16 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), chunk, sizeof chunk, &n, nullptr))
      return std::unexpected(error_text(::GetLastError()));
    if (n == 0) break;
    if (n > max_bytes - bytes.size()) return std::unexpected(too_large);
    bytes.append(chunk, n);
  }
  return bytes;
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes,
                                                   bool owner_only) {
  std::optional<win32::OwnerOnlySecurity> security;
  if (owner_only) {
    security = win32::OwnerOnlySecurity::create();
    if (!security) return std::unexpected(std::string("cannot build an owner-only access list"));
  }
  static std::atomic<unsigned> counter{0};
  const fs::path tmp = path.parent_path() /
                       (L"." + path.filename().wstring() + L"." + std::to_wstring(::GetCurrentProcessId()) +
                        L"-" + std::to_wstring(++counter) + L".tmp");
  // CREATE_NEW: never write through a file (or link) someone left under the same name.
  Handle file(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, security ? security->attributes() : nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(error_text(::GetLastError()));
  auto fail = [&](DWORD err) -> std::expected<void, std::string> {
    file.reset();
    ::DeleteFileW(tmp.c_str());
    return std::unexpected(error_text(err));
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(left, 1 << 20));
    DWORD n = 0;
    if (!::WriteFile(file.get(), p, want, &n, nullptr)) return fail(::GetLastError());
    p += n;
    left -= n;
  }
  if (!::FlushFileBuffers(file.get())) return fail(::GetLastError());
  file.reset();
  // A move within the directory keeps the new file's own access list, which ReplaceFileW would
  // take from the file it replaces.
  if (!::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    return std::unexpected(error_text(err));
  }
  return {};
}

CoreDocument core_document(const fs::path&, std::string_view text) {
  // The core reads "stdin" as its document; the pipe is ours and the child's alone.
  return {"stdin", std::string(text)};
}

std::expected<void, std::string> open_url(const std::string& url) {
  // The system's own opener, as an argument vector: the address is one argument, never parsed.
  wchar_t system_dir[MAX_PATH + 1];
  const UINT n = ::GetSystemDirectoryW(system_dir, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return std::unexpected(error_text(::GetLastError()));
  const fs::path rundll32 = fs::path(std::wstring(system_dir, n)) / L"rundll32.exe";
  // The browser, or whatever handles the scheme, starts with the desktop user's rights: never with
  // the elevated client's, which a page it opens would then hold.
  auto started =
      win32::start_detached_as_desktop_user(rundll32, {L"url.dll,FileProtocolHandler", widen(url)});
  if (!started) return std::unexpected(started.error());
  return {};
}

std::optional<std::string> tcp_listener_program(std::uint16_t) { return std::nullopt; }

std::string tcp_listener_lookup_command(std::uint16_t port) {
  return "netstat -abno | findstr :" + std::to_string(port);
}

}  // namespace tovu::platform
