#include "core.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http.hpp"
#include "utf8_text.hpp"

namespace tovu {

// ---- where the core lives ---------------------------------------------------------------------

std::vector<std::filesystem::path> core_candidates(const std::filesystem::path& core_dir) {
  std::vector<std::filesystem::path> candidates;
  for (const auto* folder : {"", "binaries"}) {
    for (auto name : platform::CORE_IMAGE_NAMES) {
      candidates.push_back(*folder ? core_dir / folder / name : core_dir / name);
    }
  }
  return candidates;
}

std::expected<std::filesystem::path, std::string> find_core_executable(
    const std::filesystem::path& core_dir) {
  const auto candidates = core_candidates(core_dir);
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  std::string listed;
  for (const auto& candidate : candidates) {
    if (!listed.empty()) listed += "\n  - ";
    listed += candidate.string();
  }
  return std::unexpected("sing-box.exe 를 찾지 못함. 시도한 경로:\n  - " + listed);
}

// ---- cores still alive ------------------------------------------------------------------------

using GoneChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

namespace {

// Closes its channel when the last holder lets go; a wait on a closed channel returns at once.
class EndMark {
public:
  explicit EndMark(asio::any_io_executor ex) : gone_(std::make_shared<GoneChannel>(std::move(ex))) {}
  ~EndMark() { gone_->close(); }
  EndMark(const EndMark&) = delete;
  EndMark& operator=(const EndMark&) = delete;

  std::shared_ptr<GoneChannel> gone() const { return gone_; }

private:
  std::shared_ptr<GoneChannel> gone_;
};

}  // namespace

// Owned by the exit watcher alone, until the process is reaped.
class LiveCores::Slot : public EndMark {
public:
  using EndMark::EndMark;
};

std::shared_ptr<LiveCores::Slot> LiveCores::take(asio::any_io_executor ex) {
  auto slot = std::make_shared<Slot>(std::move(ex));
  std::lock_guard lock(mutex_);
  std::erase_if(slots_, [](const auto& s) { return s.expired(); });
  slots_.push_back(slot);
  most_alive_ = std::max(most_alive_, slots_.size());
  return slot;
}

std::size_t LiveCores::alive() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return !s.expired(); }));
}

std::size_t LiveCores::most_alive() const {
  std::lock_guard lock(mutex_);
  return most_alive_;
}

namespace {

Task<void> wait_gone(std::shared_ptr<GoneChannel> gone) {
  asio::error_code ec;
  co_await gone->async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

Task<void> wait_gone_at_most(std::shared_ptr<GoneChannel> gone, std::chrono::milliseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  auto waited = wait_gone(std::move(gone));
  auto timer = sleep_for(bound);
  co_await (std::move(waited) || std::move(timer));
}

}  // namespace

Task<void> LiveCores::wait_all_gone(std::chrono::milliseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::shared_ptr<GoneChannel>> waiting;
  {
    std::lock_guard lock(mutex_);
    for (const auto& s : slots_) {
      if (auto slot = s.lock()) waiting.push_back(slot->gone());
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (auto& gone : waiting) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) co_return;
    co_await wait_gone_at_most(std::move(gone), left);
  }
}

// ---- what the core's lines say ----------------------------------------------------------------

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_fatal_level(std::string_view level) { return level == "FATAL" || level == "PANIC"; }

// "-0700 2006-01-02 15:04:05 " at the front of a running line, when the document asks for times.
std::string_view without_timestamp(std::string_view line) {
  constexpr std::size_t width = 26;
  if (line.size() < width || (line[0] != '+' && line[0] != '-') || !all_digits(line.substr(1, 4)) ||
      line[5] != ' ' || !all_digits(line.substr(6, 4)) || line[10] != '-' ||
      !all_digits(line.substr(11, 2)) || line[13] != '-' || !all_digits(line.substr(14, 2)) ||
      line[16] != ' ' || !all_digits(line.substr(17, 2)) || line[19] != ':' ||
      !all_digits(line.substr(20, 2)) || line[22] != ':' || !all_digits(line.substr(23, 2)) ||
      line[25] != ' ') {
    return line;
  }
  return line.substr(width);
}

}  // namespace

