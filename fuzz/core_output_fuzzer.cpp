// Fuzzes the repair and trimming every line of the tunnel core's output goes through before it is
// logged and checked for "fatal" (that check itself is private to core.cpp and not reached here).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "utf8_text.hpp"

namespace {

// nlohmann's own UTF-8 check, independent of ours: strict dumping throws on ill-formed text.
bool valid_by_the_json_library(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string repaired = tovu::to_valid_utf8(bytes);
  FUZZ_CHECK(valid_by_the_json_library(repaired), "repaired text is still not UTF-8");
  FUZZ_CHECK(tovu::to_valid_utf8(repaired) == repaired, "repairing valid text changed it");
  FUZZ_CHECK(valid_by_the_json_library(std::string(bytes)) == (repaired == bytes),
             "the two UTF-8 checks disagree");
  // Each ill-formed subpart becomes one U+FFFD (3 bytes) and consumes at least one byte.
  FUZZ_CHECK(repaired.size() <= 3 * bytes.size(), "repair grew the text too much");

  // The pump's own step: repaired, then trailing white space off.
  const std::string_view line = tovu::trim_end_unicode_space(repaired);
  FUZZ_CHECK(std::string_view(repaired).starts_with(line), "trimming kept something else than a prefix");
  FUZZ_CHECK(tovu::trim_end_unicode_space(line) == line, "trimming twice trims more");
  FUZZ_CHECK(tovu::is_blank(repaired.substr(line.size())), "trimming took more than white space");
  FUZZ_CHECK(valid_by_the_json_library(std::string(line)), "trimming cut a character in two");

  const std::string_view both = tovu::trim_unicode_space(repaired);
  FUZZ_CHECK(line.ends_with(both), "trimming both ends kept something else than a suffix of the end trim");
  FUZZ_CHECK(tovu::is_blank(repaired) == both.empty(), "blank and trimmed-to-nothing disagree");
  FUZZ_CHECK(tovu::is_blank(line.substr(0, line.size() - both.size())),
             "trimming the start took more than white space");
  return 0;
}
