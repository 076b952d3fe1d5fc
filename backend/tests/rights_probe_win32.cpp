// rights-probe.exe: writes whose child it is and with which rights it runs, for the suite that
// checks what the client opens for the user is started with the desktop user's rights.
//   rights-probe.exe RESULT
// RESULT gets the lines "elevated=0|1" and "parent=shell|other".

#include <windows.h>

#include <shellapi.h>

#include <fstream>

#include "child_rights_win32.hpp"

int main() {
  using namespace tovu::platform::win32;
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv || argc != 2) return 2;
  const auto parent = child_rights::parent_of(::GetCurrentProcessId());
  const bool under_shell = parent && *parent == child_rights::shell_pid();
  // Written aside and renamed, so a reader never sees half of it.
  const std::filesystem::path result(argv[1]);
  const auto part = std::filesystem::path(result).concat(L".part");
  {
    std::ofstream out{part, std::ios::binary};
    out << "elevated=" << running_elevated() << "\n"
        << "parent=" << (under_shell ? "shell" : "other") << "\n";
  }
  return ::MoveFileExW(part.c_str(), result.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
