#pragma once
// The configuration the suites start from: a complete built-in server on a documentation address,
// the service at `api_base_url` (needs tovu_backend). A suite changes only what it looks at.

#include <string>
#include <utility>

#include "config.hpp"

namespace tovu::testing {

inline AppConfig sample_config(std::string api_base_url) {
  AppConfig c;
  c.api_base_url = std::move(api_base_url);
  c.servers_timeout_secs = 5;
  c.server_id = "builtin-1";
  c.server_name = "Built-in";
  c.server_host = "203.0.113.5";
  c.server_port = 8443;
  c.country_code = "KR";
  c.sni = "www.example.org";
  c.public_key = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";
  c.short_id = "0a1b";
  return c;
}

}  // namespace tovu::testing
