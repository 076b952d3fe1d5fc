#include "page_memory.hpp"

#include <algorithm>

#include "limits.hpp"
#include "utf8_text.hpp"

namespace tovu {

namespace {

// Cut at a character boundary, so the kept text stays UTF-8.
std::string cut_to(std::string_view text, std::size_t limit) {
  std::string valid = to_valid_utf8(text);
  if (valid.size() <= limit) return valid;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(valid[end]) & 0xC0) == 0x80)
    --end;
  valid.resize(end);
  return valid;
}

}  // namespace

void PageMemory::add_line(std::int64_t at_ms, std::string_view text) {
  // Reports reach us a moment after events of the same instant: keep the order by time.
  auto pos = std::upper_bound(lines_.begin(), lines_.end(), at_ms,
                              [](std::int64_t t, const Line& l) { return t < l.at_ms; });
  lines_.insert(pos, Line{at_ms, cut_to(text, MAX_KEPT_LOG_LINE)});
  while (lines_.size() > MAX_LOG_LINES)
    lines_.pop_front();
}

bool PageMemory::take_report(const Json& report) {
  if (!report.is_object()) return false;
  if (auto open = report.find("logOpen"); open != report.end() && open->is_boolean()) {
    log_open_ = open->get<bool>();
    return true;
  }
  if (auto bg = report.find("background"); bg != report.end()) {
    // Only the short colour forms a style sheet gives back ("#rrggbb", "rgb(r, g, b)").
    if (!bg->is_string()) return false;
    const auto& text = bg->get_ref<const std::string&>();
    if (text.empty() || text.size() > 32 ||
        text.find_first_not_of("0123456789abcdefABCDEF#rgb(), .") != std::string::npos)
      return false;
    background_ = text;
    return true;
  }
  auto log = report.find("log");
  if (log == report.end() || !log->is_object()) return false;
  auto at = log->find("at");
  auto text = log->find("text");
  if (at == log->end() || !at->is_number() || text == log->end() || !text->is_string()) return false;
  double ms = at->get<double>();
  // Times outside the years a log can come from are not times.
  if (!(ms >= 0 && ms < 1e15)) return false;
  add_line(static_cast<std::int64_t>(ms), text->get_ref<const std::string&>());
  return true;
}

Json PageMemory::snapshot() const {
  Json log = Json::array();
  for (const auto& l : lines_)
    log.push_back(Json{{"at", l.at_ms}, {"text", l.text}});
  Json snap{{"log", std::move(log)}, {"logOpen", log_open_}};
  if (!background_.empty()) snap["background"] = background_;
  return snap;
}

}  // namespace tovu
