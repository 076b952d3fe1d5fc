#include "child_process.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using tovu::testing::Child;

// The service under test, with the port it announced.
struct Service {
  std::unique_ptr<Child> child;
  int port = 0;

  explicit Service(std::vector<std::string> flags) {
    flags.insert(flags.begin(), DEV_SERVICE_BIN);
    child = std::make_unique<Child>(flags);
    auto line = child->read_line(0, 10s);
    if (!line || !line->starts_with("listening ")) throw std::runtime_error("no listening line");
    port = std::stoi(line->substr(10));
  }

  httplib::Client client(std::chrono::seconds read_timeout = 10s) const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(read_timeout);
    return c;
  }

  json requests() const {
    auto res = client().Get("/_requests");
    if (!res || res->status != 200) throw std::runtime_error("no request log");
    return json::parse(res->body);
  }
};

const std::regex UUID_V4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(DevService, RegisterFollowsStatusScriptAndKeepsDeviceIdentity) {
  Service svc({"--register-status", "500,429,200"});
  auto c = svc.client();
  httplib::Headers dev1 = {{"X-Device-Id", "dev-1"}};

  auto r1 = c.Post("/auth/register", dev1, "", "");
  auto r2 = c.Post("/auth/register");
  auto r3 = c.Post("/auth/register", dev1, "", "");
  auto r4 = c.Post("/auth/register", dev1, "", "");  // the last scripted status repeats
  auto r5 = c.Post("/auth/register");
  ASSERT_TRUE(r1 && r2 && r3 && r4 && r5);
  EXPECT_EQ(r1->status, 500);
  EXPECT_EQ(r2->status, 429);
  EXPECT_EQ(r3->status, 200);
  EXPECT_EQ(r4->status, 200);
  EXPECT_EQ(r5->status, 200);

  auto b3 = json::parse(r3->body), b4 = json::parse(r4->body), b5 = json::parse(r5->body);
  EXPECT_EQ(b3["device_id"], "dev-1");
  EXPECT_TRUE(std::regex_match(b3["vpn_uuid"].get<std::string>(), UUID_V4));
  EXPECT_EQ(b4["vpn_uuid"], b3["vpn_uuid"]) << "same device, same identity";
  EXPECT_TRUE(std::regex_match(b5["device_id"].get<std::string>(), UUID_V4)) << "a new device gets an id";
  EXPECT_NE(b5["vpn_uuid"], b3["vpn_uuid"]);

  json log = svc.requests();
  ASSERT_EQ(log.size(), 5u);
  std::vector<json> ids, statuses;
  for (const auto& e : log) {
    EXPECT_EQ(e["method"], "POST");
    EXPECT_EQ(e["path"], "/auth/register");
    ids.push_back(e["x_device_id"]);
    statuses.push_back(e["status"]);
  }
  EXPECT_EQ(ids, (std::vector<json>{"dev-1", nullptr, "dev-1", "dev-1", nullptr}));
  EXPECT_EQ(statuses, (std::vector<json>{500, 429, 200, 200, 200}));
  EXPECT_LE(log[0]["t_ms"].get<long long>(), log[4]["t_ms"].get<long long>());

  // DELETE empties the log.
  ASSERT_TRUE(c.Delete("/_requests"));
  EXPECT_TRUE(svc.requests().empty());
}

