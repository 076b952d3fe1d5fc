#include "page_scheme.hpp"

#include <utility>

#include "resources.hpp"

namespace tovu::shell {

std::array<Header, 3> PageFile::headers() const {
  return {Header{"Content-Security-Policy", CONTENT_SECURITY_POLICY}, Header{"Content-Type", content_type},
          Header{"X-Content-Type-Options", "nosniff"}};
}

PageScheme::PageScheme(std::string origin) : origin_(std::move(origin)) {}

std::string PageScheme::start_url() const { return origin_ + "index.html"; }

std::optional<PageFile> PageScheme::file_for(std::string_view uri) const {
  if (!uri.starts_with(origin_)) return std::nullopt;
  std::string_view path = uri.substr(origin_.size());
  path = path.substr(0, path.find_first_of("?#"));
  while (path.starts_with('/'))
    path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  auto bytes = find_page_file(path);
  if (!bytes) return std::nullopt;
  return PageFile{.bytes = *bytes, .content_type = content_type_for(path)};
}

Navigation PageScheme::navigation(std::string_view uri) const {
  if (uri.starts_with(origin_)) return Navigation::load;
  // Links leave for the browser; nothing else (script, file, data URIs) goes anywhere.
  if (uri.starts_with("https://") || uri.starts_with("http://")) return Navigation::open_outside;
  return Navigation::refuse;
}

std::string_view content_type_for(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace tovu::shell
