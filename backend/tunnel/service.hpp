#pragma once
// The tunnel service: one connection a caller, one core on the machine at a time. A connection may
// start a core (when its caller is allowed), stop or kill its own core, and hears that core's lines
// and its exit; a connection that closes takes its core with it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

#include "killswitch.hpp"
#include "options.hpp"
#include "platform/process.hpp"
#include "policy.hpp"
#include "runtime.hpp"
#include "tunnel_protocol.hpp"

namespace tovu::tunnel {

// How long the login manager gets to answer, the connection's set-up included.
inline constexpr std::chrono::milliseconds SESSION_LOOKUP_BOUND{2500};
// Callers at once; a client needs one.
inline constexpr std::size_t MAX_CONNECTIONS = 32;

struct ServiceSettings {
  Options options;
  std::filesystem::path exe_dir;              // where the core is looked for without --core
  std::optional<std::filesystem::path> ip;    // iproute2, for the clean-up after a core
  std::vector<std::string> core_environment;  // the core's whole environment
  // Who is asked about sessions; replaced in tests of the state machine.
  std::function<SessionAnswer(uid_t)> ask_sessions;
  // Hands a whole ruleset to nftables (blocking); replaced in tests of the state machine.
  std::function<std::expected<void, std::string>(const std::string&)> apply_rules;
  // The machine's own networks, looked up at each hold.
  std::function<LocalNetworks()> local_networks;
};

class Service {
public:
  // `finish` is called once, on the service's executor, with the process's exit code.
  Service(asio::any_io_executor ex, ServiceSettings settings, std::function<void(int)> finish);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Accepts callers on `listener` until shut_down().
  Task<void> run(asio::local::stream_protocol::acceptor listener);
  // Stops accepting, stops the core politely (killed after the grace) and finishes once it is gone.
  Task<void> shut_down();

  struct Connection;
  struct CoreRun;

private:
  Task<void> serve(asio::local::stream_protocol::socket socket);
  Task<void> handle_line(std::shared_ptr<Connection> conn, std::string line);
  Task<void> handle_start(std::shared_ptr<Connection> conn, StartRequest request);
  Task<void> handle_hold(std::shared_ptr<Connection> conn, HoldRequest request);
  Task<void> handle_lift(std::shared_ptr<Connection> conn);
  // Whether the caller may start a core (and so hold the network): the grant, or the refusal's text
  // with the reason for the journal.
  Task<std::expected<Grant, std::pair<std::string, std::string>>> judge(const Caller& caller);
  // On the io thread, briefly blocking: replaces the whole table with `next` and records it once
  // nftables took it, so the table and what we record of it never disagree.
  std::expected<void, std::string> set_table(TableState next);
  // The source guard on or off (a no-op when the administrator switched it off).
  std::expected<void, std::string> set_guard(bool on);
  // Takes the guard away once no core runs; a failure is only logged (a guard left behind drops
  // only what no core of ours should send).
  void unguard(std::string_view why);
  // Lifts the kill switch whoever holds it (grace over, service stopping).
  void lift_hold(std::string_view why);
  void orphan_hold(const std::shared_ptr<Connection>& conn);
  void stop_core(const std::shared_ptr<Connection>& conn, bool now, std::string_view why);
  Task<void> watch_core(std::shared_ptr<Connection> conn, std::shared_ptr<CoreRun> run);
  Task<void> pump(std::shared_ptr<Connection> conn, std::shared_ptr<CoreRun> run, platform::LineReader lines);
  Task<void> clean_up_routes();
  Task<void> refuse(std::shared_ptr<Connection> conn, std::string text, std::string log_reason);
  std::optional<std::filesystem::path> core_path() const;
  void idle_check();
  void finish(int code);

  asio::any_io_executor ex_;
  ServiceSettings settings_;
  std::function<void(int)> finish_;
  bool finished_ = false;
  bool shutting_down_ = false;
  std::optional<asio::local::stream_protocol::acceptor> listener_;
  asio::steady_timer idle_timer_;
  std::size_t connections_ = 0;
  std::uint64_t next_connection_ = 1;
  // The one core on the machine: whose connection it is, and its caller's uid.
  struct Holder {
    std::weak_ptr<Connection> connection;
    uid_t uid = 0;
  };
  std::optional<Holder> holder_;
  // The kill switch: whose connection holds it (none while its grace runs) and for which server.
  struct SwitchHold {
    std::weak_ptr<Connection> connection;
    uid_t uid = 0;
    bool orphaned = false;
    std::uint64_t generation = 0;
  };
  std::optional<SwitchHold> hold_;
  TableState table_;  // what our nftables table holds
  std::uint64_t next_hold_ = 1;
  asio::steady_timer hold_grace_timer_;
};

// The caller behind a connected Unix socket, as the kernel recorded it at connect().
std::optional<Caller> peer_of(int fd);

}  // namespace tovu::tunnel
