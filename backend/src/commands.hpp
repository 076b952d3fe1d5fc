#pragma once
// The command dispatcher: fourteen named commands with JSON arguments, settled with a JSON value or a
// JSON rejection (always a string). The only module that speaks the bridge's JSON.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app.hpp"
#include "json_text.hpp"
#include "protocol.hpp"

namespace tovu {

using Settle = std::function<void(Outcome)>;

// Synchronous commands settle before dispatch returns, on the calling thread (the host's main
// thread). Asynchronous ones settle later, from a runtime thread; `settle` is called exactly once.
// Calls to connect, disconnect and get_state take effect in the order dispatch sees them.
void dispatch(App& app, const std::string& command, const Json& args, Settle settle);

}  // namespace tovu
