#include "banner.hpp"

#include <chrono>
#include <utility>

#include "http.hpp"
#include "json_text.hpp"
#include "limits.hpp"

namespace tovu {

namespace {

constexpr std::chrono::seconds AD_TIMEOUT{5};
constexpr std::string_view DEFAULT_IMAGE_TYPE = "image/png";

AdBanner ad_banner(std::string image, std::string link) {
  return AdBanner{std::move(image), std::move(link)};
}

bool ok_status(long status) { return status >= 200 && status <= 299; }

// The header goes into a data: URL as is, so only visible ASCII and tab pass.
std::string image_type(const std::optional<std::string>& content_type) {
  if (!content_type) return std::string(DEFAULT_IMAGE_TYPE);
  for (unsigned char c : *content_type) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::string(DEFAULT_IMAGE_TYPE);
  }
  return *content_type;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                            static_cast<unsigned char>(bytes[i + 1]) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += ALPHABET[v >> 18 & 63];
    out += ALPHABET[v >> 12 & 63];
    out += ALPHABET[v >> 6 & 63];
    out += ALPHABET[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += ALPHABET[v >> 18 & 63];
    out += ALPHABET[v >> 12 & 63];
    out += rest == 2 ? ALPHABET[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Task<AdBanner> get_ad(std::string ad_document_url) {
  auto client = http::Client::create(http::ClientOptions{AD_TIMEOUT, std::nullopt});
  if (!client) co_return ad_banner("", "");

  http::Request doc_request;
  doc_request.url = std::move(ad_document_url);
  doc_request.max_body = MAX_AD_DOCUMENT_BODY;
  auto doc_answer = co_await client->send_async(std::move(doc_request));
  if (!doc_answer || !ok_status(doc_answer->status)) co_return ad_banner("", "");

  auto doc = parse_json_strict(doc_answer->body);
  if (!doc) co_return ad_banner("", "");

  std::string link;
  std::string image_url;
  if (doc->is_object()) {
    if (auto it = doc->find("link"); it != doc->end() && it->is_string()) link = it->get<std::string>();
    if (auto it = doc->find("image"); it != doc->end() && it->is_string()) {
      image_url = it->get<std::string>();
    }
  }
  if (image_url.empty()) co_return ad_banner("", std::move(link));

  http::Request image_request;
  image_request.url = std::move(image_url);
  image_request.want_header = "Content-Type";
  image_request.max_body = MAX_BANNER_IMAGE_BODY;
  auto image = co_await client->send_async(std::move(image_request));
  if (!image || !ok_status(image->status)) co_return ad_banner("", std::move(link));

  std::string data_url = "data:" + image_type(image->header) + ";base64," + base64_encode(image->body);
  co_return ad_banner(std::move(data_url), std::move(link));
}

}  // namespace tovu
