#pragma once
// Watching a process the test did not start itself (a core started by the code under test).

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

// Processes running the program at `exe` right now, zombies excluded, in the order /proc lists them.
inline std::vector<int> pids_running(const std::filesystem::path& exe) {
  std::vector<int> pids;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (std::filesystem::read_symlink(it->path() / "exe", link_ec) == exe && running(std::stoi(name)))
      pids.push_back(std::stoi(name));
  }
  return pids;
}

}  // namespace tovu::testing
