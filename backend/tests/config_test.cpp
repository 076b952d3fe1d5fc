#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "config.hpp"
#include "limits.hpp"
#include "temp_dir.hpp"

using namespace tovu;

namespace {

const std::string REQUIRED = R"(
api_base_url = "https://api.example/"
server_id = "s1"
server_name = "Server One"
server_host = "192.0.2.1"
server_port = 443
sni = "www.example.com"
public_key = "PK"
)";

std::string with(const std::string& extra) { return REQUIRED + extra; }

}  // namespace

TEST(Config, RequiredKeysOnlyTakeDefaults) {
  auto c = parse_config(REQUIRED);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->api_base_url, "https://api.example/");
  EXPECT_EQ(c->server_port, 443);
  EXPECT_EQ(c->servers_timeout_secs, 10u);
  EXPECT_EQ(c->servers_max_attempts, 3u);
  EXPECT_EQ(c->country_code, "");
  EXPECT_EQ(c->short_id, "");
  EXPECT_EQ(c->flow, "xtls-rprx-vision");
  EXPECT_EQ(c->fingerprint, "chrome");
  EXPECT_EQ(c->log_level, "info");
  EXPECT_EQ(c->ads, (AdsConfig{"", 3, 10, false}));
  EXPECT_EQ(to_json(c->ads).dump(),
            R"({"direct_link_url":"","free_connections":3,"cooldown_minutes":10,"premium":false})");
}

TEST(Config, AdsTableReading) {
  auto c = parse_config(with("[ads]\npremium = true\n"));
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->ads, (AdsConfig{"", 3, 10, true}));

  c =
      parse_config(with("[ads]\ndirect_link_url = \"https://ad.example/?key=1\"\nfree_connections = 0\n"
                        "cooldown_minutes = 4294967295\nsurprise = [1, 2]\n"));
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->ads, (AdsConfig{"https://ad.example/?key=1", 0, 4294967295u, false}));
}

TEST(Config, AcceptedAndRejectedFiles) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {with("unknown_key = { nested = true }\nanother = 1.5\n"), true},
      {with("servers_max_attempts = 0\n"), true},
      {with("servers_timeout_secs = 18446744073709551615\n"), false},  // not even a TOML integer
      {with("servers_timeout_secs = 9223372036854775807\n"), true},
      {with("servers_timeout_secs = -1\n"), false},
      {with("servers_max_attempts = 4294967296\n"), false},
      {with("servers_max_attempts = 2.0\n"), false},
      {with("servers_max_attempts = true\n"), false},
      {REQUIRED + "server_port = 1\n", false},  // defined twice
      {with("[ads]\npremium = \"yes\"\n"), false},
      {with("[ads]\nfree_connections = -3\n"), false},
      {with("ads = \"off\"\n"), false},
      {with("ads = 5\n"), false},
      {with("ads = false\n"), false},
      {with("ads = [1]\n"), false},
      {with("ads = { premium = true }\n"), true},
      {"api_base_url = \"x/\"\nserver_id = \"s\"\nserver_name = \"n\"\nserver_host = \"h\"\n"
       "server_port = 1\npublic_key = \"k\"\n",
       false},  // no sni
      {"api_base_url = \"x/\"\nserver_id = \"s\"\nserver_name = \"n\"\nserver_host = \"h\"\n"
       "server_port = 70000\nsni = \"s\"\npublic_key = \"k\"\n",
       false},
      {with("server_id = \"dup\"\n"), false},
      {with("log_level = 3\n"), false},
      {"this is = not toml = at all", false},
  };
  for (const auto& c : cases) {
    auto r = parse_config(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << "\n" << (r ? "" : r.error());
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("config parse error: ")) << r.error();
    }
  }
}

