/*
 * Looks a built-in picture up by exact name with a linear scan.
 */
#include "icons.hpp"

namespace tovu::resident {

std::optional<std::string_view> find_icon(std::string_view name) {
  for (const auto& icon : icons()) {
    if (icon.name == name) return icon.bytes;
  }
  return std::nullopt;
}

}  // namespace tovu::resident
