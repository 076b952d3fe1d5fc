#pragma once
// The one seam for starting the tunnel core: as a child of this client (a developer's build, and
// Windows, where the client itself holds the rights), or through the tunnel service, which holds
// the rights on Linux. Whichever starts it, the core's supervision (output, exit, stop, probe)
// is the same.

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

#include "core_config.hpp"
#include "records.hpp"
#include "runtime.hpp"

namespace tovu {

// One output of a started core, read line by line: nothing once it has ended.
class CoreOutput {
public:
  virtual ~CoreOutput() = default;
  virtual Task<std::optional<std::string>> next_line() = 0;
};

// A started core. Dropping it ends a core still running.
class StartedCore {
public:
  virtual ~StartedCore() = default;
  // Its outputs, taken once.
  virtual std::vector<std::unique_ptr<CoreOutput>> take_outputs() = 0;
  // Completes once it has ended: its exit code, or nothing when a signal ended it or the end
  // could not be learnt. Cancellable; a cancelled wait leaves the core running.
  virtual Task<std::optional<int>> wait() = 0;
  // Asks it to end (it undoes its routes and rules), or kills it. False when it has already ended.
  virtual bool terminate() = 0;
  virtual bool kill() = 0;
};

// What one attempt runs: its document on disk (a child start reads it), and what the document was
// made of (the service writes its own from these).
struct CoreLaunch {
  std::string run_json_path;
  std::string run_json;  // its text, as written
  Server server;         // its credentials carry the guest's identity
  std::string log_level;
  ProxyCredentials proxy;    // what the document's local proxy inbound demands
  bool kill_switch = false;  // the document's UDP goes into the tunnel (apply_kill_switch)
};

class CoreLauncher {
public:
  virtual ~CoreLauncher() = default;
  // What the spawn log line names (the core's path, or the service's socket), or the text of why
  // no core can be started from here.
  virtual std::expected<std::string, std::string> locate() const = 0;
  // The started core, or the text the attempt fails with.
  virtual Task<std::expected<std::unique_ptr<StartedCore>, std::string>> start(asio::any_io_executor ex,
                                                                               CoreLaunch launch) = 0;
  // At exit: ends every core of this installation this user still runs, a crashed run's included.
  virtual void end_leftovers(std::chrono::milliseconds grace) = 0;

  // The kill switch: nothing leaves the machine outside the tunnel but to `address` (an IP literal)
  // on `port`. Held again, it is replaced at once. Only the tunnel service can hold one; the child
  // launcher answers with the text of why not.
  virtual Task<std::expected<void, std::string>> hold_switch(asio::any_io_executor ex, std::string address,
                                                             std::uint16_t port);
  virtual Task<void> lift_switch();
  // At exit, from any thread, without waiting: asks for the lift on the way out.
  virtual void lift_switch_now() {}
  virtual bool can_hold_switch() const { return false; }
};

// The text a hold answers with where no kill switch can be held.
inline constexpr std::string_view NO_KILL_SWITCH_HERE =
    "킬 스위치를 쓸 수 없음: 터널 서비스 없이 실행 중입니다(개발용 실행)";

// The core found beside the program (core_candidates), started as a child of this client. It is
// handed its document as the platform says (platform::core_document).
std::unique_ptr<CoreLauncher> child_core_launcher(std::filesystem::path core_dir);

}  // namespace tovu
