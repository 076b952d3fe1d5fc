#pragma once
// The one window "main": a WebKit view showing the built-in page, with the command bridge.
// Everything here runs on the GTK main thread.

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "protocol.hpp"
#include "reader_watch.hpp"

namespace tovu::shell {

class MainWindow {
public:
  using Settle = std::function<void(Outcome)>;
  struct Callbacks {
    // Hands one bridge message (the page's JSON text) to the backend; `settle` is called once.
    std::function<void(std::string_view message, Settle settle)> dispatch;
    // Tells the resident what the user sees or what the page keeps: {"window": ...}.
    std::function<void(const Json& report)> report;
  };

  // `session`: what the previous window showed, handed to the page as it loads.
  MainWindow(GtkApplication* app, const Json& session, Callbacks callbacks);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Loads the page; shows the window, focused, unless `hidden` (a tray action without a window).
  void start(bool hidden);
  // Loads the page again, from a fresh session (after the page's process ended).
  void reload(const Json& session);
  // True when something (the tray) can bring a hidden window back; otherwise close minimises.
  void set_can_hide(bool can_hide) { can_hide_ = can_hide; }
  // Visible, restored, focused, in that order.
  void show();
  // Runs `script` in the page once the page is ready for events; until then it waits in order.
  void run_when_ready(std::string script);

  GtkWindow* window() const { return window_; }

private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer self);
  static gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self);
  static void on_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static void on_keep(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void serve_page_file(WebKitURISchemeRequest* request, gpointer);

  void flush();
  void install_bridge(const Json& session);
  void set_background(const std::string& css_colour);
  void show_when_pending();
  void remember_background();

  Callbacks callbacks_;
  bool can_hide_ = false;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool page_ready_ = false;
  bool show_pending_ = false;
  guint show_bound_ = 0;
  std::deque<std::string> pending_;
  std::unique_ptr<ReaderWatch> reader_watch_;
};

}  // namespace tovu::shell
