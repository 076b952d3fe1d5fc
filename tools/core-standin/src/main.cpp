// core-standin: a stand-in for the tunnel core, for tests and offline runs; never shipped.
// Started as `<name> run -c <file> --disable-color`. It checks the configuration document, logs
// in the core's style, and opens the document's "mixed" inbounds as a small HTTP proxy that
// answers any /generate_204 itself and never reaches the network. Environment variables choose
// the failure to reproduce (see README.md).

#include <nlohmann/json.hpp>

#ifdef _WIN32
// Winsock before windows.h, which would otherwise pull in the old Winsock.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <condition_variable>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The few places where Winsock and the Windows C runtime differ from POSIX.
#ifdef _WIN32
using socket_t = SOCKET;
constexpr socket_t NO_SOCKET = INVALID_SOCKET;
constexpr int STDOUT_FD = 1;
constexpr int STDERR_FD = 2;
constexpr int SEND_FLAGS = 0;
constexpr int SHUT_SEND = SD_SEND;
void close_socket(socket_t fd) { ::closesocket(fd); }
std::string socket_error() { return "error " + std::to_string(::WSAGetLastError()); }
bool interrupted() { return false; }
int write_fd(int fd, const char* data, size_t n) { return ::_write(fd, data, static_cast<unsigned>(n)); }
int current_pid() { return static_cast<int>(::GetCurrentProcessId()); }
bool same_prefix_no_case(const char* a, const char* b, size_t n) { return ::_strnicmp(a, b, n) == 0; }
void local_time(std::time_t t, std::tm& out) { ::localtime_s(&out, &t); }
#else
using socket_t = int;
constexpr socket_t NO_SOCKET = -1;
constexpr int STDOUT_FD = STDOUT_FILENO;
constexpr int STDERR_FD = STDERR_FILENO;
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
constexpr int SHUT_SEND = SHUT_WR;
void close_socket(socket_t fd) { ::close(fd); }
// Go spells the system's error texts in lower case ("bind: address already in use").
std::string socket_error() {
  std::string text = std::strerror(errno);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}
bool interrupted() { return errno == EINTR; }
ssize_t write_fd(int fd, const char* data, size_t n) { return ::write(fd, data, n); }
int current_pid() { return static_cast<int>(::getpid()); }
bool same_prefix_no_case(const char* a, const char* b, size_t n) { return ::strncasecmp(a, b, n) == 0; }
void local_time(std::time_t t, std::tm& out) { ::localtime_r(&t, &out); }
#endif

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const Clock::time_point g_started = Clock::now();

enum class Mode { healthy, fatal, fatal_keep_running, exit, silent, refuse };

struct Settings {
  Mode mode = Mode::healthy;
  int exit_code = 1;
  long long exit_after_ms = 0;
  long long start_delay_ms = 0;
  std::string fatal_message =
      "start service: start inbound/tun[tun-in]: configure tun interface: open tun: TUNSETIFF: operation "
      "not permitted";
};

struct Inbound {
  std::string tag;
  std::string listen;
  int port = 0;
  // "Basic" tokens (base64 of user:password) of the inbound's users; empty admits anyone.
  std::vector<std::string> tokens;
  socket_t fd = NO_SOCKET;
};

struct LogSetup {
  int level = 2;  // info
  bool timestamp = true;
};

LogSetup g_log;
std::mutex g_out_mutex;
std::atomic<unsigned> g_conn_id{1000};

double seconds_since_start() { return std::chrono::duration<double>(Clock::now() - g_started).count(); }

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    auto n = write_fd(fd, text.data(), text.size());
    if (n < 0 && interrupted()) continue;
    if (n <= 0) return;  // a closed pipe only loses our log
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// "-0700 2006-01-02 15:04:05 INFO message", the core's log form with colour disabled, on standard
// error as the core writes it.
void log_line(int level, std::string_view name, std::string_view message) {
  if (level < g_log.level) return;
  std::string line;
  if (g_log.timestamp) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    local_time(now, tm);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%z %Y-%m-%d %H:%M:%S ", &tm);
    line = stamp;
  }
  line += name;
  line += ' ';
  line += message;
  line += '\n';
  std::lock_guard lock(g_out_mutex);
  write_all(STDERR_FD, line);
}

void info(std::string_view message) { log_line(2, "INFO", message); }

