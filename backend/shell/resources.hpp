#pragma once
// Files built into the window program (library tovu_window_link, linked by every view): the page,
// its images, the WebKit bridge script and the icons.

#include <optional>
#include <span>
#include <string_view>

namespace tovu::shell {

struct Resource {
  std::string_view path;  // relative, e.g. "index.html", "assets/character_idle.png"
  std::string_view bytes;
};

std::span<const Resource> page_resources();
std::span<const Resource> icon_resources();
// The WebKitGTK bridge (bridge.js); a view with another message channel brings its own.
std::string_view bridge_script();

// The page file at `path` (relative, no leading slash), or nothing.
std::optional<std::string_view> find_page_file(std::string_view path);
// The icon file named `name` (e.g. "tray-grey.png"), or nothing.
std::optional<std::string_view> find_icon(std::string_view name);

}  // namespace tovu::shell
