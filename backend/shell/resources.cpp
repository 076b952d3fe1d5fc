#include "resources.hpp"

namespace tovu::shell_embedded {
extern const std::string_view bridge_js;
}

namespace tovu::shell {

std::string_view bridge_script() { return shell_embedded::bridge_js; }

namespace {

std::optional<std::string_view> find_in(std::span<const Resource> table, std::string_view path) {
  for (const auto& r : table) {
    if (r.path == path) return r.bytes;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> find_page_file(std::string_view path) {
  return find_in(page_resources(), path);
}

std::optional<std::string_view> find_icon(std::string_view name) { return find_in(icon_resources(), name); }

}  // namespace tovu::shell
