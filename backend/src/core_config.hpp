#pragma once
// run.json: the tunnel core's whole configuration for one server.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records.hpp"

namespace tovu {

// The local proxy inbound of run.json; the health probe reaches the tunnel through it.
inline constexpr std::uint16_t HEALTH_INBOUND_PORT = 12080;

// The TUN inbound's IPv6 address (unique-local, as the core's own examples use).
inline constexpr const char* TUN_INET6_ADDRESS = "fdfe:dcba:9876::1/126";
// The TUN's networks, as the tunnel service's source guard names them.
inline constexpr const char* TUN_INET4_PREFIX = "172.19.0.0/30";
inline constexpr const char* TUN_INET6_PREFIX = "fdfe:dcba:9876::/126";

// The user name and password the local proxy inbound demands, drawn afresh for each attempt, so
// no other local user or web page can send traffic through the tunnel. Lower-case hex, never logged.
struct ProxyCredentials {
  std::string username;
  std::string password;
  bool operator==(const ProxyCredentials&) const = default;
};

// 16 and 32 hex digits from the system's random source.
ProxyCredentials draw_proxy_credentials();

// What a received pair must be: 1 to 64 lower-case hex digits each.
bool valid_proxy_credentials(const ProxyCredentials& credentials);

enum class CoreConfigError { MissingCredentials };

// "MISSING_CREDENTIALS".
std::string_view to_string(CoreConfigError error);

// The document (nlohmann::json keeps members sorted by name), or MissingCredentials when the
// server has no credentials or a blank uuid. `proxy_port` is the local proxy inbound's port, which
// admits only `proxy`.
std::expected<nlohmann::json, CoreConfigError> build_core_config(
    const Server& server, const std::string& log_level, const ProxyCredentials& proxy,
    std::uint16_t proxy_port = HEALTH_INBOUND_PORT);

// Writes the document as <store_dir>/run.json, whole and owner-only (it carries the guest's
// identity). The full path, or the system's error text.
std::expected<std::string, std::string> write_core_config(const nlohmann::json& document,
                                                          const std::filesystem::path& store_dir);

// The same in two steps, so that the slow part (writing and syncing) can run anywhere while the
// step that makes it run.json (a rename) runs under the caller's own ordering. `attempt` keeps
// staged files of different attempts apart.
std::expected<std::filesystem::path, std::string> stage_core_config(const nlohmann::json& document,
                                                                    const std::filesystem::path& store_dir,
                                                                    std::uint64_t attempt);
// Removes staged files (".run-<n>.json") that a crash left in `store_dir`: they hold the guest's
// identity and nothing reads them again.
void remove_staged_core_configs(const std::filesystem::path& store_dir);
// Renames a staged file to run.json beside it: the full path, or the system's error text.
std::expected<std::string, std::string> commit_core_config(const std::filesystem::path& staged);

}  // namespace tovu
