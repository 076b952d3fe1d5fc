/*
 * Decides whether a caller may start a core, and words the refusal when it may not. judge_sessions
 * reduces a session list to one answer; may_start tries the caller's ids first and then looks at
 * such an answer, accepting only an active local session. Nothing here does I/O or keeps state, so
 * a result depends on the arguments alone.
 */
#include "policy.hpp"

#include <algorithm>

namespace tovu::tunnel {

SessionAnswer judge_sessions(const std::vector<SessionFacts>& sessions) {
  if (sessions.empty()) return {SessionAnswer::Kind::None, {}};
  bool user_class = false;
  bool remote_active = false;
  for (const auto& s : sessions) {
    if (s.session_class != "user") continue;
    user_class = true;
    // One active local session settles it, whatever the others in the list are.
    if (s.active && !s.remote) return {SessionAnswer::Kind::ActiveLocal, {}};
    if (s.active) remote_active = true;
  }
  if (!user_class) return {SessionAnswer::Kind::Other, {}};
  // Remote when every active one was remote, or when the only sessions are remote ones.
  const bool any_local = std::any_of(sessions.begin(), sessions.end(),
                                     [](const auto& s) { return s.session_class == "user" && !s.remote; });
  // An inactive local session beside an active remote one gives RemoteOnly; an inactive local one
  // beside an inactive remote one gives Inactive.
  if (remote_active || !any_local) return {SessionAnswer::Kind::RemoteOnly, {}};
  return {SessionAnswer::Kind::Inactive, {}};
}

std::string_view to_string(Grant grant) {
  switch (grant) {
    case Grant::Root:
      return "root";
    case Grant::Group:
      return "group";
    case Grant::Session:
      return "session";
  }
  return "?";
}

std::optional<Grant> grant_by_identity(const Caller& caller, const AllowGroup& group) {
  if (caller.uid == 0) return Grant::Root;
  // Without a known id no membership can match, and only root passes here.
  if (group.gid) {
    if (caller.gid == *group.gid) return Grant::Group;
    if (std::find(caller.groups.begin(), caller.groups.end(), *group.gid) != caller.groups.end())
      return Grant::Group;
  }
  return std::nullopt;
}

namespace {

std::string why_not(const SessionAnswer& session) {
  using K = SessionAnswer::Kind;
  switch (session.kind) {
    // may_start grants this kind before it asks for a reason; the break leads to the general
    // sentence at the end.
    case K::ActiveLocal:
      break;
    case K::RemoteOnly:
      return "이 사용자는 원격 세션(ssh 등)으로만 접속해 있습니다";
    case K::Inactive:
      return "이 사용자의 로컬 세션이 활성 상태가 아닙니다(다른 사용자가 화면을 쓰는 중)";
    case K::Other:
      return "이 사용자에게 사용자 세션이 없습니다(시스템 계정 또는 백그라운드 세션)";
    case K::None:
      return "이 사용자는 이 컴퓨터에 로그인해 있지 않습니다";
    case K::Unavailable:
      return "로그인 관리자(logind)에게 세션을 확인할 수 없습니다" +
             (session.detail.empty() ? std::string() : " (" + session.detail + ")");
  }
  return "이 사용자는 허용되지 않았습니다";
}

}  // namespace

std::expected<Grant, std::string> may_start(const Caller& caller, const AllowGroup& group,
                                            const std::optional<SessionAnswer>& session) {
  if (auto grant = grant_by_identity(caller, group)) return *grant;
  if (session && session->kind == SessionAnswer::Kind::ActiveLocal) return Grant::Session;
  std::string text = "터널을 시작할 수 없음: 이 컴퓨터 앞에 로그인한 사용자만 VPN을 켤 수 있는데, ";
  text += session ? why_not(*session) : std::string("이 사용자의 세션을 확인하지 못했습니다");
  text += " (uid " + std::to_string(caller.uid) + "). 관리자가 허용하려면 이 사용자를 '" + group.name +
          "' 그룹에 넣으세요: sudo usermod -aG " + group.name + " <사용자 이름>";
  // usermod -aG fails for a group that does not exist, so the command that creates it is added.
  if (!group.gid) {
    text += " (이 컴퓨터에는 아직 '" + group.name + "' 그룹이 없으니 먼저 만드세요: sudo groupadd --system " +
            group.name + ")";
  }
  return std::unexpected(std::move(text));
}

}  // namespace tovu::tunnel
