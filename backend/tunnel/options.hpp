#pragma once
// The service's command line: the administrator's choices in the unit's ExecStart. Callers never
// reach any of these.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovu::tunnel {

inline constexpr std::string_view DEFAULT_ALLOW_GROUP = "tovuvpn";
inline constexpr std::string_view DEFAULT_STATE_DIR = "/run/tovuvpn-tunnel";
inline constexpr std::chrono::seconds DEFAULT_IDLE_EXIT{30};
// How long a kill switch outlives its holder's connection, for a restarted client to take it over.
inline constexpr std::chrono::seconds DEFAULT_HOLD_GRACE{10};

struct Options {
  std::optional<std::filesystem::path> listen;  // bind this socket; otherwise systemd's
  std::optional<std::filesystem::path> core;    // otherwise found beside the executable
  std::filesystem::path state_dir;
  std::string allow_group = std::string(DEFAULT_ALLOW_GROUP);
  std::chrono::seconds idle_exit = DEFAULT_IDLE_EXIT;  // zero: never
  std::uint16_t proxy_port = 0;
  std::chrono::milliseconds stop_grace{0};
  std::chrono::seconds hold_grace = DEFAULT_HOLD_GRACE;
  // Drops the TUN's source address on other interfaces while a core runs; off only for tests that
  // show what it stops.
  bool source_guard = true;
  bool help = false;
};

// `args` without the program name. `runtime_directory` is $RUNTIME_DIRECTORY (systemd's
// RuntimeDirectory=), when set. The error is one line for the administrator.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args,
                                                  std::optional<std::string_view> runtime_directory);

std::string_view usage();

// The core's image names beside the service's own executable, in the order they are looked for.
std::vector<std::filesystem::path> core_paths_beside(const std::filesystem::path& exe_dir);

}  // namespace tovu::tunnel