// The core reports start-up failures as one FATAL line on standard error, then exits 1.
[[noreturn]] void fatal(std::string_view message) {
  char head[32];
  std::snprintf(head, sizeof head, "FATAL[%04d] ", static_cast<int>(seconds_since_start()));
  std::string line = head + std::string(message) + "\n";
  {
    std::lock_guard lock(g_out_mutex);
    write_all(STDERR_FD, line);
  }
  std::_Exit(1);
}

[[noreturn]] void setup_error(const std::string& why) {
  std::string line = "core-standin: " + why + "\n";
  write_all(STDERR_FD, line);
  std::_Exit(2);
}

long long env_int(const char* name, long long fallback, long long lo, long long hi) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  long long out = 0;
  std::string_view s(v);
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || ptr != s.data() + s.size() || out < lo || out > hi) {
    setup_error(std::string("bad value '") + v + "' for " + name);
  }
  return out;
}

Settings read_settings() {
  Settings s;
  std::string mode = std::getenv("TOVU_STANDIN_MODE") ? std::getenv("TOVU_STANDIN_MODE") : "";
  if (mode.empty() || mode == "healthy") {
    s.mode = Mode::healthy;
  } else if (mode == "fatal") {
    s.mode = Mode::fatal;
  } else if (mode == "fatal-keep-running") {
    s.mode = Mode::fatal_keep_running;
  } else if (mode == "exit") {
    s.mode = Mode::exit;
  } else if (mode == "silent") {
    s.mode = Mode::silent;
  } else if (mode == "refuse") {
    s.mode = Mode::refuse;
  } else {
    setup_error("unknown TOVU_STANDIN_MODE '" + mode + "'");
  }
  s.exit_code = static_cast<int>(env_int("TOVU_STANDIN_EXIT_CODE", 1, 0, 255));
  s.exit_after_ms = env_int("TOVU_STANDIN_EXIT_AFTER_MS", 0, 0, 86'400'000);
  s.start_delay_ms = env_int("TOVU_STANDIN_START_DELAY_MS", 0, 0, 86'400'000);
  if (const char* m = std::getenv("TOVU_STANDIN_FATAL_MESSAGE"); m && *m) s.fatal_message = m;
  return s;
}

// The document at `path`, or, for "stdin", the whole standard input (as the core reads it), read
// once; nothing when the file cannot be opened.
std::optional<std::string> document_text(const std::string& path) {
  static std::optional<std::string> from_stdin;
  if (path == "stdin") {
    if (!from_stdin) {
#ifdef _WIN32
      _setmode(_fileno(stdin), _O_BINARY);
#endif
      std::ostringstream ss;
      ss << std::cin.rdbuf();
      from_stdin = ss.str();
    }
    return from_stdin;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void record_start(int argc, char** argv) {
  const char* path = std::getenv("TOVU_STANDIN_RECORD");
  if (!path || !*path) return;
  json rec = json::object();
  rec["argv"] = json::array();
  for (int i = 0; i < argc; ++i)
    rec["argv"].push_back(argv[i]);
  std::error_code ec;
  rec["cwd"] = std::filesystem::current_path(ec).string();
  rec["pid"] = current_pid();
  rec["start_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const char* mode = std::getenv("TOVU_STANDIN_MODE");
  rec["mode"] = mode && *mode ? mode : "healthy";
  // Which server the document named at the moment this core read it: tests prove with it that a
  // core started on its own attempt's document.
  rec["server"] = nullptr;
  for (int i = 2; i + 1 < argc; ++i) {
    const std::string_view a = argv[i];
    if (a != "-c" && a != "--config") continue;
    json doc = json::parse(document_text(argv[i + 1]).value_or(""), nullptr, false);
    if (doc.is_object() && doc.contains("outbounds") && doc["outbounds"].is_array() &&
        !doc["outbounds"].empty() && doc["outbounds"][0].is_object() &&
        doc["outbounds"][0].contains("server")) {
      rec["server"] = doc["outbounds"][0]["server"];
    }
  }
  std::string line = rec.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  // One write on an O_APPEND descriptor, so concurrent stand-ins never interleave their lines.
#ifdef _WIN32
  int fd = ::_open(path, _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
#endif
  if (fd < 0)
    setup_error(std::string("cannot open TOVU_STANDIN_RECORD ") + path + ": " + std::strerror(errno));
  write_all(fd, line);
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
}

std::string config_path(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "run") {
    setup_error("usage: core-standin run -c <file> [--disable-color]");
  }
  std::string path = "config.json";  // the core's own default
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "-c" || a == "--config") && i + 1 < argc) {
      path = argv[++i];
    } else if ((a == "-D" || a == "--directory" || a == "-C" || a == "--config-directory") && i + 1 < argc) {
      ++i;  // accepted for compatibility, not used
    }
  }
  return path;
}

