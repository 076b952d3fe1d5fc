/*
 * Turns the shared records into JSON and reads servers and credentials back from it. The writers
 * build nested objects bottom up, a list from servers and a server from its credentials, and put
 * null where an optional value is absent. The readers nest the same way and rest on two field
 * helpers that check presence, type and range. They return an error text instead of throwing on
 * bad members, and the first fault found ends the read and passes up to the caller.
 */
#include "records.hpp"

#include <fmt/format.h>
#include <limits>

namespace tovu {

// The views point at string literals, so a caller may keep them for the life of the program.
std::string_view to_string(FailureReason reason) {
  switch (reason) {
    case FailureReason::NoServer:
      return "NO_SERVER";
    case FailureReason::MissingCredentials:
      return "MISSING_CREDENTIALS";
    case FailureReason::MissingUuid:
      return "MISSING_UUID";
    case FailureReason::CoreError:
      return "CORE_ERROR";
    case FailureReason::Network:
      return "NETWORK";
  }
  // Reached only by a value outside the enumerators. With no default case above, compilers can
  // warn when a new reason is left out of the switch.
  return "CORE_ERROR";
}

Json to_json(const VlessCredentials& c) {
  Json j = Json::object();
  j["uuid"] = c.uuid;
  j["flow"] = c.flow;
  j["sni"] = c.sni;
  j["public_key"] = c.public_key;
  j["short_id"] = c.short_id;
  j["fingerprint"] = c.fingerprint;
  return j;
}

Json to_json(const Server& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["host"] = s.host;
  j["port"] = s.port;
  j["load_percent"] = s.load_percent;
  j["is_free"] = s.is_free;
  j["country_code"] = s.country_code;
  // Absent credentials are written as null, which server_from_json accepts as "none", so such a
  // server survives a round trip.
  j["credentials"] = s.credentials ? to_json(*s.credentials) : Json(nullptr);
  return j;
}

Json to_json(const std::vector<Server>& list) {
  Json j = Json::array();
  for (const auto& s : list)
    j.push_back(to_json(s));
  return j;
}

Json to_json(const ConnectionState& state) {
  using K = ConnectionState::Kind;
  Json j = Json::object();
  switch (state.kind) {
    case K::Idle:
      j["state"] = "idle";
      break;
    case K::Disconnecting:
      j["state"] = "disconnecting";
      break;
    // Both states carry a server and differ only in their label. Idle and disconnecting get no
    // `data` member at all.
    case K::Connecting:
    case K::Connected: {
      j["state"] = state.kind == K::Connecting ? "connecting" : "connected";
      Json data = Json::object();
      data["server"] = state.server ? to_json(*state.server) : Json(nullptr);
      j["data"] = std::move(data);
      break;
    }
    case K::Failed: {
      j["state"] = "failed";
      Json data = Json::object();
      data["reason"] = to_string(state.reason);
      data["message"] = state.message ? Json(*state.message) : Json(nullptr);
      j["data"] = std::move(data);
      break;
    }
  }
  return j;
}

namespace {

using Fail = std::unexpected<std::string>;

// The fallback covers only a missing member. A member that is present but null is a type error
// even when optional, and an empty string satisfies `required`.
std::expected<std::string, std::string> read_string(const Json& obj, const char* key, bool required,
                                                    std::string fallback = {}) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return Fail(fmt::format("missing field `{}`", key));
    return fallback;
  }
  if (!it->is_string()) return Fail(fmt::format("invalid type for `{}`: expected a string", key));
  return it->get<std::string>();
}

// `max` is inclusive: a port of 65535 passes, while 65536 gives "invalid value for `port`: 65536
// is out of range 0..=65535". The fallback is returned without a range check.
std::expected<std::uint64_t, std::string> read_uint(const Json& obj, const char* key, bool required,
                                                    std::uint64_t max, std::uint64_t fallback = 0) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return Fail(fmt::format("missing field `{}`", key));
    return fallback;
  }
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > max) return Fail(fmt::format("invalid value for `{}`: {} is out of range 0..={}", key, v, max));
    return v;
  }
  // Unsigned values were handled above, so this one is stored as signed. Reading it as signed
  // makes -1 appear as -1 in the message; a fraction such as 1.5 falls through to the type error.
  if (it->is_number_integer())
    return Fail(
        fmt::format("invalid value for `{}`: {} is out of range 0..={}", key, it->get<std::int64_t>(), max));
  return Fail(fmt::format("invalid type for `{}`: expected an integer", key));
}

}  // namespace

