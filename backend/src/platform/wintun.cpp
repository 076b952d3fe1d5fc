#include "platform/wintun.hpp"

#include <system_error>
#include <vector>

namespace tovu::platform {

void ensure_wintun(const std::filesystem::path& exe_dir,
                   const std::optional<std::filesystem::path>& resource_dir) {
  std::error_code ec;
  const auto target = exe_dir / "wintun.dll";
  if (std::filesystem::exists(target, ec)) return;
  std::vector<std::filesystem::path> sources;
  if (resource_dir) sources.push_back(*resource_dir / "wintun.dll");
  sources.push_back(exe_dir / "binaries" / "wintun.dll");
  for (const auto& source : sources) {
    if (!std::filesystem::exists(source, ec)) continue;
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec);
    if (std::filesystem::exists(target, ec)) return;
  }
}

}  // namespace tovu::platform
