#pragma once
// Where the config harness waits for toml++ to reach code it marks unreachable (see toml_as_shipped.hpp).

#include <csetjmp>

// Set while a parse runs under the config harness; the jump lands back in the harness.
extern std::jmp_buf* tovu_fuzz_toml_escape;
