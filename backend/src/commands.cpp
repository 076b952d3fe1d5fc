#include "commands.hpp"

#include <fmt/format.h>
#include <array>
#include <exception>
#include <optional>

#include "app_id.hpp"
#include "auth.hpp"
#include "banner.hpp"
#include "diagnostics.hpp"
#include "platform/platform.hpp"
#include "servers.hpp"
#include "store.hpp"

namespace tovu {

namespace {

std::unexpected<Json> reject(std::string text) { return std::unexpected(Json(std::move(text))); }

// ---- the bodies -------------------------------------------------------------------------------
// Arguments reach a body already checked against its table row.

Task<Outcome> get_ad_command(App& app, Json) {
  std::string url = app.endpoints.ad_document_url;
  auto banner = co_await get_ad(std::move(url));
  co_return to_json(banner);
}

Task<Outcome> connect_command(App& app, Json args) {
  auto result = co_await app.connection.connect(args["serverId"].get<std::string>());
  if (!result) co_return reject(std::move(result.error()));
  co_return Json(nullptr);
}

Outcome open_url_command(App&, const Json& args) {
  const auto& url = args["url"].get_ref<const std::string&>();
  // Byte for byte: no trimming, no case folding.
  if (!url.starts_with("https://") && !url.starts_with("http://")) return reject("INVALID_URL");
  if (auto opened = platform::open_url(url); !opened) return reject(opened.error());
  return Json(nullptr);
}

Task<Outcome> get_state_command(App& app, Json) {
  auto state = co_await app.connection.state();
  co_return to_json(state);
}

Task<Outcome> disconnect_command(App& app, Json) {
  co_await app.connection.disconnect();
  co_return Json(nullptr);
}

Task<Outcome> list_servers_command(App& app, Json) {
  auto list = co_await list_servers(app.config, app.store);
  Json answer = to_json(list);
  co_await app.connection.set_server_list(std::move(list));
  co_return answer;
}

Outcome get_ad_config_command(App& app, const Json&) { return to_json(app.config.ads); }

Task<Outcome> register_guest_command(App& app, Json) {
  auto result = co_await ensure_guest(app.config, app.store, app.connection.registration());
  if (!result) co_return reject(result.error().command_text());
  co_return Json(std::move(*result));
}

Task<Outcome> connection_test_command(App& app, Json) {
  // Whether the tunnel was up when the test began.
  const bool via_vpn = (co_await app.connection.snapshot()).kind == ConnectionState::Kind::Connected;
  std::string url = app.endpoints.ip_lookup_url;
  auto result = co_await connection_test(via_vpn, std::move(url));
  if (!result) co_return reject(std::move(result.error()));
  co_return to_json(*result);
}

Outcome set_tray_connected_command(App& app, const Json& args) {
  app.host.set_tray_connected(args["connected"].get<bool>());  // no tray: nothing to change
  return Json(nullptr);
}

// Start at login: the resident, beside whichever of our programs answers, started in the tray.
Outcome get_autostart_command(App&, const Json&) {
  auto enabled = platform::autostart_enabled(std::string(APP_IDENTIFIER));
  if (!enabled) return reject(std::move(enabled.error()));
  return Json(*enabled);
}

Outcome set_autostart_command(App&, const Json& args) {
  auto exe_dir = platform::executable_dir();
  if (!exe_dir) return reject("cannot find the program's own directory");
  if (auto done =
          platform::set_autostart(std::string(APP_IDENTIFIER), *exe_dir / platform::program_file("tovuvpn"),
                                  args["enabled"].get<bool>());
      !done)
    return reject(std::move(done.error()));
  return Json(nullptr);
}

// Whether a tunnel that dropped by itself is brought back; kept in the store, on by default.
Task<Outcome> get_auto_reconnect_command(App& app, Json) {
  const bool enabled = co_await app.connection.auto_reconnect();
  co_return Json(enabled);
}

Task<Outcome> set_auto_reconnect_command(App& app, Json args) {
  auto saved = co_await app.connection.set_auto_reconnect(args["enabled"].get<bool>());
  if (!saved) co_return reject(std::move(saved.error()));
  co_return Json(nullptr);
}

// Whether nothing may leave outside the tunnel while connecting, connected or reconnecting; kept in
// the store beside auto-reconnect, off by default.
Task<Outcome> get_kill_switch_command(App& app, Json) {
  const Settings settings = co_await app.connection.settings();
  co_return Json(settings.kill_switch);
}

Task<Outcome> set_kill_switch_command(App& app, Json args) {
  auto saved = co_await app.connection.set_kill_switch(args["enabled"].get<bool>());
  if (!saved) co_return reject(std::move(saved.error()));
  co_return Json(nullptr);
}

// ---- the table --------------------------------------------------------------------------------

enum class ArgType { String, Boolean };

struct Argument {
  const char* name;
  ArgType type;
};

// Where a command runs: inline on the caller's (main) thread, as a task on the pool, or as a task
// on the connection's strand, where calls take effect in arrival order.
enum class Lane { Inline, Pool, Connection };

struct Command {
  std::string_view name;
  std::optional<Argument> argument;
  Lane lane;
  Outcome (*sync)(App&, const Json&);
  Task<Outcome> (*async)(App&, Json);
};

constexpr std::array<Command, 16> COMMANDS = {{
    {"get_ad", std::nullopt, Lane::Pool, nullptr, get_ad_command},
    {"connect", Argument{"serverId", ArgType::String}, Lane::Connection, nullptr, connect_command},
    {"open_url", Argument{"url", ArgType::String}, Lane::Inline, open_url_command, nullptr},
    {"get_state", std::nullopt, Lane::Connection, nullptr, get_state_command},
    {"disconnect", std::nullopt, Lane::Connection, nullptr, disconnect_command},
    {"list_servers", std::nullopt, Lane::Pool, nullptr, list_servers_command},
    {"get_ad_config", std::nullopt, Lane::Inline, get_ad_config_command, nullptr},
    {"register_guest", std::nullopt, Lane::Pool, nullptr, register_guest_command},
    {"connection_test", std::nullopt, Lane::Pool, nullptr, connection_test_command},
    {"set_tray_connected", Argument{"connected", ArgType::Boolean}, Lane::Inline, set_tray_connected_command,
     nullptr},
    {"get_autostart", std::nullopt, Lane::Inline, get_autostart_command, nullptr},
    {"set_autostart", Argument{"enabled", ArgType::Boolean}, Lane::Inline, set_autostart_command, nullptr},
    {"get_auto_reconnect", std::nullopt, Lane::Connection, nullptr, get_auto_reconnect_command},
    {"set_auto_reconnect", Argument{"enabled", ArgType::Boolean}, Lane::Connection, nullptr,
     set_auto_reconnect_command},
    {"get_kill_switch", std::nullopt, Lane::Connection, nullptr, get_kill_switch_command},
    {"set_kill_switch", Argument{"enabled", ArgType::Boolean}, Lane::Connection, nullptr,
     set_kill_switch_command},
}};

const char* json_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "bytes";
    case Json::value_t::discarded:
      return "nothing";
    default:
      return v.is_number_integer() ? "integer" : "floating point";
  }
}

