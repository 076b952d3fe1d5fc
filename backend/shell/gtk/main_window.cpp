#include "main_window.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <libsoup/soup.h>

#include "app_id.hpp"
#include "json_text.hpp"
#include "platform/platform.hpp"
#include "resources.hpp"
#include "window_fit.hpp"

namespace tovu::shell {

namespace {

constexpr const char* WINDOW_TITLE = "TovuVPN";
constexpr int DEFAULT_WIDTH = 420;
constexpr int DEFAULT_HEIGHT = 760;
constexpr int MIN_WIDTH = 380;
constexpr int MIN_HEIGHT = 640;
// What an 800 × 600 screen leaves below a title bar: the page still shows everything there.
constexpr int FLOOR_HEIGHT = 560;
// Room for a window manager's title bar and borders, which the work area must hold as well.
constexpr int FRAME_ALLOWANCE = 40;

// The page's own origin. Nothing else may be shown in the window.
constexpr const char* PAGE_SCHEME = "tovu";
constexpr const char* PAGE_ORIGIN = "tovu://localhost/";

// The page's background (its --cream) in the light and dark theme, for a first window before any
// page of this session has told us its own.
constexpr const char* LIGHT_BACKGROUND = "#faf3eb";
constexpr const char* DARK_BACKGROUND = "#161b24";
// The window waits for the page to load, but never longer than this: a broken page still shows.
constexpr guint SHOW_BOUND_MS = 2000;
// Reads the page's background as the style sheet resolved it for the current theme.
constexpr const char* READ_BACKGROUND_SCRIPT = "getComputedStyle(document.body).backgroundColor";

bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::string_view(v) != "0";
}

// One reply owed to the page, given once. The link settles every call on the main thread; a slot
// dropped unanswered (which the link never does) still answers, so the page's promise cannot hang.
class ReplySlot {
public:
  ReplySlot(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  ~ReplySlot() { answer(std::unexpected(Json("no answer"))); }

  void answer(const Outcome& outcome) {
    if (!reply_) return;
    const std::string text =
        page_answer(outcome).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
    reply_ = nullptr;
    context_ = nullptr;
  }

private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

GdkPixbuf* pixbuf_from_bytes(std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// The desktop prefers dark: the GTK setting or a theme named as dark, as the page's "system" theme
// follows it in this engine.
bool desktop_prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme,
               nullptr);
  const bool dark =
      prefer_dark || (theme && (g_str_has_suffix(theme, "-dark") || g_str_has_suffix(theme, ":dark")));
  g_free(theme);
  return dark;
}

// The work area of the primary monitor (or the first), where the first window goes.
Rect work_area() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return Rect{0, 0, DEFAULT_WIDTH, DEFAULT_HEIGHT + FRAME_ALLOWANCE};
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return Rect{area.x, area.y, area.width, area.height};
}

WebKitWebsiteDataManager* make_data_manager() {
  // Local storage lives in the per-user data directory, so the page's settings survive restarts.
  auto data_dir = platform::user_data_dir(std::string(APP_IDENTIFIER));
  if (!data_dir) return webkit_website_data_manager_new_ephemeral();
  auto base = (*data_dir / "webview").string();
  // The window process's cache folder is already the application's own (main.cpp).
  auto cache = (std::filesystem::path(g_get_user_cache_dir()) / "webview").string();
  return webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                         cache.c_str(), nullptr);
}

}  // namespace

