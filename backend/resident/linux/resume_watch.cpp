/*
 * Subscribes to the login manager's sleep signal on the system bus and runs the callback once
 * sleep is over. The watch object owns the subscription and a bus reference, so dropping it ends
 * the callbacks.
 */
#include "linux/resume_watch.hpp"

#include <gio/gio.h>

#include <utility>

namespace tovu::resident {

namespace {

constexpr const char* LOGIN_MANAGER = "org.freedesktop.login1";

class LogindResumeWatch final : public ResumeWatch {
public:
  LogindResumeWatch(GDBusConnection* bus, std::function<void()> resumed)
      : bus_(bus), resumed_(std::move(resumed)) {
    // Only the login manager's own signal counts: the sender is matched by its well-known name.
    subscription_ = g_dbus_connection_signal_subscribe(bus_, LOGIN_MANAGER, "org.freedesktop.login1.Manager",
                                                       "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, &on_signal, this, nullptr);
  }
  ~LogindResumeWatch() override {
    // Unsubscribe while the connection is still held: the subscription carries this object as a
    // raw pointer.
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }

private:
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer self) {
    // g_variant_get needs a matching type, so a signal of another shape is dropped first.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean going_to_sleep = TRUE;
    g_variant_get(parameters, "(b)", &going_to_sleep);
    // True comes before sleep and is ignored; false comes on waking.
    if (!going_to_sleep) static_cast<LogindResumeWatch*>(self)->resumed_();
  }

  GDBusConnection* bus_;
  std::function<void()> resumed_;
  guint subscription_ = 0;
};

}  // namespace

std::unique_ptr<ResumeWatch> watch_resume(std::function<void()> resumed) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!bus) return nullptr;
  // The watch takes over the reference from g_bus_get_sync.
  return std::make_unique<LogindResumeWatch>(bus, std::move(resumed));
}

}  // namespace tovu::resident
