#include "reader_watch.hpp"

#include <cstdlib>

namespace tovu::shell {

namespace {

constexpr const char* REGISTRY = "org.a11y.atspi.Registry";
constexpr const char* REGISTRY_PATH = "/org/a11y/atspi/registry";
// A reader registers its events one call at a time: start the page again once, after the last.
constexpr guint SETTLE_MS = 500;
// Asked before the page's first process starts: never hold the window long for it.
constexpr gint CALL_TIMEOUT_MS = 2000;

// "Object:StateChanged:Focused" and "object:state-changed:focused" name the same event.
std::vector<std::string> parts(std::string_view event) {
  std::vector<std::string> out(1);
  for (char c : event) {
    if (c == ':')
      out.emplace_back();
    else if (c != '-' && c != '_')
      out.back() += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

// The accessibility bus's address, without starting one: nobody listens where there is none.
std::string a11y_address() {
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) return env;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!session) return {};
  GVariant* reply = g_dbus_connection_call_sync(
      session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr, nullptr);
  g_object_unref(session);
  if (!reply) return {};
  const char* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  std::string out = address ? address : "";
  g_variant_unref(reply);
  return out;
}

}  // namespace

bool event_covered(const std::vector<std::string>& known, std::string_view event) {
  auto wanted = parts(event);
  for (const auto& listener : known) {
    auto have = parts(listener);
    bool covers = true;
    for (size_t i = 0; i < have.size() && !have[i].empty(); ++i) {
      if (i >= wanted.size() || have[i] != wanted[i]) {
        covers = false;
        break;
      }
    }
    if (covers) return true;
  }
  return false;
}

ReaderWatch::ReaderWatch(std::function<void()> restart) : restart_(std::move(restart)) {
  std::string address = a11y_address();
  if (address.empty()) return;
  bus_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!bus_) return;
  // Listen first, then ask: a listener that comes in between is counted twice, never missed.
  subscription_ = g_dbus_connection_signal_subscribe(bus_, REGISTRY, REGISTRY, "EventListenerRegistered",
                                                     REGISTRY_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                     &ReaderWatch::on_registered, this, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, REGISTRY, REGISTRY_PATH, REGISTRY, "GetRegisteredEvents", nullptr, G_VARIANT_TYPE("(a(ss))"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr, nullptr);
  if (!reply) return;
  GVariantIter* it = nullptr;
  g_variant_get(reply, "(a(ss))", &it);
  const char* name = nullptr;
  const char* event = nullptr;
  while (g_variant_iter_loop(it, "(&s&s)", &name, &event))
    known_.emplace_back(event);
  g_variant_iter_free(it);
  g_variant_unref(reply);
}

ReaderWatch::~ReaderWatch() {
  if (settle_) g_source_remove(settle_);
  if (bus_) {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

void ReaderWatch::on_registered(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant* parameters, gpointer self) {
  auto* w = static_cast<ReaderWatch*>(self);
  // (listener, event, properties); older registries leave the properties out.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(parameters) < 2) return;
  GVariant* child = g_variant_get_child_value(parameters, 1);
  std::string event =
      g_variant_is_of_type(child, G_VARIANT_TYPE_STRING) ? g_variant_get_string(child, nullptr) : "";
  g_variant_unref(child);
  if (event_covered(w->known_, event) || event_covered(w->pending_, event)) return;
  w->pending_.emplace_back(event);
  if (w->settle_) g_source_remove(w->settle_);
  w->settle_ = g_timeout_add(SETTLE_MS, &ReaderWatch::on_settled, w);
}

gboolean ReaderWatch::on_settled(gpointer self) {
  auto* w = static_cast<ReaderWatch*>(self);
  w->settle_ = 0;
  // The next process asks the registry when it starts, so it will know these.
  w->known_.insert(w->known_.end(), w->pending_.begin(), w->pending_.end());
  w->pending_.clear();
  if (w->restart_) w->restart_();
  return G_SOURCE_REMOVE;
}

}  // namespace tovu::shell
