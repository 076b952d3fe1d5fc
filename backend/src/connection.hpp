#pragma once
// The one owner of the connection state: connect and disconnect, the core's reports, and the
// state events, all on one strand, so they take effect in the order they arrive.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "auth.hpp"
#include "config.hpp"
#include "core.hpp"
#include "host.hpp"
#include "records.hpp"
#include "runtime.hpp"
#include "store.hpp"

namespace tovu {

// The watch over a connected tunnel: a look through it every `interval`; after a look that got no
// answer, another after `recheck`; `misses` looks in a row without an answer are a drop. A network
// change or a resume looks at once.
struct WatchTimings {
  std::chrono::milliseconds interval{15000};
  std::chrono::milliseconds recheck{2000};
  int misses = 2;
  std::chrono::milliseconds timeout{2000};  // one request of a look
};

// Paths, port and timings of the tunnel; the defaults are the product's, tests shorten them.
struct TunnelSettings {
  std::optional<std::filesystem::path> core_dir;  // default: the executable's own directory
  // How the core is started. Default: through the tunnel service where this client uses one
  // (platform::tunnel_service_socket), else as a child from core_dir; a suite that names its own
  // core_dir always starts that core as a child.
  std::shared_ptr<CoreLauncher> launcher;
  std::uint16_t proxy_port = HEALTH_INBOUND_PORT;
  HealthTimings health;
  // How long a new start waits for this client's previous cores to be gone.
  std::chrono::milliseconds previous_core_wait{3000};
  RegistrationTimings registration;
  WatchTimings watch;
  // Pauses before each automatic attempt after a drop; the last one repeats.
  std::vector<std::chrono::milliseconds> reconnect_pauses{std::chrono::seconds(1), std::chrono::seconds(2),
                                                          std::chrono::seconds(5), std::chrono::seconds(10),
                                                          std::chrono::seconds(30)};
};

// The watch's failure text: the tunnel was up and stopped carrying traffic.
inline constexpr std::string_view TUNNEL_STOPPED_ANSWERING =
    "연결이 응답하지 않음 — 터널로 트래픽이 흐르지 않습니다";

// The failure text when another program holds the local proxy port: names the program where this
// user may see it, else the command that finds it.
std::string health_port_taken_text(std::uint16_t port);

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

  // The user's intent: stay connected to `server_id` until told otherwise. Answers once the core has
  // been started (or a newer command superseded this one); "connected" arrives later as a state
  // event. A tunnel that was connected and drops by itself is brought back with new attempts
  // (growing pauses) while automatic reconnection is on.
  Task<ConnectResult> connect(std::string server_id);
  // The intent: off. Emits disconnecting, stops the core and any recovery, and answers; idle
  // follows once every core of this client is gone (or after previous_core_wait). Never fails.
  Task<void> disconnect();
  Task<ConnectionState> state();
  // The settings, on the strand: a change is written to the store (the whole record) and taken in
  // memory in one strand step, so changes sent together land in the order sent, in both. A change
  // the store refuses is not taken.
  Task<Settings> settings();
  Task<bool> auto_reconnect();
  Task<std::expected<void, std::string>> set_auto_reconnect(bool enabled);
  Task<std::expected<void, std::string>> set_kill_switch(bool enabled);

  // From any thread: the network changed or the machine woke up (`why`, for the log), so look
  // through a connected tunnel now.
  void check_now(std::string why);

  // The same two from any executor.
  Task<ConnectionState> snapshot();
  Task<void> set_server_list(std::vector<Server> list);

  // At exit, from any thread: stops the current core and ends every core this installation
  // started as this user, an earlier crashed run's included.
  void end_cores();

  const std::filesystem::path& core_dir() const { return core_dir_; }
  const RegistrationTimings& registration() const { return settings_.registration; }
  const LiveCores& live_cores() const { return live_; }

private:
  // The only writer of state_: assigns and emits while `attempt` is current.
  bool transition(std::uint64_t attempt, ConnectionState next);
  // Records the first failure of a live attempt and stops its core; later ones are dropped. A drop
  // of a connected tunnel, or a failed automatic attempt, leads to the next automatic attempt.
  void fail(std::uint64_t attempt, FailureReason reason, std::optional<std::string> message,
            FailureKind kind = FailureKind::Unknown);
  Task<void> judge_unhealthy(std::uint64_t attempt, Server server, std::string message);
  void stop_core();
  // One attempt to the server, under a new generation: what connect does after taking the intent.
  Task<ConnectResult> begin_attempt(std::string server_id);
  std::chrono::milliseconds next_pause() const;
  void schedule_retry(std::uint64_t attempt, std::string why, std::chrono::milliseconds pause);
  Task<void> retry_after(std::uint64_t attempt, std::chrono::milliseconds pause);
  Task<void> watch(std::uint64_t attempt);
  bool watching(std::uint64_t attempt) const;
  Task<void> replace_server_list(std::vector<Server> list);
  Task<void> announce_idle(std::uint64_t attempt);
  // The kill switch follows the intent: `want` is the server it lets through, none to lift it. One
  // keeper applies the latest wish at a time, in order.
  struct SwitchTarget {
    std::string address;
    std::uint16_t port = 0;
    bool operator==(const SwitchTarget&) const = default;
  };
  void want_switch(std::optional<SwitchTarget> want);
  Task<void> keep_switch();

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
  const std::filesystem::path core_dir_;
  std::shared_ptr<CoreLauncher> launcher_;
  CoreSettings core_;
  asio::strand<asio::any_io_executor> strand_;
  LiveCores live_;

  // Strand only.
  ConnectionState state_;
  std::uint64_t generation_ = 0;
  std::optional<std::uint64_t> failed_attempt_;
  std::optional<CoreStop> core_stop_;
  // The failed state an automatic attempt follows, which stays when the attempts are switched off.
  std::optional<ConnectionState> recovery_failure_;
  // The current core's local proxy credentials, which the watch's looks carry.
  ProxyCredentials proxy_;
  std::vector<Server> server_list_;
  std::optional<std::string> intent_;  // the server to stay connected to; none: off
  Settings settings_record_;
  std::optional<SwitchTarget> switch_want_;
  std::optional<SwitchTarget> switch_applied_;
  bool switch_keeper_ = false;
  bool switch_failed_ = false;  // the last hold was refused: the next wish asks again
  bool recovering_ = false;     // attempts under way are the client's own, after a drop
  std::size_t retries_ = 0;
  std::shared_ptr<asio::steady_timer> watch_timer_;  // cancelled to make the watch look now
};

}  // namespace tovu
