#pragma once
// The one HTTP wrapper: libcurl on Linux (http/http_curl.cpp), WinHTTP on Windows
// (http/http_winhttp.cpp), chosen at build time. Only http and https are spoken, also across
// redirects, and an https request is never redirected to plain http.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "limits.hpp"
#include "runtime.hpp"

namespace tovu::http {

// Call once in main(), before any thread starts.
void global_init();

// False for a value holding CR, LF or NUL: the client would send it as given, so a stored value could
// inject header lines. Such a header is refused before anything is sent.
bool header_value_sendable(std::string_view value);

enum class Method { Get, Post };

struct ClientOptions {
  std::chrono::milliseconds timeout{10000};  // bounds the whole request, connect included
  std::optional<std::string> proxy;          // e.g. "http://127.0.0.1:12080"
  // Basic credentials the proxy demands, sent with the first request (no 407 round trip).
  std::optional<std::string> proxy_username;
  std::optional<std::string> proxy_password;
  // PEM file of the roots to trust instead of the system's (a private deployment, loopback tests).
  // Linux only: on Windows, Client::create refuses it (WinHTTP trusts the certificate store).
  std::optional<std::string> ca_file;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> want_header;  // name of one response header to return
  // The longest body taken. A longer one stops the transfer as soon as it shows (its declared
  // length, or the bytes as they arrive). With a status of 200 to 299 the request then fails with
  // `too_large`; any other status comes back as usual, with an empty body.
  std::size_t max_body = DEFAULT_MAX_BODY;
};

struct Response {
  long status = 0;
  std::string body;
  std::optional<std::string> header;  // value of want_header when present
};

struct Error {
  bool timeout = false;    // the whole-request time-out ran out
  bool too_large = false;  // the body of a 2xx answer passed the request's max_body
  std::string message;     // the client library's own description, or ours for a refused header value
};

class Client {
public:
  // Fails with a text when the client cannot be set up.
  static std::expected<Client, std::string> create(ClientOptions options);
  // Blocking. A header value holding CR, LF or NUL is refused before anything is sent.
  std::expected<Response, Error> send(const Request& request) const;
  // The same, moved off the runtime's pool. Build the Request in a statement of its own:
  // g++ 12 destroys a braced temporary written inside a co_await expression twice.
  Task<std::expected<Response, Error>> send_async(Request request) const;

  const ClientOptions& options() const { return options_; }

private:
  explicit Client(ClientOptions o) : options_(std::move(o)) {}
  ClientOptions options_;
};

}  // namespace tovu::http
