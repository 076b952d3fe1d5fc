#pragma once
// The kill switch's nftables table: the whole table in one text, so nftables replaces it in one
// transaction (no moment without rules, no moment with two sets of them).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovu::tunnel {

// Ours alone; nothing else of the product touches nftables.
inline constexpr std::string_view KILL_SWITCH_TABLE = "tovuvpn";

// The prefixes of the machine's own networks (each "address/length", canonical), by family.
struct LocalNetworks {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
};

// Everything leaving the machine is dropped but: loopback; the core's TUN device (tun*); `address`
// on `port` (TCP and UDP: the server); DHCP and DHCPv6; the networks the machine is on (`local`:
// the LAN, its router and resolver), link-local addresses, link-local multicast and broadcast; IPv6
// neighbour discovery. `address` must be an IP literal already checked (check_hold).
std::string hold_ruleset(std::string_view address, std::uint16_t port, const LocalNetworks& local);
// Removes the table; taken whether or not the table exists.
std::string lift_ruleset();

}  // namespace tovu::tunnel
