#pragma once
// Turning a Windows thread's message loop in a test, as the resident's main loop would.

#include <windows.h>

#include <chrono>
#include <functional>

namespace tovu::testing {

// Wine on a loaded machine takes seconds to start a process.
inline constexpr std::chrono::milliseconds PUMP_PATIENCE{60000};

// Runs the loop until `done`; false when `limit` passed first.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = PUMP_PATIENCE) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

}  // namespace tovu::testing
