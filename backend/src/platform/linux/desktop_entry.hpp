#pragma once
// Start at login on Linux: a desktop entry in the user's autostart directory that starts the client in the
// tray. Its presence is the setting; nothing else records it.

#include <expected>
#include <filesystem>
#include <string>

namespace tovu {

// The entry's text: runs `executable` with --hidden.
std::string autostart_entry(const std::filesystem::path& executable);

// Whether an entry `<app_id>.desktop` in `dir` starts the client (one marked Hidden or disabled
// by the desktop does not).
bool autostart_enabled(const std::filesystem::path& dir, const std::string& app_id);

// Writes the entry (replacing whatever was there) or removes it. The error is a short text.
std::expected<void, std::string> set_autostart(const std::filesystem::path& dir, const std::string& app_id,
                                               const std::filesystem::path& executable, bool enabled);

}  // namespace tovu