MainWindow::MainWindow(GtkApplication* app, WindowLink& link, const Json& session)
    : link_(link), scheme_(PAGE_ORIGIN) {
  WebKitWebsiteDataManager* data = make_data_manager();
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Behind the security and navigation policies: the page's process runs under bubblewrap and sees
  // the system's libraries and its own data, not the user's files. Before its first process starts.
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  // One small page, served from memory: no point in caching pages or resources.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, PAGE_SCHEME, &MainWindow::serve_page_file, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);

  content_ = webkit_user_content_manager_new();
  install_bridge(session);
  g_signal_connect(content_, "script-message-with-reply-received::tovuInvoke",
                   G_CALLBACK(&MainWindow::on_invoke), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "tovuInvoke", nullptr);
  g_signal_connect(content_, "script-message-received::tovuReady", G_CALLBACK(&MainWindow::on_ready), this);
  webkit_user_content_manager_register_script_message_handler(content_, "tovuReady");
  g_signal_connect(content_, "script-message-received::tovuKeep", G_CALLBACK(&MainWindow::on_keep), this);
  webkit_user_content_manager_register_script_message_handler(content_, "tovuKeep");
  // Screen readers' WebKitGTK support does not speak the page's live regions: the page's news is
  // said through a native notification instead. TOVU_NO_ANNOUNCE turns it off for the test that
  // proves it is needed.
  if (!env_flag("TOVU_NO_ANNOUNCE")) {
    g_signal_connect(content_, "script-message-received::tovuSay", G_CALLBACK(&MainWindow::on_say), this);
    webkit_user_content_manager_register_script_message_handler(content_, "tovuSay");
  }

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", env_flag("TOVU_DEVTOOLS"), "enable-write-console-messages-to-stdout",
      env_flag("TOVU_CONSOLE"), "enable-html5-local-storage", TRUE,
      // A single static page: no GPU compositing, media, WebGL or page cache needed.
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, "enable-webgl", FALSE,
      "enable-webaudio", FALSE, "enable-media", FALSE, "enable-media-stream", FALSE, "enable-mediasource",
      FALSE, "enable-page-cache", FALSE, "enable-site-specific-quirks", FALSE,
      "javascript-can-open-windows-automatically", FALSE, nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       content_, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_set_data(G_OBJECT(view_), "tovu-window", this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&MainWindow::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&MainWindow::on_load_changed), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&MainWindow::on_context_menu), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&MainWindow::on_web_process_terminated), this);
  // The sandboxed page's process cannot hear of a screen reader that starts after it: end it, and
  // the page comes back (as after any end) in one that asks.
  reader_watch_ = std::make_unique<ReaderWatch>([this] { webkit_web_view_terminate_web_process(view_); });

  window_ = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window_, WINDOW_TITLE);
  gtk_window_set_role(window_, "main");
  // The wanted size fits small screens with a panel: shrunk to the work area, centred in it.
  const Rect place = fit_window(work_area(), WindowSizes{.width = DEFAULT_WIDTH,
                                                         .height = DEFAULT_HEIGHT,
                                                         .min_width = MIN_WIDTH,
                                                         .min_height = MIN_HEIGHT,
                                                         .frame_height = FRAME_ALLOWANCE,
                                                         .floor_height = FLOOR_HEIGHT});
  gtk_window_set_default_size(window_, place.width, place.height);
  GdkGeometry hints{};
  hints.min_width = MIN_WIDTH;
  hints.min_height = std::min(MIN_HEIGHT, place.height);
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_move(window_, place.x, place.y);
  gtk_window_set_resizable(window_, TRUE);
  if (auto icon = find_icon("icon.png")) {
    if (GdkPixbuf* pixbuf = pixbuf_from_bytes(*icon)) {
      gtk_window_set_icon(window_, pixbuf);
      gtk_window_set_default_icon(pixbuf);
      g_object_unref(pixbuf);
    }
  }
  // The first frame is already the page's colour, never white or the theme's grey.
  std::string background = session.is_object() ? session.value("background", "") : "";
  if (background.empty()) background = desktop_prefers_dark() ? DARK_BACKGROUND : LIGHT_BACKGROUND;
  set_background(background);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
  // Never seen, never in the way of a click; shown only to raise the notification's event.
  announcer_ = gtk_label_new("");
  gtk_widget_set_opacity(announcer_, 0.0);
  gtk_widget_set_halign(announcer_, GTK_ALIGN_START);
  gtk_widget_set_valign(announcer_, GTK_ALIGN_START);
  gtk_widget_set_no_show_all(announcer_, TRUE);
  atk_object_set_role(gtk_widget_get_accessible(announcer_), ATK_ROLE_NOTIFICATION);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), announcer_);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), announcer_, TRUE);
  gtk_widget_show(overlay);
  gtk_container_add(GTK_CONTAINER(window_), overlay);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&MainWindow::on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&MainWindow::on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&MainWindow::on_focus), this);
  // Docks read WM_CLASS, which GTK fixes from the program name when the window is realised: that
  // stays the application id. Screen readers name the application by the program name at the
  // time they ask, so from here on it is the product's name.
  gtk_widget_realize(GTK_WIDGET(window_));
  g_set_prgname(WINDOW_TITLE);
}

MainWindow::~MainWindow() {
  reader_watch_.reset();
  if (show_bound_) g_source_remove(show_bound_);
  // An answer still on its way finds no window to report to.
  if (view_) g_object_set_data(G_OBJECT(view_), "tovu-window", nullptr);
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  if (content_) g_object_unref(content_);
  if (context_) g_object_unref(context_);
}

void MainWindow::install_bridge(const Json& session) {
  const std::string bridge = bridge_with_session(bridge_script(), session);
  webkit_user_content_manager_remove_all_scripts(content_);
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
}

void MainWindow::set_background(const std::string& css_colour) {
  GdkRGBA rgba;
  if (!gdk_rgba_parse(&rgba, css_colour.c_str())) return;
  rgba.alpha = 1;  // the view paints opaque; a see-through window would show the desktop instead
  webkit_web_view_set_background_color(view_, &rgba);
  gchar* colour = gdk_rgba_to_string(&rgba);
  std::string css = std::string("window { background-color: ") + colour + "; }";
  g_free(colour);
  GtkCssProvider* provider = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr))
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                   GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

