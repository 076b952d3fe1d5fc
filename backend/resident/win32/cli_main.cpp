// tovuvpn-cli.exe: the command line of the running client on Windows. tovuvpn.exe asks for
// administrator rights, so its subcommands would ask for elevation each time; this console program
// runs with the user's own rights, talks to the client over its control pipe, and starts the client
// through the shell (one elevation prompt, as from the Start menu) when `connect` finds none.

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli.hpp"
#include "control_pipe.hpp"
#include "platform/platform.hpp"
#include "platform/win32/wide.hpp"

namespace {

using namespace tovu;

class PipeLink final : public resident::cli::ControlLink {
public:
  explicit PipeLink(HANDLE pipe) : lines_(pipe) {}
  bool send_line(std::string_view line) override { return lines_.send_line(line); }
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline,
                                       bool& timed_out) override {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return lines_.read_line(static_cast<DWORD>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000)),
                            timed_out);
  }

private:
  resident::PipeLines lines_;
};

std::filesystem::path client_program() {
  auto dir = platform::executable_dir();
  return dir ? *dir / "tovuvpn.exe" : std::filesystem::path("tovuvpn.exe");
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!wide) return resident::cli::EXIT_FAILED;
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i)
    args.push_back(platform::win32::narrow(wide[i]));
  ::LocalFree(wide);
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // The texts are UTF-8, Korean among them.
  ::SetConsoleOutputCP(CP_UTF8);

  if (argc < 2 || !resident::cli::is_subcommand(argc, argv.data())) {
    const bool help = argc >= 2 && (args[1] == "--help" || args[1] == "-h");
    std::fprintf(help ? stdout : stderr,
                 "Usage: tovuvpn-cli COMMAND [OPTIONS]\n"
                 "  status [--json], connect [SERVER] [--no-wait], disconnect, servers [--json],\n"
                 "  log [--follow] [-n N], test [--json]; 'tovuvpn-cli COMMAND --help' for each.\n"
                 "사용법: tovuvpn-cli 명령 [옵션]; 명령마다 'tovuvpn-cli 명령 --help'.\n");
    return help ? resident::cli::EXIT_DONE : resident::cli::EXIT_USAGE;
  }
  const std::filesystem::path client = client_program();
  resident::cli::Connector connector{
      .connect = [&client](bool& no_client,
                           std::string& error) -> std::unique_ptr<resident::cli::ControlLink> {
        no_client = false;
        auto pipe = resident::connect_control(resident::control_pipe_name(), client.wstring());
        if (!pipe) {
          no_client = pipe.error().no_client;
          error = pipe.error().text;
          return nullptr;
        }
        return std::make_unique<PipeLink>(*pipe);
      },
      .start_hidden =
          [&client](std::string& error) {
            // Through the shell: Windows asks for the client's administrator rights itself.
            const std::wstring file = client.wstring();
            SHELLEXECUTEINFOW info{};
            info.cbSize = sizeof info;
            info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
            info.lpVerb = L"open";
            info.lpFile = file.c_str();
            info.lpParameters = L"--hidden";
            info.nShow = SW_SHOWNORMAL;
            if (::ShellExecuteExW(&info)) return true;
            error = platform::win32::narrow(file) + ": " + platform::win32::error_text(::GetLastError());
            return false;
          },
      .program = "tovuvpn-cli",
  };
  return resident::cli::run(argc, argv.data(), connector);
}
