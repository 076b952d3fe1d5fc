#pragma once
// Checks both HTTP implementations run before anything is sent.

#include <optional>
#include <string>
#include <string_view>

#include "http.hpp"

namespace tovu::http {

bool has_line_break_or_nul(std::string_view s);

// Why the request's headers cannot be sent, or nothing when they can.
std::optional<std::string> check_headers(const Request& r);

// A body cut off at the request's limit: a successful answer becomes a too-large error; a failed
// one keeps only its status (nobody reads its body, and a long one must not turn, say, a 429 into
// something else).
std::optional<Error> settle_cut_off(Response& response, const Request& request);

}  // namespace tovu::http
