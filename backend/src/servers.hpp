#pragma once
// The server directory: the service's list, else the last fetched list, else the built-in server.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "config.hpp"
#include "records.hpp"
#include "runtime.hpp"
#include "store.hpp"

namespace tovu {

// The longest wait between two attempts; 500 ms doubles up to it and stays there.
inline constexpr std::chrono::milliseconds SERVERS_MAX_BACKOFF{30000};

// Wait after failed attempt n (from 0): 500 × 2^n ms, at most SERVERS_MAX_BACKOFF.
std::chrono::milliseconds servers_backoff(std::uint32_t attempt);

// GET api_base_url + "v1/servers" with `servers_max_attempts` attempts of `servers_timeout_secs`
// each. A non-empty list in the service's order (load capped at 100), or the last failure text.
Task<std::expected<std::vector<Server>, std::string>> fetch_servers(AppConfig config);

// The built-in server made from the configuration; its credentials' uuid is empty.
Server fallback_server(const AppConfig& config);

// What list_servers answers, never empty: the fetched list (then cached), else the cached list,
// else the built-in server.
Task<std::vector<Server>> list_servers(AppConfig config, Store store);

}  // namespace tovu
