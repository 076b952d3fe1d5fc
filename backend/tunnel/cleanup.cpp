/*
 * Works out the clean-up as data and runs nothing itself: one function picks the ip program
 * through the caller's existence check, the other lists the argument vectors to give it.
 */
#include "cleanup.hpp"

#include <array>

namespace tovu::tunnel {

std::optional<std::filesystem::path> find_ip(
    const std::function<bool(const std::filesystem::path&)>& exists) {
  for (const char* place : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"}) {
    if (exists(place)) return std::filesystem::path(place);
  }
  return std::nullopt;
}

std::vector<CleanupStep> cleanup_steps() {
  std::vector<CleanupStep> steps;
  for (const char* family : {"-4", "-6"}) {
    // Both ends count: 9000 to 9010 is 11 priorities, so 22 rule steps over the two families.
    for (int priority = CORE_RULE_FIRST_PRIORITY; priority <= CORE_RULE_LAST_PRIORITY; ++priority)
      steps.push_back({{family, "rule", "del", "priority", std::to_string(priority)}, true});
  }
  for (const char* family : {"-4", "-6"})
    steps.push_back({{family, "route", "flush", "table", std::to_string(CORE_ROUTE_TABLE)}, false});
  return steps;
}

}  // namespace tovu::tunnel
