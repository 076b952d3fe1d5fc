#include "protocol.hpp"

#include <utility>

#include "json_text.hpp"

namespace tovu {

namespace {

std::string line_text(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::expected<Call, std::string> call_from(Json& message) {
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return std::unexpected(std::string(NOT_A_CALL));
  Call call;
  call.command = cmd->get<std::string>();
  if (auto id = message.find("id"); id != message.end()) call.id = std::move(*id);
  auto args = message.find("args");
  call.args = args != message.end() ? std::move(*args) : Json::object();
  return call;
}

// The window's lines share one member; its value says which of them it is.
struct WindowWord {
  std::string_view word;
  bool order;
  int kind;
};
constexpr WindowWord WINDOW_WORDS[] = {
    {"shown", false, static_cast<int>(WindowReport::Kind::shown)},
    {"hidden", false, static_cast<int>(WindowReport::Kind::hidden)},
    {"focus", false, static_cast<int>(WindowReport::Kind::focus)},
    {"keep", false, static_cast<int>(WindowReport::Kind::keep)},
    {"session", false, static_cast<int>(WindowReport::Kind::session)},
    {"show", true, static_cast<int>(WindowOrder::Kind::show)},
    {"tray", true, static_cast<int>(WindowOrder::Kind::tray)},
};

std::string_view word_of(bool order, int kind) {
  for (const auto& w : WINDOW_WORDS)
    if (w.order == order && w.kind == kind) return w.word;
  return {};
}

// What a keep report may carry; anything else a page sends is left behind.
constexpr std::string_view KEPT_MEMBERS[] = {"log", "logOpen", "background"};

Json kept_members(const Json& from) {
  Json kept = Json::object();
  for (auto name : KEPT_MEMBERS) {
    if (auto it = from.find(name); it != from.end()) kept[std::string(name)] = *it;
  }
  return kept;
}

std::expected<Line, std::string> window_line(const Json& message, const Json& what) {
  if (!what.is_string()) return std::unexpected(std::string("`window` is not a string"));
  const auto& word = what.get_ref<const std::string&>();
  for (const auto& w : WINDOW_WORDS) {
    if (w.word != word) continue;
    auto flag = [&](const char* name) {
      auto it = message.find(name);
      return it != message.end() && it->is_boolean() && it->get<bool>();
    };
    if (w.order) {
      WindowOrder order{.kind = static_cast<WindowOrder::Kind>(w.kind)};
      order.registered = flag("registered");
      return order;
    }
    WindowReport report{.kind = static_cast<WindowReport::Kind>(w.kind)};
    report.focused = flag("focused");
    if (report.kind == WindowReport::Kind::keep) report.kept = kept_members(message);
    return report;
  }
  return std::unexpected("unknown window line: " + word);
}

}  // namespace

std::expected<Line, std::string> decode_line(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected("invalid JSON: " + parsed.error());
  Json& message = *parsed;
  // A peer's line that is none of ours was most likely meant as a call: said so, as hosts do.
  if (!message.is_object()) return std::unexpected(std::string(NOT_A_CALL));
  if (message.contains("cmd")) {
    auto call = call_from(message);
    if (!call) return std::unexpected(std::move(call.error()));
    return std::move(*call);
  }
  if (auto name = message.find("event"); name != message.end()) {
    if (!name->is_string()) return std::unexpected(std::string("`event` is not a string"));
    Event event{.name = name->get<std::string>(), .payload = nullptr, .at = std::nullopt};
    if (auto payload = message.find("payload"); payload != message.end()) event.payload = std::move(*payload);
    if (auto at = message.find("at"); at != message.end() && at->is_number_integer())
      event.at = at->get<std::int64_t>();
    return event;
  }
  if (auto session = message.find("session"); session != message.end()) return Session{std::move(*session)};
  if (auto what = message.find("window"); what != message.end()) return window_line(message, *what);
  if (auto id = message.find("id"); id != message.end()) {
    Answer answer{.id = std::move(*id), .outcome = Json(nullptr)};
    if (auto ok = message.find("ok"); ok != message.end()) {
      answer.outcome = std::move(*ok);
    } else if (auto err = message.find("err"); err != message.end()) {
      answer.outcome = std::unexpected(std::move(*err));
    } else {
      return std::unexpected(std::string("an answer without `ok` or `err`"));
    }
    return answer;
  }
  return std::unexpected(std::string(NOT_A_CALL));
}

std::expected<Call, std::string> decode_call(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected("invalid JSON: " + parsed.error());
  if (!parsed->is_object()) return std::unexpected(std::string(NOT_A_CALL));
  return call_from(*parsed);
}

std::string call_line(const Json& id, std::string_view command, const Json& args) {
  Json line = Json::object();
  line["id"] = id;
  line["cmd"] = command;
  line["args"] = args;
  return line_text(line);
}

std::string answer_line(const Json& id, const Outcome& outcome) {
  Json line = Json::object();
  line["id"] = id;
  if (outcome)
    line["ok"] = *outcome;
  else
    line["err"] = outcome.error();
  return line_text(line);
}

std::string event_line(std::string_view event, const Json& payload) {
  Json line = Json::object();
  line["event"] = event;
  line["payload"] = payload;
  return line_text(line);
}

std::string event_line(std::string_view event, const Json& payload, std::int64_t at_ms) {
  Json line = Json::object();
  line["event"] = event;
  line["payload"] = payload;
  line["at"] = at_ms;
  return line_text(line);
}

std::string session_line(const Json& state) { return line_text(Json{{"session", state}}); }

std::string report_line(const WindowReport& report) {
  Json line = Json::object();
  line["window"] = word_of(false, static_cast<int>(report.kind));
  if (report.kind == WindowReport::Kind::focus) line["focused"] = report.focused;
  if (report.kind == WindowReport::Kind::keep) {
    Json kept = kept_members(report.kept);
    for (auto& [name, value] : kept.items())
      line[name] = std::move(value);
  }
  return line_text(line);
}

std::string order_line(const WindowOrder& order) {
  Json line = Json::object();
  line["window"] = word_of(true, static_cast<int>(order.kind));
  if (order.kind == WindowOrder::Kind::tray) line["registered"] = order.registered;
  return line_text(line);
}

void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line,
                        const std::function<void()>& on_overlong) {
  while (!bytes.empty()) {
    auto end = bytes.find('\n');
    std::string_view piece = bytes.substr(0, end);
    if (skipping_) {
      // The rest of a line already reported as too long.
    } else if (buffer_.size() + piece.size() > max_line_ + 1) {
      // One byte of slack for the "\r" a complete line may still shed.
      buffer_.clear();
      buffer_.shrink_to_fit();
      skipping_ = true;
      on_overlong();
    } else {
      buffer_.append(piece);
    }
    if (end == std::string_view::npos) return;
    bytes.remove_prefix(end + 1);
    if (!skipping_) {
      std::string_view line = buffer_;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.size() <= max_line_) {
        on_line(line);
      } else {
        on_overlong();
      }
    }
    buffer_.clear();
    skipping_ = false;
  }
}

}  // namespace tovu
