// Leaves a parse that reached toml++'s unreachable code, back to the config harness when it waits for it.
#include "toml_unreachable.hpp"

#include <cstdio>
#include <cstdlib>

std::jmp_buf* tovu_fuzz_toml_escape = nullptr;

[[noreturn]] void tovu_fuzz_toml_unreachable() noexcept {
  if (tovu_fuzz_toml_escape) std::longjmp(*tovu_fuzz_toml_escape, 1);
  std::fprintf(stderr, "toml++ reached code it marks unreachable, outside the config harness\n");
  std::abort();
}
