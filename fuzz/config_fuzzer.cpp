// Fuzzes the configuration reader: no file crashes it or lets an exception out, a refusal always reads
// "config parse error: ...", as the fallback to the built-in copy expects, and accepted values are UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config.hpp"
#include "fuzz_check.hpp"
#include "utf8_text.hpp"

#ifdef TOVU_FUZZ_TOML_COMPILED_IN
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "toml_unreachable.hpp"
#endif

namespace {

void check(std::string_view text) {
  auto config = tovu::parse_config(text);
  if (!config) {
    FUZZ_CHECK(config.error().starts_with("config parse error: "), "a refusal in another form");
    return;
  }
  // Strings reach the page and run.json, whose writers refuse invalid UTF-8.
  const auto& c = *config;
  for (const std::string* s :
       {&c.api_base_url, &c.server_id, &c.server_name, &c.server_host, &c.country_code, &c.sni, &c.public_key,
        &c.short_id, &c.flow, &c.fingerprint, &c.log_level, &c.ads.direct_link_url}) {
    FUZZ_CHECK(tovu::to_valid_utf8(*s) == *s, "a value that is not UTF-8");
  }
  // Reading is a pure function of the text.
  auto again = tovu::parse_config(text);
  FUZZ_CHECK(again.has_value() && *again == *config, "the same text read twice differs");
}

#ifdef TOVU_FUZZ_TOML_COMPILED_IN
// Kept (a few hundred at most) for scripts/fuzz.sh to replay against the shipped library.
void keep_for_the_shipped_library(std::string_view text) {
  static int kept = 0;
  const char* dir = std::getenv("TOVU_FUZZ_TOML_UNREACHABLE_DIR");
  if (!dir || !*dir || kept >= 300) return;
  ++kept;
  char name[32];
  std::snprintf(name, sizeof name, "/%016zx", std::hash<std::string_view>{}(text));
  std::ofstream(std::string(dir) + name, std::ios::binary).write(text.data(), std::streamsize(text.size()));
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
#ifdef TOVU_FUZZ_TOML_COMPILED_IN
  // Known issue (fuzz/KNOWN_ISSUES.md): toml++ reaches code it marks unreachable. What the parse
  // leaves behind then is not freed, so this harness runs without leak detection.
  std::jmp_buf escape;
  if (setjmp(escape) != 0) {
    tovu_fuzz_toml_escape = nullptr;
    FUZZ_CHECK(known_issues_pass(), "toml++ reached code it marks unreachable");
    keep_for_the_shipped_library(text);
    return 0;
  }
  tovu_fuzz_toml_escape = &escape;
#endif
  check(text);
#ifdef TOVU_FUZZ_TOML_COMPILED_IN
  tovu_fuzz_toml_escape = nullptr;
#endif
  return 0;
}
