// Start at login on Linux: the XDG autostart desktop entry of desktop_entry.hpp.

#include "desktop_entry.hpp"

#include <cstdlib>

#include "platform/platform.hpp"

namespace tovu::platform {

namespace fs = std::filesystem;

namespace {

// $XDG_CONFIG_HOME/autostart, an unset, empty or relative one meaning ~/.config.
std::expected<fs::path, std::string> autostart_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
    return fs::path(xdg) / "autostart";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config" / "autostart";
  return std::unexpected(std::string("no autostart directory (HOME is not set)"));
}

}  // namespace

std::expected<bool, std::string> autostart_enabled(const std::string& app_id) {
  auto dir = autostart_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return tovu::autostart_enabled(*dir, app_id);
}

std::expected<void, std::string> set_autostart(const std::string& app_id, const fs::path& executable,
                                               bool enabled) {
  auto dir = autostart_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return tovu::set_autostart(*dir, app_id, executable, enabled);
}

}  // namespace tovu::platform
