/*
 * Puts the client in the desktop panel as a StatusNotifierItem on the session bus, with its menu
 * exported through libdbusmenu. Starting builds the menu and both pictures first and then asks for
 * the bus; the rest happens in callbacks on the main loop: export the object, own a name, watch
 * for the panel's watcher. Registration waits until the name is owned and a watcher is present,
 * whichever comes last, and is repeated when a watcher appears again. Changes of state are stored
 * and announced by a signal, after which the panel reads the property back. Clicks and menu
 * choices end in the callbacks held in the actions.
 */
#include "tray.hpp"

#include <cstdio>
#include <string_view>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <unistd.h>

#include "icons.hpp"

namespace tovu::resident {

namespace {

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM_ID = "main";
constexpr const char* TOOLTIP = "TovuVPN";
// Key under which each menu item carries a pointer to its table entry, set in menu_item and read
// in on_menu_item.
constexpr const char* ENTRY_KEY = "tovu-entry";

// The contract GDBus checks calls against: a property listed here is served by on_get_property,
// and its type must match what that method returns.
constexpr const char* ITEM_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Panels pick the size that fits them best; the artwork itself is 256 x 256.
constexpr int PIXMAP_SIZES[] = {22, 32, 48, 64, 256};

// Returns a new picture the caller must unref, or null if the bytes do not decode. Adding alpha
// guarantees four bytes per pixel, which the conversion loop below counts on, and makes a copy
// that outlives the loader.
GdkPixbuf* decode_png(std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader)) pixbuf = gdk_pixbuf_add_alpha(p, FALSE, 0, 0, 0);
  } else {
    // A loader has to be closed before its last reference is dropped, even after a failed write.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// The protocol's picture form: ARGB32 in network byte order, several sizes.
GVariant* pixmaps_from_png(std::string_view png) {
  GdkPixbuf* source = decode_png(png);
  if (!source) return nullptr;
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  for (int size : PIXMAP_SIZES) {
    // A source that already has the size is referenced instead of scaled, so the unref at the end
    // of the loop is right in both cases. For 256 x 256 artwork this is the last size.
    GdkPixbuf* scaled = (gdk_pixbuf_get_width(source) == size && gdk_pixbuf_get_height(source) == size)
                            ? GDK_PIXBUF(g_object_ref(source))
                            : gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER);
    // A size that cannot be made is left out; the others are still offered.
    if (!scaled) continue;
    const int w = gdk_pixbuf_get_width(scaled), h = gdk_pixbuf_get_height(scaled);
    // Rows may be padded, so the source steps by its stride, while the output is packed at w * 4
    // bytes a row.
    const int stride = gdk_pixbuf_get_rowstride(scaled);
    const guchar* px = gdk_pixbuf_read_pixels(scaled);
    std::vector<guchar> argb(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const guchar* s = px + y * stride + x * 4;  // R G B A
        guchar* d = argb.data() + (static_cast<std::size_t>(y) * w + x) * 4;
        // Alpha moves to the front: R 10, G 20, B 30, A 255 becomes the bytes 255, 10, 20, 30.
        // Writing single bytes gives network order on any machine.
        d[0] = s[3];
        d[1] = s[0];
        d[2] = s[1];
        d[3] = s[2];
      }
    }
    // The array copies the pixels, so the vector may go at the end of the pass; the builder then
    // takes over the floating value.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", w, h, bytes);
    g_object_unref(scaled);
  }
  g_object_unref(source);
  // Sinking the floating reference makes the result the caller's own, to keep for as long as it
  // likes and unref once.
  return g_variant_ref_sink(g_variant_builder_end(&list));
}

// Returns a floating value: a container or a D-Bus reply takes it over, but whoever wants to keep
// it must sink it, as the picture fallback in start does.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The item keeps a bare pointer to the entry, so the entry must outlive it; start passes elements
// of TRAY_MENU itself, not copies.
DbusmenuMenuitem* menu_item(const TrayMenuEntry* entry, std::string_view label) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, std::string(label).c_str());
  dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
  g_object_set_data(G_OBJECT(item), ENTRY_KEY, const_cast<TrayMenuEntry*>(entry));
  return item;
}

DbusmenuMenuitem* menu_separator() {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
  return item;
}

}  // namespace

Tray::Tray(Actions actions) : actions_(std::move(actions)) {}

