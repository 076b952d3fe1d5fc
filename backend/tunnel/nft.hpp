#pragma once
// Hands a ruleset to nftables in-process (libnftables): one text, one transaction.

#include <expected>
#include <string>
#include <string_view>

namespace tovu::tunnel {

// Blocking (a netlink round trip); the error is nftables' own text.
std::expected<void, std::string> apply_nft(std::string_view ruleset);

}  // namespace tovu::tunnel
