#pragma once
// The machine waking from sleep, as the login manager announces it on the system bus
// (org.freedesktop.login1.Manager.PrepareForSleep with false).

#include <functional>
#include <memory>

namespace tovu::resident {

class ResumeWatch {
public:
  virtual ~ResumeWatch() = default;
};

// Calls `resumed` on the main loop after each resume until the watch is dropped; nothing when
// there is no system bus.
std::unique_ptr<ResumeWatch> watch_resume(std::function<void()> resumed);

}  // namespace tovu::resident
