#pragma once
// How tovuvpn-window.exe ends, for the resident that started it.

#include "protocol.hpp"

namespace tovu::shell {

// Input ended (the resident let us go) or we were told to quit.
inline constexpr int WINDOW_EXIT_OK = 0;
// Started by hand, without the resident's link.
inline constexpr int WINDOW_EXIT_USAGE = 2;
// No WebView2 runtime is installed: the resident tells the user where to get it.
inline constexpr int WINDOW_EXIT_NO_RUNTIME = WINDOW_EXIT_NO_VIEW;
// A runtime is there but would not give us a web view (the window cannot show anything).
inline constexpr int WINDOW_EXIT_RUNTIME_FAILED = 4;

}  // namespace tovu::shell
