#include "platform/network_watch.hpp"

// Winsock before windows.h.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace tovu::platform {

namespace {

constexpr std::chrono::milliseconds SETTLE{300};

// The system calls back on threads of its own; each call is carried to the executor, and a burst
// is told once after it settles.
class IpHelperWatch final : public NetworkWatch {
public:
  IpHelperWatch(const asio::any_io_executor& ex, std::function<void()> changed)
      : state_(std::make_shared<State>(ex, std::move(changed))) {}

  bool start() {
    // The context is the member itself: it lives until the callbacks have stopped, and each call
    // copies the state's owner into what it posts.
    void* context = &state_;
    return ::NotifyIpInterfaceChange(AF_UNSPEC, &on_interface, context, FALSE, &interfaces_) == NO_ERROR &&
           ::NotifyUnicastIpAddressChange(AF_UNSPEC, &on_address, context, FALSE, &addresses_) == NO_ERROR &&
           ::NotifyRouteChange2(AF_UNSPEC, &on_route, context, FALSE, &routes_) == NO_ERROR;
  }

  ~IpHelperWatch() override {
    // Returns once no callback runs any more; only then may the state go.
    for (HANDLE* h : {&interfaces_, &addresses_, &routes_}) {
      if (*h) ::CancelMibChangeNotify2(*h);
    }
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }

private:
  struct State {
    State(const asio::any_io_executor& ex, std::function<void()> f) : settle(ex), changed(std::move(f)) {}
    std::mutex mutex;
    bool stopped = false;
    asio::steady_timer settle;
    std::function<void()> changed;
    std::atomic<bool> pending{false};
  };

  static void tell(void* context) {
    std::shared_ptr<State> state = *static_cast<std::shared_ptr<State>*>(context);
    if (state->pending.exchange(true)) return;
    auto ex = state->settle.get_executor();
    asio::post(ex, [state] {
      std::lock_guard lock(state->mutex);
      if (state->stopped) return;
      state->settle.expires_after(SETTLE);
      state->settle.async_wait([state](asio::error_code ec) {
        state->pending = false;
        std::lock_guard lock(state->mutex);
        if (!ec && !state->stopped) state->changed();
      });
    });
  }
  static void WINAPI on_interface(void* context, MIB_IPINTERFACE_ROW*, MIB_NOTIFICATION_TYPE type) {
    if (type != MibInitialNotification) tell(context);
  }
  static void WINAPI on_address(void* context, MIB_UNICASTIPADDRESS_ROW*, MIB_NOTIFICATION_TYPE type) {
    if (type != MibInitialNotification) tell(context);
  }
  static void WINAPI on_route(void* context, MIB_IPFORWARD_ROW2* row, MIB_NOTIFICATION_TYPE type) {
    // Only a default route is a new way out.
    if (type != MibInitialNotification && row && row->DestinationPrefix.PrefixLength == 0) tell(context);
  }

  std::shared_ptr<State> state_;
  HANDLE interfaces_ = nullptr;
  HANDLE addresses_ = nullptr;
  HANDLE routes_ = nullptr;
};

}  // namespace

std::unique_ptr<NetworkWatch> watch_network(const asio::any_io_executor& ex, std::function<void()> changed) {
  auto watch = std::make_unique<IpHelperWatch>(ex, std::move(changed));
  if (!watch->start()) return nullptr;
  return watch;
}

}  // namespace tovu::platform
