#pragma once
// The one owner of the connection state: connect and disconnect, the core's reports, and the
// state events, all on one strand, so they take effect in the order they arrive.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include "auth.hpp"
#include "config.hpp"
#include "core.hpp"
#include "host.hpp"
#include "records.hpp"
#include "runtime.hpp"
#include "store.hpp"

namespace tovu {

// Paths, port and timings of the tunnel; the defaults are the product's, tests shorten them.
struct TunnelSettings {
  std::optional<std::filesystem::path> core_dir;  // default: the executable's own directory
  std::uint16_t proxy_port = HEALTH_INBOUND_PORT;
  HealthTimings health;
  // How long a new start waits for this client's previous cores to be gone.
  std::chrono::milliseconds previous_core_wait{3000};
  RegistrationTimings registration;
};

// Null-free answer of connect: nothing, or the text the command rejects with.
using ConnectResult = std::expected<void, std::string>;

class Connection final : private CoreObserver {
public:
  Connection(Runtime& runtime, Host& host, const AppConfig& config, const Store& store,
             TunnelSettings settings);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The strand. connect, disconnect and state must be started on it, in the order the commands
  // arrive: that order is the order in which they take effect, so the last command stands.
  asio::any_io_executor executor() const { return strand_; }

  // Answers once the core has been started (or a newer command superseded this one); "connected"
  // arrives later as a state event.
  Task<ConnectResult> connect(std::string server_id);
  // Emits disconnecting then idle and stops the core; never fails.
  Task<void> disconnect();
  Task<ConnectionState> state();

  // The same two from any executor.
  Task<ConnectionState> snapshot();
  Task<void> set_server_list(std::vector<Server> list);

  // At exit, from any thread: stops the current core and ends every core this installation
  // started as this user, an earlier crashed run's included.
  void end_cores();

  const std::filesystem::path& core_dir() const { return core_.core_dir; }
  const RegistrationTimings& registration() const { return settings_.registration; }
  const LiveCores& live_cores() const { return live_; }

private:
  // The only writer of state_: assigns and emits while `attempt` is current.
  bool transition(std::uint64_t attempt, ConnectionState next);
  // Records the first failure of a live attempt and stops its core; later ones are dropped.
  void fail(std::uint64_t attempt, FailureReason reason, std::optional<std::string> message);
  void stop_core();
  Task<void> replace_server_list(std::vector<Server> list);

  void core_log(std::string text) override;
  void core_fatal(std::uint64_t attempt, std::string line) override;
  void core_exited(std::uint64_t attempt) override;
  void core_healthy(std::uint64_t attempt, const Server& server) override;
  void core_unhealthy(std::uint64_t attempt, std::string message) override;
  bool attempt_alive(std::uint64_t attempt) const override;

  Host& host_;
  const AppConfig& config_;
  const Store& store_;
  const TunnelSettings settings_;
  CoreSettings core_;
  asio::strand<asio::any_io_executor> strand_;
  LiveCores live_;

  // Strand only.
  ConnectionState state_;
  std::uint64_t generation_ = 0;
  std::optional<std::uint64_t> failed_attempt_;
  std::optional<CoreStop> core_stop_;
  std::vector<Server> server_list_;
};

}  // namespace tovu
