#pragma once
// The tray icon: a StatusNotifierItem of our own on the session bus (so a left click can show the
// window through Activate), with its menu exported by libdbusmenu. Main thread only.

#include <functional>
#include <string>
#include <string_view>

#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>

#include "notifier.hpp"
#include "tray_actions.hpp"

namespace tovu::resident {

class Tray {
public:
  using Actions = TrayActions;

  explicit Tray(Actions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Builds the menu and pictures and goes on the bus. Fails only when the menu or the item cannot be
  // built; a missing session bus or panel is not a failure (the item appears once a watcher does).
  bool start(std::string& error);

  // Swaps the colour and grey pictures. True when a panel is showing the item.
  bool set_connected(bool connected);

  // What the item's tooltip says (the state in words).
  void set_tooltip(std::string text);

  // A desktop notification (the panel has no balloons of its own here).
  void notify(std::string_view summary, std::string_view body) {
    notifier_.notify(std::string(summary), std::string(body));
  }

  // True while a StatusNotifierWatcher has accepted the item.
  bool registered() const { return registered_; }

private:
  static void on_bus_acquired(GObject*, GAsyncResult* result, gpointer self);
  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);
  static void on_registered(GObject* source, GAsyncResult* result, gpointer self);
  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                             const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                             gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar* sender, const gchar* path,
                                   const gchar* iface, const gchar* property, GError** error, gpointer self);
  static void on_menu_item(DbusmenuMenuitem* item, guint timestamp, gpointer self);

  void attach(GDBusConnection* bus);
  void set_registered(bool registered);
  void register_with_watcher();

  Actions actions_;
  Notifier notifier_;
  GDBusConnection* bus_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  GDBusNodeInfo* introspection_ = nullptr;
  guint object_id_ = 0;
  guint name_id_ = 0;
  guint watch_id_ = 0;
  std::string bus_name_;
  bool name_owned_ = false;
  bool watcher_present_ = false;
  bool registered_ = false;
  bool connected_ = false;
  std::string tooltip_ = "TovuVPN";
  GVariant* grey_ = nullptr;    // a(iiay), sunk
  GVariant* colour_ = nullptr;  // a(iiay), sunk
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* menu_root_ = nullptr;
};

}  // namespace tovu::resident
