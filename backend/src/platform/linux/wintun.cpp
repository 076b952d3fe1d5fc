#include "platform/wintun.hpp"

namespace tovu::platform {

// The kernel's own tunnel device needs no driver library.
void ensure_wintun(const std::filesystem::path&) {}

}  // namespace tovu::platform