std::string base64(std::string_view in) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out.push_back(ALPHABET[(n >> 18) & 63]);
    out.push_back(ALPHABET[(n >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? ALPHABET[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? ALPHABET[n & 63] : '=');
  }
  return out;
}

bool is_loopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// The Go runtime's report of the core's crash on a short id longer than eight bytes, and its exit.
[[noreturn]] void short_id_panic() {
  {
    std::lock_guard lock(g_out_mutex);
    write_all(STDERR_FD,
              "panic: runtime error: index out of range [8] with length 8\n\ngoroutine 1 [running]:\n"
              "encoding/hex.Decode(...)\n");
  }
  std::_Exit(2);
}

// What the core refuses when it creates its outbounds: an unknown uTLS fingerprint, a REALITY key
// that is not 32 bytes of unpadded base64url, a short id that is not hex (or too long: a crash).
void check_outbounds(const json& doc) {
  static const std::vector<std::string> fingerprints = {"",
                                                        "chrome",
                                                        "firefox",
                                                        "edge",
                                                        "safari",
                                                        "360",
                                                        "qq",
                                                        "ios",
                                                        "android",
                                                        "random",
                                                        "randomized",
                                                        "chrome_psk",
                                                        "chrome_psk_shuffle",
                                                        "chrome_padding_psk_shuffle",
                                                        "chrome_pq",
                                                        "chrome_pq_psk"};
  if (!doc.contains("outbounds") || !doc["outbounds"].is_array()) return;
  std::size_t index = 0;
  for (const json& ob : doc["outbounds"]) {
    const std::string where = "create service: initialize outbound[" + std::to_string(index++) + "]: ";
    if (!ob.is_object() || !ob.contains("tls") || !ob["tls"].is_object()) continue;
    const json& tls = ob["tls"];
    if (tls.contains("utls") && tls["utls"].is_object() && tls["utls"].value("enabled", false)) {
      const std::string fp = tls["utls"].value("fingerprint", "");
      if (std::find(fingerprints.begin(), fingerprints.end(), fp) == fingerprints.end())
        fatal(where + "unknown uTLS fingerprint: " + fp);
    }
    if (!tls.contains("reality") || !tls["reality"].is_object() || !tls["reality"].value("enabled", false))
      continue;
    const json& reality = tls["reality"];
    const std::string key = reality.value("public_key", "");
    std::size_t bits = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
      const char c = key[i];
      const bool b64 =
          (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!b64) fatal(where + "decode public_key: illegal base64 data at input byte " + std::to_string(i));
      bits += 6;
    }
    if (bits / 8 != 32) fatal(where + "invalid public_key");
    const std::string short_id = reality.value("short_id", "");
    if (short_id.size() % 2 != 0) fatal(where + "decode short_id: encoding/hex: odd length hex string");
    for (const char c : short_id) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        fatal(where + "decode short_id: encoding/hex: invalid byte: U+00" +
              std::string(1, "0123456789ABCDEF"[(c >> 4) & 0xF]) +
              std::string(1, "0123456789ABCDEF"[c & 0xF]) + " '" + std::string(1, c) + "'");
      }
    }
    if (short_id.size() > 16) short_id_panic();
  }
}

