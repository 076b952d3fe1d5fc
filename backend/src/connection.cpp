#include "connection.hpp"

#include <algorithm>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "core_config.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/tunnel_service.hpp"
#include "platform/wintun.hpp"
#include "servers.hpp"

namespace tovu {

namespace {

std::filesystem::path resolve_core_dir(const std::optional<std::filesystem::path>& configured) {
  if (configured) return *configured;
  return platform::executable_dir().value_or(std::filesystem::path());
}

std::shared_ptr<CoreLauncher> choose_launcher(const TunnelSettings& settings,
                                              const std::filesystem::path& core_dir) {
  if (settings.launcher) return settings.launcher;
  if (!settings.core_dir) {
    if (auto socket = platform::tunnel_service_socket()) {
      if (auto service = platform::tunnel_service_launcher(*socket)) return service;
    }
  }
  return child_core_launcher(core_dir);
}

}  // namespace

Connection::Connection(Runtime& runtime, Host& host, const AppConfig& config, const Store& store,
                       TunnelSettings settings)
    : host_(host),
      config_(config),
      store_(store),
      settings_(std::move(settings)),
      core_dir_(resolve_core_dir(settings_.core_dir)),
      launcher_(choose_launcher(settings_, core_dir_)),
      core_{settings_.proxy_port, settings_.health},
      strand_(asio::make_strand(runtime.executor())),
      auto_reconnect_(store.load_auto_reconnect()) {}

Connection::~Connection() = default;

// ---- the state ------------------------------------------------------------------------------

bool Connection::transition(std::uint64_t attempt, ConnectionState next) {
  if (attempt != generation_) return false;
  state_ = std::move(next);
  // On the strand, so the page sees the states in the order they were taken.
  try {
    host_.emit("vpn://state", to_json(state_));
  } catch (...) {
  }
  return true;
}

bool Connection::attempt_alive(std::uint64_t attempt) const {
  return attempt == generation_ && failed_attempt_ != attempt;
}

void Connection::fail(std::uint64_t attempt, FailureReason reason, std::optional<std::string> message,
                      FailureKind kind) {
  if (!attempt_alive(attempt)) return;
  const bool dropped = state_.kind == ConnectionState::Kind::Connected;
  failed_attempt_ = attempt;
  stop_core();
  // A first attempt that fails stays failed: the user sees why and decides. Only a tunnel that
  // was up, and the client's own attempts to bring it back, go on by themselves.
  const bool again = intent_ && (dropped || recovering_);
  if (again && !auto_reconnect_) recovering_ = false;
  if (!again || !auto_reconnect_) {
    transition(attempt, ConnectionState::failed(reason, std::move(message), std::nullopt, kind));
    return;
  }
  recovering_ = true;
  // The failed state already says that, and when, the client tries again.
  const auto pause = next_pause();
  transition(attempt, ConnectionState::failed(reason, std::move(message),
                                              ConnectionState::Retry{retries_ + 1, pause}, kind));
  schedule_retry(attempt, dropped ? "연결이 끊어짐" : "다시 연결하지 못함", pause);
}

std::chrono::milliseconds Connection::next_pause() const {
  const auto& pauses = settings_.reconnect_pauses;
  return pauses.empty() ? std::chrono::milliseconds(1000) : pauses[std::min(retries_, pauses.size() - 1)];
}

void Connection::schedule_retry(std::uint64_t attempt, std::string why, std::chrono::milliseconds pause) {
  ++retries_;
  const auto tenths = (pause.count() + 50) / 100;
  std::string seconds = std::to_string(tenths / 10);
  if (tenths % 10) seconds += "." + std::to_string(tenths % 10);
  core_log("[reconnect] " + why + " — " + seconds + "초 후 다시 연결합니다 (" + std::to_string(retries_) +
           "번째)");
  spawn_on(strand_, retry_after(attempt, pause));
}

Task<void> Connection::retry_after(std::uint64_t attempt, std::chrono::milliseconds pause) {
  co_await sleep_for(pause);
  // Any command since (a connect, a disconnect) made this retry stale: the last command stands.
  if (attempt != generation_ || !intent_ || !recovering_) co_return;
  std::string server_id = *intent_;
  co_await begin_attempt(std::move(server_id));
}

bool Connection::watching(std::uint64_t attempt) const {
  return attempt_alive(attempt) && state_.kind == ConnectionState::Kind::Connected;
}

Task<void> Connection::watch(std::uint64_t attempt) {
  auto timer = std::make_shared<asio::steady_timer>(strand_);
  watch_timer_ = timer;
  int missed = 0;
  while (watching(attempt)) {
    timer->expires_after(missed ? settings_.watch.recheck : settings_.watch.interval);
    asio::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!watching(attempt)) break;
    const bool answered = co_await tunnel_answers(core_.proxy_port, settings_.watch.timeout);
    if (!watching(attempt)) break;
    if (answered) {
      missed = 0;
      continue;
    }
    ++missed;
    core_log("[health] 터널 응답 없음 " + std::to_string(missed) + "/" +
             std::to_string(settings_.watch.misses));
    if (missed >= settings_.watch.misses) {
      fail(attempt, FailureReason::CoreError, std::string(TUNNEL_STOPPED_ANSWERING),
           FailureKind::TunnelStopped);
      break;
    }
  }
  if (watch_timer_ == timer) watch_timer_.reset();
}