bool is_health_port_taken_line(std::string_view line) {
  return line.find("inbound/mixed[health-in]: listen tcp ") != std::string_view::npos &&
         line.ends_with("bind: address already in use");
}

bool is_fatal_core_line(std::string_view line) {
  // The Go runtime's own last words: a panic, or a fatal runtime error.
  if (line.starts_with("panic: ") || line.starts_with("fatal error: ")) return true;
  // Start-up failures, before the core's logger exists: "FATAL[0000] start service: ...".
  if (const auto open = line.find('['); open != std::string_view::npos && open <= 5) {
    const auto close = line.find("] ", open);
    if (is_fatal_level(line.substr(0, open)) && close != std::string_view::npos &&
        all_digits(line.substr(open + 1, close - open - 1))) {
      return true;
    }
  }
  // Running lines: [timestamp] LEVEL message. Host names and paths come after the level, never in it.
  const std::string_view rest = without_timestamp(line);
  return is_fatal_level(rest.substr(0, rest.find(' ')));
}

// ---- the process and its companions -----------------------------------------------------------

namespace {

// How long an exit waits for the output still in the pipes; a grandchild may hold them open.
constexpr std::chrono::milliseconds OUTPUT_DRAIN_BOUND{500};

Task<void> pump_core_output(CoreObserver& observer, std::unique_ptr<CoreOutput> output, std::uint64_t attempt,
                            std::shared_ptr<EndMark> reading) {
  for (;;) {
    auto line = co_await output->next_line();
    if (!line) break;
    // A line that is not UTF-8 is passed on repaired: a pump that stopped reading would leave the
    // core blocked on a full pipe and the tunnel frozen.
    std::string text(trim_end_unicode_space(to_valid_utf8(*line)));
    if (text.empty()) continue;
    const bool fatal = is_fatal_core_line(text);
    observer.core_log(text);
    if (fatal) observer.core_fatal(attempt, std::move(text));
  }
}

Task<void> watch_core_exit(CoreObserver& observer, std::unique_ptr<StartedCore> child, CoreStopReceiver stop,
                           std::uint64_t attempt, std::shared_ptr<LiveCores::Slot> slot,
                           std::shared_ptr<GoneChannel> output_read, std::chrono::milliseconds stop_grace) {
  using namespace asio::experimental::awaitable_operators;
  auto exited = child->wait();
  auto stopped = stop.wait();
  auto first = co_await (std::move(exited) || std::move(stopped));

  if (first.index() == 0) {
    // What the core printed before it ended comes first: its last line usually says why.
    co_await wait_gone_at_most(std::move(output_read), OUTPUT_DRAIN_BOUND);
    const std::optional<int> code = std::get<0>(first);
    observer.core_log("[sing-box exited] code=" +
                      (code ? "Some(" + std::to_string(*code) + ")" : std::string("None")));
    slot.reset();
    observer.core_exited(attempt);
    co_return;
  }
  // Asked first, so the core takes down its routes and rules; killed only when it does not go.
  if (child->terminate()) {
    auto ended = child->wait();
    auto grace = sleep_for(stop_grace);
    auto first_done = co_await (std::move(ended) || std::move(grace));
    if (first_done.index() == 1 && child->kill()) co_await child->wait();
  }
  observer.core_log("[sing-box 종료(요청)]");
  // Last: whoever waits for the cores to be gone may let the observer go as soon as this is done.
  slot.reset();
}

http::ClientOptions health_client_options(std::uint16_t port, ProxyCredentials proxy,
                                          std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  options.proxy = "http://127.0.0.1:" + std::to_string(port);
  options.proxy_username = std::move(proxy.username);
  options.proxy_password = std::move(proxy.password);
  return options;
}

Task<void> probe_tunnel_health(CoreObserver& observer, Server server, std::uint64_t attempt,
                               std::uint16_t port, ProxyCredentials proxy, HealthTimings timings) {
  http::ClientOptions options = health_client_options(port, std::move(proxy), timings.request_timeout);
  auto client = http::Client::create(std::move(options));
  if (!client) {
    observer.core_unhealthy(attempt, "health 클라이언트 생성 실패: " + client.error());
    co_return;
  }

  co_await sleep_for(timings.first_wait);

  for (int n = 1; n <= HEALTH_ATTEMPTS; ++n) {
    if (!observer.attempt_alive(attempt)) co_return;
    for (auto url : HEALTH_PROBE_URLS) {
      http::Request request;
      request.url = std::string(url);
      auto response = co_await client->send_async(std::move(request));
      if (!response || response->status < 200 || response->status > 299) continue;
      // The attempt may have ended while the request was out: a dead attempt's probe says nothing.
      if (!observer.attempt_alive(attempt)) co_return;
      observer.core_log("[health] OK — 실트래픽 확인 (HTTP " + std::to_string(response->status) + " via " +
                        std::string(url) + ")");
      observer.core_healthy(attempt, server);
      co_return;
    }
    if (!observer.attempt_alive(attempt)) co_return;
    observer.core_log("[health] 트래픽 미확인 " + std::to_string(n) + "/" + std::to_string(HEALTH_ATTEMPTS) +
                      " — 재시도…");
    co_await sleep_for(timings.retry_pause);
  }

  if (!observer.attempt_alive(attempt)) co_return;
  observer.core_log("[health] 터널로 트래픽이 흐르지 않음 → 연결 종료(인터넷 복구)");
  observer.core_unhealthy(attempt, "터널이 트래픽을 전달하지 못함 — 서버 자격증명(uuid)/REALITY 확인 필요");
}

}  // namespace

