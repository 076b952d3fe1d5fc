#pragma once
// In-process HTTP fakes for the service clients' tests: a loopback server with scripted answers
// and a request log (with loopback.hpp's listener that never answers and port nobody listens on),
// odd files to put where the store expects its own, and small helpers to drive backend tasks from
// a test thread. Needs tovu_backend.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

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
  bool chunked = false;                // `body` sent in chunks, without a declared length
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
// One thread, one request per connection; the same on both platforms, over Asio.
class FakeServer {
public:
  FakeServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~FakeServer() {
    // Pending delays and drips end with the context: their connections are simply closed.
    io_.stop();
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
  using Socket = asio::ip::tcp::socket;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      asio::error_code ec;
      Socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::make_shared<Socket>(std::move(socket))), asio::detached);
    }
  }

  static std::string status_text(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 201:
        return "Created";
      case 204:
        return "No Content";
      case 302:
        return "Found";
      case 404:
        return "Not Found";
      case 429:
        return "Too Many Requests";
      case 500:
        return "Internal Server Error";
      default:
        return "Status";
    }
  }

  static std::string trim(std::string s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
  }

  asio::awaitable<void> serve(std::shared_ptr<Socket> socket) {
    asio::error_code ec;
    std::string buffer;
    const std::size_t head_size = co_await asio::async_read_until(
        *socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    LoggedRequest entry;
    entry.at = Clock::now();
    const std::string head = buffer.substr(0, head_size);
    buffer.erase(0, head_size);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    entry.method = request_line.substr(0, sp1);
    std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    entry.path = target.substr(0, target.find('?'));
    if (auto q = target.find('?'); q != std::string::npos) entry.query = target.substr(q + 1);
    for (std::size_t at = line_end + 2; at < head.size();) {
      const std::size_t end = head.find("\r\n", at);
      const std::string line = head.substr(at, end - at);
      at = end + 2;
      const auto colon = line.find(':');
      if (line.empty() || colon == std::string::npos) continue;
      entry.headers.emplace(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    const std::size_t content_length = std::stoul(entry.header("Content-Length").value_or("0"));
    if (buffer.size() < content_length) {
      // libcurl waits a second for this before it sends a larger body anyway.
      if (entry.header("Expect") == "100-continue") {
        static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(*socket, asio::buffer(go_on),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      co_await asio::async_read(*socket, asio::dynamic_buffer(buffer),
                                asio::transfer_exactly(content_length - buffer.size()),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    entry.body = buffer.substr(0, content_length);

    Reply reply{404};
    {
      std::lock_guard lock(mutex_);
      log_.push_back(entry);
      auto it = scripts_.find(entry.path);
      if (it != scripts_.end() && !it->second.empty()) {
        reply = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
    }
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(io_, reply.delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + status_text(reply.status) + "\r\n";
    for (const auto& [k, v] : reply.headers)
      out += k + ": " + v + "\r\n";
    if (reply.content_type) out += "Content-Type: " + *reply.content_type + "\r\n";
    out += "Connection: close\r\n";
    auto chunk = [](std::string_view piece) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      return size + std::string(piece) + "\r\n";
    };
    if (reply.chunked && reply.drip.empty()) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < reply.body.size(); at += 1000)
        out += chunk(std::string_view(reply.body).substr(at, 1000));
      out += "0\r\n\r\n";
      co_await asio::async_write(*socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      socket->shutdown(Socket::shutdown_send, ec);
      co_return;
    }
    if (reply.drip.empty()) {
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
      co_await asio::async_write(*socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      socket->shutdown(Socket::shutdown_send, ec);
      co_return;
    }
    // No declared length: chunks until the client hangs up or the server stops.
    out += "Transfer-Encoding: chunked\r\n\r\n";
    out += chunk(reply.body + reply.drip);
    for (;;) {
      co_await asio::async_write(*socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::steady_timer timer(io_, reply.drip_pause);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      out = chunk(reply.drip);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::vector<LoggedRequest> log_;
};

#ifdef _WIN32
// Windows keeps no FIFOs in the file system; what can take a file's name there and still not be
// read as one is a directory. Nothing waits on it, so there is nobody to release.
class IdleFifo {
public:
  explicit IdleFifo(std::filesystem::path path) : path_(std::move(path)) {
    if (!std::filesystem::create_directory(path_))
      throw std::runtime_error("cannot create " + path_.string());
  }
  ~IdleFifo() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  IdleFifo(const IdleFifo&) = delete;
  IdleFifo& operator=(const IdleFifo&) = delete;
  void release() {}

private:
  std::filesystem::path path_;
};

inline void make_sparse_file(const std::filesystem::path& path, const std::string& prefix,
                             std::uintmax_t size) {
  std::ofstream(path, std::ios::binary) << prefix;
  std::filesystem::resize_file(path, size);
}
#else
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
#endif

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