void MainWindow::start(bool hidden) {
  webkit_web_view_load_uri(view_, scheme_.start_url().c_str());
  gtk_widget_show_all(GTK_WIDGET(view_));
  if (hidden) return;
  // Shown once the page has loaded (so it paints at once), or after the bound, whichever is first.
  show_pending_ = true;
  show_bound_ = g_timeout_add(
      SHOW_BOUND_MS,
      [](gpointer self) -> gboolean {
        auto* w = static_cast<MainWindow*>(self);
        w->show_bound_ = 0;
        w->show_when_pending();
        return G_SOURCE_REMOVE;
      },
      this);
}

void MainWindow::show_when_pending() {
  if (!show_pending_) return;
  show_pending_ = false;
  if (show_bound_) g_source_remove(show_bound_);
  show_bound_ = 0;
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void MainWindow::remember_background() {
  // Kept by the resident for the next window, which then starts in this colour.
  webkit_web_view_evaluate_javascript(
      view_, READ_BACKGROUND_SCRIPT, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (!value) return;
        if (jsc_value_is_string(value)) {
          gchar* text = jsc_value_to_string(value);
          auto* self = static_cast<MainWindow*>(g_object_get_data(source, "tovu-window"));
          if (self && text) self->link_.keep_background(text);
          g_free(text);
        }
        g_object_unref(value);
      },
      nullptr);
}

void MainWindow::reload(const Json& session) {
  install_bridge(session);
  webkit_web_view_load_uri(view_, scheme_.start_url().c_str());
}

void MainWindow::show() {
  show_pending_ = false;
  if (show_bound_) g_source_remove(show_bound_);
  show_bound_ = 0;
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void MainWindow::run_script(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  // Closing never ends the program. With a tray to bring it back the window hides; without one it
  // is only minimised, so it stays reachable from the taskbar.
  w->remember_background();
  if (w->link_.close_requested()) {
    gtk_widget_hide(GTK_WIDGET(w->window_));
  } else {
    gtk_window_iconify(w->window_);
  }
  return TRUE;
}

gboolean MainWindow::on_focus(GtkWidget*, GdkEventFocus* event, gpointer self) {
  static_cast<MainWindow*>(self)->link_.focus_changed(event->in != 0);
  return FALSE;
}

gboolean MainWindow::on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  auto slot = std::make_shared<ReplySlot>(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    slot->answer(std::unexpected(Json("malformed bridge message")));
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(value);
  std::string text(raw ? raw : "");
  g_free(raw);
  w->link_.call(text, [slot](Outcome outcome) { slot->answer(outcome); });
  return TRUE;
}

void MainWindow::on_keep(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* raw = jsc_value_to_string(value);
  static_cast<MainWindow*>(self)->link_.keep(raw ? raw : "");
  g_free(raw);
}

void MainWindow::on_say(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value) || !gtk_widget_get_mapped(GTK_WIDGET(w->window_))) return;
  gchar* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  if (text.empty()) return;
  // Hidden and shown again: each announcement is a new "showing" a screen reader speaks.
  gtk_widget_hide(w->announcer_);
  gtk_label_set_text(GTK_LABEL(w->announcer_), text.c_str());
  atk_object_set_name(gtk_widget_get_accessible(w->announcer_), text.c_str());
  gtk_widget_show(w->announcer_);
}

void MainWindow::on_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
  static_cast<MainWindow*>(self)->link_.page_ready();
}

void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  // A new document has no listeners yet: hold events until its bridge says it is ready.
  if (event == WEBKIT_LOAD_STARTED) w->link_.page_loading();
  if (event == WEBKIT_LOAD_FINISHED) {
    w->show_when_pending();
    w->remember_background();
  }
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* w = static_cast<MainWindow*>(self);
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const Navigation where = w->scheme_.navigation(uri ? uri : "");
  // Only the built-in page, and never in a second window; a link the user followed leaves for the
  // browser through open_url, never by navigating the window.
  if (where == Navigation::load && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (where == Navigation::open_outside && webkit_navigation_action_is_user_gesture(action))
    w->link_.open_outside(uri);
  return TRUE;
}

gboolean MainWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                     gpointer) {
  // Keep copying (the log can be copied); drop reload, back, inspect and the like.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_get_stock_action(item) != WEBKIT_CONTEXT_MENU_ACTION_COPY)
      webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0;
}

void MainWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                           gpointer self) {
  // The page is the whole interface: bring it back rather than leave a blank window, from what
  // the resident keeps now (reload() follows once it has answered).
  (void)view;
  static_cast<MainWindow*>(self)->link_.page_gone();
}

void MainWindow::serve_page_file(WebKitURISchemeRequest* request, gpointer self) {
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  auto file = static_cast<MainWindow*>(self)->scheme_.file_for(uri ? uri : "");
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(
      file->bytes.data(), static_cast<gssize>(file->bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  const std::string type(file->content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : file->headers())
    soup_message_headers_append(headers, std::string(name).c_str(), std::string(value).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace tovu::shell
