#include "nft.hpp"

#include <nftables/libnftables.h>

#include <memory>

namespace tovu::tunnel {

std::expected<void, std::string> apply_nft(std::string_view ruleset) {
  std::unique_ptr<nft_ctx, decltype(&nft_ctx_free)> ctx(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free);
  if (!ctx) return std::unexpected(std::string("nftables: no context"));
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  const std::string text(ruleset);
  if (nft_run_cmd_from_buffer(ctx.get(), text.c_str()) != 0) {
    std::string why = nft_ctx_get_error_buffer(ctx.get());
    while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
      why.pop_back();
    return std::unexpected(why.empty() ? std::string("nftables refused the ruleset") : why);
  }
  return {};
}

}  // namespace tovu::tunnel
