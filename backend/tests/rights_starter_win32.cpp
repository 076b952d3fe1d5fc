// rights-starter.exe: starts the stand-in window as the resident starts its window (as the desktop
// user) and writes what came of it, so the window-rights suite can do that with other rights.
//   rights-starter.exe STANDIN RESULT
// RESULT gets the lines "elevated=0|1", "parent=self|shell|other", "answer=<its answer to show>"
// and "kept=<why it kept our rights>", or "error=<text>".

#include <windows.h>

#include <shellapi.h>

#include <fstream>
#include <string>

#include "child_rights_win32.hpp"

int main() {
  using namespace tovu::platform::win32;
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv || argc != 3) return 2;
  std::ofstream result{std::filesystem::path(argv[2]), std::ios::binary};
  std::string error;
  auto child = child_rights::Child::start(argv[1], ChildRights::desktop_user, error);
  if (!child) {
    result << "error=" << error << "\n";
    return 1;
  }
  const auto parent = child_rights::parent_of(child->started.pid);
  const char* whose = parent == ::GetCurrentProcessId()     ? "self"
                      : parent == child_rights::shell_pid() ? "shell"
                                                            : "other";
  result << "elevated=" << running_elevated() << "\n"
         << "parent=" << whose << "\n"
         << "answer=" << child->ask_show() << "\n"
         << "kept=" << child->started.kept_our_rights << "\n";
  return child->ends_and_lets_go() ? 0 : 1;
}
