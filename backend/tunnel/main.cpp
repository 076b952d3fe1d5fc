// tovuvpn-tunnel: the privileged part of the client on Linux. It holds CAP_NET_ADMIN (ambient, from
// its unit) and starts the tunnel core for allowed callers of its Unix socket.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <systemd/sd-daemon.h>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include "cleanup.hpp"
#include "nft.hpp"
#include "options.hpp"
#include "runtime.hpp"
#include "service.hpp"
#include "session.hpp"

namespace {

using tovu::tunnel::Options;

// Hands the code back, so that a caller can report and return in one statement.
int fail(const std::string& text, int code = 1) {
  std::fprintf(stderr, "tovuvpn-tunnel: %s\n", text.c_str());
  return code;
}

// Ours alone: created owner-only, and an existing one must be a directory of ours, not a link.
std::expected<void, std::string> prepare_state_dir(const std::filesystem::path& dir) {
  // A directory that already exists is no error here, which is why its type, owner and mode are
  // checked and set below.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());
  struct stat st {};
  // lstat looks at the path itself, so a link fails the directory test even when it leads to a
  // directory.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + ": not a directory");
  if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + ": owned by another user");
  // An existing directory may have a wider mode than the umask would give a new one.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(dir.string() + ": " + std::strerror(errno));
  return {};
}

// For tests and developers: a socket of our own, open to every local user (the policy decides).
std::expected<int, std::string> listen_at(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The closing zero must fit as well: with Linux's 108 bytes of sun_path, the longest path is
  // 107.
  if (p.size() >= sizeof addr.sun_path) return std::unexpected(p + ": path too long for a socket");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  struct stat st {};
  // A socket left by an earlier run is replaced; anything else there is not ours to remove.
  if (::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(p.c_str());
  // Close-on-exec keeps the listening socket out of programs started later.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  // The umask of 077 set in main leaves the new socket file to its owner alone, and connecting
  // needs write permission on it, so the mode is widened before listening starts.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(p.c_str(), 0666) != 0 ||
      ::listen(fd, 64) != 0) {
    // The text is built before close, which may change errno.
    std::string why = p + ": " + std::strerror(errno);
    ::close(fd);
    return std::unexpected(std::move(why));
  }
  return fd;
}

std::expected<int, std::string> socket_from_systemd() {
  // The argument 1 also removes systemd's variables from the environment, so children do not take
  // the socket for theirs. Without socket activation the result is 0, which the count check below
  // turns into an error.
  const int n = sd_listen_fds(1);
  if (n < 0) return std::unexpected(std::string("sd_listen_fds: ") + std::strerror(-n));
  if (n != 1)
    return std::unexpected("expected one socket from systemd, got " + std::to_string(n) +
                           " (without socket activation give --listen PATH)");
  const int fd = SD_LISTEN_FDS_START;
  // The 1 asks for a listening socket, and the null path leaves the address unchecked. 0 means no
  // match and a negative value an error; both are refused.
  if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0)
    return std::unexpected(std::string("the socket from systemd is not a listening Unix stream socket"));
  return fd;
}

}  // namespace

// Prepares everything that can fail early, in order: options, own location, state directory,
// socket. Only then does the service start, and its callback supplies the exit code. Bad options
// and an unusable systemd socket give 2, the other early failures 1.
int main(int argc, char** argv) {
  // A write to a peer that has gone then fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  ::umask(077);
  // argc may be 0, and then there is no program name to skip.
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const char* runtime_dir = std::getenv("RUNTIME_DIRECTORY");
  auto options = tovu::tunnel::parse_options(
      args, runtime_dir ? std::optional<std::string_view>(runtime_dir) : std::nullopt);
  if (!options) {
    std::fprintf(stderr, "tovuvpn-tunnel: %s\n%.*s", options.error().c_str(),
                 static_cast<int>(tovu::tunnel::usage().size()), tovu::tunnel::usage().data());
    return 2;
  }
  if (options->help) {
    std::fwrite(tovu::tunnel::usage().data(), 1, tovu::tunnel::usage().size(), stdout);
    return 0;
  }
  std::error_code ec;
  // The kernel's link names the running program whatever argv[0] or the working directory says.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot tell where this program lives: " + ec.message());
  if (auto ready = prepare_state_dir(options->state_dir); !ready) return fail(ready.error());

  auto fd = options->listen ? listen_at(*options->listen) : socket_from_systemd();
  if (!fd) return fail(fd.error(), options->listen ? 1 : 2);

  tovu::tunnel::ServiceSettings settings;
  settings.options = *options;
  settings.exe_dir = exe.parent_path();
  // The error_code overload does not throw; a place that cannot be examined counts as absent.
  settings.ip = tovu::tunnel::find_ip([](const std::filesystem::path& p) {
    std::error_code e;
    return std::filesystem::is_regular_file(p, e);
  });
  // Fixed: nothing of a caller's and nothing of our own unit's reaches the core.
  settings.core_environment = {"PATH=/usr/bin:/bin", "HOME=" + options->state_dir.string(), "LANG=C.UTF-8"};
  settings.ask_sessions = [](uid_t uid) {
    return tovu::tunnel::ask_logind(uid, tovu::tunnel::SESSION_LOOKUP_BOUND);
  };
  settings.apply_rules = [](const std::string& ruleset) { return tovu::tunnel::apply_nft(ruleset); };
  settings.local_networks = [] { return tovu::tunnel::local_networks(); };
  // Not fatal: the service starts all the same, with settings.ip empty.
  if (!settings.ip)
    std::fprintf(stderr, "tovuvpn-tunnel: ip (iproute2) not found: no clean-up after a core\n");

  // Declared outside the block so that it outlives the service, whose callback refers to it. A
  // promise takes one value, and a second set_value would throw.
  std::promise<int> done;
  auto exit_code = done.get_future();
  {
    // One thread: every connection's state is touched on it alone.
    tovu::Runtime runtime(1);
    tovu::tunnel::Service service(runtime.executor(), settings, [&done](int code) { done.set_value(code); });
    asio::local::stream_protocol::acceptor listener(runtime.executor());
    // The acceptor owns the descriptor from here on.
    listener.assign(asio::local::stream_protocol(), *fd);
    asio::signal_set signals(runtime.executor(), SIGTERM, SIGINT, SIGHUP);
    // The wait is for one signal and is not renewed. A cancelled wait arrives with an error and
    // must not start a shutdown.
    signals.async_wait([&service, ex = runtime.executor()](asio::error_code e, int) {
      if (!e) tovu::spawn_on(ex, service.shut_down());
    });
    std::fprintf(stderr, "tovuvpn-tunnel: listening (%s), state %s, allowed group %s\n",
                 options->listen ? options->listen->c_str() : "socket activation", options->state_dir.c_str(),
                 options->allow_group.c_str());
    runtime.spawn(service.run(std::move(listener)));
    // The main thread waits here until the service reports its code.
    const int code = exit_code.get();
    signals.cancel();
    // Comes while the service still exists, since the signal handler holds a reference to it.
    runtime.shutdown();
    // Only the socket file made by listen_at is removed; one from systemd is not ours to unlink.
    if (options->listen) ::unlink(options->listen->c_str());
    return code;
  }
}
