#include "connection.hpp"

#include <algorithm>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core_config.hpp"
#include "json_text.hpp"
#include "kill_switch.hpp"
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

bool is_ip_literal(const std::string& host) {
  asio::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  return !ec && address.to_string() == host;
}

// The server's address for the kill switch's rule: a literal as it is, a name looked up once (the
// first IPv4 address, else the first), so the rule and the core's dial agree.
Task<std::expected<std::string, std::string>> resolve_host(std::string host) {
  if (is_ip_literal(host)) co_return host;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  asio::error_code ec;
  auto results = co_await resolver.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
  if (ec || results.empty()) co_return std::unexpected("서버 주소를 찾지 못함: " + host);
  std::optional<std::string> first;
  for (const auto& entry : results) {
    const auto address = entry.endpoint().address();
    if (address.is_v4()) co_return address.to_string();
    if (!first) first = address.to_string();
  }
  co_return *first;
}

}  // namespace

std::string health_port_taken_text(std::uint16_t port) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  std::string text = "연결 확인용 로컬 포트(" + where + ")를 다른 프로그램이 이미 쓰고 있습니다";
  if (auto holder = platform::tcp_listener_program(port))
    return text + ": " + *holder + ". 그 프로그램을 끈 뒤 다시 연결하세요";
  return text + ". 어느 프로그램인지는 " + platform::tcp_listener_lookup_command(port) +
         " 로 찾을 수 있습니다. 그 프로그램을 끈 뒤 다시 연결하세요";
}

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
      settings_record_(store.load_settings()) {
  // Attempts are numbered afresh in every run, so a crashed run's staged files are never reused.
  remove_staged_core_configs(store_.dir);
}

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
  if (!again || !settings_record_.auto_reconnect) {
    recovering_ = false;
    transition(attempt, ConnectionState::failed(reason, std::move(message), std::nullopt, kind));
    // A failure that stays is the end of "connected" for now: nothing holds the network.
    want_switch(std::nullopt);
    return;
  }
  recovering_ = true;
  // The failed state already says that, and when, the client tries again.
  const auto pause = next_pause();
  transition(attempt, ConnectionState::failed(reason, std::move(message),
                                              ConnectionState::Retry{retries_ + 1, pause}, kind));
  // What stays if the attempts are switched off: the failure, without the promise of another try.
  recovery_failure_ = state_;
  recovery_failure_->retry.reset();
  if (switch_applied_) core_log("[kill switch] 다시 연결될 때까지 터널 밖으로 나가는 트래픽을 막습니다");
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
    const bool answered = co_await tunnel_answers(core_.proxy_port, proxy_, settings_.watch.timeout);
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

  // With the kill switch on, the core dials the very address the switch lets through.
  const bool kill_switch = settings_record_.kill_switch;
  if (kill_switch && launcher_->can_hold_switch()) {
    auto address = co_await resolve_host(server.host);
    if (attempt != generation_) co_return ConnectResult{};
    if (!address) {
      fail(attempt, FailureReason::Network, address.error());
      co_return std::unexpected(address.error());
    }
    server.host = *address;
    want_switch(SwitchTarget{*address, server.port});
  }

  // Fresh for every attempt: a pair seen once (a leftover run.json) opens no later tunnel.
  ProxyCredentials proxy = draw_proxy_credentials();
  auto document = build_core_config(server, config_.log_level, proxy, core_.proxy_port);
  if (!document) {
    std::string text(to_string(document.error()));
    fail(attempt, FailureReason::MissingCredentials, text);
    co_return std::unexpected(std::move(text));
  }
  if (kill_switch) {
    // Without the service no switch of ours holds: the core's own filters are what there is.
    const bool ours = launcher_->can_hold_switch();
    apply_kill_switch(*document, /*strict_route=*/!ours);
    if (!ours) core_log("[kill switch] 코어의 strict_route만 켭니다: 다시 연결하는 동안에는 막지 못합니다");
  }

  // The text the core is handed, kept apart from the file: a child start that must not read the
  // user's store is given these bytes.
  std::string text;
  try {
    text = to_pretty_text(*document);
  } catch (const std::exception& e) {
    fail(attempt, FailureReason::CoreError, std::string(e.what()));
    co_return std::unexpected(std::string(e.what()));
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
  proxy_ = proxy;
  CoreLaunch launch{std::move(*path),  std::move(text),  server,
                    config_.log_level, std::move(proxy), kill_switch};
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
  const std::uint64_t attempt = ++generation_;
  transition(attempt, ConnectionState::disconnecting());
  stop_core();
  want_switch(std::nullopt);
  // The answer comes at once; "idle" only once the core is gone, and its routes with it (the core
  // removes them before it exits, the service before it reports the exit), so what runs at
  // "idle" finds the direct network. A newer command takes over and no "idle" comes.
  spawn_on(strand_, announce_idle(attempt));
  co_return;
}

