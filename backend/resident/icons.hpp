#pragma once
// The pictures built into the resident: the tray's colour and grey faces and the application icon.

#include <optional>
#include <span>
#include <string_view>

namespace tovu::resident {

struct Icon {
  std::string_view name;  // e.g. "tray-grey.png"
  std::string_view bytes;
};

// Every built-in picture.
std::span<const Icon> icons();

// The icon file named `name`, or nothing.
std::optional<std::string_view> find_icon(std::string_view name);

}  // namespace tovu::resident
