// Fuzzes the strict JSON reader: no input crashes it, and what it accepts is UTF-8 without a byte order
// mark and reads back unchanged from the pretty form the store writes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json_text.hpp"
#include "utf8_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tovu::parse_json_strict(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty(), "a rejection without a reason");
    return 0;
  }
  const std::string_view read = text;
  FUZZ_CHECK(read.find('\0') == std::string_view::npos, "accepted text with a NUL byte");
  FUZZ_CHECK(!read.starts_with("\xEF\xBB\xBF"), "accepted a byte order mark");
  FUZZ_CHECK(tovu::to_valid_utf8(read) == read, "accepted text that is not UTF-8");

  // The pretty form throws on invalid UTF-8; an accepted document must never hold any.
  const std::string pretty = tovu::to_pretty_text(*parsed);
  auto again = tovu::parse_json_strict(pretty);
  FUZZ_CHECK(again.has_value(), "our own pretty form is refused");
  FUZZ_CHECK(*again == *parsed, "the pretty form reads back as another value");
  FUZZ_CHECK(tovu::to_pretty_text(*again) == pretty, "the pretty form is not stable");
  return 0;
}
