// The core through the tunnel service: one connection to its Unix socket per core, the start
// request, then the core's lines and its exit as the service streams them. Closing the connection
// is how the service learns that this client has gone, so it ends the core then.
#include "platform/tunnel_service.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tunnel_protocol.hpp"

namespace tovu::platform {

namespace {

// The service answers a start once the core runs: a socket-activated start plus the core's own
// start-up. Far above that, and short enough that a hung service fails the attempt.
constexpr std::chrono::seconds START_ANSWER_BOUND{15};

using LineChannel = asio::experimental::concurrent_channel<void(asio::error_code, std::string)>;
using EndChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

std::string service_unreachable(const std::filesystem::path& socket, int err) {
  return "터널 서비스에 연결할 수 없음: " + std::string(std::strerror(err)) + " (" + socket.string() + ")";
}

// What one connection shares between its reader and the core's handle.
struct Link {
  explicit Link(asio::any_io_executor ex, int fd)
      : socket(ex, fd),
        lines(std::make_shared<LineChannel>(ex, 256)),
        ended(std::make_shared<EndChannel>(ex)) {}

  asio::posix::stream_descriptor socket;
  std::string buffer;
  std::shared_ptr<LineChannel> lines;
  std::shared_ptr<EndChannel> ended;
  bool exited = false;
  std::optional<int> code;

  // The next answer, or nothing when the connection ended or broke.
  Task<std::optional<std::string>> read_line() {
    asio::error_code ec;
    const std::size_t n =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, tunnel::MAX_REPLY_LINE), '\n',
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    std::string line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    co_return line;
  }

  void finish(std::optional<int> exit_code) {
    if (exited) return;
    exited = true;
    code = exit_code;
    lines->close();
    ended->close();
  }

