#pragma once
// The tunnel core process: finding and starting it, its output readers, its exit watcher and the
// health probe. It reports what happened and never decides the connection state itself.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "core_config.hpp"
#include "core_launcher.hpp"
#include "platform/process.hpp"
#include "records.hpp"
#include "runtime.hpp"

namespace tovu {

// Two different public connectivity checks, only ever reached through the local proxy inbound.
inline constexpr std::array<std::string_view, 2> HEALTH_PROBE_URLS = {"http://cp.cloudflare.com/generate_204",
                                                                      "http://www.gstatic.com/generate_204"};
inline constexpr int HEALTH_ATTEMPTS = 3;

struct HealthTimings {
  std::chrono::milliseconds first_wait{700};
  std::chrono::milliseconds request_timeout{2000};
  std::chrono::milliseconds retry_pause{1000};
};

// One look through the tunnel while it is up: the probe targets in turn through the local proxy
// port (with its credentials), true on the first answer from 200 to 299.
Task<bool> tunnel_answers(std::uint16_t port, ProxyCredentials proxy, std::chrono::milliseconds timeout);

// Whether the server's port takes a TCP connection within the timeout.
Task<bool> server_answers(std::string host, std::uint16_t port, std::chrono::milliseconds timeout);

// How long a core asked to stop may take before it is killed. The real core closes in milliseconds;
// the bound covers a loaded machine without leaving a hung core for long.
inline constexpr std::chrono::milliseconds CORE_STOP_GRACE{2000};

// Whether a line of the core's output reports a fatal error: its level is FATAL (or PANIC), in the
// running form ("+0900 2026-01-02 15:04:05 FATAL ...", with or without the time) or the start-up
// form ("FATAL[0000] ..."), or the Go runtime reports a panic or a fatal error. Words in the message
// (a host name, a path) never count.
bool is_fatal_core_line(std::string_view line);

// Whether a fatal line says the local proxy inbound could not listen because its port is taken
// ("start inbound/mixed[health-in]: listen tcp ...: bind: address already in use").
bool is_health_port_taken_line(std::string_view line);

// The four places the core is looked for, in order: the directory, then its "binaries" folder,
// each with the two image names in order.
std::vector<std::filesystem::path> core_candidates(const std::filesystem::path& core_dir);

// The first candidate that is a regular file, or the not-found text listing all four.
std::expected<std::filesystem::path, std::string> find_core_executable(const std::filesystem::path& core_dir);

// What a started core reports. Called on the executor its tasks run on (the connection's strand),
// each call tagged with the attempt that started the core.
class CoreObserver {
public:
  virtual ~CoreObserver() = default;
  virtual void core_log(std::string text) = 0;
  virtual void core_fatal(std::uint64_t attempt, std::string line) = 0;
  virtual void core_exited(std::uint64_t attempt) = 0;
  virtual void core_healthy(std::uint64_t attempt, const Server& server) = 0;
  virtual void core_unhealthy(std::uint64_t attempt, std::string message) = 0;
  // The probe goes on only while its attempt is alive: current and not failed.
  virtual bool attempt_alive(std::uint64_t attempt) const = 0;
};

// The cores one client has started and not yet reaped. A core counts from before it can run (a
// slot is taken before the fork) until its exit watcher has reaped it, so a new start can wait for
// every older core to be gone.
class LiveCores {
public:
  class Slot;

  // Taken before starting a core; the exit watcher holds it until the process is reaped.
  std::shared_ptr<Slot> take(asio::any_io_executor ex);
  // Completes once every core alive at the call has been reaped, or after `bound`.
  Task<void> wait_all_gone(std::chrono::milliseconds bound);

  std::size_t alive() const;
  // The most cores this registry ever saw alive at once (for tests and diagnostics).
  std::size_t most_alive() const;

private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<Slot>> slots_;
  std::size_t most_alive_ = 0;
};

struct CoreSettings {
  std::uint16_t proxy_port = HEALTH_INBOUND_PORT;
  HealthTimings health;
  std::chrono::milliseconds stop_grace = CORE_STOP_GRACE;
};

// Starts the core through `launcher` with its output readers, exit watcher and health probe, all
// on `ex`, and returns the sending end of its stop signal once it runs. Does not wait for the core
// to be ready.
Task<std::expected<CoreStop, std::string>> spawn_core(asio::any_io_executor ex, CoreObserver& observer,
                                                      LiveCores& live, CoreLauncher& launcher,
                                                      CoreSettings settings, CoreLaunch launch,
                                                      std::uint64_t attempt);

}  // namespace tovu