TEST(Config, BuiltInCopyParsesAndHasTheDocumentedForm) {
  auto c = parse_config(embedded_config_text());
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_TRUE(c->api_base_url.starts_with("https://"));
  EXPECT_TRUE(c->api_base_url.ends_with(".example/"));
  EXPECT_EQ(c->server_id, "kr-seoul-1");
  EXPECT_EQ(c->server_name, "Seoul #1");
  EXPECT_EQ(c->server_port, 443);
  EXPECT_EQ(c->country_code, "KR");
  EXPECT_EQ(c->public_key.size(), 43u);
  EXPECT_EQ(
      c->public_key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(c->short_id.size(), 16u);
  EXPECT_EQ(c->short_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(c->ads.free_connections, 3u);
  EXPECT_EQ(c->ads.cooldown_minutes, 10u);
  EXPECT_FALSE(c->ads.premium);
  const auto& link = c->ads.direct_link_url;
  auto q = link.find("?key=");
  ASSERT_NE(q, std::string::npos);
  EXPECT_TRUE(link.starts_with("https://"));
  EXPECT_EQ(link.size() - (q + 5), 32u);
  // The built-in text is the shipped file, byte for byte.
  std::ifstream in(std::string(TOVU_SOURCE_DIR) + "/backend/tovu.config.toml", std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(file, embedded_config_text());
}

TEST(Config, LoadPrefersAValidFileBesideTheExecutable) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("tovu-config-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto write = [&](const std::string& text) {
    std::ofstream(dir / "tovu.config.toml", std::ios::binary | std::ios::trunc) << text;
  };
  const AppConfig builtin = parse_config(embedded_config_text()).value();

  EXPECT_EQ(load_config(std::nullopt), builtin);
  EXPECT_EQ(load_config(dir), builtin);  // no file
  write(REQUIRED);
  AppConfig from_file = load_config(dir);
  EXPECT_EQ(from_file.server_id, "s1");
  EXPECT_EQ(from_file.ads, AdsConfig{});  // no merging with the built-in [ads]
  write(with("[ads]\npremium = \"yes\"\n"));
  EXPECT_EQ(load_config(dir), builtin);
  write(std::string("# \xFF\xFE not utf-8\n") + REQUIRED);
  EXPECT_EQ(load_config(dir), builtin);
  fs::remove_all(dir);
}

// Whatever lies beside the executable under the file's name, only a regular file within the limit
// that parses replaces the built-in copy; anything else is passed over without waiting or failing.
TEST(Config, LoadTakesOnlyABoundedRegularFile) {
  namespace fs = std::filesystem;
  const AppConfig builtin = parse_config(embedded_config_text()).value();
  ASSERT_EQ(MAX_CONFIG_FILE, 256u * 1024);
  // A valid file of exactly `size` bytes: the required keys and a long comment.
  const auto sized = [](std::size_t size) {
    return REQUIRED + "#" + std::string(size - REQUIRED.size() - 2, 'x') + "\n";
  };
  const auto write = [](const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  const struct {
    const char* name;
    std::function<void(const fs::path&)> place;
    bool from_file;
  } cases[] = {
      {"file at the limit", [&](const fs::path& p) { write(p, sized(MAX_CONFIG_FILE)); }, true},
      {"file one byte over", [&](const fs::path& p) { write(p, sized(MAX_CONFIG_FILE + 1)); }, false},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, false},
#ifndef _WIN32
      {"FIFO nobody writes to", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"link to a valid file",
       [&](const fs::path& p) {
         write(p.parent_path() / "elsewhere.toml", REQUIRED);
         fs::create_symlink("elsewhere.toml", p);
       },
       true},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tovu::testing::TempDir dir;
    c.place(dir.path() / "tovu.config.toml");
    const AppConfig loaded = load_config(dir.path());
    if (c.from_file)
      EXPECT_EQ(loaded.server_id, "s1");
    else
      EXPECT_EQ(loaded, builtin);
  }
}

// Files on which the fuzzers found toml++ at fault (fuzz/KNOWN_ISSUES.md) or that once broke the
// reader, read with the toml++ this build links: each ends in a result, and a refusal in our form.
TEST(Config, FilesFoundByFuzzingEndInAResult) {
  namespace fs = std::filesystem;
  int read = 0;
  for (const char* sub : {"fuzz/known-issues/config", "fuzz/regressions/config"}) {
    const fs::path dir = fs::path(TOVU_SOURCE_DIR) / sub;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      SCOPED_TRACE(entry.path().string());
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      const auto r = parse_config(text);
      if (!r) {
        EXPECT_TRUE(r.error().starts_with("config parse error: ")) << r.error();
      }
      ++read;
    }
  }
  EXPECT_GT(read, 0) << "no input found under fuzz/";
}