// The bridge's own texts for a missing argument or one of the wrong type.
std::optional<std::string> check_argument(std::string_view command, const Json& args, const Argument& arg) {
  const Json* v = nullptr;
  if (args.is_object()) {
    if (auto it = args.find(arg.name); it != args.end()) v = &*it;
  }
  if (!v) return fmt::format("command {} missing required key {}", command, arg.name);
  const bool boolean = arg.type == ArgType::Boolean;
  if (boolean ? v->is_boolean() : v->is_string()) return std::nullopt;
  return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", arg.name, command,
                     json_type_name(*v), boolean ? "a boolean" : "a string");
}

Task<void> settle_when_done(Task<Outcome> body, Settle settle) {
  Outcome outcome;
  try {
    outcome = co_await std::move(body);
  } catch (const std::exception& e) {
    outcome = reject(e.what());
  }
  settle(std::move(outcome));
}

}  // namespace

void dispatch(App& app, const std::string& command, const Json& args, Settle settle) {
  const Command* entry = nullptr;
  for (const auto& c : COMMANDS) {
    if (c.name == command) entry = &c;
  }
  if (!entry) return settle(reject(fmt::format("Command {} not found", command)));
  if (entry->argument) {
    if (auto wrong = check_argument(command, args, *entry->argument))
      return settle(reject(std::move(*wrong)));
  }
  if (entry->lane == Lane::Inline) {
    Outcome outcome;
    try {
      outcome = entry->sync(app, args);
    } catch (const std::exception& e) {
      outcome = reject(e.what());
    }
    return settle(std::move(outcome));
  }
  auto ex = entry->lane == Lane::Connection ? app.connection.executor() : app.runtime.executor();
  spawn_on(ex, settle_when_done(entry->async(app, args), std::move(settle)));
}

}  // namespace tovu
