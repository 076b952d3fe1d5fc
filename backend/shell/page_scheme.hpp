#pragma once
// The built-in page as every view serves it: which file a request gets, with which headers, and
// where the window may navigate. The views differ only in the origin (a custom scheme on WebKitGTK,
// an https origin of our own on WebView2) and in how they hand the answer to their engine.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tovu::shell {

// Scripts and styles only from the page itself; images also as data: URIs.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";

struct Header {
  std::string_view name;
  std::string_view value;
};

struct PageFile {
  std::string_view bytes;
  std::string_view content_type;
  // Every response carries these, in this order: the security policy, the type, no sniffing.
  std::array<Header, 3> headers() const;
};

enum class Navigation {
  load,          // the built-in page: the view loads it
  open_outside,  // an http(s) link: handed to the desktop's browser (WindowLink::open_outside)
  refuse,        // anything else: ignored
};

class PageScheme {
public:
  // `origin`: scheme, host and a closing slash, e.g. "tovu://localhost/".
  explicit PageScheme(std::string origin);

  const std::string& origin() const { return origin_; }
  // Where the window starts: the origin's index.html.
  std::string start_url() const;
  // The built-in file for a request of `uri` (query and fragment ignored; the bare origin is
  // index.html), or nothing: another origin, or no such file.
  std::optional<PageFile> file_for(std::string_view uri) const;
  // What the window does with a navigation (or a new window's request) to `uri`.
  Navigation navigation(std::string_view uri) const;

private:
  std::string origin_;
};

// Content type for a page file, chosen by its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace tovu::shell
