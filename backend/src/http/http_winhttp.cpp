// The HTTP wrapper on Windows, over WinHTTP (there is no libcurl for the target).
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <cwctype>

#include "http.hpp"
#include "http/common.hpp"
#include "platform/win32/wide.hpp"

namespace tovu::http {

namespace {

using platform::win32::narrow;
using platform::win32::widen;
using Clock = std::chrono::steady_clock;

class Internet {
public:
  explicit Internet(HINTERNET h) : h_(h) {}
  ~Internet() {
    if (h_) ::WinHttpCloseHandle(h_);
  }
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

private:
  HINTERNET h_;
};

std::string winhttp_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "Timeout was reached";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "Couldn't connect to server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "Connection to the server was reset or ended";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "Couldn't resolve host name";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "Unsupported protocol";
    case ERROR_WINHTTP_INVALID_URL:
      return "URL using bad/illegal format or missing URL";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "Unsupported protocol in a redirect";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "SSL peer certificate or SSH remote key was not OK";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "Invalid answer from the server";
    default:
      break;
  }
  HMODULE module = ::GetModuleHandleW(L"winhttp.dll");
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                       FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n && text ? narrow(std::wstring_view(text, n)) : "WinHTTP error " + std::to_string(code);
  if (text) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  return out;
}

Error last_error(const char* step) {
  const DWORD code = ::GetLastError();
  Error e;
  e.timeout = code == ERROR_WINHTTP_TIMEOUT;
  e.message = winhttp_text(code) + " (" + step + ")";
  return e;
}

Error timed_out() {
  Error e;
  e.timeout = true;
  e.message = "Timeout was reached";
  return e;
}

// A step that fails once the whole request's time is (about) up failed for that reason, whatever
// code the step reports: Wine's WinHTTP can report another error for a wait it cut at its
// time-out, and its timers may fire a tick before ours reach the deadline.
constexpr auto DEADLINE_SLACK = std::chrono::milliseconds(250);

Error step_failed(const char* step, Clock::time_point deadline) {
  Error e = last_error(step);
  if (Clock::now() + DEADLINE_SLACK >= deadline) return timed_out();
  return e;
}

bool equal_no_case(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return std::towlower(x) == std::towlower(y);
         });
}

// "http://host:port" as WinHTTP's proxy list wants it: "host:port". Only HTTP proxies.
std::optional<std::wstring> proxy_server(const std::string& proxy) {
  std::string rest = proxy;
  if (auto at = rest.find("://"); at != std::string::npos) {
    std::string scheme = rest.substr(0, at);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http") return std::nullopt;
    rest = rest.substr(at + 3);
  }
  while (!rest.empty() && rest.back() == '/')
    rest.pop_back();
  if (rest.empty() || rest.find_first_of("/ ;") != std::string::npos) return std::nullopt;
  return widen(rest);
}

// What is left of the whole-request time-out, as WinHTTP's per-step time-outs take it.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, 0x7fffffff));
}

// The wait for the answer's head has a time-out of its own besides the four of
// WinHttpSetTimeouts, and some implementations leave it unbounded by default.
bool set_timeouts(HINTERNET handle, Clock::time_point deadline) {
  const int ms = remaining_ms(deadline);
  DWORD response_ms = static_cast<DWORD>(ms);
  return ::WinHttpSetTimeouts(handle, ms, ms, ms, ms) &&
         ::WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms,
                            sizeof response_ms);
}

std::optional<std::wstring> query_string(HINTERNET request, DWORD what,
                                         const wchar_t* name = WINHTTP_HEADER_NAME_BY_INDEX) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, what, name, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, what, name, value.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  value.resize(size / sizeof(wchar_t));
  return value;
}

}  // namespace

void global_init() {}

std::expected<Client, std::string> Client::create(ClientOptions options) {
  if (options.timeout <= std::chrono::milliseconds::zero())
    return std::unexpected(std::string("request time-out must be positive"));
  if (options.proxy &&
      (options.proxy->empty() || has_line_break_or_nul(*options.proxy) || !proxy_server(*options.proxy)))
    return std::unexpected(std::string("invalid proxy address"));
  // WinHTTP trusts the Windows certificate store alone; a file of roots cannot be added per request.
  if (options.ca_file)
    return std::unexpected(
        std::string("a file of trusted roots is not supported on Windows: add the root to "
                    "the certificate store"));
  return Client(std::move(options));
}

namespace {

struct Target {
  bool https = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
};

std::wstring scheme_of(const std::wstring& url) {
  const auto colon = url.find(L':');
  const auto slash = url.find(L'/');
  return colon == std::wstring::npos || (slash != std::wstring::npos && slash < colon) ? std::wstring()
                                                                                       : url.substr(0, colon);
}

// Anything but http and https is refused, also where a redirect points.
std::expected<Target, Error> crack(const std::wstring& url) {
  const std::wstring scheme = scheme_of(url);
  if (!equal_no_case(scheme, L"http") && !equal_no_case(scheme, L"https"))
    return std::unexpected(Error{.message = "Unsupported protocol: " + narrow(scheme)});
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
  if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
    return std::unexpected(last_error("URL"));
  Target t;
  t.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  t.port = parts.nPort;
  t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  t.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (t.path.empty()) t.path = L"/";
  return t;
}

// Where a Location points, as an absolute address: absolute as given, scheme-relative,
// host-relative, or relative to the current path.
std::wstring resolve(const std::wstring& location, const Target& from) {
  if (!scheme_of(location).empty()) return location;
  const std::wstring origin_scheme = from.https ? L"https:" : L"http:";
  if (location.starts_with(L"//")) return origin_scheme + location;
  std::wstring origin = origin_scheme + L"//" + from.host + L":" + std::to_wstring(from.port);
  if (location.starts_with(L"/")) return origin + location;
  std::wstring base = from.path.substr(0, from.path.find_first_of(L"?#"));
  base = base.substr(0, base.rfind(L'/') + 1);
  return origin + base + location;
}

}  // namespace

