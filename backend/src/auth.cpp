#include "auth.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "http.hpp"
#include "json_text.hpp"
#include "limits.hpp"
#include "utf8_text.hpp"

namespace tovu {

namespace {

using GuestResult = std::expected<std::string, AuthError>;

constexpr std::string_view REGISTER_PATH = "auth/register";
constexpr std::string_view DEVICE_ID_HEADER = "X-Device-Id";
constexpr int ATTEMPTS = 3;

// One registration in progress, shared by the caller that runs it and every caller that joined it.
class Registration {
public:
  // Completes once the registration has ended (at once when it already has), resuming the caller
  // on its own executor, with the registration's result.
  Task<GuestResult> result() {
    AddWaiter add{this};
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(add, asio::use_awaitable);
    GuestResult out;
    {
      std::lock_guard lock(mutex_);
      out = *result_;
    }
    co_return out;
  }

  // The first call counts; every waiter is posted to its own executor, never run inline.
  void finish(GuestResult r) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mutex_);
      if (result_) return;
      result_ = std::move(r);
      wake.swap(waiters_);
    }
    for (auto& w : wake)
      w();
  }

private:
  struct AddWaiter {
    Registration* self;
    template <class Handler>
    void operator()(Handler handler) const {
      self->add_waiter(std::move(handler));
    }
  };

  template <class Handler>
  void add_waiter(Handler handler) {
    // std::function wants a copyable target; the handler is move-only.
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto wake = [shared] {
      auto ex = asio::get_associated_executor(*shared);
      asio::post(ex, [shared] { std::move (*shared)(); });
    };
    std::unique_lock lock(mutex_);
    if (!result_) {
      waiters_.push_back(std::move(wake));
      return;
    }
    lock.unlock();
    wake();
  }

  std::mutex mutex_;
  std::optional<GuestResult> result_;
  std::vector<std::function<void()>> waiters_;
};

// Registrations are shared per store directory and service, so independent stores in one process
// (tests, tools) never join each other.
using RegistrationKey = std::pair<std::string, std::string>;

struct Registry {
  std::mutex mutex;
  std::map<RegistrationKey, std::shared_ptr<Registration>> running;
};

// Never destroyed: a task waiting on a registration when the process ends must not be torn down
// by a static destructor after its runtime has gone.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

struct Joined {
  std::shared_ptr<Registration> registration;
  bool leading = false;
};

Joined join_or_lead(const RegistrationKey& key) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto& slot = reg.running[key];
  if (slot) return {slot, false};
  slot = std::make_shared<Registration>();
  return {slot, true};
}

// The leading caller's hold on its registration. Ending it takes the registration out of the
// registry first, so a later caller starts afresh from guest.json, then wakes everyone who joined.
// A leader that unwinds without a result still ends it, so no joiner waits forever.
class Lead {
public:
  Lead(RegistrationKey key, std::shared_ptr<Registration> r)
      : key_(std::move(key)), registration_(std::move(r)) {}
  ~Lead() { finish(std::unexpected(AuthError::message("registration abandoned"))); }
  Lead(const Lead&) = delete;
  Lead& operator=(const Lead&) = delete;

  void finish(GuestResult r) {
    if (!registration_) return;
    {
      Registry& reg = registry();
      std::lock_guard lock(reg.mutex);
      auto it = reg.running.find(key_);
      if (it != reg.running.end() && it->second == registration_) reg.running.erase(it);
    }
    registration_->finish(std::move(r));
    registration_.reset();
  }

private:
  RegistrationKey key_;
  std::shared_ptr<Registration> registration_;
};

// Both ids are stored, sent back as a header and written into run.json: a bounded length and no
// control characters. The service's ids are short printable text.
bool sane_identity_field(std::string_view value) {
  if (value.size() > MAX_IDENTITY_FIELD) return false;
  // CR, LF and NUL are control characters too, so a sane id is always a sendable header value.
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// A blank uuid cannot authenticate (run.json refuses it), so it counts as not registered; so does
// one we would never have stored (a damaged or edited file).
std::optional<std::string> usable_uuid(const std::optional<GuestCreds>& creds) {
  if (creds && creds->vpn_uuid && !is_blank(*creds->vpn_uuid) && sane_identity_field(*creds->vpn_uuid))
    return creds->vpn_uuid;
  return std::nullopt;
}

// A device id we would never have stored (a damaged or edited file) is left out rather than
// making every attempt fail; the service then issues a new one.
std::optional<std::string> device_id_to_send(const std::optional<GuestCreds>& creds) {
  if (!creds || !creds->device_id || creds->device_id->empty()) return std::nullopt;
  if (!sane_identity_field(*creds->device_id)) return std::nullopt;
  return creds->device_id;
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
    if (!sane_identity_field(*field))
      return std::unexpected("member `" + std::string(name) + "` is longer than " +
                             std::to_string(MAX_IDENTITY_FIELD) + " bytes or holds a control character");
  }
  return out;
}

Task<GuestResult> register_with_service(AppConfig config, Store store, std::optional<std::string> device_id,
                                        RegistrationTimings timings) {
  auto client = http::Client::create(http::ClientOptions{timings.attempt_timeout, std::nullopt});
  if (!client) co_return std::unexpected(AuthError::message(client.error()));

  http::Request request;
  request.method = http::Method::Post;
  request.url = config.api_base_url + std::string(REGISTER_PATH);
  if (device_id) request.headers.emplace_back(std::string(DEVICE_ID_HEADER), *device_id);
  request.max_body = MAX_REGISTRATION_BODY;

  std::string last_error = "no attempts made";
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    auto answer = co_await client->send_async(request);
    if (!answer && answer.error().too_large) {
      // Cut off unread: as undecodable as a body that is not JSON.
      last_error = "decode error: " + answer.error().message;
    } else if (!answer) {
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
      co_await sleep_for(timings.pause_unit * (attempt + 1));
    }
  }
  co_return std::unexpected(AuthError::message(std::move(last_error)));
}

}  // namespace

std::string AuthError::command_text() const {
  return kind == Kind::RateLimited ? std::string("RATE_LIMITED") : text;
}

namespace {
// Off the runtime's threads: a file read is blocking work like any other.
Task<std::optional<GuestCreds>> load_guest_off_pool(Store store) {
  auto load = [&store] { return store.load_guest(); };
  co_return co_await run_blocking(load);
}
}  // namespace

Task<GuestResult> ensure_guest(AppConfig config, Store store, RegistrationTimings timings) {
  if (auto uuid = usable_uuid(co_await load_guest_off_pool(store))) co_return std::move(*uuid);

  RegistrationKey key{store.dir.lexically_normal().string(), config.api_base_url};
  Joined joined = join_or_lead(key);
  if (!joined.leading) co_return co_await joined.registration->result();
  Lead lead(std::move(key), std::move(joined.registration));

  // A registration that ended since our first read may have stored an identity.
  auto creds = co_await load_guest_off_pool(store);
  GuestResult result;
  if (auto uuid = usable_uuid(creds)) {
    result = std::move(*uuid);
  } else {
    result = co_await register_with_service(std::move(config), std::move(store), device_id_to_send(creds),
                                            timings);
  }
  lead.finish(result);
  co_return result;
}

}  // namespace tovu