TEST(DevService, DefaultDocumentsAndBanner) {
  Service svc({"--vpn-uuid", "11111111-2222-4333-8444-555555555555"});
  auto c = svc.client();

  auto reg = c.Post("/auth/register");
  ASSERT_TRUE(reg);
  EXPECT_EQ(json::parse(reg->body)["vpn_uuid"], "11111111-2222-4333-8444-555555555555");

  auto servers = c.Get("/v1/servers");
  ASSERT_TRUE(servers);
  EXPECT_EQ(servers->status, 200);
  json list = json::parse(servers->body)["servers"];
  ASSERT_GE(list.size(), 3u);
  int without_credentials = 0;
  std::set<std::string> countries;
  for (const auto& s : list) {
    EXPECT_EQ(s["host"], "127.0.0.1");
    countries.insert(s["country_code"].get<std::string>());
    if (s["credentials"].is_null()) ++without_credentials;
  }
  EXPECT_EQ(without_credentials, 1);
  EXPECT_GE(countries.size(), 3u);

  auto ad = c.Get("/ads/desktop.json");
  ASSERT_TRUE(ad);
  json doc = json::parse(ad->body);
  EXPECT_EQ(doc["link"], "https://www.tovu.example/promo");
  std::string image = doc["image"];
  std::string prefix = "http://127.0.0.1:" + std::to_string(svc.port);
  ASSERT_TRUE(image.starts_with(prefix)) << image;

  auto png = c.Get(image.substr(prefix.size()));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->status, 200);
  EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
  EXPECT_TRUE(png->body.starts_with("\x89PNG\r\n\x1a\n"));

  auto ip = c.Get("/?format=json");
  ASSERT_TRUE(ip);
  EXPECT_EQ(json::parse(ip->body)["ip"], "203.0.113.7");
  EXPECT_EQ(svc.requests().back()["query"], "format=json");

  auto missing = c.Get("/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// Read raw: the client library drops a header with an empty value.
TEST(DevService, BannerContentTypeOptions) {
  struct Case {
    std::vector<std::string> flags;
    std::optional<std::string> header_line;
  };
  const std::vector<Case> cases = {
      {{}, "Content-Type: image/png"},
      {{"--banner-no-content-type"}, std::nullopt},
      {{"--banner-content-type", "image/jpeg; q=0.9"}, "Content-Type: image/jpeg; q=0.9"},
      {{"--banner-content-type", ""}, "Content-Type: "},
  };
  for (const auto& tc : cases) {
    Service svc(tc.flags);
    tovu::testing::Socket s(svc.port);
    ASSERT_GE(s.fd(), 0);
    s.send("GET /ads/banner.png HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string reply = s.receive();
    std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    std::string where = tc.flags.empty() ? "default" : tc.flags[0];
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << where;
    size_t types = 0;
    for (size_t at = head.find("Content-Type:"); at != std::string::npos;
         at = head.find("Content-Type:", at + 1)) {
      ++types;
    }
    EXPECT_EQ(types, tc.header_line ? 1u : 0u) << where << "\n" << head;
    if (tc.header_line) {
      EXPECT_NE(head.find("\r\n" + *tc.header_line + "\r\n"), std::string::npos) << where << "\n" << head;
    }
    EXPECT_NE(reply.find("\x89PNG"), std::string::npos) << where;
  }
}

TEST(DevService, BodyOverridesAndErrorStatuses) {
  auto file = std::filesystem::temp_directory_path() / ("servers-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << R"({"servers": []})";
  Service svc({"--servers", file.string(), "--ad-body", R"({"image": "http://127.0.0.1:{port}/x.png"})",
               "--ip-status", "503", "--register-body", "not json", "--banner-status", "404"});
  auto c = svc.client();

  EXPECT_EQ(c.Get("/v1/servers")->body, R"({"servers": []})");
  EXPECT_EQ(c.Get("/ads/desktop.json")->body,
            R"({"image": "http://127.0.0.1:)" + std::to_string(svc.port) + R"(/x.png"})");
  auto ip = c.Get("/");
  EXPECT_EQ(ip->status, 503);
  EXPECT_EQ(c.Post("/auth/register")->body, "not json");
  EXPECT_EQ(c.Get("/ads/banner.png")->status, 404);
  std::filesystem::remove(file);
}

TEST(DevService, DelayAndHang) {
  Service svc({"--ip-delay-ms", "400", "--ad-hang"});

  auto start = tovu::testing::Clock::now();
  auto ip = svc.client().Get("/");
  auto waited = tovu::testing::Clock::now() - start;
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->status, 200);
  EXPECT_GE(waited, 380ms);

  auto hanging = svc.client(1s).Get("/ads/desktop.json");
  EXPECT_FALSE(hanging) << "a hanging endpoint never answers";

  // The hung request is logged, unanswered, and the service goes on answering others.
  json log = svc.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["path"], "/ads/desktop.json");
  EXPECT_TRUE(log[1]["status"].is_null());
}

// Libraries differ on a POST without Content-Length; the service must treat it as bodiless and
// answer at once rather than wait for the peer to close.
TEST(DevService, PostWithoutContentLengthIsAnsweredAtOnce) {
  Service svc({});
  tovu::testing::Socket s(svc.port, 3000ms);
  ASSERT_GE(s.fd(), 0);
  s.send("POST /auth/register HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool timed_out = false;
  std::string reply = s.receive(SIZE_MAX, &timed_out);
  EXPECT_FALSE(timed_out);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
}

TEST(DevService, QuitsOnSignalAndOnStdinEofEvenWithAHungRequest) {
  for (bool by_signal : {true, false}) {
    Service svc({"--exit-on-stdin-eof", "--servers-hang"});
    std::thread hung([port = svc.port] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(20s);
      c.Get("/v1/servers");
    });
    std::this_thread::sleep_for(200ms);
    if (by_signal) {
      svc.child->signal(SIGTERM);
    } else {
      svc.child->close_stdin();
    }
    EXPECT_EQ(svc.child->wait_exit(10s), 0) << (by_signal ? "SIGTERM" : "stdin EOF");
    hung.join();
  }
}

}  // namespace