Task<bool> tunnel_answers(std::uint16_t port, ProxyCredentials proxy, std::chrono::milliseconds timeout) {
  http::ClientOptions options = health_client_options(port, std::move(proxy), timeout);
  auto client = http::Client::create(std::move(options));
  if (!client) co_return false;
  for (auto url : HEALTH_PROBE_URLS) {
    http::Request request;
    request.url = std::string(url);
    auto response = co_await client->send_async(std::move(request));
    if (response && response->status >= 200 && response->status <= 299) co_return true;
  }
  co_return false;
}

Task<bool> server_answers(std::string host, std::uint16_t port, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  asio::ip::tcp::socket socket(ex);
  asio::steady_timer timer(ex, timeout);
  asio::error_code resolved, connected, waited;
  auto reach = [&]() -> Task<bool> {
    auto found = co_await resolver.async_resolve(host, std::to_string(port),
                                                 asio::redirect_error(asio::use_awaitable, resolved));
    if (resolved) co_return false;
    co_await asio::async_connect(socket, found, asio::redirect_error(asio::use_awaitable, connected));
    co_return !connected;
  };
  auto first = co_await (reach() || timer.async_wait(asio::redirect_error(asio::use_awaitable, waited)));
  co_return first.index() == 0 && std::get<0>(first);
}

Task<std::expected<CoreStop, std::string>> spawn_core(asio::any_io_executor ex, CoreObserver& observer,
                                                      LiveCores& live, CoreLauncher& launcher,
                                                      CoreSettings settings, CoreLaunch launch,
                                                      std::uint64_t attempt) {
  auto where = launcher.locate();
  if (!where) co_return std::unexpected(where.error());
  observer.core_log("[spawn] sing-box: " + *where);

  // Counted as alive before it can run, so a newer start never misses it.
  auto slot = live.take(ex);
  Server server = launch.server;
  ProxyCredentials proxy = launch.proxy;
  auto started = co_await launcher.start(ex, std::move(launch));
  if (!started) co_return std::unexpected(started.error());
  auto core = std::move(*started);

  // Both pumps hold the mark; it ends when both have read to the end.
  auto reading = std::make_shared<EndMark>(ex);
  auto output_read = reading->gone();
  for (auto& output : core->take_outputs())
    spawn_on(ex, pump_core_output(observer, std::move(output), attempt, reading));
  reading.reset();
  auto [stop, receiver] = make_core_stop(ex);
  spawn_on(ex, watch_core_exit(observer, std::move(core), std::move(receiver), attempt, std::move(slot),
                               std::move(output_read), settings.stop_grace));
  spawn_on(ex, probe_tunnel_health(observer, std::move(server), attempt, settings.proxy_port,
                                   std::move(proxy), settings.health));
  co_return std::move(stop);
}

}  // namespace tovu
