#pragma once
// The application id: the store's directory, the desktop entry and icons, the window class, the
// single-instance names. packaging/CMakeLists.txt reads the id from this file.

#include <string_view>

#define TOVU_APP_ID "rav.uzovuda.dazirez"

namespace tovu {

inline constexpr std::string_view APP_IDENTIFIER = TOVU_APP_ID;

}  // namespace tovu
