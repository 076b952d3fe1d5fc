#include "servers.hpp"

#include <algorithm>
#include <utility>

#include "http.hpp"
#include "json_text.hpp"
#include "limits.hpp"
#include "store.hpp"

namespace tovu {

namespace {

constexpr std::string_view SERVERS_PATH = "v1/servers";
constexpr std::uint8_t MAX_LOAD_PERCENT = 100;

// The configured seconds as a whole-request limit. Zero must not turn into libcurl's "no limit",
// and a huge value must not overflow; a day is as good as forever for one request.
std::chrono::milliseconds attempt_timeout(std::uint64_t secs) {
  constexpr std::uint64_t max_secs = 24 * 60 * 60;
  if (secs == 0) return std::chrono::milliseconds(1);
  return std::chrono::seconds(std::min(secs, max_secs));
}

std::expected<std::vector<Server>, std::string> decode_server_list(std::string_view body) {
  auto doc = parse_json_strict(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("expected a JSON object"));
  auto it = doc->find("servers");
  if (it == doc->end()) return std::vector<Server>{};
  return servers_from_json(*it);
}

}  // namespace

std::chrono::milliseconds servers_backoff(std::uint32_t attempt) {
  // 500 ms << 6 already passes the cap, so the shift never overflows.
  if (attempt >= 6) return SERVERS_MAX_BACKOFF;
  return std::min(std::chrono::milliseconds(500LL << attempt), SERVERS_MAX_BACKOFF);
}

Task<std::expected<std::vector<Server>, std::string>> fetch_servers(AppConfig config) {
  auto client =
      http::Client::create(http::ClientOptions{attempt_timeout(config.servers_timeout_secs), std::nullopt});
  if (!client) co_return std::unexpected(client.error());

  http::Request request;
  request.method = http::Method::Get;
  request.url = config.api_base_url + std::string(SERVERS_PATH);
  request.max_body = MAX_SERVER_LIST_BODY;

  std::string last_error = "no attempts made";
  for (std::uint32_t attempt = 0; attempt < config.servers_max_attempts; ++attempt) {
    auto answer = co_await client->send_async(request);
    if (!answer && answer.error().too_large) {
      // Cut off unread: as undecodable as a body that is not JSON.
      last_error = "decode error: " + answer.error().message;
    } else if (!answer) {
      last_error = answer.error().message;
    } else if (answer->status < 200 || answer->status > 299) {
      last_error = "HTTP " + std::to_string(answer->status);
    } else if (auto list = decode_server_list(answer->body); !list) {
      last_error = "decode error: " + list.error();
    } else if (list->empty()) {
      last_error = "empty server list";
    } else {
      for (auto& server : *list) {
        server.load_percent = std::min(server.load_percent, MAX_LOAD_PERCENT);
      }
      co_return std::move(*list);
    }
    if (attempt + 1 < config.servers_max_attempts) {
      co_await sleep_for(servers_backoff(attempt));
    }
  }
  co_return std::unexpected(std::move(last_error));
}

Server fallback_server(const AppConfig& config) {
  Server s;
  s.id = config.server_id;
  s.name = config.server_name;
  s.host = config.server_host;
  s.port = config.server_port;
  s.load_percent = 0;
  s.is_free = true;
  s.country_code = config.country_code;
  s.credentials =
      VlessCredentials{"", config.flow, config.sni, config.public_key, config.short_id, config.fingerprint};
  return s;
}

Task<std::vector<Server>> list_servers(AppConfig config, Store store) {
  std::vector<Server> answer;
  auto fetched = co_await fetch_servers(config);
  if (fetched) {
    // Only a fetched list is ever cached; a failed write changes nothing for the caller.
    auto save = [&store, &fetched] { return store.save_servers_cache(*fetched); };
    (void)co_await run_blocking(save);
    answer = std::move(*fetched);
  } else {
    // Off the runtime's threads: a file read is blocking work like any other.
    auto load = [&store] { return store.load_servers_cache(); };
    auto cached = co_await run_blocking(load);
    if (cached && !cached->empty()) {
      answer = std::move(*cached);
    } else {
      answer = {fallback_server(config)};
    }
  }

  co_return answer;
}

}  // namespace tovu
