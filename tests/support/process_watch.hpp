#pragma once
// Watching a process the test did not start itself (a core started by the code under test).

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tovu::testing {

// Alive and not a zombie waiting for a parent that will never reap it.
inline bool running(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, comm, state;
  stat >> pid_text >> comm >> state;
  return state != "Z" && state != "X";
}

inline bool gone_within(int pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (running(pid) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !running(pid);
}

}  // namespace tovu::testing
