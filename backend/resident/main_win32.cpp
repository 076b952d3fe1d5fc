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

#include "backend.hpp"
#include "http.hpp"
#include "platform/win32/wide.hpp"
#include "resident_common.hpp"
#include "runtime.hpp"
#include "store.hpp"
#include "win32/tray_win32.hpp"
#include "window_control.hpp"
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

struct Resident;

class ResidentHost final : public Host {
public:
  explicit ResidentHost(Resident& r) : resident_(r) {}
  void emit(std::string_view event, const Json& payload) override;
  bool set_tray_connected(bool connected) override;

private:
  Resident& resident_;
};

struct Resident {
  Runtime runtime;
  ResidentHost host{*this};
  std::unique_ptr<Backend> backend;
  std::unique_ptr<resident::Tray> tray;
  std::unique_ptr<resident::WindowControl> windows;
  NoticeRules notices;
  bool quitting = false;
  bool cleaned_up = false;
};

void on_event(Resident& r, const std::string& event, const Json& payload, std::int64_t at_ms) {
  if (!r.windows) return;
  resident::route_event(
      *r.windows, r.tray.get(), r.notices, r.quitting,
      [&r](const Notice& notice) { r.tray->notify(notice.summary, notice.body); }, event, payload, at_ms);
}

void ResidentHost::emit(std::string_view event, const Json& payload) {
  resident::main_thread::post([r = &resident_, event = std::string(event), payload, at = resident::now_ms()] {
    on_event(*r, event, payload, at);
  });
}

bool ResidentHost::set_tray_connected(bool connected) {
  return resident_.tray ? resident_.tray->set_connected(connected) : false;
}

// The exit clean-up, once: the window goes, then the tunnel and this client's cores.
void clean_up(Resident& r) {
  if (r.cleaned_up) return;
  r.cleaned_up = true;
  r.quitting = true;
  if (r.windows) r.windows->end(std::chrono::seconds(3));
  if (r.backend) r.backend->exit_cleanup();
}

void quit(Resident& r) {
  // The exit clean-up ends the tunnel on purpose: no notice for that.
  r.quitting = true;
  ::PostQuitMessage(0);
}

// The one-time setup: configuration, store, shared state, tunnel library, tray, background
// registration. Only a tray that cannot be built ends the program.
bool setup(Resident& r, bool hidden) {
  r.backend = std::make_unique<Backend>(r.runtime, r.host);

  r.windows = std::make_unique<resident::WindowControl>(
      resident::window_options(), resident::backend_calls(*r.backend, r.notices, r.windows));

  r.tray = std::make_unique<resident::Tray>(resident::Tray::Actions{
      .show_window = [&r] { r.windows->show(); },
      .connect = [&r] { on_event(r, "tray://connect", nullptr, resident::now_ms()); },
      .disconnect = [&r] { on_event(r, "tray://disconnect", nullptr, resident::now_ms()); },
      .quit = [&r] { quit(r); },
      .registration_changed = [&r](bool registered) { r.windows->set_tray_registered(registered); },
      .session_ending = [&r] { clean_up(r); },
      .resumed = [&r] { r.backend->app().connection.check_now("절전 해제"); },
  });
  std::string error;
  if (!r.tray->start(error)) {
    std::fprintf(stderr, "tovuvpn: %s\n", error.c_str());
    return false;
  }
  r.windows->set_tray_registered(r.tray->registered());

  r.backend->finish_setup();
  if (hidden) {
    // Without a notification area nothing could ever show the window: then it comes after all.
    resident::main_thread::after(resident::HIDDEN_TRAY_BOUND, [&r] {
      if (!r.tray->registered()) r.windows->show();
    });
  } else {
    r.windows->show();
  }
  return true;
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
  auto r = std::make_unique<Resident>();
  int status = 0;
  // Events from the backend's threads come to this thread's message loop.
  resident::main_thread::bind();
  if (!setup(*r, line->hidden)) {
    status = 1;
  } else {
    MSG msg;
    BOOL got;
    while ((got = ::GetMessageW(&msg, nullptr, 0, 0)) != 0 && got != -1) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    if (got == 0) status = static_cast<int>(msg.wParam);
  }

  // Tear down in order: nothing may reach the tray or the window once they are gone, and the pool
  // must stop before the state it works on.
  clean_up(*r);
  r->windows.reset();
  r->tray.reset();
  r->runtime.shutdown();
  r->backend.reset();
  if (instance_lock) ::CloseHandle(instance_lock);
  return status;
}
