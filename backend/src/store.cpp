#include "store.hpp"

#include "app_id.hpp"
#include "json_text.hpp"
#include "limits.hpp"
#include "platform/platform.hpp"

namespace tovu {

namespace fs = std::filesystem;

Store Store::create() {
  auto d = platform::user_data_dir(std::string(APP_IDENTIFIER));
  if (!d) {
    // The temporary-files directory is shared: only a directory nobody else can reach will do.
    // Without one the store works on nothing (reads find nothing, writes fail) rather than keep
    // the identity where another user could read or replace it.
    auto private_dir = platform::private_temp_dir("TovuVPN");
    return Store{private_dir ? *private_dir : platform::unusable_dir()};
  }
  std::error_code ec;
  fs::create_directories(*d, ec);
  // The directory holds the guest identity and run.json: owner-only.
  fs::permissions(*d, fs::perms::owner_all, fs::perm_options::replace, ec);
  return Store{*d};
}

namespace {

// A file over the limit, or one that is not a regular file (a directory, a FIFO someone left in
// its place), reads as nothing stored, like any other file we cannot understand.
std::optional<Json> read_json_file(const fs::path& path, std::size_t max_bytes) {
  auto text = platform::read_regular_file(path, max_bytes);
  if (!text) return std::nullopt;
  auto parsed = parse_json_strict(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// A member that is missing or null is absent; any other non-string makes the record unreadable.
bool read_optional_string(const Json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes,
                                                   bool owner_only) {
  return platform::write_file_atomic(path, bytes, owner_only);
}

std::optional<GuestCreds> Store::load_guest() const {
  auto j = read_json_file(dir / "guest.json", MAX_GUEST_FILE);
  if (!j || !j->is_object()) return std::nullopt;
  GuestCreds g;
  if (!read_optional_string(*j, "device_id", g.device_id)) return std::nullopt;
  if (!read_optional_string(*j, "vpn_uuid", g.vpn_uuid)) return std::nullopt;
  return g;
}

std::expected<void, std::string> Store::save_guest(const GuestCreds& creds) const {
  Json j = Json::object();
  j["device_id"] = creds.device_id ? Json(*creds.device_id) : Json(nullptr);
  j["vpn_uuid"] = creds.vpn_uuid ? Json(*creds.vpn_uuid) : Json(nullptr);
  std::string text;
  try {
    text = to_pretty_text(j);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return write_file_atomic(dir / "guest.json", text, /*owner_only=*/true);
}

std::optional<std::vector<Server>> Store::load_servers_cache() const {
  auto j = read_json_file(dir / "servers_cache.json", MAX_SERVERS_CACHE_FILE);
  if (!j) return std::nullopt;
  auto list = servers_from_json(*j);
  if (!list) return std::nullopt;
  return std::move(*list);
}

std::expected<void, std::string> Store::save_servers_cache(const std::vector<Server>& servers) const {
  std::string text;
  try {
    text = to_pretty_text(to_json(servers));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return write_file_atomic(dir / "servers_cache.json", text, /*owner_only=*/false);
}

Settings Store::load_settings() const {
  Settings settings;
  auto j = read_json_file(dir / "settings.json", MAX_SETTINGS_FILE);
  if (!j || !j->is_object()) return settings;
  for (auto [key, member] : {std::pair{"auto_reconnect", &Settings::auto_reconnect},
                             std::pair{"kill_switch", &Settings::kill_switch}}) {
    auto it = j->find(key);
    if (it != j->end() && it->is_boolean()) settings.*member = it->get<bool>();
  }
  return settings;
}

std::expected<void, std::string> Store::save_settings(const Settings& settings) const {
  Json j = Json::object();
  j["auto_reconnect"] = settings.auto_reconnect;
  j["kill_switch"] = settings.kill_switch;
  return write_file_atomic(dir / "settings.json", to_pretty_text(j), /*owner_only=*/false);
}

std::expected<void, std::string> Store::save_auto_reconnect(bool enabled) const {
  Settings settings = load_settings();
  settings.auto_reconnect = enabled;
  return save_settings(settings);
}

}  // namespace tovu
