#pragma once
// Guest registration: the VLESS identity from guest.json, else a fresh one from the service.

#include <expected>
#include <string>

#include "config.hpp"
#include "runtime.hpp"
#include "store.hpp"

namespace tovu {

struct AuthError {
  enum class Kind { RateLimited, Message } kind = Kind::Message;
  std::string text;  // "RATE_LIMITED" for RateLimited, else the failure text

  // What a command rejects with.
  std::string command_text() const;

  static AuthError rate_limited() { return {Kind::RateLimited, "RATE_LIMITED"}; }
  static AuthError message(std::string t) { return {Kind::Message, std::move(t)}; }
};

// The stored vpn_uuid when there is a non-empty one; otherwise registers (3 attempts, waits of
// 1 s and 2 s, 15 s each, 429 ends at once) and stores the answer. Calls are serialised within the
// process: one that waited re-reads the store first, so two callers never register twice.
Task<std::expected<std::string, AuthError>> ensure_guest(AppConfig config, Store store);

}  // namespace tovu
