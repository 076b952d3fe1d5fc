#pragma once
// Who may start a core through the tunnel service: root, a member of the allowed group, or a user
// sitting at this machine (an active, local session of the login manager). Pure, so the rules are
// tested without a socket or a bus.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovu::tunnel {

// What the kernel says about the other end of a connection (SO_PEERCRED, SO_PEERGROUPS).
struct Caller {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
  std::vector<gid_t> groups;
};

// The allowed group as the administrator named it, and its id when the system knows that group.
struct AllowGroup {
  std::string name;
  std::optional<gid_t> gid;
};

// What the login manager said about the caller's sessions.
struct SessionAnswer {
  enum class Kind {
    ActiveLocal,  // at least one session of class "user", active and not remote
    RemoteOnly,   // sessions, but every active one is remote
    Inactive,     // local sessions, none active (another user's turn at the seat)
    Other,        // sessions of another class only (a greeter, a background manager)
    None,         // no session at all
    Unavailable,  // the login manager could not be asked
  };
  Kind kind = Kind::None;
  std::string detail;  // Unavailable: why
};

// One session of the caller as the login manager lists it.
struct SessionFacts {
  bool active = false;
  bool remote = false;
  std::string session_class;
};
SessionAnswer judge_sessions(const std::vector<SessionFacts>& sessions);

enum class Grant { Root, Group, Session };
std::string_view to_string(Grant grant);

// Granted by who the caller is (root, the group) without asking the login manager.
std::optional<Grant> grant_by_identity(const Caller& caller, const AllowGroup& group);

// The decision once the session answer is in (it is not looked at for root and group members). The
// refusal is the user's text: why, and how an administrator allows it.
std::expected<Grant, std::string> may_start(const Caller& caller, const AllowGroup& group,
                                            const std::optional<SessionAnswer>& session);

}  // namespace tovu::tunnel