// Cancelling comes first: the bus and registration calls may still be under way, and their
// callbacks recognise the cancelled error and leave this object alone. The zero and null tests let
// the destructor follow a start that stopped at any stage. The watch, the name and the object go
// before the connection they live on.
Tray::~Tray() {
  if (cancellable_) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (name_id_) g_bus_unown_name(name_id_);
  if (bus_ && object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
  if (bus_) g_object_unref(bus_);
  if (introspection_) g_dbus_node_info_unref(introspection_);
  if (menu_server_) g_object_unref(menu_server_);
  if (menu_root_) g_object_unref(menu_root_);
  if (grey_) g_variant_unref(grey_);
  if (colour_) g_variant_unref(colour_);
}

// Returns false only for what fails on the spot: menu, menu server, interface description. The bus
// is asked for asynchronously, so true does not mean that an icon is showing; registration_changed
// tells that later.
bool Tray::start(std::string& error) {
  menu_root_ = dbusmenu_menuitem_new();
  for (const auto& entry : TRAY_MENU) {
    // An entry without an action becomes a separator and gets no activation handler.
    DbusmenuMenuitem* item = entry.action ? menu_item(&entry, entry.label) : menu_separator();
    if (!item) {
      error = "cannot create a tray menu item";
      return false;
    }
    if (entry.action)
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&Tray::on_menu_item), this);
    dbusmenu_menuitem_child_append(menu_root_, item);
    // The root took its own reference when the item was appended, so ours is given back.
    g_object_unref(item);
  }
  menu_server_ = dbusmenu_server_new(MENU_PATH);
  if (!menu_server_) {
    error = "cannot create the tray menu";
    return false;
  }
  dbusmenu_server_set_root(menu_server_, menu_root_);

  // Pictures: grey at start; the application icon stands in for an undecodable tray picture.
  auto fallback = find_icon("icon.png");
  // Tries the named picture, then the fallback, then an empty list, so the result is never null
  // and on_get_property can reference it without a test.
  auto picture = [&](const char* name) -> GVariant* {
    if (auto png = find_icon(name)) {
      if (GVariant* v = pixmaps_from_png(*png)) return v;
    }
    if (fallback) {
      if (GVariant* v = pixmaps_from_png(*fallback)) return v;
    }
    return g_variant_ref_sink(empty_pixmaps());
  };
  grey_ = picture("tray-grey.png");
  colour_ = picture("tray-colour.png");

  GError* err = nullptr;
  introspection_ = g_dbus_node_info_new_for_xml(ITEM_XML, &err);
  if (!introspection_) {
    error = std::string("cannot describe the tray item: ") + (err ? err->message : "unknown error");
    if (err) g_error_free(err);
    return false;
  }
  // Shared by the bus request here and the later registration calls, so that one cancel in the
  // destructor covers them all.
  cancellable_ = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SESSION, cancellable_, &Tray::on_bus_acquired, this);
  return true;
}

void Tray::on_bus_acquired(GObject*, GAsyncResult* result, gpointer self) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &err);
  if (!bus) {
    // After a cancel the tray may already be destroyed, so this path does not touch `self`.
    // Without a session bus the program goes on with no icon.
    if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      std::fprintf(stderr, "tray: no session bus (%s); running without a tray icon\n", err->message);
    g_error_free(err);
    return;
  }
  static_cast<Tray*>(self)->attach(bus);
}

// Takes over the reference to the connection. The object is exported before the name is requested,
// so a panel that finds the name also finds the item behind it.
void Tray::attach(GDBusConnection* bus) {
  bus_ = bus;
  static const GDBusInterfaceVTable vtable = {&Tray::on_method_call, &Tray::on_get_property, nullptr, {}};
  GError* err = nullptr;
  object_id_ = g_dbus_connection_register_object(bus_, ITEM_PATH, introspection_->interfaces[0], &vtable,
                                                 this, nullptr, &err);
  if (!object_id_) {
    std::fprintf(stderr, "tray: cannot export the item: %s\n", err->message);
    g_error_free(err);
    return;
  }
  // The process id keeps the names of several programs apart: process 4321 asks for
  // org.kde.StatusNotifierItem-4321-1.
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  name_id_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                          &Tray::on_name_acquired, nullptr, this, nullptr);
  // A panel may start (or restart) after us: register whenever a watcher shows up.
  watch_id_ =
      g_bus_watch_name_on_connection(bus_, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     &Tray::on_watcher_appeared, &Tray::on_watcher_vanished, this, nullptr);
}

void Tray::on_name_acquired(GDBusConnection*, const gchar*, gpointer self) {
  auto* t = static_cast<Tray*>(self);
  t->name_owned_ = true;
  t->register_with_watcher();
}

