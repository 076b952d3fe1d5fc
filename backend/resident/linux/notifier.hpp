#pragma once
// Desktop notifications through the session's org.freedesktop.Notifications service. A desktop
// without one loses nothing but the notice. Main thread only.

#include <string>

#include <gio/gio.h>

namespace tovu::resident {

class Notifier {
public:
  Notifier() = default;
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Shows the notice, replacing our previous one so they never pile up.
  void notify(const std::string& summary, const std::string& body);

private:
  static void on_sent(GObject* source, GAsyncResult* result, gpointer data);

  GCancellable* cancellable_ = g_cancellable_new();
  guint32 last_id_ = 0;
};

}  // namespace tovu::resident