void Connection::check_now(std::string why) {
  asio::post(strand_, [this, why = std::move(why)] {
    if (!watch_timer_ || state_.kind != ConnectionState::Kind::Connected) return;
    core_log("[health] " + why + " — 터널을 바로 확인합니다");
    watch_timer_->cancel();
  });
}

void Connection::stop_core() {
  if (auto stop = std::exchange(core_stop_, std::nullopt)) stop->send();
}

// ---- commands -------------------------------------------------------------------------------

Task<ConnectResult> Connection::connect(std::string server_id) {
  intent_ = server_id;
  recovering_ = false;
  retries_ = 0;
  co_return co_await begin_attempt(std::move(server_id));
}

Task<ConnectResult> Connection::begin_attempt(std::string server_id) {
  const std::uint64_t attempt = ++generation_;
  stop_core();

  std::optional<Server> found;
  for (const auto& server : server_list_) {
    if (server.id == server_id) {
      found = server;
      break;
    }
  }
  if (!found && server_id == config_.server_id) found = fallback_server(config_);
  if (!found) {
    fail(attempt, FailureReason::NoServer, std::nullopt);
    co_return std::unexpected(std::string("NO_SERVER"));
  }
  Server server = std::move(*found);
  transition(attempt, ConnectionState::connecting(server));

  auto guest = co_await ensure_guest(config_, store_, settings_.registration);
  if (!guest) {
    if (guest.error().kind == AuthError::Kind::RateLimited) {
      fail(attempt, FailureReason::Network, "rate limited (429)", FailureKind::RateLimited);
      co_return std::unexpected(std::string("RATE_LIMITED"));
    }
    fail(attempt, FailureReason::MissingUuid, guest.error().text, FailureKind::NoNetwork);
    co_return std::unexpected(guest.error().text);
  }

  if (!server.credentials) {
    fail(attempt, FailureReason::MissingCredentials, std::nullopt);
    co_return std::unexpected(std::string("MISSING_CREDENTIALS"));
  }
  server.credentials->uuid = *guest;

  auto document = build_core_config(server, config_.log_level, core_.proxy_port);
  if (!document) {
    std::string text(to_string(document.error()));
    fail(attempt, FailureReason::MissingCredentials, text);
    co_return std::unexpected(std::move(text));
  }

  // The slow write happens off the strand into a file of this attempt's own; only the rename to
  // run.json below, under the generation check and right before the start, makes it the document
  // a core reads. So a superseded attempt can never hand its server to a newer attempt's core.
  auto stage = [doc = std::move(*document), dir = store_.dir, attempt] {
    return stage_core_config(doc, dir, attempt);
  };
  auto staged = co_await run_blocking(std::move(stage));
  if (!staged) {
    fail(attempt, FailureReason::CoreError, staged.error());
    co_return std::unexpected(staged.error());
  }

  platform::ensure_wintun(core_dir_);

  // A core that starts too soon races its predecessor for the local proxy port and the tunnel
  // device; every older core was told to stop, so wait for them to be gone. A superseded attempt
  // does not wait: the core alive may be the newer attempt's own.
  if (attempt == generation_) co_await live_.wait_all_gone(settings_.previous_core_wait);

  if (attempt != generation_) {
    std::error_code ec;
    std::filesystem::remove(*staged, ec);
    co_return ConnectResult{};
  }
  auto path = commit_core_config(*staged);
  if (!path) {
    fail(attempt, FailureReason::CoreError, path.error());
    co_return std::unexpected(path.error());
  }
  CoreLaunch launch{std::move(*path), server, config_.log_level};
  auto spawn = spawn_core(strand_, *this, live_, *launcher_, core_, std::move(launch), attempt);
  auto stop = co_await std::move(spawn);
  if (!stop) {
    fail(attempt, FailureReason::CoreError, stop.error(), FailureKind::NoCore);
    co_return std::unexpected(stop.error());
  }
  // A start through the service takes a round trip, in which a newer command may have come: the
  // core it started then belongs to nobody and is stopped at once.
  if (attempt != generation_) {
    stop->send();
    co_return ConnectResult{};
  }
  core_stop_ = std::move(*stop);
  co_return ConnectResult{};
}

