#pragma once
// The JSON lines every host speaks. tovu-headless speaks calls, answers and events on its standard
// streams; the resident and the window process speak all of them on the link between them.
//   call:    {"id": <any>, "cmd": "<command>", "args": {...}}      (args may be omitted)
//   answer:  {"id": <same>, "ok": <result>} | {"id": <same>, "err": <rejection>}
//   event:   {"event": "<name>", "payload": <payload>[, "at": <ms since the epoch>]}
//   session: {"session": {"log": [...], "logOpen": <bool>, "trayRegistered": <bool>[, "background": ...]}}
//   window's reports (window to resident):
//            {"window": "shown"} | {"window": "hidden"} | {"window": "focus", "focused": <bool>}
//            {"window": "keep", <"log" | "logOpen" | "background">: ...} | {"window": "session"}
//   orders (resident to window):
//            {"window": "show"} | {"window": "tray", "registered": <bool>}
// Each line has one builder here and is read by one parse (decode_line) into a typed value.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json_text.hpp"

namespace tovu {

// The window program's exit when it finds no web engine to show the page with (a Windows machine
// without the WebView2 runtime): the resident tells the user instead of starting it again and again.
constexpr int WINDOW_EXIT_NO_VIEW = 3;

using Outcome = std::expected<Json, Json>;  // value, or rejection

// One call as a host receives it. `id` is the caller's own (null when absent).
struct Call {
  Json id;
  std::string command;
  Json args;
};

struct Answer {
  Json id;
  Outcome outcome;
};

struct Event {
  std::string name;
  Json payload;
  std::optional<std::int64_t> at;  // when the backend made it; the resident always sends it
};

// What the previous window showed and what the page should know at start.
struct Session {
  Json state;
};

struct WindowReport {
  enum class Kind { shown, hidden, focus, keep, session };
  Kind kind;
  bool focused = false;  // focus
  // keep: only the members a page may ask to keep ("log", "logOpen", "background").
  Json kept = Json::object();
};

struct WindowOrder {
  enum class Kind { show, tray };
  Kind kind;
  bool registered = false;  // tray
};

using Line = std::variant<Call, Answer, Event, Session, WindowReport, WindowOrder>;

// Strict reading of one line: well-formed JSON (no duplicate members, no trailing text, bounded
// depth), an object of one of the kinds above. The error text says what was wrong.
std::expected<Line, std::string> decode_line(std::string_view text);
// The same reading where only a call will do (a host's input); other kinds are refused.
std::expected<Call, std::string> decode_call(std::string_view text);

// The text of one line, without its line end. Invalid UTF-8 in strings is replaced, never thrown.
std::string call_line(const Json& id, std::string_view command, const Json& args);
std::string answer_line(const Json& id, const Outcome& outcome);
std::string event_line(std::string_view event, const Json& payload);
std::string event_line(std::string_view event, const Json& payload, std::int64_t at_ms);
std::string session_line(const Json& state);
std::string report_line(const WindowReport& report);
std::string order_line(const WindowOrder& order);

// Rejections every host words the same: a line over the link's limit; a line that is no call.
inline constexpr std::string_view LINE_TOO_LONG = "line too long";
inline constexpr std::string_view NOT_A_CALL = "expected an object with a string `cmd`";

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
