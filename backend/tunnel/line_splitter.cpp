/*
 * Cuts a byte stream into bounded lines; buffer_ and skipping_ carry an unfinished line from one
 * feed to the next.
 */
#include "line_splitter.hpp"

namespace tovu::tunnel {

std::vector<SplitItem> LineSplitter::feed(std::string_view bytes) {
  std::vector<SplitItem> out;
  while (!bytes.empty()) {
    const auto lf = bytes.find('\n');
    const std::string_view part = bytes.substr(0, lf);
    if (skipping_) {
      // Already reported; its end only ends the skip.
    } else if (buffer_.size() + part.size() > max_) {
      // With a bound of 4, "abc" and then "de\n" would make 5 bytes: one TooLong, and no line.
      out.emplace_back(TooLong{});
      buffer_.clear();
      skipping_ = true;
    } else {
      buffer_.append(part);
    }
    if (lf == std::string_view::npos) break;
    if (!skipping_) out.emplace_back(std::move(buffer_));
    buffer_.clear();
    skipping_ = false;
    bytes.remove_prefix(lf + 1);
  }
  return out;
}

}  // namespace tovu::tunnel
