#pragma once
// Asking the login manager (logind, on the system bus) about a user's sessions. Blocking: run it
// off the io thread. The system bus address honours DBUS_SYSTEM_BUS_ADDRESS.

#include <sys/types.h>

#include <chrono>

#include "policy.hpp"

namespace tovu::tunnel {

// Every call, the connection's set-up included, ends within `bound` in all; a bus that does not
// answer in time reads as Unavailable.
SessionAnswer ask_logind(uid_t uid, std::chrono::milliseconds bound);

}  // namespace tovu::tunnel
