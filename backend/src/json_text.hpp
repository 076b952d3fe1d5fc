#pragma once
// The JSON value every module uses, the strict reading of outside JSON text, and the pretty file form
// we write.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovu {

// Members keep the order they were written in.
using Json = nlohmann::ordered_json;

// Rejects invalid UTF-8, a byte order mark, a NUL byte anywhere, duplicated members, arrays and
// objects nested deeper than MAX_JSON_DEPTH, and trailing content; surrounding white space is
// allowed. Reads exactly text.size() bytes. The error is the reader's message.
std::expected<Json, std::string> parse_json_strict(std::string_view text);

// Two-space indentation, "name": value, LF line breaks, no final line break.
template <class J>
std::string to_pretty_text(const J& j) {
  return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::strict);
}

}  // namespace tovu
