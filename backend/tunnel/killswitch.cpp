#include "killswitch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tovu::tunnel {

namespace {

// Declaring the table first makes the deletion after it succeed whether it existed or not.
std::string replace_table() {
  return fmt::format("table inet {0}\ndelete table inet {0}\n", KILL_SWITCH_TABLE);
}

}  // namespace

std::string hold_ruleset(std::string_view address, std::uint16_t port, const LocalNetworks& local) {
  const bool v6 = address.find(':') != std::string_view::npos;
  std::vector<std::string> v4{"169.254.0.0/16", "224.0.0.0/24", "255.255.255.255"};
  std::vector<std::string> v6_nets{"fe80::/10", "ff02::/16"};
  v4.insert(v4.end(), local.v4.begin(), local.v4.end());
  v6_nets.insert(v6_nets.end(), local.v6.begin(), local.v6.end());
  return replace_table() +
         fmt::format(
             "table inet {0} {{\n"
             "  chain output {{\n"
             "    type filter hook output priority filter; policy drop;\n"
             "    oifname \"lo\" accept\n"
             "    oifname \"tun*\" accept\n"
             "    {1} daddr {2} meta l4proto {{ tcp, udp }} th dport {3} accept\n"
             "    udp sport 68 udp dport 67 accept\n"
             "    udp sport 546 udp dport 547 accept\n"
             "    ip daddr {{ {4} }} accept\n"
             "    ip6 daddr {{ {5} }} accept\n"
             "    icmpv6 type {{ nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert }} accept\n"
             "  }}\n"
             "}}\n",
             KILL_SWITCH_TABLE, v6 ? "ip6" : "ip", address, port, fmt::join(v4, ", "),
             fmt::join(v6_nets, ", "));
}

std::string lift_ruleset() { return replace_table(); }

}  // namespace tovu::tunnel
