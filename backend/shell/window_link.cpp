#include "window_link.hpp"

#include <utility>
#include <variant>

namespace tovu::shell {

namespace {

const char* const NO_ANSWER = "no answer";
// A page that stops reading events must not make us hoard them without bound.
constexpr std::size_t MAX_QUEUED_EVENTS = 1000;

// JSON text with every non-ASCII character escaped is a valid script expression.
std::string script_literal(const Json& value) {
  return value.dump(-1, ' ', true, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

WindowLink::WindowLink(View& view, Send send, std::size_t max_call_line)
    : view_(view), send_(std::move(send)), max_call_line_(max_call_line) {}

WindowLink::~WindowLink() { abandon(); }

bool WindowLink::receive(std::string_view line) {
  auto decoded = decode_line(line);
  if (!decoded) return false;
  struct {
    WindowLink& link;
    bool operator()(Session& s) { return link.on_session(std::move(s)), true; }
    bool operator()(Event& e) { return link.on_event(std::move(e)), true; }
    bool operator()(Answer& a) { return link.on_answer(std::move(a)), true; }
    bool operator()(WindowOrder& o) { return link.on_order(o), true; }
    // Lines only the window sends.
    bool operator()(Call&) { return false; }
    bool operator()(WindowReport&) { return false; }
  } visit{*this};
  return std::visit(visit, *decoded);
}

void WindowLink::abandon() {
  auto owed = std::move(owed_);
  owed_.clear();
  for (auto& [id, settle] : owed)
    settle(std::unexpected(Json(NO_ANSWER)));
}

void WindowLink::on_session(Session session) {
  session_ = std::move(session.state);
  can_hide_ = session_.is_object() && session_.value("trayRegistered", false);
  // The page that takes this session is a new document: it says when it is ready.
  page_ready_ = false;
  if (!started_) {
    started_ = true;
    return view_.start(session_);
  }
  view_.reload(session_);
}

void WindowLink::on_event(Event event) {
  // Nothing before the session: there is no page yet that could take it.
  if (!started_) return;
  queue_.push_back(std::move(event));
  while (queue_.size() > MAX_QUEUED_EVENTS)
    queue_.pop_front();
  if (page_ready_) flush();
}

void WindowLink::on_answer(Answer answer) {
  // An answer with no number for an id (the resident's word on a line it could not read) names
  // no call of ours.
  if (!answer.id.is_number_integer()) return;
  auto slot = owed_.find(answer.id.get<std::int64_t>());
  if (slot == owed_.end()) return;
  auto settle = std::move(slot->second);
  owed_.erase(slot);
  settle(std::move(answer.outcome));
}

void WindowLink::on_order(const WindowOrder& order) {
  if (!started_) return;
  switch (order.kind) {
    case WindowOrder::Kind::show:
      view_.show();
      report({.kind = WindowReport::Kind::shown});
      break;
    case WindowOrder::Kind::tray:
      can_hide_ = order.registered;
      break;
  }
}

void WindowLink::flush() {
  // A view's deliver may run script that ends in page_loading(): stop there, the rest waits.
  while (page_ready_ && !queue_.empty()) {
    Event event = std::move(queue_.front());
    queue_.pop_front();
    view_.deliver(event);
  }
}

void WindowLink::call(std::string_view message, Settle settle) {
  // A message this long cannot become a line the resident takes: refuse it before reading it.
  if (message.size() > max_call_line_) return settle(std::unexpected(Json(LINE_TOO_LONG)));
  // Read with the decoder the resident uses, so a broken message is answered at once and only
  // well-formed calls travel.
  auto call = decode_call(message);
  if (!call) return settle(std::unexpected(Json(std::move(call.error()))));
  send_call(call->command, call->args, std::move(settle));
}

void WindowLink::send_call(std::string_view command, const Json& args, Settle settle) {
  const std::int64_t id = ++next_id_;
  std::string line = call_line(id, command, args);
  // The resident drops a longer line and cannot say whose it was: refuse it here instead.
  if (line.size() > max_call_line_) return settle(std::unexpected(Json(LINE_TOO_LONG)));
  if (!send_ || !send_(line)) return settle(std::unexpected(Json(NO_ANSWER)));
  owed_.emplace(id, std::move(settle));
}

void WindowLink::keep(std::string_view note) {
  auto parsed = parse_json_strict(note);
  if (!parsed || !parsed->is_object()) return;
  // Only what the page may ask us to keep: a log line it showed, or whether its log is open.
  WindowReport kept{.kind = WindowReport::Kind::keep};
  for (const char* name : {"log", "logOpen"}) {
    if (auto it = parsed->find(name); it != parsed->end()) kept.kept[name] = std::move(*it);
  }
  if (!kept.kept.empty()) report(kept);
}

void WindowLink::page_ready() {
  page_ready_ = true;
  flush();
}

void WindowLink::page_loading() { page_ready_ = false; }

void WindowLink::page_gone() {
  page_ready_ = false;
  report({.kind = WindowReport::Kind::session});
}

bool WindowLink::close_requested() {
  if (can_hide_) report({.kind = WindowReport::Kind::hidden});
  return can_hide_;
}

void WindowLink::focus_changed(bool focused) {
  // The resident notifies only while the user is not looking at us.
  report({.kind = WindowReport::Kind::focus, .focused = focused});
}

void WindowLink::keep_background(std::string_view css_colour) {
  report({.kind = WindowReport::Kind::keep, .kept = Json{{"background", css_colour}}});
}

void WindowLink::open_outside(std::string_view url) {
  send_call("open_url", Json{{"url", url}}, [](Outcome) {});
}

void WindowLink::report(const WindowReport& report) {
  std::string line = report_line(report);
  // Best effort: a report the resident would drop for its length is not sent at all.
  if (line.size() > max_call_line_ || !send_) return;
  send_(line);
}

Json page_answer(const Outcome& outcome) {
  Json answer = Json::object();
  answer["ok"] = outcome.has_value();
  if (outcome) {
    answer["value"] = *outcome;
  } else {
    answer["error"] = outcome.error();
  }
  return answer;
}

std::string deliver_script(const Event& event) {
  std::string script = "window.__tovuDeliver&&window.__tovuDeliver(";
  script += script_literal(Json(event.name));
  script += ',';
  script += script_literal(event.payload);
  if (event.at) script += ',' + std::to_string(*event.at);
  script += ')';
  return script;
}

std::string bridge_with_session(std::string_view bridge, const Json& session) {
  std::string out(bridge);
  constexpr std::string_view slot = "__TOVU_SESSION__";
  if (auto at = out.find(slot); at != std::string::npos)
    out.replace(at, slot.size(), script_literal(session));
  return out;
}

}  // namespace tovu::shell
