#include "killswitch.hpp"

#include <fmt/format.h>

namespace tovu::tunnel {

namespace {

// Declaring the table first makes the deletion after it succeed whether it existed or not.
std::string replace_table() {
  return fmt::format("table inet {0}\ndelete table inet {0}\n", KILL_SWITCH_TABLE);
}

}  // namespace

std::string hold_ruleset(std::string_view address, std::uint16_t port) {
  const bool v6 = address.find(':') != std::string_view::npos;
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
             "    ip daddr {{ 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, "
             "255.255.255.255 }} accept\n"
             "    ip6 daddr {{ fe80::/10, fc00::/7, ff00::/8 }} accept\n"
             "    icmpv6 type {{ nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert }} accept\n"
             "  }}\n"
             "}}\n",
             KILL_SWITCH_TABLE, v6 ? "ip6" : "ip", address, port);
}

std::string lift_ruleset() { return replace_table(); }

}  // namespace tovu::tunnel
