#include "platform/network_watch.hpp"

// Winsock before windows.h.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <chrono>
#include <utility>

namespace tovu::platform {

namespace {

constexpr std::chrono::milliseconds SETTLE{300};

// The system calls back on threads of its own; each call is carried to the executor, and a burst
// is told once after it settles.
class IpHelperWatch final : public NetworkWatch {
public:
  IpHelperWatch(const asio::any_io_executor& ex, std::function<void()> changed)
      : burst_(std::make_shared<ChangeBurst>(ex, SETTLE, std::move(changed))) {}

  bool start() {
    // The burst outlives every callback: CancelMibChangeNotify2 returns only once none runs.
    void* context = burst_.get();
    return ::NotifyIpInterfaceChange(AF_UNSPEC, &on_interface, context, FALSE, &interfaces_) == NO_ERROR &&
           ::NotifyUnicastIpAddressChange(AF_UNSPEC, &on_address, context, FALSE, &addresses_) == NO_ERROR &&
           ::NotifyRouteChange2(AF_UNSPEC, &on_route, context, FALSE, &routes_) == NO_ERROR;
  }

  ~IpHelperWatch() override {
    for (HANDLE* h : {&interfaces_, &addresses_, &routes_}) {
      if (*h) ::CancelMibChangeNotify2(*h);
    }
    burst_->stop();
  }

private:
  // The system calls back on threads of its own.
  static void WINAPI on_interface(void* context, MIB_IPINTERFACE_ROW*, MIB_NOTIFICATION_TYPE type) {
    if (type != MibInitialNotification) static_cast<ChangeBurst*>(context)->notice();
  }
  static void WINAPI on_address(void* context, MIB_UNICASTIPADDRESS_ROW*, MIB_NOTIFICATION_TYPE type) {
    if (type != MibInitialNotification) static_cast<ChangeBurst*>(context)->notice();
  }
  static void WINAPI on_route(void* context, MIB_IPFORWARD_ROW2* row, MIB_NOTIFICATION_TYPE type) {
    // Only a default route is a new way out.
    if (type != MibInitialNotification && row && row->DestinationPrefix.PrefixLength == 0)
      static_cast<ChangeBurst*>(context)->notice();
  }

  std::shared_ptr<ChangeBurst> burst_;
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
