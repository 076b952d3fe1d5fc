#pragma once
// Screen readers that start while the window is open. In WebKit's sandbox the page's process learns
// which accessibility events are listened to only when it starts (the registry's later notices are
// held back by the sandbox's bus filter), and it sends no event that nobody listened to then. The
// window hears the registry itself and says when a listener wants events the page's process cannot
// know about, so the page can start again in a process that asks afresh.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

namespace tovu::shell {

// True when a listener of `known` (AT-SPI event names as the registry spells them, e.g.
// "Object:StateChanged:Focused"; "Object:" or "Object:StateChanged" stand for all below them)
// already receives `event`.
bool event_covered(const std::vector<std::string>& known, std::string_view event);

class ReaderWatch {
public:
  // `restart` is called on the main thread, once per burst of new listeners.
  explicit ReaderWatch(std::function<void()> restart);
  ~ReaderWatch();
  ReaderWatch(const ReaderWatch&) = delete;
  ReaderWatch& operator=(const ReaderWatch&) = delete;

private:
  static void on_registered(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer self);
  static gboolean on_settled(gpointer self);

  std::function<void()> restart_;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  guint settle_ = 0;
  // What the page's current process was told when it started; then what it will be told next.
  std::vector<std::string> known_;
  std::vector<std::string> pending_;
};

}  // namespace tovu::shell
