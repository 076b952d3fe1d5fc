#include "connection.hpp"

#include <optional>
#include <utility>

#include "auth.hpp"
#include "core.hpp"
#include "core_config.hpp"
#include "platform/process.hpp"
#include "servers.hpp"

namespace tovu {

namespace {

Outcome reject(std::string text) { return std::unexpected(Json(std::move(text))); }

}  // namespace

Task<Outcome> connect_command(App& app, std::string server_id) {
  std::uint64_t generation = 0;
  AppConfig config;
  std::optional<Server> found;
  {
    std::lock_guard lock(app.state.mutex);
    if (auto previous = std::exchange(app.state.core_stop, std::nullopt)) previous->send();
    app.state.stop_requested = false;
    generation = ++app.state.generation;
    config = app.state.config;
    for (const auto& server : app.state.server_list) {
      if (server.id == server_id) {
        found = server;
        break;
      }
    }
  }
  if (!found && server_id == config.server_id) found = fallback_server(config);

  if (!found) {
    fail_connection(app, generation, FailureReason::NoServer, std::nullopt);
    co_return reject("NO_SERVER");
  }
  Server server = std::move(*found);

  {
    std::optional<ConnectionState> changed;
    {
      std::lock_guard lock(app.state.mutex);
      if (app.state.generation == generation) {
        app.state.connection = ConnectionState::connecting(server);
        changed = app.state.connection;
      }
    }
    if (changed) emit_state(app, *changed);
  }

  auto guest = co_await ensure_guest(config, app.store);
  if (!guest) {
    if (guest.error().kind == AuthError::Kind::RateLimited) {
      fail_connection(app, generation, FailureReason::Network, "rate limited (429)");
      co_return reject("RATE_LIMITED");
    }
    fail_connection(app, generation, FailureReason::MissingUuid, guest.error().text);
    co_return reject(guest.error().text);
  }

  if (!server.credentials) {
    fail_connection(app, generation, FailureReason::MissingCredentials, std::nullopt);
    co_return reject("MISSING_CREDENTIALS");
  }
  server.credentials->uuid = *guest;

  auto document = build_core_config(server, config.log_level);
  if (!document) {
    const auto reason = document.error().find("MISSING") != std::string::npos
                            ? FailureReason::MissingCredentials
                            : FailureReason::CoreError;
    fail_connection(app, generation, reason, document.error());
    co_return reject(document.error());
  }
  auto path = write_core_config(*document, app.store.dir);
  if (!path) {
    fail_connection(app, generation, FailureReason::CoreError, path.error());
    co_return reject(path.error());
  }

  ensure_wintun();

  // A core that restarts too quickly races its predecessor for the local proxy port and the
  // tunnel device; the previous one was told to stop above, so give it a moment to be gone.
  co_await wait_for_previous_cores(app, PREVIOUS_CORE_WAIT);

  {
    std::lock_guard lock(app.state.mutex);
    if (app.state.generation != generation) co_return Json(nullptr);
  }

  auto stop = spawn_core(app, std::move(*path), generation, server);
  if (!stop) {
    fail_connection(app, generation, FailureReason::CoreError, stop.error());
    co_return reject(stop.error());
  }

  {
    std::lock_guard lock(app.state.mutex);
    // An attempt that has already failed (a fatal line can arrive before we get here) must not
    // keep its core running.
    if (app.state.generation == generation && app.state.connection.kind != ConnectionState::Kind::Failed) {
      app.state.core_stop = std::move(*stop);
    } else {
      stop->send();
    }
  }
  co_return Json(nullptr);
}

Task<Outcome> disconnect_command(App& app) {
  std::optional<CoreStop> stop;
  ConnectionState disconnecting = ConnectionState::disconnecting();
  {
    std::lock_guard lock(app.state.mutex);
    app.state.stop_requested = true;
    ++app.state.generation;
    app.state.connection = disconnecting;
    stop = std::exchange(app.state.core_stop, std::nullopt);
  }
  emit_state(app, disconnecting);
  if (stop) stop->send();
  ConnectionState idle = ConnectionState::idle();
  {
    std::lock_guard lock(app.state.mutex);
    app.state.connection = idle;
    app.state.stop_requested = false;
  }
  emit_state(app, idle);
  co_return Json(nullptr);
}

void exit_cleanup(App& app) {
  if (app.exiting.exchange(true)) return;
  {
    std::lock_guard lock(app.state.mutex);
    if (auto stop = std::exchange(app.state.core_stop, std::nullopt)) stop->send();
  }
  if (auto dir = core_executable_dir()) {
    std::vector<std::filesystem::path> cores;
    for (const auto* folder : {"", "binaries"})
      for (auto name : platform::CORE_IMAGE_NAMES)
        cores.push_back(*dir / folder / name);
    platform::kill_processes_running(cores);
  }
}

}  // namespace tovu
