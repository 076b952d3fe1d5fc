#include "platform/network_watch.hpp"

#include <utility>

#include <asio/post.hpp>

namespace tovu::platform {

ChangeBurst::ChangeBurst(const asio::any_io_executor& ex, std::chrono::milliseconds settle,
                         std::function<void()> changed)
    : timer_(ex), settle_(settle), changed_(std::move(changed)) {}

void ChangeBurst::notice() {
  {
    std::lock_guard lock(mutex_);
    if (pending_ || stopped_) return;
    pending_ = true;
  }
  // The timer is only touched on its executor.
  asio::post(timer_.get_executor(), [self = shared_from_this()] {
    self->timer_.expires_after(self->settle_);
    self->timer_.async_wait([self](asio::error_code ec) {
      std::lock_guard lock(self->mutex_);
      self->pending_ = false;
      if (!ec && !self->stopped_) self->changed_();
    });
  });
}

void ChangeBurst::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

}  // namespace tovu::platform
