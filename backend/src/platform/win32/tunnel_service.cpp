// Windows has no tunnel service: the elevated client starts the core itself.
#include "platform/tunnel_service.hpp"

namespace tovu::platform {

std::unique_ptr<CoreLauncher> tunnel_service_launcher(std::filesystem::path) { return nullptr; }

std::optional<std::filesystem::path> tunnel_service_socket() { return std::nullopt; }

}  // namespace tovu::platform
