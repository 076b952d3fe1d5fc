#pragma once
// The tunnel service's client side: the core started by the service that holds the rights, over
// its Unix socket (Linux). Windows has no such service: the elevated client starts the core.

#include <filesystem>
#include <memory>
#include <optional>

#include "core_launcher.hpp"

namespace tovu::platform {

// A launcher that asks the service listening on `socket`; nothing where there is no service.
std::unique_ptr<CoreLauncher> tunnel_service_launcher(std::filesystem::path socket);

// The service's socket when this client is to use it: TOVU_TUNNEL_SOCKET from a developer's
// environment (tests, a developer with a service of their own; "none" turns it off), else the
// installed service's socket when it is there. Nothing: start the core as a child.
std::optional<std::filesystem::path> tunnel_service_socket();

}  // namespace tovu::platform
