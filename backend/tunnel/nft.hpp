#pragma once
// Hands a ruleset to nftables in-process (libnftables): one text, one transaction.

#include <expected>
#include <string>
#include <string_view>

#include "killswitch.hpp"

namespace tovu::tunnel {

// Blocking (a netlink round trip); the error is nftables' own text.
std::expected<void, std::string> apply_nft(std::string_view ruleset);

// The networks of the machine's interfaces but loopback and TUN devices (getifaddrs), each
// prefix once; IPv6 link-local ones are left to the ruleset's own fe80::/10.
LocalNetworks local_networks();

}  // namespace tovu::tunnel