Task<void> Connection::disconnect() {
  intent_.reset();
  recovering_ = false;
  retries_ = 0;
  // One strand step: no command can land between disconnecting and idle.
  const std::uint64_t attempt = ++generation_;
  transition(attempt, ConnectionState::disconnecting());
  stop_core();
  transition(attempt, ConnectionState::idle());
  co_return;
}

Task<ConnectionState> Connection::state() { co_return state_; }

Task<bool> Connection::auto_reconnect() { co_return auto_reconnect_; }

Task<void> Connection::set_auto_reconnect(bool enabled) {
  auto_reconnect_ = enabled;
  // Off stops a recovery under way: the failed state stays, as the user now asked.
  if (!enabled) recovering_ = false;
  co_return;
}

Task<ConnectionState> Connection::snapshot() {
  auto read = state();
  co_return co_await asio::co_spawn(strand_, std::move(read), asio::use_awaitable);
}

Task<void> Connection::replace_server_list(std::vector<Server> list) {
  server_list_ = std::move(list);
  co_return;
}

Task<void> Connection::set_server_list(std::vector<Server> list) {
  auto replace = replace_server_list(std::move(list));
  co_await asio::co_spawn(strand_, std::move(replace), asio::use_awaitable);
}

void Connection::end_cores() {
  asio::post(strand_, [this] { stop_core(); });
  launcher_->end_leftovers(CORE_STOP_GRACE);
}

// ---- what the core reports ------------------------------------------------------------------

void Connection::core_log(std::string text) {
  try {
    host_.emit("vpn://log", Json(std::move(text)));
  } catch (...) {
  }
}

void Connection::core_fatal(std::uint64_t attempt, std::string line) {
  const bool up = state_.kind == ConnectionState::Kind::Connected;
  const FailureKind kind = line.find("address already in use") != std::string::npos ? FailureKind::PortInUse
                           : up ? FailureKind::TunnelStopped
                                : FailureKind::CoreRefused;
  fail(attempt, FailureReason::CoreError, std::move(line), kind);
}

void Connection::core_exited(std::uint64_t attempt) {
  const bool up = state_.kind == ConnectionState::Kind::Connected;
  fail(attempt, FailureReason::CoreError, "sing-box 프로세스가 종료됨",
       up ? FailureKind::TunnelStopped : FailureKind::CoreRefused);
}

void Connection::core_healthy(std::uint64_t attempt, const Server& server) {
  if (!attempt_alive(attempt)) return;
  if (state_.kind != ConnectionState::Kind::Connecting && state_.kind != ConnectionState::Kind::Connected)
    return;
  if (recovering_) core_log("[reconnect] 다시 연결됨");
  recovering_ = false;
  retries_ = 0;
  transition(attempt, ConnectionState::connected(server));
  spawn_on(strand_, watch(attempt));
}

void Connection::core_unhealthy(std::uint64_t attempt, std::string message) {
  if (!attempt_alive(attempt)) return;
  if (!state_.server) {
    fail(attempt, FailureReason::CoreError, std::move(message));
    return;
  }
  // A tunnel that carries nothing: a server that does not answer at all, or one that refuses us.
  spawn_on(strand_, judge_unhealthy(attempt, *state_.server, std::move(message)));
}

Task<void> Connection::judge_unhealthy(std::uint64_t attempt, Server server, std::string message) {
  const bool answers = co_await server_answers(server.host, server.port, settings_.watch.timeout);
  fail(attempt, FailureReason::CoreError, std::move(message),
       answers ? FailureKind::CredentialsRefused : FailureKind::ServerDown);
}

}  // namespace tovu
