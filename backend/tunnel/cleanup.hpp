#pragma once
// What a core that did not end by itself leaves behind: its ip rules and the routes of its table.
// The service removes them with iproute2 after every core, before it reports the exit.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovu::tunnel {

inline constexpr int CORE_RULE_FIRST_PRIORITY = 9000;
inline constexpr int CORE_RULE_LAST_PRIORITY = 9010;
inline constexpr int CORE_ROUTE_TABLE = 2022;
// A rule is deleted one at a time; more than this many at one priority is not the core's doing.
inline constexpr int MAX_RULES_PER_PRIORITY = 16;

// The first of the fixed places iproute2 lives (never a search path).
std::optional<std::filesystem::path> find_ip(const std::function<bool(const std::filesystem::path&)>& exists);

struct CleanupStep {
  std::vector<std::string> args;  // after the program
  bool repeat_until_failure = false;
};
// Rules of both families at every priority the core uses, then both families' routes of its table.
std::vector<CleanupStep> cleanup_steps();

}  // namespace tovu::tunnel
