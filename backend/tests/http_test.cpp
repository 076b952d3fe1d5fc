// The HTTP wrapper against loopback services: libcurl on Linux, WinHTTP on Windows, the same
// cases for both.
#include "http.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "fake_server.hpp"
#include "loopback.hpp"

#ifndef _WIN32
#include <httplib.h>
#endif

using namespace std::chrono_literals;

namespace tovu::http {
namespace {

using Clock = std::chrono::steady_clock;
using tovu::testing::FakeServer;
using tovu::testing::refused_port;
using tovu::testing::Reply;
using tovu::testing::SilentListener;

#ifndef _WIN32
// Binds a cpp-httplib server (plain or TLS) to a loopback ephemeral port and serves it on `thread`
// once it is listening; returns the port.
template <class Server>
int start_on_loopback(Server& server, std::thread& thread) {
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread = std::thread([&server] { server.listen_after_bind(); });
  const auto deadline = Clock::now() + 10s;
  while (!server.is_running() && Clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  return port;
}

template <class Server>
void stop_serving(Server& server, std::thread& thread) {
  server.stop();
  if (thread.joinable()) thread.join();
}

// A cpp-httplib server on a loopback ephemeral port, counting the requests that reach it.
class LoopbackServer {
public:
  LoopbackServer() {
    // Counted before routing, so the count is final by the time the client sees an answer.
    server.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests;
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  void start() { port = start_on_loopback(server, thread); }
  ~LoopbackServer() { stop_serving(server, thread); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  httplib::Server server;
  std::atomic<int> requests{0};
  int port = 0;

private:
  std::thread thread;
};

#endif

Client make_client(std::chrono::milliseconds timeout = 5s, std::optional<std::string> proxy = {}) {
  auto c = Client::create(ClientOptions{timeout, std::move(proxy)});
  if (!c) throw std::runtime_error(c.error());
  return *c;
}

class Http : public ::testing::Test {
protected:
  static void SetUpTestSuite() { global_init(); }
};

const std::string BINARY("bin\0ary\xff", 8);

TEST_F(Http, StatusBodyAndHeader) {
  FakeServer s;
  s.script("/ok", {{200, BINARY, "application/octet-stream", {{"X-Thing", "abc"}}}});
  s.script("/missing", {{404, "nope", "text/plain"}});
  s.script("/hop", {{302, "", std::nullopt, {{"Location", "/ok"}}}});
  s.script("/register", {{201, "made", "text/plain", {{"X-Made", "yes"}}}});

  struct Case {
    const char* name;
    Method method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> want;
    long status;
    std::string body;
    std::optional<std::string> header;
  };
  const std::vector<Case> cases = {
      {"binary body and header", Method::Get, "/ok", {}, "X-Thing", 200, BINARY, "abc"},
      {"header name is case-insensitive", Method::Get, "/ok", {}, "x-thing", 200, BINARY, "abc"},
      {"absent header", Method::Get, "/ok", {}, "X-Other", 200, BINARY, std::nullopt},
      {"no header wanted", Method::Get, "/ok", {}, std::nullopt, 200, BINARY, std::nullopt},
      {"error status is a response", Method::Get, "/missing", {}, std::nullopt, 404, "nope", std::nullopt},
      {"redirect followed, header of the last response",
       Method::Get,
       "/hop",
       {},
       "X-Thing",
       200,
       BINARY,
       "abc"},
      {"post with extra header and empty body",
       Method::Post,
       "/register",
       {{"X-Device-Id", "dev-1"}},
       "X-Made",
       201,
       "made",
       "yes"},
      {"post without extra header", Method::Post, "/register", {}, "X-Made", 201, "made", "yes"},
  };
  const Client client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = s.requests().size();
    auto r = client.send(Request{c.method, s.url(c.path.substr(1)), c.headers, c.want});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header, c.header);
    // What arrived: the method, the extra headers, and an empty body declared as such.
    const auto log = s.requests();
    ASSERT_GT(log.size(), before);
    const auto& sent = log[before];
    EXPECT_EQ(sent.method, c.method == Method::Post ? "POST" : "GET");
    for (const auto& [name, value] : c.headers)
      EXPECT_EQ(sent.header(name), value);
    if (c.method == Method::Post) {
      EXPECT_EQ(sent.body, "");
      EXPECT_EQ(sent.header("Content-Length"), "0");
      if (c.headers.empty()) EXPECT_EQ(sent.header("X-Device-Id"), std::nullopt);
    }
  }
}

TEST_F(Http, TimeOutIsToldApartFromOtherFailures) {
  SilentListener silent;  // accepts the connection, never answers
  FakeServer slow;
  slow.script("/slow", {{200, "late", "text/plain", {}, 1500ms}});

  const Client client = make_client(400ms);
  for (const std::string& url : {silent.url(), slow.url("slow")}) {
    SCOPED_TRACE(url);
    const auto t0 = Clock::now();
    auto r = client.send(Request{Method::Get, url, {}, {}});
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().timeout) << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
  }

  auto refused =
      client.send(Request{Method::Get, "http://127.0.0.1:" + std::to_string(refused_port()) + "/", {}, {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().timeout);
  // The client's own description, e.g. "Couldn't connect to server: Failed to connect to ..."
  EXPECT_NE(refused.error().message.find("connect"), std::string::npos) << refused.error().message;
}

TEST_F(Http, HeaderWithLineBreakOrNulIsRefusedBeforeSending) {
  FakeServer s;
  s.script("/register", {{200, "{}", "application/json"}});
  const Client client = make_client();

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"X-Device-Id", "abc\r\nX-Injected: 1"},
      {"X-Device-Id", "abc\nX-Injected: 1"},
      {"X-Device-Id", "abc\r"},
      {"X-Device-Id", std::string("abc\0def", 7)},
      {"X-Device-Id\r\nX-Injected", "1"},
      {"X-Device-Id: 1", "2"},
  };
  for (const auto& h : bad) {
    SCOPED_TRACE(h.first + " / " + h.second);
    auto r = client.send(Request{Method::Post, s.url("register"), {{"Accept", "*/*"}, h}, {}});
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().timeout);
    EXPECT_FALSE(r.error().message.empty());
  }
  EXPECT_EQ(s.requests().size(), 0u);

