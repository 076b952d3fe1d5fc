/*
 * Links the tunnel service to the kernel's network state: one function hands a ruleset to
 * libnftables, the other reads the interface addresses and reduces them to network prefixes for
 * such a ruleset. They share no state. The first reports failure as text, while the second returns
 * empty lists when the interfaces cannot be read.
 */
#include "nft.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <nftables/libnftables.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <asio/ip/network_v4.hpp>
#include <asio/ip/network_v6.hpp>

#include <memory>

namespace tovu::tunnel {

std::expected<void, std::string> apply_nft(std::string_view ruleset) {
  std::unique_ptr<nft_ctx, decltype(&nft_ctx_free)> ctx(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free);
  if (!ctx) return std::unexpected(std::string("nftables: no context"));
  // Buffering keeps the library's output off stdout and stderr and lets the error text be read
  // below.
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  // The C call needs a closing zero, which a string_view does not promise.
  const std::string text(ruleset);
  if (nft_run_cmd_from_buffer(ctx.get(), text.c_str()) != 0) {
    std::string why = nft_ctx_get_error_buffer(ctx.get());
    while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
      why.pop_back();
    return std::unexpected(why.empty() ? std::string("nftables refused the ruleset") : why);
  }
  return {};
}

LocalNetworks local_networks() {
  LocalNetworks nets;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return nets;
  // Two addresses in one network give the same prefix, which is kept once.
  const auto add = [](std::vector<std::string>& to, std::string net) {
    if (std::find(to.begin(), to.end(), net) == to.end()) to.push_back(std::move(net));
  };
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface can be listed without an address, and then ifa_addr is null.
    if (!a->ifa_addr || !a->ifa_netmask || !a->ifa_name) continue;
    const std::string_view name(a->ifa_name);
    if (name == "lo" || name.starts_with("tun")) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* addr = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
      const auto length = static_cast<unsigned short>(std::popcount(mask->sin_addr.s_addr));
      const asio::ip::address_v4 ip(ntohl(addr->sin_addr.s_addr));
      add(nets.v4, asio::ip::make_network_v4(ip, length).canonical().to_string());
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* addr = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* mask = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
      unsigned short length = 0;
      for (unsigned char byte : mask->sin6_addr.s6_addr)
        length += static_cast<unsigned short>(std::popcount(byte));
      std::array<unsigned char, 16> bytes{};
      std::memcpy(bytes.data(), addr->sin6_addr.s6_addr, bytes.size());
      const asio::ip::address_v6 ip(bytes);
      // The hold chain lists fe80::/10 itself.
      if (ip.is_link_local()) continue;
      add(nets.v6, asio::ip::make_network_v6(ip, length).canonical().to_string());
    }
  }
  ::freeifaddrs(list);
  return nets;
}

}  // namespace tovu::tunnel
