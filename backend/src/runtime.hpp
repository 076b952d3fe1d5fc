#pragma once
// The asynchronous runtime: a small fixed pool of threads running C++20 coroutines (Asio), sleeps,
// the one-shot stop signal of a tunnel core, and blocking work moved off the pool.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tovu {

template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
public:
  explicit Runtime(unsigned threads = 2);
  ~Runtime();  // stops the pool and joins its threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor();
  asio::io_context& context();

  // Starts an independent task. An exception escaping it is reported on stderr and swallowed.
  void spawn(Task<void> task);
  // Posts a plain function onto the pool.
  void post(std::function<void()> fn);

  // Stops accepting work, cancels what waits and joins the threads. Idempotent.
  void shutdown();

private:
  // Shared with the pool threads, so a thread that outlives a shutdown called from the pool itself
  // still has a context to return from.
  std::shared_ptr<asio::io_context> ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// Starts an independent task on `ex` (a strand, for tasks that must not interleave). An exception
// escaping it is reported on stderr and swallowed.
void spawn_on(const asio::any_io_executor& ex, Task<void> task);

// Suspends the calling task for `d` without holding a pool thread.
Task<void> sleep_for(std::chrono::milliseconds d);

// Runs `fn` on a thread of its own (never on the pool, so a long libcurl transfer cannot starve
// other tasks) and resumes the caller on the pool with its result.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(F fn);

// One-shot stop signal. The sender fires it with send(); dropping the sender without a send wakes
// the receiver the same way. A send after the receiver has gone is ignored.
// Like any I/O object, the receiver must not outlive the context of the executor it was made for.
namespace detail {
struct StopState;
class StopChannel;
}  // namespace detail

class CoreStopReceiver;
class CoreStop {
public:
  CoreStop(CoreStop&&) noexcept;
  CoreStop& operator=(CoreStop&&) noexcept;
  ~CoreStop();
  void send();  // never blocks; idempotent

private:
  friend std::pair<CoreStop, CoreStopReceiver> make_core_stop(asio::any_io_executor ex);
  explicit CoreStop(std::shared_ptr<detail::StopState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::StopState> state_;
};
class CoreStopReceiver {
public:
  CoreStopReceiver(CoreStopReceiver&&) noexcept;
  CoreStopReceiver& operator=(CoreStopReceiver&&) noexcept;
  ~CoreStopReceiver();
  // Completes once the sender has sent or has been dropped.
  Task<void> wait();

private:
  friend std::pair<CoreStop, CoreStopReceiver> make_core_stop(asio::any_io_executor ex);
  explicit CoreStopReceiver(std::shared_ptr<detail::StopChannel> c) : channel_(std::move(c)) {}
  std::shared_ptr<detail::StopChannel> channel_;
};
std::pair<CoreStop, CoreStopReceiver> make_core_stop(asio::any_io_executor ex);

// "First of two" is asio::experimental::awaitable_operators' `a || b`.
//
// g++ 12 coroutine pitfalls: never put a capturing lambda or a braced temporary (`T{...}`) inside
// a co_await expression (the temporary is destroyed twice); build it in its own statement first.
// Take coroutine parameters by value.

// ---- run_blocking, inline because it is a template ------------------------------------------

namespace detail {

// How a blocking job gets back to a context that may be shutting down meanwhile. A Runtime
// registers its context as `owner`: each job then holds the context alive until it has posted its
// completion (the last holder destroys the context, and with it any completion left queued).
// For a context nobody registered, a completion that finds the context shutting down is dropped.
struct BlockingGate {
  std::mutex mutex;
  bool alive = true;
  std::weak_ptr<void> owner;
};
// The gate of the context behind `ex` (one per execution context, created on first use).
std::shared_ptr<BlockingGate> blocking_gate(const asio::any_io_executor& ex);

template <class R>
struct BlockingOutcome {
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;
};

template <class R, class F, class Handler>
struct BlockingJob {
  std::shared_ptr<void> keep_alive;  // first member: released last
  std::shared_ptr<BlockingGate> gate;
  F fn;
  Handler handler;

  void run() {
    BlockingOutcome<R> out;
    try {
      if constexpr (std::is_void_v<R>) {
        std::move(fn)();
        out.value.emplace(true);
      } else {
        out.value.emplace(std::move(fn)());
      }
    } catch (...) {
      out.error = std::current_exception();
    }
    complete(std::move(out));
  }

  void complete(BlockingOutcome<R> out) {
    std::unique_lock lock(gate->mutex);
    if (!gate->alive) {
      // An unowned context is shutting down or gone. Destroying the handler would destroy a
      // coroutine frame whose objects belong to that context, so it is deliberately leaked.
      static_cast<void>(new Handler(std::move(handler)));
      return;
    }
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, Finish{std::move(handler), std::move(out)});
  }

  struct Finish {
    Handler handler;
    BlockingOutcome<R> out;
    void operator()() { std::move(handler)(std::move(out)); }
  };
};

template <class R>
struct InitiateBlocking {
  asio::any_io_executor ex;

  template <class Handler, class F>
  void operator()(Handler&& handler, F&& fn) const {
    using Job = BlockingJob<R, std::decay_t<F>, std::decay_t<Handler>>;
    auto gate = blocking_gate(ex);
    std::shared_ptr<void> keep_alive;
    {
      std::lock_guard lock(gate->mutex);
      keep_alive = gate->owner.lock();
    }
    auto job = std::make_unique<Job>(
        Job{std::move(keep_alive), std::move(gate), std::forward<F>(fn), std::forward<Handler>(handler)});
    try {
      std::thread([j = job.get()] {
        std::unique_ptr<Job> owned(j);
        owned->run();
      }).detach();
      job.release();
    } catch (...) {
      // No thread could be started: report that to the caller, still on the pool.
      BlockingOutcome<R> out;
      out.error = std::current_exception();
      job->complete(std::move(out));
    }
  }
};

template <class R, class F>
Task<BlockingOutcome<R>> run_blocking_outcome(F fn) {
  auto ex = co_await asio::this_coro::executor;
  InitiateBlocking<R> init{ex};
  asio::use_awaitable_t<> token;
  co_return co_await asio::async_initiate<asio::use_awaitable_t<>, void(BlockingOutcome<R>)>(init, token,
                                                                                             std::move(fn));
}

}  // namespace detail

template <class F>
Task<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  detail::BlockingOutcome<R> out = co_await detail::run_blocking_outcome<R>(std::move(fn));
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out.value);
}

}  // namespace tovu
