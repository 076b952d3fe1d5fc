/*
 * Sends each notice as an asynchronous D-Bus call and keeps the id from the reply, which the next
 * call passes back so that the server replaces the old notice. Pending calls hold a raw pointer to
 * the notifier, and one shared cancellable guards them all.
 */
#include "notifier.hpp"

#include <cstdio>
#include <string>

#include "app_id.hpp"

namespace tovu::resident {

namespace {

constexpr int CALL_TIMEOUT_MS = 5000;

}  // namespace

Notifier::~Notifier() {
  // Answers still on their way must not reach a destroyed notifier.
  g_cancellable_cancel(cancellable_);
  // Pending calls keep their own reference to the cancellable, so on_sent can still run after this
  // object is gone.
  g_object_unref(cancellable_);
}

void Notifier::notify(const std::string& summary, const std::string& body) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "tovuvpn: no session bus for notifications: %s\n", error ? error->message : "");
    if (error) g_error_free(error);
    return;
  }
  const std::string app_id(APP_IDENTIFIER);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Ties the notice to our desktop entry (its name and icon in the notification centre).
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_id.c_str()));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  // An id of 0 asks for a new notice, the nullptr is an empty action list, and -1 leaves the
  // expiry to the server.
  GVariant* args = g_variant_new("(susssasa{sv}i)", "TovuVPN", last_id_, app_id.c_str(), summary.c_str(),
                                 body.c_str(), nullptr, &hints, -1);
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, cancellable_, &Notifier::on_sent, this);
  g_object_unref(bus);
}

void Notifier::on_sent(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // A cancelled call returns before `data` is used, since the notifier is gone by then.
  if (!reply) {
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      std::fprintf(stderr, "tovuvpn: notification not shown: %s\n", error ? error->message : "");
    if (error) g_error_free(error);
    return;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  static_cast<Notifier*>(data)->last_id_ = id;
}

}  // namespace tovu::resident
