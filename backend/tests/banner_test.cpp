#include <gtest/gtest.h>

#include "banner.hpp"
#include "command_call.hpp"
#include "fake_server.hpp"
#include "limits.hpp"
#include "recording_host.hpp"
#include "temp_dir.hpp"

using namespace tovu;
using namespace tovu::testing;

namespace {

Json banner(const std::string& image, const std::string& link) {
  Json j = Json::object();
  j["image"] = image;
  j["link"] = link;
  return j;
}

TEST(Base64, StandardAlphabetPaddedWithoutLineBreaks) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\x00\x00", 2), "AAA="},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(base64_encode(in), out) << out;

  const std::string long_input(300, '\xa5');
  const std::string encoded = base64_encode(long_input);
  std::string expected;
  for (int i = 0; i < 100; ++i)
    expected += "paWl";
  EXPECT_EQ(encoded, expected) << "one line, however long";
}

// One get_ad against a scripted ad document and image.
struct AdCase {
  const char* name;
  Reply doc;
  Reply image;
  Json expected;
};

class GetAdTest : public ::testing::Test {
protected:
  Json get(const std::string& url) { return to_json(run_task(rt, get_ad(url))); }
  Json get_scripted(const AdCase& c) {
    server.script("/ads/desktop.json", {c.doc});
    server.script("/banner.png", {c.image});
    return get(doc_url());
  }
  std::string doc_url() const { return server.url("ads/desktop.json"); }
  std::string image_url() const { return server.url("banner.png"); }
  std::string doc_with_image(const std::string& link) const {
    return R"({"image": ")" + image_url() + R"(", "link": ")" + link + R"("})";
  }

  FakeServer server;
  Runtime rt;
};

// What the Content-Type header of the image becomes in the data: URL.
TEST_F(GetAdTest, ImageTypeComesFromContentType) {
  const std::string bytes("\x89PNG\r\n\x1a\n\x00\x01\xfe", 11);
  const std::string b64 = base64_encode(bytes);
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    std::string expected_image;
  };
  const Case cases[] = {
      {"image/jpeg", bytes, "data:image/jpeg;base64," + b64},
      {"image/svg+xml; charset=utf-8", bytes, "data:image/svg+xml; charset=utf-8;base64," + b64},
      {"image/gif;\tq=1", bytes, "data:image/gif;\tq=1;base64," + b64},
      {"image/p\x7fng", bytes, "data:image/png;base64," + b64},
      {"image/\xc3\xa9", bytes, "data:image/png;base64," + b64},
      {"", bytes, "data:;base64," + b64},
      {std::nullopt, "", "data:image/png;base64,"},  // no header at all, and no bytes
      {"image/webp", "", "data:image/webp;base64,"},
  };
  server.script("/ads/desktop.json",
                {{200, doc_with_image("https://ad.example/go?a=1&b=2"), "application/json"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("<none>"));
    server.script("/banner.png", {{200, c.body, c.content_type}});
    EXPECT_EQ(get(doc_url()), banner(c.expected_image, "https://ad.example/go?a=1&b=2"));
  }
  for (const auto& req : server.requests()) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_FALSE(req.header("X-Device-Id"));
  }
}

// Every failure leaves the image empty; the link survives once the document was read.
TEST_F(GetAdTest, FailuresGiveAnEmptyImage) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(refused_port()) + "/banner.png";
  const AdCase cases[] = {
      {"document 404",
       {404, doc_with_image("L"), "application/json"},
       {200, "x", "image/png"},
       banner("", "")},
      {"document not JSON", {200, "<html>", "text/html"}, {200, "x", "image/png"}, banner("", "")},
      {"document an array", {200, R"(["a"])", "application/json"}, {200, "x", "image/png"}, banner("", "")},
      {"document a string", {200, R"("a")", "application/json"}, {200, "x", "image/png"}, banner("", "")},
      {"no image", {200, R"({"link": "L"})", "application/json"}, {200, "x", "image/png"}, banner("", "L")},
      {"empty image",
       {200, R"({"image": "", "link": "L"})", "application/json"},
       {200, "x", "image/png"},
       banner("", "L")},
      {"image not a string",
       {200, R"({"image": 5, "link": "L"})", "application/json"},
       {200, "x", "image/png"},
       banner("", "L")},
      {"image 404", {200, doc_with_image("L"), "application/json"}, {404, "x", "image/png"}, banner("", "L")},
      {"image refused",
       {200, R"({"image": ")" + refused + R"(", "link": "L"})", "application/json"},
       {},
       banner("", "L")},
      {"image on a file: URL",
       {200, R"({"image": "file:///etc/hostname", "link": "L"})", "application/json"},
       {},
       banner("", "L")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_scripted(c), c.expected);
  }
}

