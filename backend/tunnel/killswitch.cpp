/*
 * Turns a TableState into nftables text and applies nothing itself. The text starts by removing
 * the old table; the chains that are switched on then follow in one new table block.
 */
#include "killswitch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core_config.hpp"

namespace tovu::tunnel {

namespace {

// Declaring the table first makes the deletion after it succeed whether it existed or not.
std::string replace_table() {
  return fmt::format("table inet {0}\ndelete table inet {0}\n", KILL_SWITCH_TABLE);
}

// nftables stops a chain at the first verdict, so the loopback and tun accepts must come before
// the drops. Doubled braces are fmt's escape for a literal one.
std::string guard_chain() {
  return fmt::format(
      "  chain tun_source {{\n"
      "    type filter hook output priority filter; policy accept;\n"
      "    oifname \"lo\" accept\n"
      "    oifname \"tun*\" accept\n"
      "    ip saddr {} drop\n"
      "    ip6 saddr {} drop\n"
      "  }}\n",
      TUN_INET4_PREFIX, TUN_INET6_PREFIX);
}

std::string hold_chain(const HoldTarget& hold) {
  // An IPv6 literal has a colon and an IPv4 one has none; this picks the keyword that must match
  // the address family.
  const bool v6 = hold.address.find(':') != std::string::npos;
  // These fixed entries also keep both sets from being empty when no local networks are given, as
  // nftables takes no empty braces there.
  std::vector<std::string> v4{"169.254.0.0/16", "224.0.0.0/24", "255.255.255.255"};
  std::vector<std::string> v6_nets{"fe80::/10", "ff02::/16"};
  v4.insert(v4.end(), hold.local.v4.begin(), hold.local.v4.end());
  v6_nets.insert(v6_nets.end(), hold.local.v6.begin(), hold.local.v6.end());
  return fmt::format(
      "  chain output {{\n"
      "    type filter hook output priority filter; policy drop;\n"
      "    oifname \"lo\" accept\n"
      "    oifname \"tun*\" accept\n"
      "    {0} daddr {1} meta l4proto {{ tcp, udp }} th dport {2} accept\n"
      "    udp sport 68 udp dport 67 accept\n"
      "    udp sport 546 udp dport 547 accept\n"
      "    ip daddr {{ {3} }} accept\n"
      "    ip6 daddr {{ {4} }} accept\n"
      "    icmpv6 type {{ nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert }} accept\n"
      "  }}\n",
      v6 ? "ip6" : "ip", hold.address, hold.port, fmt::join(v4, ", "), fmt::join(v6_nets, ", "));
}

}  // namespace

std::string table_ruleset(const TableState& state) {
  std::string text = replace_table();
  if (!state.guard && !state.hold) return text;
  text += fmt::format("table inet {} {{\n", KILL_SWITCH_TABLE);
  if (state.guard) text += guard_chain();
  if (state.hold) text += hold_chain(*state.hold);
  return text + "}\n";
}

}  // namespace tovu::tunnel
