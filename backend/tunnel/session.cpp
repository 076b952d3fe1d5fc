#include "session.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

namespace tovu::tunnel {

namespace {

struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Cancels `cancellable` when `bound` has passed, unless stopped first (the lookup is done).
class Watchdog {
public:
  Watchdog(GCancellable* cancellable, std::chrono::milliseconds bound)
      : thread_([this, cancellable, bound](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          if (!wake_.wait_for(lock, stop, bound, [] { return false; })) {
            if (!stop.stop_requested()) g_cancellable_cancel(cancellable);
          }
        }) {}

private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: joined before the rest goes
};

constexpr const char* LOGIN1 = "org.freedesktop.login1";

class Deadline {
public:
  explicit Deadline(std::chrono::milliseconds bound) : end_(std::chrono::steady_clock::now() + bound) {}
  int left_ms() const {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return left.count() > 1 ? static_cast<int>(left.count()) : 1;
  }

private:
  std::chrono::steady_clock::time_point end_;
};

std::expected<VariantPtr, std::string> call(GDBusConnection* bus, const char* path, const char* interface,
                                            const char* method, GVariant* args, const char* reply_type,
                                            GCancellable* cancellable, const Deadline& deadline) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, LOGIN1, path, interface, method, args, G_VARIANT_TYPE(reply_type),
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, deadline.left_ms(), cancellable, &error);
  if (!reply) return std::unexpected(take_error(error));
  return VariantPtr(reply);
}

std::expected<SessionFacts, std::string> session_facts(GDBusConnection* bus, const char* path,
                                                       GCancellable* cancellable, const Deadline& deadline) {
  auto all = call(bus, path, "org.freedesktop.DBus.Properties", "GetAll",
                  g_variant_new("(s)", "org.freedesktop.login1.Session"), "(a{sv})", cancellable, deadline);
  if (!all) return std::unexpected(all.error());
  VariantPtr dict(g_variant_get_child_value(all->get(), 0));
  SessionFacts facts;
  gboolean flag = FALSE;
  if (g_variant_lookup(dict.get(), "Active", "b", &flag)) facts.active = flag;
  // A session whose remoteness is not told counts as remote.
  facts.remote = true;
  if (g_variant_lookup(dict.get(), "Remote", "b", &flag)) facts.remote = flag;
  const gchar* session_class = nullptr;
  if (g_variant_lookup(dict.get(), "Class", "&s", &session_class)) facts.session_class = session_class;
  return facts;
}

}  // namespace

SessionAnswer ask_logind(uid_t uid, std::chrono::milliseconds bound) {
  const Deadline deadline(bound);
  std::unique_ptr<GCancellable, Unref> cancellable(g_cancellable_new());
  Watchdog watchdog(cancellable.get(), bound);

  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable.get(), &error);
  if (!address) return {SessionAnswer::Kind::Unavailable, take_error(error)};
  // A connection of our own each time: a shared one would stay closed after the bus restarts.
  std::unique_ptr<GDBusConnection, Unref> bus(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable.get(), &error));
  g_free(address);
  if (!bus) return {SessionAnswer::Kind::Unavailable, take_error(error)};
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

  auto list = call(bus.get(), "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "ListSessions",
                   nullptr, "(a(susso))", cancellable.get(), deadline);
  std::vector<SessionFacts> sessions;
  std::string failure;
  if (!list) {
    failure = list.error();
  } else {
    VariantPtr entries(g_variant_get_child_value(list->get(), 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, entries.get());
    const gchar* id = nullptr;
    guint32 session_uid = 0;
    const gchar* user = nullptr;
    const gchar* seat = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(&iter, "(&su&s&s&o)", &id, &session_uid, &user, &seat, &path)) {
      if (session_uid != uid) continue;
      auto facts = session_facts(bus.get(), path, cancellable.get(), deadline);
      if (!facts) {
        failure = facts.error();
        break;
      }
      sessions.push_back(std::move(*facts));
    }
  }
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  auto answer = judge_sessions(sessions);
  // A session already found active and local stands even if a later question failed.
  if (!failure.empty() && answer.kind != SessionAnswer::Kind::ActiveLocal)
    return {SessionAnswer::Kind::Unavailable, failure};
  return answer;
}

}  // namespace tovu::tunnel
