#include "resident_common.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/platform.hpp"

namespace tovu::resident {

const char* const HELP_TEXT =
    "Usage: tovuvpn [OPTION]\n"
    "TovuVPN client. Without options it starts in the tray and shows its window;\n"
    "when it is already running, the running client shows its window instead.\n"
    "\n"
    "  --hidden     start in the tray only, without a window\n"
    "  --version    print the version and exit\n"
    "  -h, --help   print this help and exit\n"
    "\n"
    "사용법: tovuvpn [옵션]\n"
    "TovuVPN 클라이언트. 옵션 없이 실행하면 트레이에 머물며 창을 엽니다.\n"
    "이미 실행 중이면 실행 중인 클라이언트의 창을 엽니다.\n"
    "\n"
    "  --hidden     창 없이 트레이에서만 시작\n"
    "  --version    버전을 출력하고 종료\n"
    "  -h, --help   이 도움말을 출력하고 종료\n";

std::optional<int> answer_command_line(const std::optional<CommandLine>& line,
                                       const std::string& usage_error) {
  if (!line) {
    std::fprintf(stderr,
                 "tovuvpn: %s\nTry 'tovuvpn --help' for the options. "
                 "옵션은 'tovuvpn --help'로 확인하세요.\n",
                 usage_error.c_str());
    return 2;
  }
  if (line->help) {
    std::fputs(HELP_TEXT, stdout);
    return 0;
  }
  if (line->version) {
    std::printf("tovuvpn %s\n", TOVU_VERSION);
    return 0;
  }
  return std::nullopt;
}

std::chrono::milliseconds grace_period() {
  if (const char* v = std::getenv("TOVU_WINDOW_GRACE_MS"); v && *v) {
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (end && *end == '\0' && ms >= 0 && ms <= 24LL * 3600 * 1000) return std::chrono::milliseconds(ms);
  }
  return DEFAULT_GRACE;
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

WindowControl::Options window_options() {
  auto dir = platform::executable_dir();
  return {
      .executable = (dir ? *dir : std::filesystem::path(".")) / platform::program_file("tovuvpn-window"),
      .grace = grace_period(),
  };
}

WindowControl::Handle backend_calls(Backend& backend, NoticeRules& notices,
                                    const std::unique_ptr<WindowControl>& windows) {
  return [&backend, &notices, &windows](Call call, std::function<void(Outcome)> settle) {
    notices.command(call.command, windows->visible());
    backend.handle(std::move(call), std::move(settle));
  };
}

}  // namespace tovu::resident
