// tovuvpn.exe: the resident on Windows. The backend, the notification-area icon, single instance
// and the exit clean-up on the main thread's message loop; the window is a process of its own
// (tovuvpn-window.exe) started on demand over the same JSON lines as on Linux.

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_id.hpp"
#include "control_pipe.hpp"
#include "http.hpp"
#include "platform/win32/wide.hpp"
#include "resident.hpp"
#include "resident_common.hpp"
#include "tray.hpp"
#include "window_process.hpp"

namespace {

using namespace tovu;

// A second launch waits this long for the first one's tray window to appear.
constexpr DWORD FIND_RUNNING_BOUND_MS = 10000;

std::optional<resident::CommandLine> parse_command_line(std::string& error) {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv) {
    error = "cannot read the command line";
    return std::nullopt;
  }
  resident::CommandLine line;
  bool ok = true;
  for (int i = 1; i < argc && ok; ++i) {
    const std::wstring_view arg = argv[i];
    if (arg == L"--help" || arg == L"-h") {
      line.help = true;
    } else if (arg == L"--version") {
      line.version = true;
    } else if (arg == L"--hidden") {
      line.hidden = true;
    } else {
      error = (arg.starts_with(L"-") ? "unknown option " : "unexpected argument '") +
              platform::win32::narrow(arg) + (arg.starts_with(L"-") ? "" : "'");
      ok = false;
    }
  }
  ::LocalFree(argv);
  if (!ok) return std::nullopt;
  return line;
}

// A windowed program has no console: --help and --version write to the one it was started from,
// unless its output already goes somewhere (a pipe, a file).
void attach_output() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out && out != INVALID_HANDLE_VALUE) return;
  if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
    std::freopen("CONOUT$", "w", stdout);
    std::freopen("CONOUT$", "w", stderr);
  }
}

// Another copy runs: ask it for its window (unless this start is the hidden one at login).
int hand_over(bool hidden) {
  if (hidden) return 0;
  const DWORD start = ::GetTickCount();
  HWND running = nullptr;
  while (!(running = ::FindWindowW(resident::Tray::WINDOW_CLASS, nullptr)) &&
         ::GetTickCount() - start < FIND_RUNNING_BOUND_MS)
    ::Sleep(50);
  if (!running) return 1;
  // Let it take the foreground for the window it is about to show.
  DWORD pid = 0;
  ::GetWindowThreadProcessId(running, &pid);
  ::AllowSetForegroundWindow(pid);
  ::PostMessageW(running, resident::Tray::MSG_SHOW, 0, 0);
  return 0;
}

}  // namespace

int main() {
  std::string usage_error;
  auto line = parse_command_line(usage_error);
  if (!line || line->help || line->version) attach_output();
  if (auto code = resident::answer_command_line(line, usage_error)) return *code;

  // One client per session: the application identifier names the lock.
  const std::wstring lock_name = L"Local\\" + platform::win32::widen(APP_IDENTIFIER) + L".instance";
  HANDLE instance_lock = ::CreateMutexW(nullptr, FALSE, lock_name.c_str());
  if (instance_lock && ::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(instance_lock);
    return hand_over(line->hidden);
  }

  http::global_init();
  // Events from the backend's threads come to this thread's message loop.
  resident::main_thread::bind();
  resident::Resident r([] { ::PostQuitMessage(0); });
  int status = 0;
  std::string error;
  if (!r.setup(line->hidden, error)) {
    std::fprintf(stderr, "tovuvpn: %s\n", error.c_str());
    status = 1;
  } else {
    // The command line's way in. Without it the client still runs; the command line then says why.
    std::unique_ptr<resident::ControlServer> control;
    if (auto server = resident::ControlServer::listen(resident::control_pipe_name(),
                                                      [&r](Call call, std::function<void(Outcome)> settle) {
                                                        r.control_call(std::move(call), std::move(settle));
                                                      })) {
      control = std::move(*server);
      r.set_event_sink([c = control.get()](const std::string& event, const Json& payload,
                                           std::int64_t at_ms) { c->broadcast(event, payload, at_ms); });
    } else {
      std::fprintf(stderr, "tovuvpn: no control pipe: %s\n", server.error().c_str());
    }
    MSG msg;
    BOOL got;
    while ((got = ::GetMessageW(&msg, nullptr, 0, 0)) != 0 && got != -1) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    if (got == 0) status = static_cast<int>(msg.wParam);
    r.set_event_sink(nullptr);
    control.reset();
  }
  r.tear_down();
  if (instance_lock) ::CloseHandle(instance_lock);
  return status;
}
