#pragma once
// Records shared by the state, the store, the bridge and the tunnel configuration, with their JSON forms.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.hpp"

namespace tovu {

struct VlessCredentials {
  std::string uuid;
  std::string flow;
  std::string sni;
  std::string public_key;
  std::string short_id;
  std::string fingerprint = "chrome";

  bool operator==(const VlessCredentials&) const = default;
};

struct Server {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::uint8_t load_percent = 0;
  bool is_free = true;
  std::string country_code;
  std::optional<VlessCredentials> credentials;

  bool operator==(const Server&) const = default;
};

enum class FailureReason { NoServer, MissingCredentials, MissingUuid, CoreError, Network };

std::string_view to_string(FailureReason reason);

// What went wrong, as far as the client can tell; the window words it for the user.
enum class FailureKind {
  Unknown,
  NoCore,              // no core to start
  CoreRefused,         // the core would not start or ended while starting
  PortInUse,           // the core's local port is held by another program
  ServerDown,          // the tunnel carries nothing and the server's port does not answer
  CredentialsRefused,  // the server answers but the tunnel carries nothing
  TunnelStopped,       // a tunnel that was up stopped answering or its core ended
  NoNetwork,           // the service could not be reached to sign in
  RateLimited,
};
std::string_view to_string(FailureKind kind);
// A failure in the user's words: what happened and what to try, one or two short sentences.
std::string_view failure_advice(FailureReason reason, FailureKind kind);

struct ConnectionState {
  enum class Kind { Idle, Connecting, Connected, Disconnecting, Failed };
  Kind kind = Kind::Idle;
  std::optional<Server> server;                     // connecting, connected
  FailureReason reason = FailureReason::CoreError;  // failed
  std::optional<std::string> message;               // failed
  // failed, when the client tries again by itself: which attempt comes and after how long.
  struct Retry {
    std::size_t attempt = 0;
    std::chrono::milliseconds after{0};
    bool operator==(const Retry&) const = default;
  };
  std::optional<Retry> retry;
  FailureKind failure = FailureKind::Unknown;  // failed

  static ConnectionState idle() { return {}; }
  static ConnectionState connecting(Server s) { return {Kind::Connecting, std::move(s), {}, {}, {}, {}}; }
  static ConnectionState connected(Server s) { return {Kind::Connected, std::move(s), {}, {}, {}, {}}; }
  static ConnectionState disconnecting() { return {Kind::Disconnecting, {}, {}, {}, {}, {}}; }
  static ConnectionState failed(FailureReason r, std::optional<std::string> m,
                                std::optional<Retry> retry = std::nullopt,
                                FailureKind failure = FailureKind::Unknown) {
    return {Kind::Failed, {}, r, std::move(m), retry, failure};
  }
  bool operator==(const ConnectionState&) const = default;
};

// The ad bar's banner: `image` a data: URL or empty, `link` the ad's address or empty.
struct AdBanner {
  std::string image;
  std::string link;
  bool operator==(const AdBanner&) const = default;
};

// The public address as an outside lookup service saw it, and whether the tunnel was up.
struct ConnectionTestResult {
  std::string ip;
  bool via_vpn = false;
  bool operator==(const ConnectionTestResult&) const = default;
};

Json to_json(const VlessCredentials& c);
Json to_json(const Server& s);
Json to_json(const std::vector<Server>& list);
Json to_json(const ConnectionState& state);
Json to_json(const AdBanner& banner);
Json to_json(const ConnectionTestResult& result);

// Reading: the error text says which member broke the rule. Duplicated members are caught by the
// strict text reader (json_text), which is the only way outside text becomes a Json here.
std::expected<VlessCredentials, std::string> credentials_from_json(const Json& j);
std::expected<Server, std::string> server_from_json(const Json& j);
// One undecodable entry makes the whole list undecodable.
std::expected<std::vector<Server>, std::string> servers_from_json(const Json& j);

}  // namespace tovu
