#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_config.hpp"
#include "json_text.hpp"
#include "read_back.hpp"

namespace tovu {
namespace {

using testing::read_file;

Server sample_server(std::string short_id) {
  Server s;
  s.id = "kr-1";
  s.name = "Seoul 1";
  s.host = "203.0.113.10";
  s.port = 443;
  s.load_percent = 20;
  s.country_code = "KR";
  s.credentials = VlessCredentials{"7f1c2a9e-0000-4000-8000-00000000abcd",
                                   "xtls-rprx-vision",
                                   "www.example.com",
                                   "PUBKEY-base64url",
                                   std::move(short_id),
                                   "chrome"};
  return s;
}

const ProxyCredentials SAMPLE_PROXY{"0123456789abcdef", "fedcba9876543210fedcba9876543210"};

// Written out by hand: the exact file the core receives, members sorted, two-space indentation.
constexpr std::string_view EXPECTED_WITH_SHORT_ID = R"({
  "dns": {
    "final": "dns-remote",
    "servers": [
      {
        "detour": "proxy",
        "server": "8.8.8.8",
        "server_port": 53,
        "tag": "dns-remote",
        "type": "tcp"
      }
    ],
    "strategy": "prefer_ipv4"
  },
  "inbounds": [
    {
      "address": [
        "172.19.0.1/30",
        "fdfe:dcba:9876::1/126"
      ],
      "auto_route": true,
      "mtu": 1500,
      "stack": "system",
      "strict_route": false,
      "tag": "tun-in",
      "type": "tun"
    },
    {
      "listen": "127.0.0.1",
      "listen_port": 12080,
      "tag": "health-in",
      "type": "mixed",
      "users": [
        {
          "password": "fedcba9876543210fedcba9876543210",
          "username": "0123456789abcdef"
        }
      ]
    }
  ],
  "log": {
    "level": "info",
    "timestamp": true
  },
  "outbounds": [
    {
      "flow": "xtls-rprx-vision",
      "network": "tcp",
      "server": "203.0.113.10",
      "server_port": 443,
      "tag": "proxy",
      "tls": {
        "enabled": true,
        "reality": {
          "enabled": true,
          "public_key": "PUBKEY-base64url",
          "short_id": "ab12"
        },
        "server_name": "www.example.com",
        "utls": {
          "enabled": true,
          "fingerprint": "chrome"
        }
      },
      "type": "vless",
      "uuid": "7f1c2a9e-0000-4000-8000-00000000abcd"
    },
    {
      "tag": "direct",
      "type": "direct"
    }
  ],
  "route": {
    "auto_detect_interface": true,
    "final": "proxy",
    "rules": [
      {
        "action": "sniff"
      },
      {
        "action": "hijack-dns",
        "protocol": "dns"
      },
      {
        "network": "udp",
        "outbound": "direct"
      }
    ]
  }
})";

std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class CoreConfigFile : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tovu-core-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(CoreConfigFile, WrittenBytesMatchTheDocumentWithAndWithoutShortId) {
  const std::string with_short = std::string(EXPECTED_WITH_SHORT_ID);
  const std::string without_short =
      replace_once(with_short, "\"public_key\": \"PUBKEY-base64url\",\n          \"short_id\": \"ab12\"",
                   "\"public_key\": \"PUBKEY-base64url\"");
  ASSERT_NE(with_short, without_short);

  struct Case {
    std::string short_id;
    std::string expected;
  } cases[] = {{"ab12", with_short}, {"", without_short}};
  for (const auto& c : cases) {
    SCOPED_TRACE("short_id='" + c.short_id + "'");
    auto doc = build_core_config(sample_server(c.short_id), "info", SAMPLE_PROXY);
    ASSERT_TRUE(doc.has_value()) << to_string(doc.error());
    auto path = write_core_config(*doc, dir_);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, (dir_ / "run.json").string());
    EXPECT_EQ(read_file(*path), c.expected);

    // Same input, same bytes.
    auto again = write_core_config(*build_core_config(sample_server(c.short_id), "info", SAMPLE_PROXY), dir_);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(read_file(*again), c.expected);
  }
}

TEST_F(CoreConfigFile, FileIsOwnerOnlyAndReplacesThePreviousOne) {
  std::ofstream(dir_ / "run.json") << "an older, much longer document that must not leave a tail";
  ::chmod((dir_ / "run.json").c_str(), 0644);
  auto path = write_core_config(*build_core_config(sample_server(""), "info", SAMPLE_PROXY), dir_);
  ASSERT_TRUE(path.has_value()) << path.error();
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto text = read_file(*path);
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
  EXPECT_TRUE(parse_json_strict(text).has_value());
}

