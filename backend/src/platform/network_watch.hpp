#pragma once
// Tells when the network under the tunnel changes: a default route or an address comes or goes
// (Wi-Fi to cable, a new address, a link back after sleep). A burst of changes is told once.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace tovu::platform {

// Turns a burst of change notices (an address, then its routes; several interfaces at once) into
// one call, `settle` after the first notice. Notices may come from any thread; the call is made on
// `ex`, and never once the burst's owner has let it go.
class ChangeBurst : public std::enable_shared_from_this<ChangeBurst> {
public:
  ChangeBurst(const asio::any_io_executor& ex, std::chrono::milliseconds settle,
              std::function<void()> changed);
  void notice();
  void stop();

private:
  asio::steady_timer timer_;
  const std::chrono::milliseconds settle_;
  std::function<void()> changed_;
  std::mutex mutex_;
  bool pending_ = false;
  bool stopped_ = false;
};

class NetworkWatch {
public:
  virtual ~NetworkWatch() = default;
};

// Calls `changed` on `ex` after each burst of changes until the returned watch is dropped. Nothing
// (no watch) where the system cannot tell.
std::unique_ptr<NetworkWatch> watch_network(const asio::any_io_executor& ex, std::function<void()> changed);

}  // namespace tovu::platform