TEST_F(GetAdTest, LinkThatIsNotAStringIsEmpty) {
  server.script("/ads/desktop.json",
                {{200, R"({"image": ")" + image_url() + R"(", "link": 42, "x": 1})", "application/json"}});
  server.script("/banner.png", {{200, "abc", "image/png"}});
  EXPECT_EQ(get(doc_url()), banner("data:image/png;base64,YWJj", ""));
}

TEST_F(GetAdTest, UnreachableDocumentGivesBothEmpty) {
  EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(refused_port()) + "/ads/desktop.json"), banner("", ""));
}

TEST_F(GetAdTest, CommandUsesTheConfiguredAddressAndNeverRejects) {
  RecordingHost host;
  TempDir dir;
  Endpoints endpoints;
  endpoints.ad_document_url = doc_url();
  App app{rt, host, Store{dir.path()}, AppConfig{}, {}, endpoints};
  server.script("/ads/desktop.json", {{200, doc_with_image("L"), "application/json"}});
  server.script("/banner.png", {{200, "abc", "image/jpeg"}});

  EXPECT_EQ(show(call_command(app, "get_ad")), show(Outcome(banner("data:image/jpeg;base64,YWJj", "L"))));

  server.script("/ads/desktop.json", {{500, ""}});
  EXPECT_EQ(show(call_command(app, "get_ad")), show(Outcome(banner("", ""))));
}

// A document or an image over its size limit fails like any other failed request, cut off as soon
// as it passes the limit: the document leaves both members empty, the image keeps the link.
TEST_F(GetAdTest, OversizedDocumentOrImageIsAFailure) {
  ASSERT_EQ(MAX_AD_DOCUMENT_BODY, 64u * 1024);
  ASSERT_EQ(MAX_BANNER_IMAGE_BODY, 2u * 1024 * 1024);
  const std::string doc = doc_with_image("L");
  const auto padded_doc = [&](std::size_t size) { return doc + std::string(size - doc.size(), ' '); };
  const std::string image_at_limit(MAX_BANNER_IMAGE_BODY, '\x89');
  const Reply good_doc{200, doc, "application/json"};
  const Reply good_image{200, "abc", "image/png"};
  const auto endless = [](const char* type) {
    return endless_reply(std::string(64 * 1024, ' '), std::chrono::milliseconds(5), type);
  };
  const AdCase cases[] = {
      {"document at the limit",
       {200, padded_doc(MAX_AD_DOCUMENT_BODY), "application/json"},
       good_image,
       banner("data:image/png;base64,YWJj", "L")},
      {"document one byte over",
       {200, padded_doc(MAX_AD_DOCUMENT_BODY + 1), "application/json"},
       good_image,
       banner("", "")},
      {"document endless", endless("application/json"), good_image, banner("", "")},
      {"image at the limit",
       good_doc,
       {200, image_at_limit, "image/png"},
       banner("data:image/png;base64," + base64_encode(image_at_limit), "L")},
      {"image one byte over", good_doc, {200, image_at_limit + "x", "image/png"}, banner("", "L")},
      {"image endless", good_doc, endless("image/png"), banner("", "L")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = Clock::now();
    const Json got = get_scripted(c);
    EXPECT_LT(seconds_between(started, Clock::now()), 3.0) << "cut off, not read until the 5 s time-out";
    EXPECT_EQ(got["link"], c.expected["link"]);
    // Compared apart so a failure does not print megabytes.
    EXPECT_EQ(got["image"].get<std::string>().size(), c.expected["image"].get<std::string>().size());
    EXPECT_TRUE(got["image"] == c.expected["image"]);
  }
}

}  // namespace
