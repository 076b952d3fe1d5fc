#pragma once
// The command dispatcher: ten named commands with JSON arguments, settled with a JSON value or a
// JSON rejection (always a string). The only module that speaks the bridge's JSON.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app.hpp"
#include "records.hpp"

namespace tovu {

using Outcome = std::expected<Json, Json>;  // value, or rejection
using Settle = std::function<void(Outcome)>;

// One call as a host receives it: {"id": <any>, "cmd": "<command>", "args": {...}}. `id` is the
// host's own (null when absent); `args` may be omitted.
struct Call {
  Json id;
  std::string command;
  Json args;
};

// Strict reading of one message: well-formed JSON (no duplicate members, no trailing text), an
// object with a string `cmd`. The error text says what was wrong.
std::expected<Call, std::string> decode_call(std::string_view text);

// Synchronous commands settle before dispatch returns, on the calling thread (the host's main
// thread). Asynchronous ones settle later, from a runtime thread; `settle` is called exactly once.
// Calls to connect, disconnect and get_state take effect in the order dispatch sees them.
void dispatch(App& app, const std::string& command, const Json& args, Settle settle);

}  // namespace tovu
