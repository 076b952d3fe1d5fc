// A burst of network change notices, from any thread, is told once after it settles.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "platform/network_watch.hpp"

namespace tovu::platform {
namespace {

using namespace std::chrono_literals;

bool within(std::chrono::milliseconds limit, const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ChangeBurst, ABurstIsToldOnceAndNothingAfterStop) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  std::atomic<int> told{0};
  auto burst = std::make_shared<ChangeBurst>(io.get_executor(), 100ms, [&told] { ++told; });

  // The system's own threads bring the notices.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&burst] { burst->notice(); });
  for (auto& t : threads)
    t.join();
  EXPECT_TRUE(within(3s, [&] { return told == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(told, 1) << "one burst, one call";

  burst->notice();
  EXPECT_TRUE(within(3s, [&] { return told == 2; })) << "a later change is told again";

  burst->notice();
  burst->stop();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(told, 2) << "nothing once its owner let go";

  work.reset();
  loop.join();
}

}  // namespace
}  // namespace tovu::platform
