#pragma once
// The ad bar's banner: the ad document, then its image handed to the page as a data: URL.

#include <string>
#include <string_view>

#include "records.hpp"
#include "runtime.hpp"

namespace tovu {

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);

// AdBanner {image, link}. Never fails: whatever goes wrong leaves `image` empty, and `link` empty
// too unless the document was read.
Task<AdBanner> get_ad(std::string ad_document_url);

}  // namespace tovu
