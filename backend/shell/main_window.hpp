#pragma once
// The one window "main": a WebKit view showing the built-in page, with the command bridge.
// Everything here runs on the GTK main thread.

#include <deque>
#include <functional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "commands.hpp"

namespace tovu::shell {

class MainWindow {
public:
  // `dispatch` runs one page command; it may settle on any thread.
  // Hands one bridge message (the page's JSON text) to the backend; `settle` is called once.
  using Dispatch = std::function<void(std::string_view message, Settle settle)>;
  // Asked on a close request: true when something (the tray) can bring a hidden window back.
  using CanHide = std::function<bool()>;

  MainWindow(GtkApplication* app, Dispatch dispatch, CanHide can_hide);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Loads the page and shows the window, focused.
  void start();
  // Visible, restored, focused, in that order.
  void show();
  // Runs `script` in the page once the page is ready for events; until then it waits in order.
  void run_when_ready(std::string script);

  GtkWindow* window() const { return window_; }

private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self);
  static void on_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void serve_page_file(WebKitURISchemeRequest* request, gpointer);

  void flush();

  Dispatch dispatch_;
  CanHide can_hide_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool page_ready_ = false;
  std::deque<std::string> pending_;
};

}  // namespace tovu::shell
