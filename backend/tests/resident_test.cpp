// The resident's host on Linux: backend events reach the resident only on the main thread, through
// its loop, and none after the resident closed it. At every quit while connected, the core's exit
// watcher emits from the pool after GLib's loop has ended: an event must then neither run on the
// pool's thread nor reach the objects being torn down.
#include <gtest/gtest.h>

#include <glib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "resident.hpp"

namespace tovu {
namespace {

struct Routed {
  std::string event;
  std::thread::id thread;
};

class EventPostTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Whatever an earlier test left on the default context is not ours to see.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  resident::EventPost host{[this](const std::string& event, const Json&, std::int64_t) {
                             std::lock_guard lock(mutex);
                             routed.push_back({event, std::this_thread::get_id()});
                             if (loop) g_main_loop_quit(loop);
                           },
                           nullptr};

  void emit_from_pool(const char* event) {
    std::thread pool([&] { host.emit(event, nullptr); });
    pool.join();
  }

  // Runs the default context's loop until something is routed, or two seconds.
  void run_loop() {
    loop = g_main_loop_new(nullptr, FALSE);
    guint bound = g_timeout_add(
        2000,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_source_remove(bound);
    g_main_loop_unref(loop);
    loop = nullptr;
  }

  std::mutex mutex;
  std::vector<Routed> routed;
  GMainLoop* loop = nullptr;
  const std::thread::id main = std::this_thread::get_id();
};

TEST_F(EventPostTest, EventsRunOnTheMainLoopAndNotAfterClose) {
  // While the loop runs: the pool's event is routed by the loop, on the main thread.
  std::thread pool([&] { host.emit("vpn://state", nullptr); });
  run_loop();
  pool.join();
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].event, "vpn://state");
  EXPECT_EQ(routed[0].thread, main);

  // The loop has ended and nobody owns the default context (g_application_run has returned): a late
  // event waits for the main thread instead of running on the emitting one.
  emit_from_pool("vpn://log");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(routed.size(), 1u) << "routed on the emitting thread after the loop ended";
  }

  // Closed for the tear-down: what was on its way, and what comes later, is dropped even when the
  // context runs again (a wait for the window process iterates it).
  host.close();
  emit_from_pool("vpn://state");
  host.emit("vpn://log", nullptr);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(routed.size(), 1u);
  EXPECT_FALSE(host.set_tray_connected(true));
}

}  // namespace
}  // namespace tovu
