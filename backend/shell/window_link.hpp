#pragma once
// The window's side of the link to the resident, with no toolkit in it. Every view (WebKitGTK,
// WebView2) builds its chrome and web view and hands the rest here: the page's calls and what it
// asks to keep, the resident's lines, and what the user did to the window. The link owes each call
// one answer, holds events until the page is ready, keeps the session, and tells the view what to
// show. Main thread only; nothing here waits.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "limits.hpp"
#include "protocol.hpp"

namespace tovu::shell {

// What the link needs of a view. Called on the main thread, never from inside a view's own call
// into the link except where said.
class View {
public:
  virtual ~View() = default;
  // The first session: build the window and load the page with `session` handed to it; shown
  // unless the view was started hidden.
  virtual void start(const Json& session) = 0;
  // A later session (the page's process had ended): load the page again, handing it `session`.
  virtual void reload(const Json& session) = 0;
  // One event for the page, which is ready for it (see deliver_script).
  virtual void deliver(const Event& event) = 0;
  // Visible, restored and focused, in that order (the resident's show order).
  virtual void show() = 0;
};

class WindowLink {
public:
  using Settle = std::function<void(Outcome)>;
  // Queues one line to the resident; false when the link is gone.
  using Send = std::function<bool(std::string_view line)>;

  // `max_call_line`: the resident's limit on a line from the window.
  WindowLink(View& view, Send send, std::size_t max_call_line = MAX_CALL_LINE);
  // Whatever is still owed settles as "no answer", so no page promise is left hanging.
  ~WindowLink();
  WindowLink(const WindowLink&) = delete;
  WindowLink& operator=(const WindowLink&) = delete;

  // --- from the resident
  // One line as it came. False when it is unreadable or no line the window takes.
  bool receive(std::string_view line);
  // The resident is gone: every owed call settles as "no answer".
  void abandon();

  // --- from the page
  // One call as the page wrote it: JSON text {"cmd": ..., "args": ...}. `settle` runs exactly
  // once: at once for a message that is no call, one over the resident's limit, or a link that is
  // gone; otherwise when the answer comes. It may run from inside this call.
  void call(std::string_view message, Settle settle);
  // The page's note of what to keep for the next window (JSON text); only "log" and "logOpen"
  // pass.
  void keep(std::string_view note);
  // The page has registered its listeners: queued events go to it now, in order.
  void page_ready();
  // A new document is loading: events wait again until it is ready.
  void page_loading();
  // The page's process ended: ask the resident for a fresh session; reload() follows.
  void page_gone();

  // --- from the window's chrome
  // The user closed the window. True: hide it (the resident is told); false: minimise it, since
  // without a tray nothing could bring a hidden window back.
  bool close_requested();
  void focus_changed(bool focused);
  // The page's background in its current theme (CSS colour), for the next window's first frame.
  void keep_background(std::string_view css_colour);
  // A navigation the page may not make in the window (see PageScheme): a link for the desktop's
  // browser, through the resident's open_url. Its answer is not waited for.
  void open_outside(std::string_view url);

  // --- state
  bool started() const { return started_; }
  // The last session the resident handed over (null before the first).
  const Json& session() const { return session_; }
  bool can_hide() const { return can_hide_; }
  std::size_t owed() const { return owed_.size(); }
  std::size_t queued() const { return queue_.size(); }

private:
  void send_call(std::string_view command, const Json& args, Settle settle);
  void report(const WindowReport& report);
  void on_session(Session session);
  void on_event(Event event);
  void on_answer(Answer answer);
  void on_order(const WindowOrder& order);
  void flush();

  View& view_;
  Send send_;
  std::size_t max_call_line_;
  std::map<std::int64_t, Settle> owed_;
  std::int64_t next_id_ = 0;
  Json session_;
  bool started_ = false;
  bool can_hide_ = false;
  bool page_ready_ = false;
  std::deque<Event> queue_;
};

// What a page is handed for an outcome: {"ok": true, "value": ...} or {"ok": false, "error": ...}.
// Every view answers the page's invoke with it.
Json page_answer(const Outcome& outcome);
// A script that hands `event` to the page's bridge (window.__tovuDeliver), for views that deliver
// by running script.
std::string deliver_script(const Event& event);
// `bridge` with its session slot (__TOVU_SESSION__) filled in as a script literal.
std::string bridge_with_session(std::string_view bridge, const Json& session);

}  // namespace tovu::shell