  // The same request with a clean value does go out.
  auto ok = client.send(Request{Method::Post, s.url("register"), {{"X-Device-Id", "abc"}}, {}});
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(s.requests().size(), 1u);
}

TEST_F(Http, OnlyHttpAndHttpsAreSpokenAlsoAcrossRedirects) {
  FakeServer s;
  s.script("/to-file", {{302, "", std::nullopt, {{"Location", "file:///etc/passwd"}}}});
  s.script("/to-ftp", {{302, "", std::nullopt, {{"Location", "ftp://127.0.0.1/x"}}}});
  const Client client = make_client();
  for (const std::string& url : {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/"),
                                 s.url("to-file"), s.url("to-ftp")}) {
    SCOPED_TRACE(url);
    auto r = client.send(Request{Method::Get, url, {}, {}});
    ASSERT_FALSE(r.has_value()) << "status " << r->status << " body " << r->body;
    EXPECT_FALSE(r.error().timeout);
    EXPECT_NE(r.error().message.find("rotocol"), std::string::npos) << r.error().message;
  }
}

// A 2xx body over the request's limit fails as too large: at once when its length is declared,
// as soon as the bytes pass the limit when it is not, and an endless one long before the
// time-out. A failed answer over the limit keeps its status and loses its body.
TEST_F(Http, BodyOverTheLimitStopsTheTransfer) {
  constexpr std::size_t LIMIT = 64 * 1024;
  FakeServer s;
  struct Case {
    std::string path;
    Reply reply;
    std::size_t max_body;
    std::optional<long> status;  // nothing: refused as too large
    std::size_t body_size;
  };
  const auto sized = [](std::size_t n, int status = 200) {
    return Reply{status, std::string(n, 'x'), "application/octet-stream"};
  };
  const auto chunked = [&](std::size_t n) {
    Reply r = sized(n);
    r.chunked = true;
    return r;
  };
  const auto endless = [](int status) {
    Reply r = testing::endless_reply(std::string(4096, 'x'), 10ms, "application/octet-stream");
    r.status = status;
    return r;
  };
  const Case cases[] = {
      {"/sized-limit", sized(LIMIT), LIMIT, 200, LIMIT},
      {"/sized-over", sized(LIMIT + 1), LIMIT, std::nullopt, 0},
      {"/chunked-limit", chunked(LIMIT), LIMIT, 200, LIMIT},
      {"/chunked-over", chunked(LIMIT + 1), LIMIT, std::nullopt, 0},
      {"/empty", sized(0), 0, 200, 0},
      {"/one", sized(1), 0, std::nullopt, 0},
      {"/default-over", sized(DEFAULT_MAX_BODY + 1), DEFAULT_MAX_BODY, std::nullopt, 0},
      {"/endless", endless(200), LIMIT, std::nullopt, 0},
      {"/failed-over", sized(LIMIT + 1, 500), LIMIT, 500, 0},
      {"/failed-limit", sized(LIMIT, 500), LIMIT, 500, LIMIT},
      {"/failed-endless", endless(429), LIMIT, 429, 0},
  };
  for (const auto& c : cases)
    s.script(c.path, {c.reply});
  const Client client = make_client(10s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " max " + std::to_string(c.max_body));
    Request request{Method::Get, s.url(c.path.substr(1)), {}, {}};
    request.max_body = c.max_body;
    const auto t0 = Clock::now();
    auto r = client.send(request);
    EXPECT_LT(Clock::now() - t0, 5s) << "ended by the limit, not by the time-out";
    if (c.status) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->status, *c.status);
      EXPECT_EQ(r->body.size(), c.body_size);
    } else {
      ASSERT_FALSE(r.has_value()) << "body of " << r->body.size() << " bytes";
      EXPECT_TRUE(r.error().too_large) << r.error().message;
      EXPECT_FALSE(r.error().timeout);
      EXPECT_NE(r.error().message.find(std::to_string(c.max_body)), std::string::npos) << r.error().message;
    }
  }
  EXPECT_EQ(Request{}.max_body, DEFAULT_MAX_BODY) << "a request is bounded unless its caller says otherwise";
}

