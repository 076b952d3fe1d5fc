#pragma once
// The pictures built into the resident: the tray's colour and grey faces and the application icon.

#include <optional>
#include <string_view>

namespace tovu::resident {

// The icon file named `name` (e.g. "tray-grey.png"), or nothing.
std::optional<std::string_view> find_icon(std::string_view name);

}  // namespace tovu::resident
