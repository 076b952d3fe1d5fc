#include "diagnostics.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include "http.hpp"
#include "json_text.hpp"
#include "limits.hpp"
#include "utf8_text.hpp"

namespace tovu {

namespace {

constexpr std::chrono::seconds LOOKUP_TIMEOUT{5};

}  // namespace

Task<std::expected<ConnectionTestResult, std::string>> connection_test(bool via_vpn, std::string lookup_url) {
  // No proxy of our own: the test sees whatever route the system's traffic takes.
  auto client = http::Client::create(http::ClientOptions{LOOKUP_TIMEOUT, std::nullopt});
  if (!client) co_return std::unexpected(client.error());

  http::Request request;
  request.url = std::move(lookup_url);
  request.headers.emplace_back("Accept", "application/json");
  request.max_body = MAX_IP_LOOKUP_BODY;
  auto answer = co_await client->send_async(std::move(request));
  // An answer cut off for its size is a failed lookup like any other: "NETWORK".
  if (!answer) co_return std::unexpected(std::string(answer.error().timeout ? "TIMEOUT" : "NETWORK"));
  if (answer->status < 200 || answer->status > 299) co_return std::unexpected(std::string("NETWORK"));

  auto doc = parse_json_strict(answer->body);
  if (!doc) co_return std::unexpected(std::string("NETWORK"));
  std::string ip;
  if (doc->is_object()) {
    if (auto it = doc->find("ip"); it != doc->end() && it->is_string()) ip = it->get<std::string>();
  }
  ip = std::string(trim_unicode_space(ip));
  if (ip.empty()) co_return std::unexpected(std::string("NETWORK"));

  co_return ConnectionTestResult{std::move(ip), via_vpn};
}

}  // namespace tovu