// Reads and checks the document; any problem is the core's "decode config" failure.
std::vector<Inbound> load_config(const std::string& path) {
  const auto text = document_text(path);
  if (!text) fatal("read config at " + path + ": open " + path + ": " + std::strerror(errno));
  auto bad = [&](const std::string& why) { fatal("decode config at " + path + ": " + why); };

  json doc;
  try {
    doc = json::parse(*text);
  } catch (const json::exception& e) {
    bad(e.what());
  }
  if (!doc.is_object()) bad("the document is not a JSON object");

  if (doc.contains("log")) {
    const json& log = doc["log"];
    if (!log.is_object()) bad("log: expected an object");
    if (log.contains("level")) {
      if (!log["level"].is_string()) bad("log.level: expected a string");
      static const std::vector<std::string> levels = {"trace", "debug", "info", "warn",
                                                      "error", "fatal", "panic"};
      std::string level = log["level"].get<std::string>();
      if (level == "warning") level = "warn";
      auto it = std::find(levels.begin(), levels.end(), level);
      if (it == levels.end()) bad("log.level: unknown log level: " + log["level"].get<std::string>());
      g_log.level = static_cast<int>(it - levels.begin());
    }
    if (log.contains("timestamp")) {
      if (!log["timestamp"].is_boolean()) bad("log.timestamp: expected a boolean");
      g_log.timestamp = log["timestamp"].get<bool>();
    }
  }

  if (!doc.contains("inbounds") || !doc["inbounds"].is_array()) bad("inbounds: expected an array");
  std::vector<Inbound> mixed;
  size_t index = 0;
  for (const json& ib : doc["inbounds"]) {
    std::string where = "inbounds[" + std::to_string(index++) + "]";
    if (!ib.is_object() || !ib.contains("type") || !ib["type"].is_string()) {
      bad(where + ": missing inbound type");
    }
    if (ib["type"] != "mixed") continue;
    Inbound m;
    m.tag = ib.contains("tag") && ib["tag"].is_string() ? ib["tag"].get<std::string>() : "";
    if (!ib.contains("listen") || !ib["listen"].is_string()) bad(where + ".listen: expected a string");
    m.listen = ib["listen"].get<std::string>();
    // Test machines only: never open a proxy beyond this host.
    if (!is_loopback(m.listen)) bad(where + ".listen: the stand-in listens on loopback only");
    if (!ib.contains("listen_port") || !ib["listen_port"].is_number_integer() ||
        ib["listen_port"].get<long long>() < 0 || ib["listen_port"].get<long long>() > 65535) {
      bad(where + ".listen_port: expected a port number");
    }
    m.port = ib["listen_port"].get<int>();
    if (ib.contains("users")) {
      if (!ib["users"].is_array()) bad(where + ".users: expected an array");
      for (const json& user : ib["users"]) {
        if (!user.is_object() || !user.contains("username") || !user["username"].is_string() ||
            !user.contains("password") || !user["password"].is_string()) {
          bad(where + ".users: expected objects with a string username and password");
        }
        m.tokens.push_back(
            base64(user["username"].get<std::string>() + ":" + user["password"].get<std::string>()));
      }
    }
    mixed.push_back(std::move(m));
  }
  if (mixed.empty()) bad("inbounds: missing the \"mixed\" inbound");
  check_outbounds(doc);
  return mixed;
}

// Whether the request head carries "Proxy-Authorization: Basic <token>" with one of `tokens`.
bool authorised(std::string_view head, const std::vector<std::string>& tokens) {
  if (tokens.empty()) return true;
  constexpr std::string_view name = "\r\nproxy-authorization:";
  for (size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    if (head.size() - at < name.size() || !same_prefix_no_case(head.data() + at, name.data(), name.size()))
      continue;
    size_t end = head.find("\r\n", at + 2);
    std::string_view value =
        head.substr(at + name.size(), end == std::string_view::npos ? end : end - at - name.size());
    while (!value.empty() && value.front() == ' ')
      value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ')
      value.remove_suffix(1);
    if (value.size() < 6 || !same_prefix_no_case(value.data(), "Basic ", 6)) return false;
    value.remove_prefix(6);
    return std::find(tokens.begin(), tokens.end(), value) != tokens.end();
  }
  return false;
}

void open_inbound(Inbound& ib) {
  bool v6 = ib.listen == "::1";
#ifdef _WIN32
  socket_t fd = ::WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
  socket_t fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
  std::string where = "start service: start inbound/mixed[" + ib.tag + "]: listen tcp " +
                      (v6 ? "[::1]" : (ib.listen == "localhost" ? "127.0.0.1" : ib.listen)) + ":" +
                      std::to_string(ib.port);
  if (fd == NO_SOCKET) fatal(where + ": socket: " + socket_error());
#ifdef _WIN32
  // Windows' SO_REUSEADDR would let a second listener share a taken port; exclusive use keeps
  // the "port busy" failure.
  BOOL one = TRUE;
  ::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
#else
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  int rc = 0;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(ib.port));
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(ib.port));
    inet_pton(AF_INET, ib.listen == "localhost" ? "127.0.0.1" : ib.listen.c_str(), &a.sin_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) fatal(where + ": bind: " + socket_error());
  if (::listen(fd, 64) != 0) fatal(where + ": listen: " + socket_error());
  // Port 0 lets tests run side by side; the log line names the port actually taken.
  sockaddr_storage got{};
  socklen_t len = sizeof got;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len);
  ib.port = got.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port);
  ib.fd = fd;
}

