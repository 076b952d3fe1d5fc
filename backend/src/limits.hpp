#pragma once
// How much the backend takes from outside: nesting depth, answer bodies, identity fields, store files.

#include <cstddef>

namespace tovu {

// The library recurses when it copies or destroys a value, so a document nested tens of thousands
// deep would overflow the stack. Our documents nest a handful of levels.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;

}  // namespace tovu
