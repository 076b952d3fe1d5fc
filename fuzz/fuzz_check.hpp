#pragma once
// The harnesses' property check, and the switch for faults listed in fuzz/KNOWN_ISSUES.md.

#include <cstdio>
#include <cstdlib>
#include <string_view>

// A failed property is a crash to libFuzzer, so it keeps the input and the run fails.
#define FUZZ_CHECK(condition, what)                                                   \
  do {                                                                                \
    if (!(condition)) {                                                               \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, what); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (false)

// Inputs explained by a listed, still unfixed fault pass unless TOVU_FUZZ_KNOWN_ISSUES=fail, which
// scripts/fuzz.sh sets to show that each listed fault is still there.
inline bool known_issues_pass() {
  static const bool pass = [] {
    const char* v = std::getenv("TOVU_FUZZ_KNOWN_ISSUES");
    return !(v && std::string_view(v) == "fail");
  }();
  return pass;
}
