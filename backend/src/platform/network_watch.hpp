#pragma once
// Tells when the network under the tunnel changes: a default route or an address comes or goes
// (Wi-Fi to cable, a new address, a link back after sleep). A burst of changes is told once.

#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>

namespace tovu::platform {

class NetworkWatch {
public:
  virtual ~NetworkWatch() = default;
};

// Calls `changed` on `ex` after each burst of changes until the returned watch is dropped. Nothing
// (no watch) where the system cannot tell.
std::unique_ptr<NetworkWatch> watch_network(const asio::any_io_executor& ex, std::function<void()> changed);

}  // namespace tovu::platform
