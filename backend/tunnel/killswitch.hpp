#pragma once
// The service's nftables table: the kill switch and the TUN source guard, the whole table in one
// text computed from both, so nftables replaces it in one transaction (no moment without rules, no
// moment with two sets of them, and neither part erases the other).

#include <cstdint>
#include <optional>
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

// What the kill switch lets out: the server and the machine's own networks.
struct HoldTarget {
  std::string address;  // an IP literal already checked (check_hold)
  std::uint16_t port = 0;
  LocalNetworks local;
};

// Everything the table is made of.
struct TableState {
  bool guard = false;              // while a core of the service runs
  std::optional<HoldTarget> hold;  // while the kill switch holds
};

// The whole table for `state`, or its removal when nothing is on; taken whether or not the table
// exists.
//
// The guard (chain tun_source): nothing with the TUN's own source address leaves by any interface
// but loopback and the TUN device (tun*). While the uplink has no address the kernel picks the TUN's
// for the core's socket bound to the uplink.
//
// The hold (chain output): everything leaving the machine is dropped but: loopback; the TUN device;
// the server's address on its port (TCP and UDP); DHCP and DHCPv6; the networks the machine is on
// (the LAN, its router and resolver), link-local addresses, link-local multicast and broadcast;
// IPv6 neighbour discovery.
std::string table_ruleset(const TableState& state);

}  // namespace tovu::tunnel
