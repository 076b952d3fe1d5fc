#pragma once
// The connection test: the public address as an outside lookup service sees it.

#include <expected>
#include <string>
#include <string_view>

#include "records.hpp"
#include "runtime.hpp"

namespace tovu {

// ConnectionTestResult {ip, via_vpn}, or "TIMEOUT", "NETWORK" or the client's own error text.
// `lookup_url` is the whole lookup address, query included.
Task<std::expected<ConnectionTestResult, std::string>> connection_test(bool via_vpn, std::string lookup_url);

}  // namespace tovu