void Tray::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  auto* t = static_cast<Tray*>(self);
  t->watcher_present_ = true;
  t->register_with_watcher();
}

void Tray::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* t = static_cast<Tray*>(self);
  // The name and the object stay in place, so a panel that comes back needs only a new
  // registration.
  t->watcher_present_ = false;
  t->set_registered(false);
}

// Reports changes only: a repeated state, such as a second successful registration, does not call
// the listener again.
void Tray::set_registered(bool registered) {
  if (registered == registered_) return;
  registered_ = registered;
  if (actions_.registration_changed) actions_.registration_changed(registered);
}

void Tray::register_with_watcher() {
  // Both callbacks that lead here may come first; the earlier one stops at this test and the later
  // one makes the call.
  if (!name_owned_ || !watcher_present_) return;
  g_dbus_connection_call(bus_, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         cancellable_, &Tray::on_registered, this);
}

// A cancelled call may mean that the tray is gone, so `self` is used only for other errors or a
// real reply.
void Tray::on_registered(GObject* source, GAsyncResult* result, gpointer self) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
  if (!reply) {
    if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      std::fprintf(stderr, "tray: the panel refused the item: %s\n", err->message);
      static_cast<Tray*>(self)->set_registered(false);
    }
    g_error_free(err);
    return;
  }
  g_variant_unref(reply);
  auto* t = static_cast<Tray*>(self);
  // The watcher may have vanished while the reply was on its way, so the result is its present
  // state and not simply true.
  t->set_registered(t->watcher_present_);
}

// The return value tells whether a panel currently holds the item, not whether the picture
// changed.
bool Tray::set_connected(bool connected) {
  // Stored before the signal goes out, since the panel answers NewIcon by reading IconPixmap,
  // which picks the colour or grey picture by this flag.
  connected_ = connected;
  // Emitted even when no panel listens yet: the bus drops it, and a later panel reads the property.
  if (bus_ && object_id_)
    g_dbus_connection_emit_signal(bus_, nullptr, ITEM_PATH, ITEM_INTERFACE, "NewIcon", nullptr, nullptr);
  return registered_;
}

void Tray::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
  auto* t = static_cast<Tray*>(self);
  const std::string_view m = method;
  // A left click arrives as Activate; the panel shows the exported menu itself on a right click.
  if (m == "Activate" && t->actions_.show_window) t->actions_.show_window();
  // Every method gets an empty reply, including those that do nothing here, such as Scroll; a
  // caller left without one would wait until its timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void Tray::set_tooltip(std::string text) {
  // An unchanged text sends no signal, so callers may set it as often as they like without making
  // the panel read it again.
  if (text == tooltip_) return;
  tooltip_ = std::move(text);
  if (bus_ && object_id_)
    g_dbus_connection_emit_signal(bus_, nullptr, ITEM_PATH, ITEM_INTERFACE, "NewToolTip", nullptr, nullptr);
}

GVariant* Tray::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* property, GError**, gpointer self) {
  auto* t = static_cast<Tray*>(self);
  const std::string_view p = property;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(ITEM_ID);
  if (p == "Title") return g_variant_new_string(TOOLTIP);
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  // GDBus drops one reference to the value it is given, so the cached picture gets an extra one;
  // without it, repeated reads would free the picture. The other branches return new floating
  // values, which GDBus takes over.
  if (p == "IconPixmap") return g_variant_ref(t->connected_ ? t->colour_ : t->grey_);
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
  // The four parts are icon name, icon pictures, title and description; only the title is filled.
  if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), t->tooltip_.c_str(), "");
  // False tells the panel that the item handles Activate itself, and is not merely a menu to open
  // on any click.
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(MENU_PATH);
  // IconThemePath, IconName, OverlayIconName, AttentionIconName, AttentionMovieName: the pixmap is the
  // picture.
  return g_variant_new_string("");
}

void Tray::on_menu_item(DbusmenuMenuitem* item, guint, gpointer self) {
  auto* t = static_cast<Tray*>(self);
  const auto* entry = static_cast<const TrayMenuEntry*>(g_object_get_data(G_OBJECT(item), ENTRY_KEY));
  if (!entry || !entry->action) return;
  // The table stores which member of the actions to call, not a function, so one constant table
  // serves whatever callbacks this tray was given. A callback left empty makes its menu entry do
  // nothing.
  const std::function<void()>* fn = &(t->actions_.*(entry->action));
  if (fn && *fn) (*fn)();
}

}  // namespace tovu::resident
