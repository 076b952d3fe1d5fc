#pragma once
// The one window "main": GTK chrome around a WebKit view showing the built-in page. What the page
// and the user do goes to the window link; nothing else is decided here. GTK main thread only.

#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "page_scheme.hpp"
#include "reader_watch.hpp"
#include "window_link.hpp"

namespace tovu::shell {

class MainWindow {
public:
  // `session`: what the previous window showed, handed to the page as it loads.
  MainWindow(GtkApplication* app, WindowLink& link, const Json& session);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Loads the page; shows the window, focused, unless `hidden` (a tray action without a window).
  void start(bool hidden);
  // Loads the page again, from a fresh session (after the page's process ended).
  void reload(const Json& session);
  // Visible, restored, focused, in that order.
  void show();
  // Runs `script` in the page.
  void run_script(const std::string& script);

  GtkWindow* window() const { return window_; }

private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer self);
  static gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self);
  static void on_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static void on_keep(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static void on_say(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void serve_page_file(WebKitURISchemeRequest* request, gpointer);

  void install_bridge(const Json& session);
  void set_background(const std::string& css_colour);
  void show_when_pending();
  void remember_background();

  WindowLink& link_;
  const PageScheme scheme_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool show_pending_ = false;
  guint show_bound_ = 0;
  std::unique_ptr<ReaderWatch> reader_watch_;
  // A native notification the window shows for a moment: what the page asks a screen reader to say.
  GtkWidget* announcer_ = nullptr;
};

}  // namespace tovu::shell