void send_all(socket_t fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::send(fd, data.data(), static_cast<int>(data.size()), SEND_FLAGS);
    if (n < 0 && interrupted()) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void set_timeout(socket_t fd, int seconds) {
#ifdef _WIN32
  DWORD tv = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
#else
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#endif
}

std::string peer_text(socket_t fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "unknown";
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (a.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &s->sin6_addr, host, sizeof host);
    port = ntohs(s->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  auto* s = reinterpret_cast<sockaddr_in*>(&a);
  inet_ntop(AF_INET, &s->sin_addr, host, sizeof host);
  port = ntohs(s->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

std::string conn_prefix(unsigned id, const Inbound& ib) {
  return "[" + std::to_string(id) + " 0ms] inbound/mixed[" + ib.tag + "]: ";
}

// One proxied connection. Plain blocking I/O on its own thread: a stand-in sees a handful of
// connections, and this keeps every path easy to follow.
void serve(socket_t fd, const Inbound& ib, Mode mode) {
  unsigned id = g_conn_id.fetch_add(1);
  std::string prefix = conn_prefix(id, ib);
  info(prefix + "inbound connection from " + peer_text(fd));

  if (mode == Mode::silent) {
    // A dead tunnel: take the request, answer nothing, hold the connection until the client
    // gives up.
    char sink[4096];
    while (true) {
      auto n = ::recv(fd, sink, sizeof sink, 0);
      if (n < 0 && interrupted()) continue;
      if (n <= 0) break;
    }
    close_socket(fd);
    return;
  }

  set_timeout(fd, 30);
  std::string buf;
  size_t head_end = std::string::npos;
  char chunk[4096];
  while (head_end == std::string::npos && buf.size() < 16384) {
    auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && interrupted()) continue;
    if (n <= 0) {
      close_socket(fd);
      return;
    }
    buf.append(chunk, static_cast<size_t>(n));
    head_end = buf.find("\r\n\r\n");
  }
  if (head_end == std::string::npos) {
    send_all(
        fd, "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    close_socket(fd);
    return;
  }

  std::string_view head(buf.data(), head_end);
  std::string_view request_line = head.substr(0, head.find("\r\n"));
  size_t sp1 = request_line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) {
    send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    close_socket(fd);
    return;
  }
  std::string method(request_line.substr(0, sp1));
  std::string target(request_line.substr(sp1 + 1, sp2 - sp1 - 1));

  if (!authorised(head, ib.tokens)) {
    // As the core does: no credentials, nothing goes through.
    info(prefix + "process connection from " + peer_text(fd) + ": authentication failed");
    send_all(fd,
             "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"sing-box\"\r\n"
             "Content-Length: 0\r\nConnection: close\r\n\r\n");
    ::shutdown(fd, SHUT_SEND);
    close_socket(fd);
    return;
  }

  if (method == "CONNECT") {
    info(prefix + "inbound connection to " + target);
    send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    // No tunnel behind it: echo whatever the client sends until it closes.
    std::string rest = buf.substr(head_end + 4);
    if (!rest.empty()) send_all(fd, rest);
    while (true) {
      auto n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && interrupted()) continue;
      if (n <= 0) break;
      send_all(fd, std::string_view(chunk, static_cast<size_t>(n)));
    }
    close_socket(fd);
    return;
  }

  constexpr std::string_view scheme = "http://";
  if (target.size() < scheme.size() || !same_prefix_no_case(target.c_str(), scheme.data(), scheme.size())) {
    send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    close_socket(fd);
    return;
  }
  std::string rest = target.substr(scheme.size());
  size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (path.front() == '?') path.insert(path.begin(), '/');
  path = path.substr(0, path.find('?'));
  bool has_port = authority.find(':') != std::string::npos && authority.back() != ']';
  info(prefix + "inbound connection to " + authority + (has_port ? "" : ":80"));

  if ((method == "GET" || method == "HEAD") && path == "/generate_204") {
    send_all(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  } else {
    send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  ::shutdown(fd, SHUT_SEND);
  close_socket(fd);
}

void accept_loop(Inbound ib, Mode mode) {
  while (true) {
#ifdef _WIN32
    socket_t fd = ::accept(ib.fd, nullptr, nullptr);
    if (fd == NO_SOCKET) {
      if (::WSAGetLastError() == WSAECONNRESET) continue;
      return;
    }
#else
    socket_t fd = ::accept4(ib.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;
    }
#endif
    std::thread(serve, fd, ib, mode).detach();
  }
}

#ifdef _WIN32
// Windows has no SIGTERM: a parent ends the core outright. Ctrl+C and Ctrl+Break on a console
// stand for SIGINT.
enum StopSignal { SIGINT_ = 2 };
std::mutex g_stop_mutex;
std::condition_variable g_stop_cv;
int g_stop_signal = 0;

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  {
    std::lock_guard lock(g_stop_mutex);
    g_stop_signal = SIGINT_;
  }
  g_stop_cv.notify_all();
  return TRUE;
}

int wait_signal(long long ms) {
  std::unique_lock lock(g_stop_mutex);
  auto stopped = [] { return g_stop_signal != 0; };
  if (ms < 0)
    g_stop_cv.wait(lock, stopped);
  else
    g_stop_cv.wait_for(lock, std::chrono::milliseconds(ms), stopped);
  return g_stop_signal;
}

// The core closes without a word at the info level.
[[noreturn]] void stop_on_signal(int) { std::_Exit(0); }
#else
// Waits for SIGTERM or SIGINT for at most ms milliseconds (forever when ms < 0); returns the
// signal, or 0 when the time ran out.
sigset_t g_stop_signals;

int wait_signal(long long ms) {
  const sigset_t& set = g_stop_signals;
  if (ms < 0) {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return sig;
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                static_cast<long>(left.count() % 1'000'000'000)};
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) return sig;
    if (errno != EINTR && errno != EAGAIN) return 0;
  }
}

// The core closes without a word at the info level.
[[noreturn]] void stop_on_signal(int) { std::_Exit(0); }

#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) setup_error("Winsock is not available");
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
  // Lines end in a bare line feed, as the core's do.
  ::_setmode(STDOUT_FD, _O_BINARY);
  ::_setmode(STDERR_FD, _O_BINARY);
#else
  sigemptyset(&g_stop_signals);
  sigaddset(&g_stop_signals, SIGTERM);
  sigaddset(&g_stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &g_stop_signals, nullptr);  // inherited by every thread
  ::signal(SIGPIPE, SIG_IGN);
#endif

  record_start(argc, argv);
  Settings settings = read_settings();
  std::vector<Inbound> inbounds = load_config(config_path(argc, argv));

  if (settings.mode == Mode::fatal) fatal(settings.fatal_message);

  if (settings.start_delay_ms > 0) {
    if (int sig = wait_signal(settings.start_delay_ms)) stop_on_signal(sig);
  }

  if (settings.mode != Mode::refuse) {
    for (Inbound& ib : inbounds) {
      open_inbound(ib);
      std::thread(accept_loop, ib, settings.mode).detach();
      info("inbound/mixed[" + ib.tag + "]: tcp server started at " +
           (ib.listen == "::1" ? "[::1]" : ib.listen) + ":" + std::to_string(ib.port));
    }
  }
  char started[64];
  std::snprintf(started, sizeof started, "sing-box started (%.2fs)", seconds_since_start());
  info(started);

  if (settings.mode == Mode::fatal_keep_running) {
    std::string line = "FATAL[0000] " + settings.fatal_message + "\n";
    std::lock_guard lock(g_out_mutex);
    write_all(STDERR_FD, line);
  }

  if (settings.mode == Mode::exit) {
    if (int sig = wait_signal(settings.exit_after_ms)) stop_on_signal(sig);
    log_line(3, "WARN", "stand-in exiting with code " + std::to_string(settings.exit_code));
    std::_Exit(settings.exit_code);
  }
  stop_on_signal(wait_signal(-1));
}
