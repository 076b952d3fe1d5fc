#pragma once
// The kill switch's nftables table: the whole table in one text, so nftables replaces it in one
// transaction (no moment without rules, no moment with two sets of them).

#include <cstdint>
#include <string>
#include <string_view>

namespace tovu::tunnel {

// Ours alone; nothing else of the product touches nftables.
inline constexpr std::string_view KILL_SWITCH_TABLE = "tovuvpn";

// Everything leaving the machine is dropped but: loopback; the core's TUN device (tun*); `address`
// on `port` (TCP and UDP: the server); DHCP and DHCPv6; the private, link-local, multicast and
// broadcast ranges (the LAN and its router); IPv6 neighbour discovery. `address` must be an IP
// literal already checked (check_hold).
std::string hold_ruleset(std::string_view address, std::uint16_t port);
// Removes the table; taken whether or not the table exists.
std::string lift_ruleset();

}  // namespace tovu::tunnel