#ifndef _WIN32
// WinHTTP trusts the system's certificate store alone, so this runs where a file of roots can be
// given (libcurl).
// A loopback https server with the self-signed certificate of the fixtures, which the client is
// told to trust.
class LoopbackTlsServer {
public:
  LoopbackTlsServer() : server(cert().c_str(), key().c_str()) {}
  void start() {
    if (!server.is_valid()) throw std::runtime_error("cannot set up the https server");
    port = start_on_loopback(server, thread);
  }
  ~LoopbackTlsServer() { stop_serving(server, thread); }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }
  static std::string cert() {
    return std::string(TOVU_SOURCE_DIR) + "/backend/tests/fixtures/loopback-cert.pem";
  }
  static std::string key() {
    return std::string(TOVU_SOURCE_DIR) + "/backend/tests/fixtures/loopback-key.pem";
  }

  httplib::SSLServer server;
  int port = 0;

private:
  std::thread thread;
};

// Redirects move freely between http and https, except from https down to plain http, also
// further along a chain that started on http.
TEST_F(Http, HttpsIsNeverRedirectedToHttp) {
  LoopbackServer plain;
  LoopbackTlsServer tls;
  plain.start();
  tls.start();
  // "/hop?via=tls,plain" redirects to the first server named, which goes on with the rest; with
  // none left, the server answers with its own name.
  const auto hop = [&](const char* name) {
    return [&, name](const httplib::Request& req, httplib::Response& res) {
      const std::string via = req.get_param_value("via");
      if (via.empty()) return res.set_content(name, "text/plain");
      const std::size_t comma = via.find(',');
      const std::string next = via.substr(0, comma);
      const std::string rest = comma == std::string::npos ? "" : via.substr(comma + 1);
      res.set_redirect((next == "tls" ? tls.url("/hop") : plain.url("/hop")) + "?via=" + rest);
    };
  };
  plain.server.Get("/hop", hop("plain"));
  tls.server.Get("/hop", hop("tls"));

  ClientOptions options{5s, std::nullopt};
  options.ca_file = LoopbackTlsServer::cert();
  auto client = Client::create(options);
  ASSERT_TRUE(client.has_value()) << client.error();
  struct Case {
    std::string url;
    std::optional<std::string> body;  // nothing: refused
    int plain_requests;               // how many requests the plain server sees
  };
  const Case cases[] = {
      {plain.url("/hop?via=plain"), "plain", 2},
      {plain.url("/hop?via=tls"), "tls", 1},
      {tls.url("/hop"), "tls", 0},
      {tls.url("/hop?via=tls"), "tls", 0},
      {plain.url("/hop?via=tls,tls"), "tls", 1},
      {tls.url("/hop?via=plain"), std::nullopt, 0},
      {"HTTPS://127.0.0.1:" + std::to_string(tls.port) + "/hop?via=plain", std::nullopt, 0},
      {plain.url("/hop?via=tls,plain"), std::nullopt, 1},
      {plain.url("/hop?via=plain,tls,tls,plain"), std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const int before = plain.requests.load();
    auto r = client->send(Request{Method::Get, c.url, {}, {}});
    if (c.body) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->body, *c.body);
    } else {
      ASSERT_FALSE(r.has_value()) << "status " << r->status << " body " << r->body;
      EXPECT_FALSE(r.error().timeout);
      EXPECT_NE(r.error().message.find("rotocol"), std::string::npos) << r.error().message;
    }
    // A refused hop sends nothing to the plain server.
    EXPECT_EQ(plain.requests.load() - before, c.plain_requests);
  }

  // The test's own certificate is what makes the https server trusted.
  auto untrusting = make_client();
  auto r = untrusting.send(Request{Method::Get, tls.url("/ok"), {}, {}});
  EXPECT_FALSE(r.has_value());
}