TEST_F(CoreConfigFile, WriteFailuresAreReportedAsText) {
  // A store directory that does not exist.
  auto missing =
      write_core_config(*build_core_config(sample_server(""), "info", SAMPLE_PROXY), dir_ / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().empty());

  // Bytes that are not UTF-8 cannot be serialised; nothing is written.
  Server bad = sample_server("");
  bad.credentials->sni = "bad\xff";
  auto doc = build_core_config(bad, "info", SAMPLE_PROXY);
  ASSERT_TRUE(doc.has_value());
  auto written = write_core_config(*doc, dir_);
  ASSERT_FALSE(written.has_value());
  EXPECT_FALSE(written.error().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "run.json"));
}

TEST(CoreConfig, MissingCredentialsOrBlankUuid) {
  Server no_creds = sample_server("");
  no_creds.credentials.reset();
  struct Case {
    const char* label;
    Server server;
  };
  auto with_uuid = [](std::string uuid) {
    Server s = sample_server("");
    s.credentials->uuid = std::move(uuid);
    return s;
  };
  Case cases[] = {{"no credentials", no_creds},
                  {"empty uuid", with_uuid("")},
                  {"spaces", with_uuid("   ")},
                  {"tabs and line breaks", with_uuid("\t\r\n ")},
                  {"no-break space", with_uuid("\u00a0\u3000")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto doc = build_core_config(c.server, "info", SAMPLE_PROXY);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(to_string(doc.error()), "MISSING_CREDENTIALS");
  }
}

TEST(CoreConfig, FieldsPassThroughVerbatim) {
  Server s = sample_server("");
  s.credentials->uuid = "  padded-uuid ";
  s.credentials->flow = "";
  s.credentials->fingerprint = "firefox";
  auto doc = build_core_config(s, "no-such-level", SAMPLE_PROXY);
  ASSERT_TRUE(doc.has_value()) << to_string(doc.error());
  const auto& vless = (*doc)["outbounds"][0];
  EXPECT_EQ(vless["uuid"], "  padded-uuid ");
  ASSERT_TRUE(vless.contains("flow"));
  EXPECT_EQ(vless["flow"], "");
  EXPECT_EQ(vless["tls"]["utls"]["fingerprint"], "firefox");
  EXPECT_EQ((*doc)["log"]["level"], "no-such-level");
  EXPECT_EQ((*doc)["inbounds"][1]["listen_port"], HEALTH_INBOUND_PORT);
  EXPECT_EQ((*build_core_config(s, "info", SAMPLE_PROXY, 23456))["inbounds"][1]["listen_port"], 23456);
}

// Staging writes the whole file aside; only the commit makes it run.json, replacing the old one.
TEST_F(CoreConfigFile, StagedDocumentBecomesRunJsonOnlyOnCommit) {
  auto first = stage_core_config(*build_core_config(sample_server("aa"), "info", SAMPLE_PROXY), dir_, 1);
  auto second = stage_core_config(*build_core_config(sample_server("bb"), "info", SAMPLE_PROXY), dir_, 2);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "run.json"));

  auto committed = commit_core_config(*second);
  ASSERT_TRUE(committed.has_value()) << committed.error();
  EXPECT_EQ(*committed, (dir_ / "run.json").string());
  EXPECT_NE(read_file(dir_ / "run.json").find(R"("short_id": "bb")"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(*second));

  std::filesystem::remove(*first);
  EXPECT_FALSE(commit_core_config(*first).has_value()) << "a vanished staging file is an error";
}

// A crash between staging and commit leaves ".run-<n>.json" behind; only those go.
TEST_F(CoreConfigFile, LeftoverStagedDocumentsAreRemovedAndNothingElse) {
  ASSERT_TRUE(stage_core_config(*build_core_config(sample_server(""), "info", SAMPLE_PROXY), dir_, 2));
  ASSERT_TRUE(write_core_config(*build_core_config(sample_server(""), "info", SAMPLE_PROXY), dir_));
  for (const char* keep : {"guest.json", "settings.json", ".run-x.json", "run-3.json", ".run-.json"})
    std::ofstream(dir_ / keep) << "{}";
  std::filesystem::create_directory(dir_ / ".run-4.json");
  remove_staged_core_configs(dir_);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".run-.json", ".run-4.json", ".run-x.json", "guest.json",
                                            "run-3.json", "run.json", "settings.json"}));
}

TEST(CoreConfig, ProxyCredentialsAreFreshHexEveryDraw) {
  const ProxyCredentials a = draw_proxy_credentials();
  const ProxyCredentials b = draw_proxy_credentials();
  EXPECT_EQ(a.username.size(), 16u);
  EXPECT_EQ(a.password.size(), 32u);
  EXPECT_TRUE(valid_proxy_credentials(a) && valid_proxy_credentials(b));
  EXPECT_NE(a.password, b.password);
  EXPECT_NE(a.username, b.username);
  for (const ProxyCredentials& bad :
       {ProxyCredentials{"", "ab"}, ProxyCredentials{"ab", ""}, ProxyCredentials{"AB", "cd"},
        ProxyCredentials{"ab", "c\"d"}, ProxyCredentials{"ab", std::string(65, 'a')}})
    EXPECT_FALSE(valid_proxy_credentials(bad)) << bad.username << ":" << bad.password;
}

}  // namespace
}  // namespace tovu
