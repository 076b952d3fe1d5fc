#pragma once
// Guest registration: the VLESS identity from guest.json, else a fresh one from the service.

#include <chrono>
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

// How long each registration attempt may take, and the unit of the waits between attempts
// (attempt n failing waits (n + 1) units). Tests shorten them.
struct RegistrationTimings {
  std::chrono::milliseconds attempt_timeout{15000};
  std::chrono::milliseconds pause_unit{1000};
};

// The stored vpn_uuid when there is a non-blank one; otherwise registers (3 attempts, waits of
// 1 and 2 pause units, 429 ends at once) and stores the answer. A call that arrives while a
// registration for the same store directory and service is running joins it and gets its result,
// failure included, instead of registering again.
Task<std::expected<std::string, AuthError>> ensure_guest(AppConfig config, Store store,
                                                         RegistrationTimings timings = {});

}  // namespace tovu
