#include "backend.hpp"

#include <cstdlib>
#include <utility>

#include "auth.hpp"
#include "config.hpp"
#include "platform/platform.hpp"
#include "platform/wintun.hpp"

namespace tovu {

namespace {

// The startup registration: its result is dropped; the page's own register_guest reports.
Task<void> register_in_background(AppConfig config, Store store, RegistrationTimings timings) {
  (void)co_await ensure_guest(std::move(config), std::move(store), timings);
}

// The watch's interval from a developer's environment (the lab's tests shorten it), else the
// product's.
void take_watch_interval(WatchTimings& watch) {
  const char* v = std::getenv("TOVU_WATCH_INTERVAL_MS");
  if (!v || !*v) return;
  char* end = nullptr;
  const long long ms = std::strtoll(v, &end, 10);
  if (end && *end == '\0' && ms >= 100 && ms <= 24LL * 3600 * 1000)
    watch.interval = std::chrono::milliseconds(ms);
}

}  // namespace

Backend::Backend(Runtime& runtime, Host& host, BackendOptions options) {
  take_watch_interval(options.tunnel.watch);
  AppConfig config = load_config(options.config_dir ? options.config_dir : platform::executable_dir());
  Store store = options.store ? std::move(*options.store) : Store::create();
  app_ = std::make_unique<App>(runtime, host, std::move(store), std::move(config), std::move(options.tunnel));
  const auto& dir = app_->connection.core_dir();
  if (!dir.empty()) platform::ensure_wintun(dir);
}

void Backend::finish_setup() {
  app_->runtime.spawn(register_in_background(app_->config, app_->store, app_->connection.registration()));
  // A new way out may have left the tunnel without traffic: look through it at once.
  network_watch_ = platform::watch_network(app_->runtime.executor(),
                                           [this] { app_->connection.check_now("네트워크 변경"); });
  ready_ = true;
}

void Backend::handle(std::string_view message, Reply reply) {
  auto call = decode_call(message);
  if (!call) return reply(Json(nullptr), std::unexpected(Json(std::move(call.error()))));
  Json id = std::move(call->id);
  handle(std::move(*call),
         [reply = std::move(reply), id = std::move(id)](Outcome outcome) { reply(id, std::move(outcome)); });
}

void Backend::handle(Call call, std::function<void(Outcome)> settle) {
  dispatch(*app_, call.command, call.args, std::move(settle));
}

void Backend::exit_cleanup() {
  if (!ready_ || app_->exiting.exchange(true)) return;
  app_->connection.end_cores();
}

}  // namespace tovu
