#pragma once
// What the client and the tunnel service say to each other over the service's Unix socket: one
// JSON object a line. The client asks for a core for one server and identity, or for its core to
// stop; the service answers a start, then streams the core's output lines and its exit. The
// service never takes a path, a file or a document: it writes the core's document itself.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "limits.hpp"
#include "records.hpp"

namespace tovu::tunnel {

// Where the packaged service listens (its socket unit creates it).
inline constexpr std::string_view SOCKET_PATH = "/run/tovuvpn/tunnel.sock";

// A request names one server and a log level: a few hundred bytes. Anything longer is refused
// before it is parsed.
inline constexpr std::size_t MAX_REQUEST_LINE = 16 * KIB;
// An answer carries at most one core output line, every byte escaped at worst.
inline constexpr std::size_t MAX_REPLY_LINE = MAX_OUTPUT_LINE * 6 + 4 * KIB;

// Start a core for `server` (its credentials carry the guest's identity) at `log_level`.
struct StartRequest {
  Server server;
  std::string log_level;
  // The local proxy inbound's credentials the client drew for this attempt.
  std::string proxy_username;
  std::string proxy_password;
  bool kill_switch = false;  // UDP but DNS into the tunnel too (sent only when set)
  bool operator==(const StartRequest&) const = default;
};
// Stop this connection's core: asked politely (`now` false) or killed at once.
struct StopRequest {
  bool now = false;
  bool operator==(const StopRequest&) const = default;
};
// Hold the kill switch: nothing leaves the machine but through the tunnel, to this server (an
// address, never a name), on loopback and to the local network. Asked again, the rules are
// replaced at once with the new server's. Only the connection that holds it changes or lifts it.
struct HoldRequest {
  std::string address;
  std::uint16_t port = 0;
  bool operator==(const HoldRequest&) const = default;
};
struct LiftRequest {
  bool operator==(const LiftRequest&) const = default;
};
using Request = std::variant<StartRequest, StopRequest, HoldRequest, LiftRequest>;

// The core runs, as process `pid`.
struct Started {
  int pid = 0;
  bool operator==(const Started&) const = default;
};
// The request was not taken; nothing was started. The text is for the user.
struct Refused {
  std::string text;
  bool operator==(const Refused&) const = default;
};
// One line the core printed (on either of its outputs), as read.
struct CoreLine {
  std::string text;
  bool operator==(const CoreLine&) const = default;
};
// The core has ended and every line it printed was sent: its exit code, none when a signal ended it.
struct CoreExit {
  std::optional<int> code;
  bool operator==(const CoreExit&) const = default;
};
// The kill switch is now held (or lifted), as this connection asked.
struct SwitchState {
  bool held = false;
  bool operator==(const SwitchState&) const = default;
};
using Reply = std::variant<Started, Refused, CoreLine, CoreExit, SwitchState>;

// Each line ends with a line feed.
std::string request_line(const Request& request);
std::string reply_line(const Reply& reply);

// Reading a line without its line feed. A start request is also checked field by field
// (check_start): what the service accepts is only what it would write into a document.
std::expected<Request, std::string> decode_request(std::string_view line);
std::expected<Reply, std::string> decode_reply(std::string_view line);

// The fields a start request may carry: the log level one the core knows; host and SNI a DNS
// name or an address; the port above zero; the fingerprint one the core knows; every text short,
// valid UTF-8, without control characters (a line break) and without a path separator. The error
// names the field.
std::expected<void, std::string> check_start(const StartRequest& request);

// A hold's address is an IPv4 or IPv6 literal, its port above zero.
std::expected<void, std::string> check_hold(const HoldRequest& request);

}  // namespace tovu::tunnel
