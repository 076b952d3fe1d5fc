#pragma once
// Turns at the installed client's fixed local proxy port, across test processes.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace tovu::testing {

inline bool loopback_port_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Held for a test's whole run. ctest's health_port lock orders the suites it knows; this file lock
// also orders a suite run by hand beside them. A core the previous holder left may still be going.
class HealthPortLock {
public:
  explicit HealthPortLock(std::uint16_t port) {
    fd_ = ::open("/tmp/tovu-health-port.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!loopback_port_free(port) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~HealthPortLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HealthPortLock(const HealthPortLock&) = delete;
  HealthPortLock& operator=(const HealthPortLock&) = delete;

private:
  int fd_ = -1;
};

}  // namespace tovu::testing
