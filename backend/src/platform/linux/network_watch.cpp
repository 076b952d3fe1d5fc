#include "platform/network_watch.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>

#include <asio/posix/stream_descriptor.hpp>

#include <net/if.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tovu::platform {

namespace {

// Changes arrive in bursts (an address, then its routes); one call after the burst settles.
constexpr std::chrono::milliseconds SETTLE{300};

// The messages that say the way out changed: a default route of the main table, or an address.
// The tunnel core's own routes live in a table of their own and never count.
bool way_out_changed(const nlmsghdr* msg) {
  switch (msg->nlmsg_type) {
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
      const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(msg));
      return route->rtm_table == RT_TABLE_MAIN && route->rtm_dst_len == 0;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
      // A tunnel device's address is the tunnel core's own doing, not a new way out.
      const auto* addr = static_cast<const ifaddrmsg*>(NLMSG_DATA(msg));
      char name[IF_NAMESIZE] = {};
      if (!::if_indextoname(addr->ifa_index, name)) return true;  // already gone: it was a way out
      std::error_code ec;
      return !std::filesystem::exists(std::filesystem::path("/sys/class/net") / name / "tun_flags", ec);
    }
    default:
      return false;
  }
}

class NetlinkWatch final : public NetworkWatch {
public:
  NetlinkWatch(const asio::any_io_executor& ex, int fd, std::function<void()> changed)
      : state_(std::make_shared<State>(ex, fd, std::move(changed))) {
    read(state_);
  }
  ~NetlinkWatch() override {
    state_->burst->stop();
    asio::error_code ignored;
    state_->socket.close(ignored);
  }

private:
  struct State {
    State(const asio::any_io_executor& ex, int fd, std::function<void()> f)
        : socket(ex, fd), burst(std::make_shared<ChangeBurst>(ex, SETTLE, std::move(f))) {}
    asio::posix::stream_descriptor socket;
    std::shared_ptr<ChangeBurst> burst;
    std::array<char, 16 * 1024> buffer{};
  };

  static void read(std::shared_ptr<State> state) {
    auto* s = state.get();
    s->socket.async_read_some(asio::buffer(s->buffer),
                              [state = std::move(state)](asio::error_code ec, std::size_t n) mutable {
                                if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
                                  return;
                                if (!ec && changed_in(state->buffer.data(), n)) state->burst->notice();
                                // A full socket buffer (ENOBUFS) loses messages but not the watch: read on.
                                read(std::move(state));
                              });
  }

  static bool changed_in(const char* data, std::size_t n) {
    for (auto* msg = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(msg, n); msg = NLMSG_NEXT(msg, n)) {
      if (way_out_changed(msg)) return true;
    }
    return false;
  }

  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<NetworkWatch> watch_network(const asio::any_io_executor& ex, std::function<void()> changed) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return nullptr;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_ROUTE | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<NetlinkWatch>(ex, fd, std::move(changed));
}

}  // namespace tovu::platform
