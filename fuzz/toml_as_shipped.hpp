#pragma once
// Forced into the fuzz build's config.cpp: toml++ compiled in, with its checks as the shipped build has them.
//
// Compiled in, the fuzzer sees toml++'s branches. Debian's libtomlplusplus.so (what the client
// links) is built by g++ 12 with NDEBUG: its assertions and "assume" hints compile to nothing, so
// here they do too (NDEBUG itself would turn the hints into clang's __builtin_assume).
// Code toml++ marks unreachable is reached on some input (fuzz/KNOWN_ISSUES.md); what the shipped
// build then does is up to its compiler, so reaching it here leaves the parse through
// tovu_fuzz_toml_unreachable and scripts/fuzz.sh replays the input against the shipped library.

#define TOML_HEADER_ONLY 1
#define TOML_ASSERT(expr) static_cast<void>(0)
#include <toml++/impl/preprocessor.h>  // once only: the definition below stays

[[noreturn]] void tovu_fuzz_toml_unreachable() noexcept;
#undef TOML_UNREACHABLE
#define TOML_UNREACHABLE tovu_fuzz_toml_unreachable()
