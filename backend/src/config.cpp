#include "config.hpp"

#include <fmt/format.h>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <toml++/toml.h>

#include "limits.hpp"
#include "platform/platform.hpp"

namespace tovu::embedded {
extern const std::string_view default_config;
}

namespace tovu {

std::string_view embedded_config_text() { return embedded::default_config; }

Json to_json(const AdsConfig& ads) {
  Json j = Json::object();
  j["direct_link_url"] = ads.direct_link_url;
  j["free_connections"] = ads.free_connections;
  j["cooldown_minutes"] = ads.cooldown_minutes;
  j["premium"] = ads.premium;
  return j;
}

namespace {

// Reads one table's keys with exact types; the first error wins.
class TableReader {
public:
  explicit TableReader(const toml::table& t) : table_(t) {}

  void string(const char* key, std::string& out, bool required = false) {
    const toml::node* n = find(key, required);
    if (!n) return;
    if (auto v = n->as_string())
      out = v->get();
    else
      fail(fmt::format("invalid type for `{}`: expected a string", key));
  }

  template <class T>
  void integer(const char* key, T& out, bool required = false) {
    const toml::node* n = find(key, required);
    if (!n) return;
    auto v = n->as_integer();
    if (!v) return fail(fmt::format("invalid type for `{}`: expected an integer", key));
    const std::int64_t x = v->get();
    if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<T>::max())
      return fail(fmt::format("invalid value for `{}`: {} is out of range 0..={}", key, x,
                              std::numeric_limits<T>::max()));
    out = static_cast<T>(x);
  }

  void boolean(const char* key, bool& out) {
    const toml::node* n = find(key, false);
    if (!n) return;
    if (auto v = n->as_boolean())
      out = v->get();
    else
      fail(fmt::format("invalid type for `{}`: expected a boolean", key));
  }

  std::optional<std::string> error;
  void fail(std::string msg) {
    if (!error) error = std::move(msg);
  }

private:
  const toml::node* find(const char* key, bool required) {
    const toml::node* n = table_.get(key);
    if (!n && required) fail(fmt::format("missing field `{}`", key));
    return n;
  }
  const toml::table& table_;
};

std::unexpected<std::string> parse_error(const std::string& msg) {
  return std::unexpected(fmt::format("config parse error: {}", msg));
}

}  // namespace

std::expected<AppConfig, std::string> parse_config(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& pos = e.source().begin;
    return parse_error(fmt::format("{} at line {}, column {}", e.description(), pos.line, pos.column));
  }

  AppConfig c;
  TableReader top(doc);
  top.string("api_base_url", c.api_base_url, true);
  top.integer("servers_timeout_secs", c.servers_timeout_secs);
  top.integer("servers_max_attempts", c.servers_max_attempts);
  top.string("server_id", c.server_id, true);
  top.string("server_name", c.server_name, true);
  top.string("server_host", c.server_host, true);
  top.integer("server_port", c.server_port, true);
  top.string("country_code", c.country_code);
  top.string("sni", c.sni, true);
  top.string("public_key", c.public_key, true);
  top.string("short_id", c.short_id);
  top.string("flow", c.flow);
  top.string("fingerprint", c.fingerprint);
  top.string("log_level", c.log_level);
  if (top.error) return parse_error(*top.error);

  if (const toml::node* ads = doc.get("ads")) {
    const toml::table* t = ads->as_table();
    if (!t) return parse_error("invalid type for `ads`: expected a table");
    TableReader r(*t);
    r.string("direct_link_url", c.ads.direct_link_url);
    r.integer("free_connections", c.ads.free_connections);
    r.integer("cooldown_minutes", c.ads.cooldown_minutes);
    r.boolean("premium", c.ads.premium);
    if (r.error) return parse_error(fmt::format("ads: {}", *r.error));
  }
  return c;
}

AppConfig load_config(const std::optional<std::filesystem::path>& resource_dir) {
  if (resource_dir) {
    // Bounded, and only a regular file: a FIFO or a device in its place would hold up or flood the
    // start. Such a file is passed over like one that does not parse.
    if (auto text = platform::read_regular_file(*resource_dir / "tovu.config.toml", MAX_CONFIG_FILE)) {
      if (auto parsed = parse_config(*text)) return std::move(*parsed);
    }
  }
  auto builtin = parse_config(embedded_config_text());
  if (!builtin) {
    std::fprintf(stderr, "embedded tovu.config.toml must be valid: %s\n", builtin.error().c_str());
    std::abort();
  }
  return std::move(*builtin);
}

}  // namespace tovu
