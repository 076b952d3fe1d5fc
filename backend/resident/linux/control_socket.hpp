#pragma once
// The control socket: the command line's way to the running client. A Unix socket in
// $XDG_RUNTIME_DIR/<application id>/, the folder the user's alone (0700), and every peer's uid
// checked by the kernel's word (SO_PEERCRED), so only this user's processes get an answer.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "protocol.hpp"

namespace tovu::resident {

// $XDG_RUNTIME_DIR/<app id>/control.sock, or an error when the runtime folder is not known.
std::expected<std::filesystem::path, std::string> control_socket_path();

// The resident's end. Main thread only.
class ControlServer {
public:
  // One call from a client; `settle` takes its outcome once, from any thread.
  using Handle = std::function<void(Call call, std::function<void(Outcome)> settle)>;

  // Listens on `path`, making its folder if need be. Fails when the folder or a file in the way is
  // not this user's, or another resident already answers there.
  static std::expected<std::unique_ptr<ControlServer>, std::string> listen(const std::filesystem::path& path,
                                                                           Handle handle);
  ~ControlServer();

  // Every connected client gets every event.
  void broadcast(std::string_view event, const Json& payload, std::int64_t at_ms);

  struct Impl;

private:
  explicit ControlServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The command line's end: a connected, blocking descriptor, checked to be this user's resident.
struct ControlConnectError {
  bool no_client = false;  // nothing listens: no client is running
  std::string text;
};
std::expected<int, ControlConnectError> connect_control(const std::filesystem::path& path);

}  // namespace tovu::resident