Task<void> Connection::announce_idle(std::uint64_t attempt) {
  co_await live_.wait_all_gone(settings_.previous_core_wait);
  transition(attempt, ConnectionState::idle());
}
void Connection::want_switch(std::optional<SwitchTarget> want) {
  switch_want_ = std::move(want);
  if (switch_keeper_ || (switch_want_ == switch_applied_ && !switch_failed_)) return;
  switch_keeper_ = true;
  spawn_on(strand_, keep_switch());
}

Task<void> Connection::keep_switch() {
  while (switch_want_ != switch_applied_) {
    const auto want = switch_want_;
    if (want) {
      auto held = co_await launcher_->hold_switch(strand_, want->address, want->port);
      switch_failed_ = !held;
      if (!held) core_log("[kill switch] " + held.error());
    } else {
      co_await launcher_->lift_switch();
      switch_failed_ = false;
      core_log("[kill switch] 해제됨");
    }
    // A hold that failed counts as applied here: the next attempt asks again, not this loop.
    switch_applied_ = want;
  }
  switch_keeper_ = false;
}

Task<ConnectionState> Connection::state() { co_return state_; }

Task<Settings> Connection::settings() { co_return settings_record_; }

Task<bool> Connection::auto_reconnect() { co_return settings_record_.auto_reconnect; }

Task<std::expected<void, std::string>> Connection::set_auto_reconnect(bool enabled) {
  Settings next = settings_record_;
  next.auto_reconnect = enabled;
  // Written here, on the strand (a small file), not on the pool: two changes sent together must
  // reach the file in the order they reach memory.
  if (auto saved = store_.save_settings(next); !saved) co_return std::unexpected(std::move(saved.error()));
  settings_record_ = next;
  // Off stops a recovery under way: the failed state stays, as the user now asked. An automatic
  // attempt already connecting is ended too, its core stopped, and the failure it followed stands.
  if (!enabled && std::exchange(recovering_, false)) {
    // The failure stays, so nothing holds the network any more.
    want_switch(std::nullopt);
    if (state_.kind == ConnectionState::Kind::Connecting && recovery_failure_) {
      const std::uint64_t attempt = ++generation_;
      stop_core();
      failed_attempt_ = attempt;
      transition(attempt, *recovery_failure_);
    }
  }
  co_return std::expected<void, std::string>{};
}
Task<std::expected<void, std::string>> Connection::set_kill_switch(bool enabled) {
  Settings next = settings_record_;
  next.kill_switch = enabled;
  if (auto saved = store_.save_settings(next); !saved) co_return std::unexpected(std::move(saved.error()));
  settings_record_ = next;
  // Off lifts at once; on takes effect with the next attempt, or now for the tunnel under way.
  if (!enabled) {
    want_switch(std::nullopt);
  } else if (intent_ && state_.kind != ConnectionState::Kind::Failed) {
    if (state_.server && is_ip_literal(state_.server->host))
      want_switch(SwitchTarget{state_.server->host, state_.server->port});
  }
  co_return std::expected<void, std::string>{};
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
  launcher_->lift_switch_now();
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
  const bool port_taken = is_health_port_taken_line(line);
  const FailureKind kind = port_taken ? FailureKind::PortInUse
                           : up       ? FailureKind::TunnelStopped
                                      : FailureKind::CoreRefused;
  // The core's own line is already in the log; the user gets what to do about it.
  if (port_taken) line = health_port_taken_text(core_.proxy_port);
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
