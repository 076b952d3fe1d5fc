#pragma once
// The runtime configuration, tovu.config.toml: a copy beside the executable replaces the built-in one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records.hpp"

namespace tovu {

struct AdsConfig {
  std::string direct_link_url;
  std::uint32_t free_connections = 3;
  std::uint32_t cooldown_minutes = 10;
  bool premium = false;

  bool operator==(const AdsConfig&) const = default;
};

struct AppConfig {
  std::string api_base_url;
  std::uint64_t servers_timeout_secs = 10;
  std::uint32_t servers_max_attempts = 3;
  std::string server_id;
  std::string server_name;
  std::string server_host;
  std::uint16_t server_port = 0;
  std::string country_code;
  std::string sni;
  std::string public_key;
  std::string short_id;
  std::string flow = "xtls-rprx-vision";
  std::string fingerprint = "chrome";
  std::string log_level = "info";
  AdsConfig ads;

  bool operator==(const AppConfig&) const = default;
};

Json to_json(const AdsConfig& ads);

// Errors read "config parse error: {}" with the TOML reader's (or our type check's) message.
std::expected<AppConfig, std::string> parse_config(std::string_view text);

// The file in `resource_dir` (a regular file of at most MAX_CONFIG_FILE bytes that parses), else
// the built-in copy. Never fails: a built-in copy that does not parse ends the program.
AppConfig load_config(const std::optional<std::filesystem::path>& resource_dir);

// The text built into the binary.
std::string_view embedded_config_text();

}  // namespace tovu
