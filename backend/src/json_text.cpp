#include "json_text.hpp"

#include <fmt/format.h>
#include <set>
#include <vector>

#include "limits.hpp"

namespace tovu {

namespace {

// A first pass that builds nothing: it refuses repeated member names (the library would keep the
// last one) and nesting past the limit (the library recurses when it copies or destroys a value, so
// a deep one would overflow the stack), and carries the reader's own syntax errors. Only text that
// passes is read into a value. It is also far quicker than the library's reader with a callback.
class StrictCheck : public nlohmann::json_sax<nlohmann::ordered_json> {
public:
  std::string error;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (!enter()) return false;
    open_objects_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    if (open_objects_.back().insert(name).second) return true;
    error = fmt::format("duplicate field `{}`", name);
    return false;
  }
  bool end_object() override {
    open_objects_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

private:
  bool enter() {
    if (++depth_ <= MAX_JSON_DEPTH) return true;
    error = fmt::format("nested deeper than {} levels", MAX_JSON_DEPTH);
    return false;
  }

  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> open_objects_;
};

}  // namespace

std::expected<nlohmann::ordered_json, std::string> parse_json_strict(std::string_view text) {
  // The library would skip a byte order mark silently; our files must not carry one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("unexpected byte order mark");
  // The library's reader takes a NUL byte for the end of the input, so anything after one would
  // pass unread. A NUL is never valid JSON text: not between tokens, and not raw inside a string.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected(fmt::format("unexpected NUL byte at offset {}", nul));

  try {
    StrictCheck check;
    if (!nlohmann::ordered_json::sax_parse(text.begin(), text.end(), &check)) {
      return std::unexpected(check.error.empty() ? std::string("invalid JSON") : std::move(check.error));
    }
    return nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::ordered_json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace tovu
