#pragma once
// What every host shares: the setup steps in order, the bridge's messages and the exit clean-up.
// The GTK application and tovu-headless differ only in how messages and events travel.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app.hpp"
#include "commands.hpp"
#include "connection.hpp"
#include "host.hpp"
#include "platform/network_watch.hpp"
#include "protocol.hpp"
#include "runtime.hpp"
#include "store.hpp"

namespace tovu {

struct BackendOptions {
  // Where tovu.config.toml is looked for; the executable's directory when not set.
  std::optional<std::filesystem::path> config_dir;
  // The store; the per-user one when not set.
  std::optional<Store> store;
  TunnelSettings tunnel;
};

class Backend {
public:
  // The first setup steps, in order: configuration, store, shared state, the tunnel library.
  Backend(Runtime& runtime, Host& host, BackendOptions options = {});

  App& app() { return *app_; }

  // The last setup step, after the host's own (the tray): the background registration, whose
  // result is dropped, and the watch on the network under the tunnel. From here on the exit
  // clean-up has cores to end.
  void finish_setup();

  // One message from the page: decoded strictly, then dispatched. `reply` gets the call's id (null
  // when the message could not be read) and the outcome, exactly once.
  using Reply = std::function<void(const Json& id, Outcome outcome)>;
  void handle(std::string_view message, Reply reply);
  // One call already read (the resident reads the window's lines once): `settle` gets its outcome
  // exactly once, from any thread.
  void handle(Call call, std::function<void(Outcome)> settle);

  // Once per process, whoever comes first: stops the current core and ends every core this
  // installation started as this user. Nothing when setup never finished.
  void exit_cleanup();

private:
  std::unique_ptr<App> app_;
  // After app_, so it goes first: it tells the connection of network changes.
  std::unique_ptr<platform::NetworkWatch> network_watch_;
  std::atomic<bool> ready_{false};
};

}  // namespace tovu
