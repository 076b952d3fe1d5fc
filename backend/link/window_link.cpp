#include "window_link.hpp"

#include <utility>

namespace tovu::link {

namespace {
const char* const NO_ANSWER = "no answer";
// The resident's own word for a line over its limit.
const char* const TOO_LONG = "line too long";
}  // namespace

WindowLink::WindowLink(Send send, std::size_t max_call_line)
    : send_(std::move(send)), max_call_line_(max_call_line) {}

WindowLink::~WindowLink() { abandon(); }

void WindowLink::call(std::string_view message, Settle settle) {
  // Read here with the same decoder the resident uses, so a broken message is answered at once and
  // only well-formed calls travel.
  auto call = decode_call(message);
  if (!call) return settle(std::unexpected(Json(std::move(call.error()))));
  const std::int64_t id = ++next_id_;
  std::string line = call_line(id, call->command, call->args);
  // The resident drops a longer line and cannot say whose it was: refuse it here instead.
  if (line.size() > max_call_line_) return settle(std::unexpected(Json(TOO_LONG)));
  if (!send_ || !send_(line)) return settle(std::unexpected(Json(NO_ANSWER)));
  owed_.emplace(id, std::move(settle));
}

bool WindowLink::answer(const Json& message) {
  if (!message.is_object()) return false;
  auto id = message.find("id");
  if (id == message.end()) return false;
  if (!id->is_number_integer()) return true;
  auto slot = owed_.find(id->get<std::int64_t>());
  if (slot == owed_.end()) return true;
  auto settle = std::move(slot->second);
  owed_.erase(slot);
  if (auto ok = message.find("ok"); ok != message.end()) {
    settle(*ok);
  } else {
    auto err = message.find("err");
    settle(std::unexpected(err != message.end() ? *err : Json(NO_ANSWER)));
  }
  return true;
}

void WindowLink::abandon() {
  auto owed = std::move(owed_);
  owed_.clear();
  for (auto& [id, settle] : owed)
    settle(std::unexpected(Json(NO_ANSWER)));
}

}  // namespace tovu::link
