#include "protocol.hpp"

#include "json_text.hpp"

namespace tovu {

namespace {

std::string line_text(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

std::expected<Call, std::string> decode_call(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected("invalid JSON: " + parsed.error());
  Json& message = *parsed;
  if (!message.is_object()) return std::unexpected(std::string("expected an object with a string `cmd`"));
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    return std::unexpected(std::string("expected an object with a string `cmd`"));
  }
  Call call;
  call.command = cmd->get<std::string>();
  if (auto id = message.find("id"); id != message.end()) call.id = std::move(*id);
  auto args = message.find("args");
  call.args = args != message.end() ? std::move(*args) : Json::object();
  return call;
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
