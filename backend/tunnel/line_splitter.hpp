#pragma once
// Request lines out of a byte stream, each bounded: a line over the bound is reported once and the
// rest of it skipped up to its line feed, so one hostile line costs nothing and the connection
// stays usable for the next.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovu::tunnel {

struct TooLong {
  bool operator==(const TooLong&) const = default;
};
using SplitItem = std::variant<std::string, TooLong>;

class LineSplitter {
public:
  explicit LineSplitter(std::size_t max_line) : max_(max_line) {}

  // The complete lines in `bytes` (without their line feed) and the over-long ones, in order.
  // What follows the last line feed waits for more.
  std::vector<SplitItem> feed(std::string_view bytes);

  // Bytes held for a line not yet complete (never more than the bound).
  std::size_t pending() const { return buffer_.size(); }

private:
  std::size_t max_;
  std::string buffer_;
  bool skipping_ = false;
};

}  // namespace tovu::tunnel
