// What both HTTP implementations share: the refusal of unsafe headers and the move off the pool.
#include "http.hpp"
#include "http/common.hpp"

namespace tovu::http {

bool has_line_break_or_nul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool header_value_sendable(std::string_view value) { return !has_line_break_or_nul(value); }

// Both clients send header lines as given; a CR or LF would let a stored value inject headers.
std::optional<std::string> check_headers(const Request& r) {
  for (const auto& [name, value] : r.headers) {
    if (name.empty() || has_line_break_or_nul(name) || name.find(':') != std::string::npos ||
        name.find_first_of(" \t") != std::string::npos)
      return "invalid header name";
    if (!header_value_sendable(value)) return "header " + name + " has a value containing CR, LF or NUL";
  }
  if (r.want_header && has_line_break_or_nul(*r.want_header)) return "invalid response header name";
  return std::nullopt;
}

std::optional<Error> settle_cut_off(Response& response, const Request& request) {
  if (response.status >= 200 && response.status <= 299) {
    Error e;
    e.too_large = true;
    e.message = "answer body larger than " + std::to_string(request.max_body) + " bytes";
    return e;
  }
  response.body.clear();
  return std::nullopt;
}

namespace {
struct SendJob {
  Client client;
  Request request;
  std::expected<Response, Error> operator()() const { return client.send(request); }
};
}  // namespace

Task<std::expected<Response, Error>> Client::send_async(Request request) const {
  // The job carries copies, so neither this client nor the caller's request must outlive the call.
  return run_blocking(SendJob{*this, std::move(request)});
}

}  // namespace tovu::http
