#pragma once
// The tunnel driver library the Windows core needs beside the executable. On Linux the kernel
// provides the tunnel device, so there is normally nothing to find and this only looks.

#include <filesystem>
#include <optional>

namespace tovu::platform {

// Makes sure wintun.dll lies beside the executable in `exe_dir`, copying it from the resource
// directory or the "binaries" folder. Every failure is ignored.
void ensure_wintun(const std::filesystem::path& exe_dir,
                   const std::optional<std::filesystem::path>& resource_dir);

}  // namespace tovu::platform
