#include "auth.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "http.hpp"
#include "json_text.hpp"

namespace tovu {

namespace {

constexpr std::string_view REGISTER_PATH = "auth/register";
constexpr std::string_view DEVICE_ID_HEADER = "X-Device-Id";
constexpr int ATTEMPTS = 3;
constexpr std::chrono::seconds ATTEMPT_TIMEOUT{15};

// An asynchronous lock: waiting suspends the task instead of blocking a pool thread, and the
// holder may cross co_await points. Waiters are woken in arrival order on their own executors.
class AsyncGate {
public:
  Task<void> acquire() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) { enqueue(std::move(handler)); }, asio::use_awaitable);
  }

  void release() {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();  // the gate passes straight to the next waiter
  }

private:
  template <class Handler>
  void enqueue(Handler handler) {
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto wake = [shared] {
      auto ex = asio::get_associated_executor(*shared);
      asio::post(ex, [shared] { std::move (*shared)(); });
    };
    std::unique_lock lock(mutex_);
    if (held_) {
      waiters_.push_back(std::move(wake));
      return;
    }
    held_ = true;
    lock.unlock();
    wake();
  }

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
};

class GateHold {
public:
  explicit GateHold(AsyncGate& g) : gate_(&g) {}
  ~GateHold() { gate_->release(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

private:
  AsyncGate* gate_;
};

// Never destroyed: a task parked at the gate when the process ends must not be torn down by a
// static destructor after its runtime has gone.
AsyncGate& registration_gate() {
  static AsyncGate* gate = new AsyncGate;
  return *gate;
}

std::optional<std::string> stored_uuid(const Store& store) {
  auto creds = store.load_guest();
  if (creds && creds->vpn_uuid && !creds->vpn_uuid->empty()) return creds->vpn_uuid;
  return std::nullopt;
}

struct RegisterResponse {
  std::string device_id;
  std::string vpn_uuid;
};

std::expected<RegisterResponse, std::string> decode_register_response(std::string_view body) {
  auto doc = parse_json_strict(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("expected a JSON object"));
  RegisterResponse out;
  for (auto [name, field] : {std::pair{"device_id", &out.device_id}, std::pair{"vpn_uuid", &out.vpn_uuid}}) {
    auto it = doc->find(name);
    if (it == doc->end()) return std::unexpected("missing member `" + std::string(name) + "`");
    if (!it->is_string()) return std::unexpected("member `" + std::string(name) + "` is not a string");
    *field = it->get<std::string>();
  }
  return out;
}

Task<std::expected<std::string, AuthError>> register_with_service(AppConfig config, Store store,
                                                                  std::optional<std::string> device_id) {
  auto client = http::Client::create(http::ClientOptions{ATTEMPT_TIMEOUT, std::nullopt});
  if (!client) co_return std::unexpected(AuthError::message(client.error()));

  http::Request request;
  request.method = http::Method::Post;
  request.url = config.api_base_url + std::string(REGISTER_PATH);
  if (device_id && !device_id->empty()) {
    request.headers.emplace_back(std::string(DEVICE_ID_HEADER), *device_id);
  }

  std::string last_error = "no attempts made";
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    auto answer = co_await client->send_async(request);
    if (!answer) {
      last_error = answer.error().message;
    } else if (answer->status == 429) {
      co_return std::unexpected(AuthError::rate_limited());
    } else if (answer->status >= 200 && answer->status <= 299) {
      auto decoded = decode_register_response(answer->body);
      if (decoded) {
        // The identity is good even when it cannot be kept; the next call then registers again.
        const GuestCreds creds{decoded->device_id, decoded->vpn_uuid};
        auto save = [&store, &creds] { return store.save_guest(creds); };
        (void)co_await run_blocking(save);
        co_return std::move(decoded->vpn_uuid);
      }
      last_error = "decode error: " + decoded.error();
    } else {
      last_error = "HTTP " + std::to_string(answer->status);
    }
    if (attempt + 1 < ATTEMPTS) {
      co_await sleep_for(std::chrono::seconds(attempt + 1));
    }
  }
  co_return std::unexpected(AuthError::message(std::move(last_error)));
}

}  // namespace

std::string AuthError::command_text() const {
  return kind == Kind::RateLimited ? std::string("RATE_LIMITED") : text;
}

Task<std::expected<std::string, AuthError>> ensure_guest(AppConfig config, Store store) {
  if (auto uuid = stored_uuid(store)) co_return std::move(*uuid);

  AsyncGate& gate = registration_gate();
  co_await gate.acquire();
  GateHold hold(gate);

  // Whoever held the gate before us may have registered meanwhile.
  auto creds = store.load_guest();
  if (creds && creds->vpn_uuid && !creds->vpn_uuid->empty()) co_return std::move(*creds->vpn_uuid);
  std::optional<std::string> device_id = creds ? creds->device_id : std::nullopt;

  co_return co_await register_with_service(std::move(config), std::move(store), std::move(device_id));
}

}  // namespace tovu
