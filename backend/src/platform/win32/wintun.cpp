#include "platform/wintun.hpp"

#include <system_error>

namespace tovu::platform {

void ensure_wintun(const std::filesystem::path& exe_dir) {
  std::error_code ec;
  const auto target = exe_dir / "wintun.dll";
  if (std::filesystem::exists(target, ec)) return;
  const auto source = exe_dir / "binaries" / "wintun.dll";
  if (!std::filesystem::exists(source, ec)) return;
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec);
}

}  // namespace tovu::platform
