#pragma once
// The JSON lines every host speaks: a call in, an answer or an event out. tovu-headless speaks them
// on its standard streams, the resident and the window process on the socket between them.
//   call:   {"id": <any>, "cmd": "<command>", "args": {...}}      (args may be omitted)
//   answer: {"id": <same>, "ok": <result>} | {"id": <same>, "err": <rejection>}
//   event:  {"event": "<name>", "payload": <payload>}

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "json_text.hpp"

namespace tovu {

using Outcome = std::expected<Json, Json>;  // value, or rejection

// One call as a host receives it. `id` is the caller's own (null when absent).
struct Call {
  Json id;
  std::string command;
  Json args;
};

// Strict reading of one message: well-formed JSON (no duplicate members, no trailing text, bounded
// depth), an object with a string `cmd`. The error text says what was wrong.
std::expected<Call, std::string> decode_call(std::string_view text);

// The text of one line, without its line end. Invalid UTF-8 in strings is replaced, never thrown.
std::string call_line(const Json& id, std::string_view command, const Json& args);
std::string answer_line(const Json& id, const Outcome& outcome);
std::string event_line(std::string_view event, const Json& payload);

// Cuts a byte stream into lines. A line longer than the limit is never buffered whole: it is
// dropped as it arrives and reported once, so a peer cannot make us hold more than `max_line`.
class LineSplitter {
public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

  // `on_line` gets each complete line (without "\n", and without a "\r" before it); `on_overlong`
  // is told once for each line that went over the limit.
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line,
            const std::function<void()>& on_overlong);
  // True while the bytes of an unfinished line are held.
  bool partial() const { return !buffer_.empty() || skipping_; }

private:
  std::size_t max_line_;
  std::string buffer_;
  bool skipping_ = false;
};

}  // namespace tovu
