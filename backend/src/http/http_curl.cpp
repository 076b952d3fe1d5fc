// The HTTP wrapper on Linux, over libcurl.
#include "http.hpp"
#include "http/common.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>

#include <curl/curl.h>

namespace tovu::http {

namespace {

CURLcode g_init_result = CURLE_FAILED_INIT;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct BodySink {
  std::string* body;
  std::size_t max;
  bool overflowed = false;
};

// A chunked or unannounced body shows its size only as it arrives: a short return ends the
// transfer the moment it passes the limit.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (n > sink->max - sink->body->size()) {
    sink->overflowed = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

bool is_https(const char* url) {
  CURLU* parsed = curl_url();
  if (!parsed) return false;
  char* scheme = nullptr;
  const bool https = curl_url_set(parsed, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                     curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme &&
                     curl_strequal(scheme, "https");
  curl_free(scheme);
  curl_url_cleanup(parsed);
  return https;
}

// Redirects may move between http and https, except from https down to http: the answer would
// then come unprotected although the caller asked for a protected one. A transfer that starts on
// https never gets a plain hop (libcurl refuses it before connecting); one that starts on http
// and climbs to https is watched hop by hop, since libcurl's list cannot change mid-transfer.
struct DowngradeWatch {
  CURL* easy;
  bool was_https = false;
  bool refused = false;
};

// Runs once a hop's connection is up and before its request is sent.
int refuse_downgrade(void* user, char*, char*, int, int) {
  auto* watch = static_cast<DowngradeWatch*>(user);
  char* url = nullptr;
  const bool https =
      curl_easy_getinfo(watch->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url && is_https(url);
  if (watch->was_https && !https) {
    watch->refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  watch->was_https = https;
  return CURL_PREREQFUNC_OK;
}

Error curl_error(CURLcode code, const char* detail) {
  Error e;
  e.timeout = code == CURLE_OPERATION_TIMEDOUT;
  e.message = curl_easy_strerror(code);
  if (detail && *detail) {
    e.message += ": ";
    e.message += detail;
  }
  return e;
}

}  // namespace

// main() calls this before any thread starts. Client::create calls it too, so a caller that
// forgot still gets an initialised libcurl (curl_global_init is thread-safe in this libcurl).
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { g_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<Client, std::string> Client::create(ClientOptions options) {
  global_init();
  if (g_init_result != CURLE_OK)
    return std::unexpected(std::string("libcurl initialisation failed: ") +
                           curl_easy_strerror(g_init_result));
  if (options.timeout <= std::chrono::milliseconds::zero())
    return std::unexpected(std::string("request time-out must be positive"));
  if (options.proxy && (options.proxy->empty() || has_line_break_or_nul(*options.proxy)))
    return std::unexpected(std::string("invalid proxy address"));
  return Client(std::move(options));
}

std::expected<Response, Error> Client::send(const Request& request) const {
  if (auto bad = check_headers(request)) return std::unexpected(Error{.message = *bad});

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(Error{.message = "libcurl could not create a transfer"});
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's spelling of a header with an empty value ("Name:" would remove it).
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return std::unexpected(Error{.message = "out of memory building request headers"});
    headers.release();
    headers.reset(grown);
  }

  char errbuf[CURL_ERROR_SIZE] = {};
  Response response;
  BodySink sink{&response.body, request.max_body};

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  // Nothing but http and https, also where a redirect points (no file://, no others).
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, is_https(request.url.c_str()) ? "https" : "http,https");
  DowngradeWatch watch{h};
  set(CURLOPT_PREREQFUNCTION, &refuse_downgrade);
  set(CURLOPT_PREREQDATA, &watch);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  // A declared length over the limit is refused before any of the body is read.
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::size_t>(
                                     request.max_body, std::numeric_limits<curl_off_t>::max())));
  set(CURLOPT_WRITEFUNCTION, &collect_body);
  set(CURLOPT_WRITEDATA, &sink);
  if (options_.ca_file) set(CURLOPT_CAINFO, options_.ca_file->c_str());
  if (headers) set(CURLOPT_HTTPHEADER, headers.get());
  if (request.method == Method::Post) {
    // An empty body given explicitly: without it libcurl would read the body from stdin.
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, "");
    set(CURLOPT_POSTFIELDSIZE, 0L);
  }
  if (options_.proxy) {
    // An explicit proxy wins over the environment, its no_proxy list included: the health probe
    // must go through the tunnel's local port whatever the machine's settings say. Without one,
    // libcurl's default applies (the usual proxy environment variables are honoured).
    set(CURLOPT_PROXY, options_.proxy->c_str());
    set(CURLOPT_NOPROXY, "");
    if (options_.proxy_username) set(CURLOPT_PROXYUSERNAME, options_.proxy_username->c_str());
    if (options_.proxy_password) set(CURLOPT_PROXYPASSWORD, options_.proxy_password->c_str());
  }
  if (rc != CURLE_OK) return std::unexpected(curl_error(rc, errbuf));

  rc = curl_easy_perform(h);
  if (watch.refused)
    return std::unexpected(
        Error{.message = "redirect from https to plain http refused (protocol downgrade)"});
  const bool cut_off = rc == CURLE_FILESIZE_EXCEEDED || (rc == CURLE_WRITE_ERROR && sink.overflowed);
  if (rc != CURLE_OK && !cut_off) return std::unexpected(curl_error(rc, errbuf));

  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  if (cut_off) {
    if (auto e = settle_cut_off(response, request)) return std::unexpected(std::move(*e));
  }
  if (request.want_header) {
    curl_header* hdr = nullptr;
    // Request -1: the last response, i.e. the one after any redirects.
    if (curl_easy_header(h, request.want_header->c_str(), 0, CURLH_HEADER, -1, &hdr) == CURLHE_OK && hdr &&
        hdr->value) {
      // libcurl 7.88 hands back "\r" for a header sent with an empty value.
      std::string value(hdr->value);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
        value.pop_back();
      response.header = std::move(value);
    }
  }
  return response;
}

}  // namespace tovu::http
