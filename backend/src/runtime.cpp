#include "runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/execution_context.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>

namespace tovu {

namespace {

void report_failure(const char* what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "[runtime] %s: %s\n", what, x.what());
  } catch (...) {
    std::fprintf(stderr, "[runtime] %s: unknown exception\n", what);
  }
}

void report_task_failure(std::exception_ptr e) { report_failure("task failed", e); }

void worker(std::shared_ptr<asio::io_context> ctx) {
  // A throwing posted function must not take the pool thread down with it.
  for (;;) {
    try {
      ctx->run();
      return;
    } catch (...) {
      report_failure("handler failed", std::current_exception());
    }
  }
}

// Flips the gate closed when the context shuts down, before its queues are torn down.
class BlockingGateService : public asio::execution_context::service {
public:
  static asio::execution_context::id id;

  explicit BlockingGateService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), gate(std::make_shared<detail::BlockingGate>()) {}

  std::shared_ptr<detail::BlockingGate> gate;

private:
  void shutdown() override {
    std::lock_guard lock(gate->mutex);
    gate->alive = false;
  }
};
asio::execution_context::id BlockingGateService::id;

}  // namespace

// ---- Runtime ------------------------------------------------------------------------------------

Runtime::Runtime(unsigned threads) {
  threads = std::max(threads, 1u);
  ctx_ = std::make_shared<asio::io_context>(static_cast<int>(threads));
  guard_.emplace(ctx_->get_executor());
  {
    auto gate = detail::blocking_gate(ctx_->get_executor());
    std::lock_guard lock(gate->mutex);
    gate->owner = ctx_;
  }
  try {
    for (unsigned i = 0; i < threads; ++i)
      threads_.emplace_back(worker, ctx_);
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() {
  shutdown();
  std::lock_guard lock(mutex_);
  const auto self = std::this_thread::get_id();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == self) {
      // Destroyed from inside the pool: this thread keeps the context alive until it returns.
      t.detach();
    } else {
      t.join();
    }
  }
  threads_.clear();
}

asio::any_io_executor Runtime::executor() { return ctx_->get_executor(); }

asio::io_context& Runtime::context() { return *ctx_; }

void Runtime::spawn(Task<void> task) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  asio::co_spawn(*ctx_, std::move(task), &report_task_failure);
}

void spawn_on(const asio::any_io_executor& ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), &report_task_failure);
}

void Runtime::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  asio::post(*ctx_, std::move(fn));
}

void Runtime::shutdown() {
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    guard_.reset();
    ctx_->stop();
    const auto self = std::this_thread::get_id();
    const bool on_pool = std::any_of(threads_.begin(), threads_.end(),
                                     [&](const std::thread& t) { return t.get_id() == self; });
    // From a pool thread we only stop: joining here could wait on a pool thread that is itself
    // shutting down. The destructor joins what is left.
    if (on_pool) return;
    for (auto& t : threads_)
      if (t.joinable()) to_join.push_back(std::move(t));
    threads_.clear();
  }
  for (auto& t : to_join)
    t.join();
}

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// ---- run_blocking support -----------------------------------------------------------------------

std::shared_ptr<detail::BlockingGate> detail::blocking_gate(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<BlockingGateService>(ctx).gate;
}

// ---- CoreStop -----------------------------------------------------------------------------------
//
// The receiving side owns a concurrent channel that is never sent on: closing it is the signal,
// and a closed channel wakes every pending and every later receive. The sender holds only a small
// state without any Asio object, so it may outlive the runtime (it sits in the shared state);
// once the receiving side is gone the state's channel pointer is null and a send does nothing.

namespace detail {

// Nothing is ever sent; the payload only gives the signature a shape Asio 1.22 accepts
// (its traits find void(error_code) ambiguous).
using StopChan = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

struct StopState {
  std::mutex mutex;
  bool fired = false;
  StopChan* channel = nullptr;

  void fire() {
    std::lock_guard lock(mutex);
    if (fired) return;
    fired = true;
    // close() only queues the waiting receive on its executor; it never runs it inline.
    if (channel) channel->close();
  }
};

class StopChannel {
public:
  StopChannel(asio::any_io_executor ex, std::shared_ptr<StopState> state)
      : channel(std::move(ex)), state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    state_->channel = &channel;
  }
  ~StopChannel() {
    std::lock_guard lock(state_->mutex);
    state_->channel = nullptr;
  }
  StopChannel(const StopChannel&) = delete;
  StopChannel& operator=(const StopChannel&) = delete;

  StopChan channel;

private:
  std::shared_ptr<StopState> state_;
};

namespace {
Task<void> wait_stop(std::shared_ptr<StopChannel> c) {
  if (!c) co_return;  // a moved-from receiver has nothing to wait for
  asio::error_code ec;
  (void)co_await c->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  // Closed means sent or dropped. Anything else is a cancellation of this wait (for example the
  // losing side of `||`), which must not look like a stop.
  if (ec && ec != asio::experimental::error::channel_closed) throw asio::system_error(ec);
}
}  // namespace

}  // namespace detail

CoreStop::CoreStop(CoreStop&&) noexcept = default;

CoreStop& CoreStop::operator=(CoreStop&& other) noexcept {
  if (this != &other) {
    if (state_) state_->fire();  // the sender being replaced is dropped
    state_ = std::move(other.state_);
  }
  return *this;
}

CoreStop::~CoreStop() {
  if (state_) state_->fire();
}

void CoreStop::send() {
  if (state_) state_->fire();
}

CoreStopReceiver::CoreStopReceiver(CoreStopReceiver&&) noexcept = default;
CoreStopReceiver& CoreStopReceiver::operator=(CoreStopReceiver&&) noexcept = default;
CoreStopReceiver::~CoreStopReceiver() = default;

Task<void> CoreStopReceiver::wait() {
  // The coroutine holds its own reference, so the receiver object may go while it waits.
  return detail::wait_stop(channel_);
}

std::pair<CoreStop, CoreStopReceiver> make_core_stop(asio::any_io_executor ex) {
  auto state = std::make_shared<detail::StopState>();
  auto channel = std::make_shared<detail::StopChannel>(std::move(ex), state);
  return {CoreStop(std::move(state)), CoreStopReceiver(std::move(channel))};
}

}  // namespace tovu
