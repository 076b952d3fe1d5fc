#pragma once
// The per-user store directory and its JSON files.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records.hpp"

namespace tovu {

struct GuestCreds {
  std::optional<std::string> device_id;
  std::optional<std::string> vpn_uuid;

  bool operator==(const GuestCreds&) const = default;
};

// The user's settings (settings.json), read and written as one record so that saving one never
// erases another. Members this version does not know are dropped when it writes.
struct Settings {
  bool auto_reconnect = true;  // a tunnel that dropped by itself is brought back
  bool kill_switch = false;    // nothing leaves outside the tunnel while the intent is "connected"
  bool operator==(const Settings&) const = default;
};

struct Store {
  std::filesystem::path dir;

  // Picks the per-user directory and creates it owner-only; a failure to create is ignored. When
  // there is none, a private "TovuVPN-<user>" in the temporary directory; when that is refused
  // (someone else's, a link, open to others), a directory where reads find nothing and writes fail.
  static Store create();

  // The loads are blocking file reads of at most MAX_GUEST_FILE and MAX_SERVERS_CACHE_FILE bytes;
  // a larger file, or anything but a regular file, reads as nothing.
  std::optional<GuestCreds> load_guest() const;
  std::expected<void, std::string> save_guest(const GuestCreds& creds) const;
  std::optional<std::vector<Server>> load_servers_cache() const;
  std::expected<void, std::string> save_servers_cache(const std::vector<Server>& servers) const;
  // A missing or unreadable file, or a member missing or not a boolean, reads as its default.
  Settings load_settings() const;
  std::expected<void, std::string> save_settings(const Settings& settings) const;
  // One member changed, the others as stored.
  std::expected<void, std::string> save_auto_reconnect(bool enabled) const;
};

// Replaces `path` as a whole: a temporary file in the same directory, then a rename, so a crash or
// a failed write never leaves a torn file. `owner_only` writes it 0600 (on Windows: an access list
// for this user and the system alone). The work is platform::write_file_atomic's.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   bool owner_only);

}  // namespace tovu
