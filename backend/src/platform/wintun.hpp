#pragma once
// The tunnel driver library the Windows core loads from beside the program. Linux's kernel
// provides the tunnel device, so there it does nothing.

#include <filesystem>

namespace tovu::platform {

// Makes sure wintun.dll lies in `exe_dir`, the program's (and the core's) directory, copying it
// from the "binaries" folder there when a packager left it only in that folder. Every failure is
// ignored: the core then says what it misses.
void ensure_wintun(const std::filesystem::path& exe_dir);

}  // namespace tovu::platform