std::expected<VlessCredentials, std::string> credentials_from_json(const Json& j) {
  if (!j.is_object()) return Fail("invalid type for credentials: expected an object");
  VlessCredentials c;
  auto uuid = read_string(j, "uuid", true);
  if (!uuid) return Fail(uuid.error());
  auto flow = read_string(j, "flow", true);
  if (!flow) return Fail(flow.error());
  auto sni = read_string(j, "sni", true);
  if (!sni) return Fail(sni.error());
  auto pk = read_string(j, "public_key", true);
  if (!pk) return Fail(pk.error());
  auto sid = read_string(j, "short_id", false);
  if (!sid) return Fail(sid.error());
  // The fallback repeats the struct's default because the assignment below overwrites that default
  // in every case.
  auto fp = read_string(j, "fingerprint", false, "chrome");
  if (!fp) return Fail(fp.error());
  c.uuid = std::move(*uuid);
  c.flow = std::move(*flow);
  c.sni = std::move(*sni);
  c.public_key = std::move(*pk);
  c.short_id = std::move(*sid);
  c.fingerprint = std::move(*fp);
  return c;
}

std::expected<Server, std::string> server_from_json(const Json& j) {
  if (!j.is_object()) return Fail("invalid type for server: expected an object");
  Server s;
  auto id = read_string(j, "id", true);
  if (!id) return Fail(id.error());
  auto name = read_string(j, "name", true);
  if (!name) return Fail(name.error());
  auto host = read_string(j, "host", true);
  if (!host) return Fail(host.error());
  auto port = read_uint(j, "port", true, std::numeric_limits<std::uint16_t>::max());
  if (!port) return Fail(port.error());
  // The limit here is only what the field's type can hold, so 101 to 255 pass; fetch_servers
  // lowers them to 100 afterwards.
  auto load = read_uint(j, "load_percent", false, std::numeric_limits<std::uint8_t>::max());
  if (!load) return Fail(load.error());
  auto cc = read_string(j, "country_code", false);
  if (!cc) return Fail(cc.error());
  // When absent, the struct's default of true stands; null is rejected.
  if (auto it = j.find("is_free"); it != j.end()) {
    if (!it->is_boolean()) return Fail("invalid type for `is_free`: expected a boolean");
    s.is_free = it->get<bool>();
  }
  if (auto it = j.find("credentials"); it != j.end() && !it->is_null()) {
    auto creds = credentials_from_json(*it);
    if (!creds) return Fail(creds.error());
    s.credentials = std::move(*creds);
  }
  s.id = std::move(*id);
  s.name = std::move(*name);
  s.host = std::move(*host);
  // Neither cast can lose digits, since read_uint has already bounded both values by their target
  // types.
  s.port = static_cast<std::uint16_t>(*port);
  s.load_percent = static_cast<std::uint8_t>(*load);
  s.country_code = std::move(*cc);
  return s;
}

std::expected<std::vector<Server>, std::string> servers_from_json(const Json& j) {
  if (!j.is_array()) return Fail("invalid type: expected an array of servers");
  std::vector<Server> out;
  out.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    auto s = server_from_json(j[i]);
    // The index counts from zero: a third entry without a host yields "server 2: missing field
    // `host`".
    if (!s) return Fail(fmt::format("server {}: {}", i, s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

// An empty image or link goes out as an empty string, not as null.
Json to_json(const AdBanner& banner) {
  Json j = Json::object();
  j["image"] = banner.image;
  j["link"] = banner.link;
  return j;
}

Json to_json(const ConnectionTestResult& result) {
  Json j = Json::object();
  j["ip"] = result.ip;
  j["via_vpn"] = result.via_vpn;
  return j;
}

}  // namespace tovu