  // Requests are a few bytes on a local socket with room to spare: sent without waiting.
  bool send(const tunnel::Request& request) {
    if (exited) return false;
    const std::string line = tunnel::request_line(request);
    return ::send(socket.native_handle(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(line.size());
  }
};

// Reads the service's stream until the core's exit: its lines go to the output, its exit ends it.
// A service that goes away ends the core's stream too, with no exit code.
Task<void> read_stream(std::shared_ptr<Link> link) {
  for (;;) {
    auto line = co_await link->read_line();
    if (!line) break;
    auto reply = tunnel::decode_reply(*line);
    if (!reply) continue;
    if (auto* out = std::get_if<tunnel::CoreLine>(&*reply)) {
      asio::error_code ec;
      const asio::error_code none;
      std::string text = std::move(out->text);
      co_await link->lines->async_send(none, std::move(text), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    } else if (auto* exit = std::get_if<tunnel::CoreExit>(&*reply)) {
      link->finish(exit->code);
      co_return;
    }
  }
  link->finish(std::nullopt);
}

class ServiceOutput final : public CoreOutput {
public:
  explicit ServiceOutput(std::shared_ptr<LineChannel> lines) : lines_(std::move(lines)) {}
  Task<std::optional<std::string>> next_line() override {
    asio::error_code ec;
    std::string line = co_await lines_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    co_return line;
  }

private:
  std::shared_ptr<LineChannel> lines_;
};

class ServiceCore final : public StartedCore {
public:
  explicit ServiceCore(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  // The connection closing ends the core at the service, as a dying client's would.
  ~ServiceCore() override {
    asio::error_code ec;
    link_->socket.close(ec);
  }

  std::vector<std::unique_ptr<CoreOutput>> take_outputs() override {
    std::vector<std::unique_ptr<CoreOutput>> outputs;
    if (!taken_) outputs.push_back(std::make_unique<ServiceOutput>(link_->lines));
    taken_ = true;
    return outputs;
  }

  Task<std::optional<int>> wait() override {
    auto link = link_;
    if (!link->exited) {
      asio::error_code ec;
      co_await link->ended->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return link->code;
  }

  bool terminate() override { return link_->send(tunnel::StopRequest{false}); }
  bool kill() override { return link_->send(tunnel::StopRequest{true}); }

private:
  std::shared_ptr<Link> link_;
  bool taken_ = false;
};

class ServiceLauncher final : public CoreLauncher {
public:
  explicit ServiceLauncher(std::filesystem::path socket) : socket_(std::move(socket)) {}

  std::expected<std::string, std::string> locate() const override {
    return "터널 서비스 (" + socket_.string() + ")";
  }

  Task<std::expected<std::unique_ptr<StartedCore>, std::string>> start(asio::any_io_executor ex,
                                                                       CoreLaunch launch) override {
    using namespace asio::experimental::awaitable_operators;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_.string();
    if (path.size() >= sizeof addr.sun_path)
      co_return std::unexpected(service_unreachable(socket_, ENAMETOOLONG));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return std::unexpected(service_unreachable(socket_, errno));
    // A local stream socket connects at once or not at all.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
      const int err = errno;
      ::close(fd);
      co_return std::unexpected(service_unreachable(socket_, err));
    }
    auto link = std::make_shared<Link>(ex, fd);
    tunnel::StartRequest request{std::move(launch.server), std::move(launch.log_level),
                                 std::move(launch.proxy.username), std::move(launch.proxy.password),
                                 launch.kill_switch};
    const std::string line = tunnel::request_line(request);
    asio::error_code ec;
    co_await asio::async_write(link->socket, asio::buffer(line),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(service_unreachable(socket_, ec.value()));

    auto answer = link->read_line();
    auto bound = sleep_for(START_ANSWER_BOUND);
    auto first = co_await (std::move(answer) || std::move(bound));
    if (first.index() == 1)
      co_return std::unexpected(std::string("터널 서비스가 응답하지 않음 (") + path + ")");
    auto& got = std::get<0>(first);
    if (!got) co_return std::unexpected(std::string("터널 서비스가 연결을 끊음 (") + path + ")");
    auto reply = tunnel::decode_reply(*got);
    if (!reply) co_return std::unexpected("터널 서비스의 응답을 읽을 수 없음: " + reply.error());
    if (auto* refused = std::get_if<tunnel::Refused>(&*reply)) co_return std::unexpected(refused->text);
    if (!std::holds_alternative<tunnel::Started>(*reply))
      co_return std::unexpected(std::string("터널 서비스의 응답을 읽을 수 없음"));
    spawn_on(ex, read_stream(link));
    co_return std::make_unique<ServiceCore>(std::move(link));
  }

  // The service ends the cores whose connections close; an exiting client holds no other.
  void end_leftovers(std::chrono::milliseconds) override {}

  // The switch has a connection of its own, kept while it holds: the service lifts it after its
  // grace when that connection ends without a lift (this client crashed).
  Task<std::expected<void, std::string>> hold_switch(asio::any_io_executor ex, std::string address,
                                                     std::uint16_t port) override {
    const tunnel::Request request = tunnel::HoldRequest{std::move(address), port};
    // A service restarted since the last hold closed our connection: one more try on a new one.
    for (int tries = 0; tries < 2; ++tries) {
      if (!switch_link_) {
        auto link = open_link(ex);
        if (!link) co_return std::unexpected(link.error());
        std::lock_guard lock(switch_mutex_);
        switch_link_ = std::move(*link);
      }
      auto answer = co_await ask(switch_link_, request);
      if (!answer) {
        drop_switch_link();
        continue;
      }
      if (auto* refused = std::get_if<tunnel::Refused>(&*answer)) co_return std::unexpected(refused->text);
      if (auto* state = std::get_if<tunnel::SwitchState>(&*answer); state && state->held)
        co_return std::expected<void, std::string>{};
      co_return std::unexpected(std::string("터널 서비스의 응답을 읽을 수 없음"));
    }
    co_return std::unexpected(std::string("터널 서비스가 연결을 끊음 (") + socket_.string() + ")");
  }

  Task<void> lift_switch() override {
    if (!switch_link_) co_return;
    auto link = switch_link_;
    co_await ask(link, tunnel::LiftRequest{});
    // Lifted or not answered: either way the connection goes, and its end lifts it after the grace.
    drop_switch_link();
  }

  bool can_hold_switch() const override { return true; }

  void lift_switch_now() override {
    std::lock_guard lock(switch_mutex_);
    if (!switch_link_) return;
    switch_link_->send(tunnel::LiftRequest{});
    ::shutdown(switch_link_->socket.native_handle(), SHUT_WR);
  }

private:
  std::expected<std::shared_ptr<Link>, std::string> open_link(asio::any_io_executor ex) const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_.string();
    if (path.size() >= sizeof addr.sun_path)
      return std::unexpected(service_unreachable(socket_, ENAMETOOLONG));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(service_unreachable(socket_, errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(service_unreachable(socket_, err));
    }
    return std::make_shared<Link>(ex, fd);
  }

  // One request, its one answer (bounded); nothing when the connection broke or stayed silent.
  static Task<std::optional<tunnel::Reply>> ask(std::shared_ptr<Link> link, tunnel::Request request) {
    using namespace asio::experimental::awaitable_operators;
    if (!link->send(request)) co_return std::nullopt;
    auto answer = link->read_line();
    auto bound = sleep_for(START_ANSWER_BOUND);
    auto first = co_await (std::move(answer) || std::move(bound));
    if (first.index() == 1 || !std::get<0>(first)) co_return std::nullopt;
    auto reply = tunnel::decode_reply(*std::get<0>(first));
    if (!reply) co_return std::nullopt;
    co_return std::move(*reply);
  }

  void drop_switch_link() {
    std::lock_guard lock(switch_mutex_);
    if (!switch_link_) return;
    asio::error_code ec;
    switch_link_->socket.close(ec);
    switch_link_.reset();
  }

  std::filesystem::path socket_;
  std::mutex switch_mutex_;  // lift_switch_now comes from the exiting thread
  std::shared_ptr<Link> switch_link_;
};

}  // namespace

std::unique_ptr<CoreLauncher> tunnel_service_launcher(std::filesystem::path socket) {
  return std::make_unique<ServiceLauncher>(std::move(socket));
}

std::optional<std::filesystem::path> tunnel_service_socket() {
  if (const char* v = std::getenv("TOVU_TUNNEL_SOCKET"); v && *v) {
    if (std::string_view(v) == "none") return std::nullopt;
    return std::filesystem::path(v);
  }
  std::error_code ec;
  const std::filesystem::path installed(tunnel::SOCKET_PATH);
  if (std::filesystem::is_socket(installed, ec)) return installed;
  return std::nullopt;
}

}  // namespace tovu::platform
