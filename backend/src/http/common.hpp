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

}  // namespace tovu::http
