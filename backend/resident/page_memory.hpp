#pragma once
// What the window showed, kept by the resident so that the next window process shows it again: the
// log lines with their original times (the newest ones only) and whether the log was open.

#include <cstdint>
#include <deque>
#include <string>

#include "json_text.hpp"

namespace tovu {

class PageMemory {
public:
  // `at_ms`: milliseconds since the Unix epoch. Lines are kept in time order; the oldest go first
  // once there are more than MAX_LOG_LINES, and a line is cut to MAX_KEPT_LOG_LINE bytes.
  void add_line(std::int64_t at_ms, std::string_view text);
  void set_log_open(bool open) { log_open_ = open; }

  // A window's report of what it showed: {"log": {"at": <ms>, "text": "..."}}, {"logOpen": <bool>}
  // or {"background": "<CSS colour>"} (the page's background in its current theme, so the next
  // window starts in that colour). False (and nothing kept) when it is none of them.
  bool take_report(const Json& report);

  // {"log": [{"at": <ms>, "text": "..."}, ...], "logOpen": <bool>}, and "background" once known.
  Json snapshot() const;

  std::size_t size() const { return lines_.size(); }

private:
  struct Line {
    std::int64_t at_ms;
    std::string text;
  };
  std::deque<Line> lines_;
  bool log_open_ = false;
  std::string background_;
};

}  // namespace tovu
