#include "resident_common.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/platform.hpp"

namespace tovu::resident {

const char* const HELP_TEXT =
    "Usage: tovuvpn [OPTION]\n"
    "       tovuvpn COMMAND [ARGS]\n"
    "TovuVPN client. Without options it starts in the tray and shows its window;\n"
    "when it is already running, the running client shows its window instead.\n"
    "\n"
    "  --hidden     start in the tray only, without a window\n"
    "  --version    print the version and exit\n"
    "  -h, --help   print this help and exit\n"
    "\n"
    "Commands for the running client (each has --help):\n"
    "  status [--json]                the connection state\n"
    "  connect [SERVER] [--no-wait]   connect (starts the client if need be)\n"
    "  disconnect                     end the connection\n"
    "  servers [--json]               the servers; '*' marks the automatic choice\n"
    "  log [--follow] [-n N]          the log lines\n"
    "  test [--json]                  the connection test\n"
    "Exit status: 0 done, 1 failed, 2 bad usage, 3 no client running.\n"
    "\n"
    "사용법: tovuvpn [옵션]\n"
    "        tovuvpn 명령 [인수]\n"
    "TovuVPN 클라이언트. 옵션 없이 실행하면 트레이에 머물며 창을 엽니다.\n"
    "이미 실행 중이면 실행 중인 클라이언트의 창을 엽니다.\n"
    "\n"
    "  --hidden     창 없이 트레이에서만 시작\n"
    "  --version    버전을 출력하고 종료\n"
    "  -h, --help   이 도움말을 출력하고 종료\n"
    "\n"
    "실행 중인 클라이언트에 보내는 명령 (각각 --help 있음):\n"
    "  status [--json]                연결 상태\n"
    "  connect [SERVER] [--no-wait]   연결 (필요하면 클라이언트를 시작)\n"
    "  disconnect                     연결 해제\n"
    "  servers [--json]               서버 목록; '*'는 자동 선택\n"
    "  log [--follow] [-n N]          로그\n"
    "  test [--json]                  연결 테스트\n"
    "종료 코드: 0 완료, 1 실패, 2 잘못된 사용, 3 실행 중인 클라이언트 없음.\n";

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