std::expected<Response, Error> Client::send(const Request& request) const {
  if (auto bad = check_headers(request)) return std::unexpected(Error{.message = *bad});
  const auto deadline = Clock::now() + options_.timeout;

  auto target = crack(widen(request.url));
  if (!target) return std::unexpected(target.error());

  // An explicit proxy carries every request, loopback ones included; without one the system's
  // WinHTTP setting applies.
  std::wstring proxy;
  if (options_.proxy) proxy = *proxy_server(*options_.proxy);
  Internet session(::WinHttpOpen(
      L"TovuVPN", options_.proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
      options_.proxy ? proxy.c_str() : WINHTTP_NO_PROXY_NAME,
      options_.proxy ? L"<-loopback>" : WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return std::unexpected(last_error("session"));
  set_timeouts(session.get(), deadline);
  // Redirects are followed here rather than by WinHTTP, so that the same rules hold wherever it
  // runs: at most ten, http and https only, never from https down to http.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);

  std::wstring headers;
  for (const auto& [name, value] : request.headers)
    headers += widen(name) + L": " + widen(value) + L"\r\n";
  bool post = request.method == Method::Post;
  constexpr int MAX_REDIRECTS = 10;

  for (int hop = 0;; ++hop) {
    Internet connection(::WinHttpConnect(session.get(), target->host.c_str(), target->port, 0));
    if (!connection) return std::unexpected(last_error("connect"));
    Internet req(::WinHttpOpenRequest(connection.get(), post ? L"POST" : L"GET", target->path.c_str(),
                                      nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      target->https ? WINHTTP_FLAG_SECURE : 0));
    if (!req) return std::unexpected(last_error("request"));
    if (!headers.empty() &&
        !::WinHttpAddRequestHeaders(req.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      return std::unexpected(last_error("headers"));

    if (!set_timeouts(req.get(), deadline)) return std::unexpected(last_error("time-out"));
    // Set before sending, Basic credentials go with the first request rather than after a 407.
    if (options_.proxy && options_.proxy_username) {
      const std::wstring user = widen(*options_.proxy_username);
      const std::wstring password = widen(options_.proxy_password.value_or(""));
      if (!::WinHttpSetCredentials(req.get(), WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                   user.c_str(), password.c_str(), nullptr))
        return std::unexpected(last_error("proxy credentials"));
    }
    if (!::WinHttpSendRequest(req.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
      return std::unexpected(step_failed("send", deadline));
    if (Clock::now() >= deadline) return std::unexpected(timed_out());
    set_timeouts(req.get(), deadline);
    if (!::WinHttpReceiveResponse(req.get(), nullptr))
      return std::unexpected(step_failed("receive", deadline));
    if (Clock::now() >= deadline) return std::unexpected(timed_out());

    Response response;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return std::unexpected(last_error("status"));
    response.status = static_cast<long>(status);

    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      if (auto location = query_string(req.get(), WINHTTP_QUERY_LOCATION)) {
        if (hop == MAX_REDIRECTS)
          return std::unexpected(Error{.message = "Number of redirects hit maximum amount"});
        auto next = crack(resolve(*location, *target));
        if (!next) return std::unexpected(next.error());
        if (target->https && !next->https)
          return std::unexpected(Error{.message = "Unsupported protocol: a redirect from https to http"});
        // As browsers and libcurl do: 301, 302 and 303 turn a POST into a GET.
        if (status != 307 && status != 308) post = false;
        target = std::move(next);
        continue;
      }
    }

    if (request.want_header) {
      const std::wstring name = widen(*request.want_header);
      if (auto value = query_string(req.get(), WINHTTP_QUERY_CUSTOM, name.c_str()))
        response.header = narrow(*value);
    }

    // A declared length over the limit is refused before any of the body is read.
    bool cut_off = false;
    if (auto length = query_string(req.get(), WINHTTP_QUERY_CONTENT_LENGTH)) {
      try {
        if (std::stoull(narrow(*length)) > request.max_body) cut_off = true;
      } catch (const std::exception&) {
      }
    }
    char chunk[16 * 1024];
    while (!cut_off) {
      if (Clock::now() >= deadline) return std::unexpected(timed_out());
      set_timeouts(req.get(), deadline);
      DWORD n = 0;
      if (!::WinHttpReadData(req.get(), chunk, sizeof chunk, &n))
        return std::unexpected(step_failed("read", deadline));
      if (n == 0) break;
      if (n > request.max_body - response.body.size()) {
        cut_off = true;
        break;
      }
      response.body.append(chunk, n);
    }
    if (cut_off) {
      if (auto e = settle_cut_off(response, request)) return std::unexpected(std::move(*e));
    }
    return response;
  }
}

}  // namespace tovu::http
