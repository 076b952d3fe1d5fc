#pragma once
// In-process HTTP fakes for the service clients' tests: a loopback server with scripted answers
// and a request log (with loopback.hpp's listener that never answers and port nobody listens on),
// odd files to put where the store expects its own, and small helpers to drive backend tasks from
// a test thread. Needs tovu_backend.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <expected>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <httplib.h>

#include "host.hpp"
#include "loopback.hpp"
#include "runtime.hpp"

namespace tovu::testing {

using Clock = std::chrono::steady_clock;

struct Reply {
  Reply() = default;
  Reply(int status_, std::string body_ = {}, std::optional<std::string> content_type_ = std::nullopt,
        std::vector<std::pair<std::string, std::string>> headers_ = {},
        std::chrono::milliseconds delay_ = std::chrono::milliseconds(0))
      : status(status_),
        body(std::move(body_)),
        content_type(std::move(content_type_)),
        headers(std::move(headers_)),
        delay(delay_) {}

  int status = 200;
  std::string body;
  // Sent as given. Without a content type the answer carries none (when the body is empty).
  std::optional<std::string> content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before answering; cut short when the server stops
  // When not empty, the answer has no declared length: `body`, then `drip` over and over, one
  // piece every `drip_pause`, until the client hangs up or the server stops.
  std::string drip;
  std::chrono::milliseconds drip_pause{0};
};

// An answer that never ends: `piece` every `pause`, chunked.
inline Reply endless_reply(std::string piece, std::chrono::milliseconds pause, std::string content_type) {
  Reply r{200, "", std::move(content_type)};
  r.drip = std::move(piece);
  r.drip_pause = pause;
  return r;
}

struct LoggedRequest {
  std::string method;
  std::string path;  // without the query
  std::string query;
  std::multimap<std::string, std::string> headers;  // names as received
  std::string body;
  Clock::time_point at;

  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(a) == std::tolower(b);
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

// Answers every GET and POST on 127.0.0.1 from a per-path script. Each request takes the next
// scripted reply of its path; the last one repeats. A path without a script answers 404.
class FakeServer {
public:
  FakeServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake server: cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  ~FakeServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    server_.stop();
    thread_.join();
  }

  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/" followed by `path`.
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }

  // `path` starts with "/".
  void script(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    scripts_[path] = std::deque<Reply>(replies.begin(), replies.end());
  }

  std::vector<LoggedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

  std::size_t count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : log_)
      n += r.path == path ? 1 : 0;
    return n;
  }

private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    LoggedRequest entry{req.method, req.path, {}, {}, req.body, Clock::now()};
    for (const auto& [k, v] : req.params) {
      entry.query += (entry.query.empty() ? "" : "&") + k + "=" + v;
    }
    for (const auto& [k, v] : req.headers)
      entry.headers.emplace(k, v);

    Reply reply{404, "", std::nullopt, {}, std::chrono::milliseconds(0)};
    {
      std::unique_lock lock(mutex_);
      log_.push_back(entry);
      auto it = scripts_.find(req.path);
      if (it != scripts_.end() && !it->second.empty()) {
        reply = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
      if (reply.delay.count() > 0) {
        wake_.wait_for(lock, reply.delay, [this] { return stopping_; });
      }
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers)
      res.set_header(k, v);
    if (!reply.drip.empty()) {
      auto provider = [this, reply](std::size_t offset, httplib::DataSink& sink) {
        const std::string piece = offset == 0 ? reply.body + reply.drip : reply.drip;
        if (!sink.write(piece.data(), piece.size())) return false;  // the client hung up
        std::unique_lock lock(mutex_);
        return !wake_.wait_for(lock, reply.drip_pause, [this] { return stopping_; });
      };
      res.set_chunked_content_provider(reply.content_type.value_or("application/octet-stream"), provider);
    } else if (reply.content_type) {
      res.set_content(reply.body, *reply.content_type);
    } else {
      res.body = reply.body;
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::vector<LoggedRequest> log_;
};

// A FIFO nobody writes to, at `path`: a reader that opens it without O_NONBLOCK waits for a writer
// for ever. release() keeps opening and closing it for writing until the object goes, so such a
// reader sees an empty file and a failing test ends instead of hanging.
class IdleFifo {
public:
  explicit IdleFifo(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }
  ~IdleFifo() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (releaser_.joinable()) releaser_.join();
  }
  IdleFifo(const IdleFifo&) = delete;
  IdleFifo& operator=(const IdleFifo&) = delete;

  void release() {
    if (releaser_.joinable()) return;
    releaser_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!wake_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stop_; })) {
        // Fails with ENXIO while no reader waits; then there is nobody to let go.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    });
  }

private:
  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread releaser_;
};

// A file of `size` bytes that starts with `prefix`; the rest is a hole and takes no disk space.
inline void make_sparse_file(const std::filesystem::path& path, const std::string& prefix, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  const bool ok = ::write(fd, prefix.data(), prefix.size()) == static_cast<ssize_t>(prefix.size()) &&
                  ::ftruncate(fd, size) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot fill " + path.string());
}

// Whether `future` is ready within `limit`. When it is not, `late` runs (to let a stuck reader go)
// and the wait goes on, so the caller can still take the result.
template <class T, class F>
bool ready_within(std::future<T>& future, std::chrono::milliseconds limit, F late) {
  if (future.wait_for(limit) == std::future_status::ready) return true;
  late();
  future.wait();
  return false;
}

namespace detail {
template <class T>
Task<void> settle_into(Task<T> task, std::promise<T>* promise) {
  try {
    promise->set_value(co_await std::move(task));
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}
}  // namespace detail

// Starts `task` on the runtime and waits for its result on the calling (test) thread.
template <class T>
std::future<T> start_task(Runtime& rt, Task<T> task, std::promise<T>& promise) {
  auto future = promise.get_future();
  rt.spawn(detail::settle_into(std::move(task), &promise));
  return future;
}

template <class T>
T run_task(Runtime& rt, Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::promise<T> promise;
  auto future = start_task(rt, std::move(task), promise);
  if (future.wait_for(limit) != std::future_status::ready) {
    // The task still owns a pointer to `promise`: stopping here is the only safe way out.
    std::fprintf(stderr, "task did not finish within %lld s\n", static_cast<long long>(limit.count()));
    std::abort();
  }
  return future.get();
}

// Readable forms for comparing results, so a failing check prints JSON rather than bytes.
template <class E>
std::string show(const std::expected<Json, E>& r) {
  if (r) return "ok " + r->dump();
  if constexpr (std::is_same_v<E, Json>) {
    return "err " + r.error().dump();
  } else {
    return "err " + Json(r.error()).dump();
  }
}

inline double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace tovu::testing