#endif

TEST_F(Http, ExplicitProxyCarriesTheRequestEvenWithNoProxyInTheEnvironment) {
  FakeServer proxy;
  // A proxy is asked with the whole address as the target, with or without the default port.
  for (const char* target :
       {"http://tovu-probe.invalid/generate_204", "http://tovu-probe.invalid:80/generate_204"})
    proxy.script(target, {{204, "", std::nullopt, {{"X-Via", "fake-proxy"}}}});
  // Environment settings that would otherwise bypass the proxy for this host.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
#ifdef _WIN32
    ::_putenv_s(name, "*");
#else
    ::setenv(name, "*", 1);
#endif
  }
  const Client client = make_client(5s, "http://127.0.0.1:" + std::to_string(proxy.port()));
  auto r = client.send(Request{Method::Get, "http://tovu-probe.invalid/generate_204", {}, "X-Via"});
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
#ifdef _WIN32
    ::_putenv_s(name, "");
#else
    ::unsetenv(name);
#endif
  }
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->header, "fake-proxy");
  const auto log = proxy.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_TRUE(log[0].path.starts_with("http://tovu-probe.invalid")) << log[0].path;
  EXPECT_TRUE(log[0].path.ends_with("/generate_204")) << log[0].path;
}

TEST_F(Http, CreateRejectsUnusableOptions) {
  EXPECT_FALSE(Client::create(ClientOptions{0ms, std::nullopt}).has_value());
  EXPECT_FALSE(Client::create(ClientOptions{-5ms, std::nullopt}).has_value());
  EXPECT_FALSE(Client::create(ClientOptions{1s, std::string("http://a\r\nb")}).has_value());
  auto ok = Client::create(ClientOptions{1s, std::string("http://127.0.0.1:12080")});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->options().timeout, 1s);
}

#ifndef _WIN32
TEST_F(Http, SendAsyncRunsTransfersConcurrentlyOffTheRuntimePool) {
  // Each request is held until all three have arrived. On a one-thread runtime this only
  // finishes if the transfers do not occupy the pool thread.
  LoopbackServer s;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  s.server.Get("/gather", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    const bool all = cv.wait_for(lock, 10s, [&] { return arrived >= 3; });
    res.set_content(all ? "together" : "alone", "text/plain");
  });
  s.start();

  Runtime rt(1);
  const Client client = make_client(15s);
  auto fetch = [](Client c, std::string url) -> Task<std::expected<Response, Error>> {
    // Its own statement: g++ 12 destroys a braced temporary inside a co_await expression twice.
    Request req{Method::Get, std::move(url), {}, {}};
    co_return co_await c.send_async(std::move(req));
  };
  std::vector<std::future<std::expected<Response, Error>>> futures;
  for (int i = 0; i < 3; ++i)
    futures.push_back(asio::co_spawn(rt.executor(), fetch(client, s.url("/gather")), asio::use_future));
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->body, "together");
  }
}

#endif

}  // namespace
}  // namespace tovu::http
