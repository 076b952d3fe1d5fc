#include "platform/platform.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace tovu::platform {

namespace fs = std::filesystem;

std::optional<fs::path> executable_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::optional<fs::path> executable_dir() {
  auto p = executable_path();
  if (!p || !p->has_parent_path()) return std::nullopt;
  return p->parent_path();
}

std::optional<fs::path> user_data_dir(const std::string& app_id) {
  // XDG base directories: an unset or empty (or relative) XDG_DATA_HOME falls back to ~/.local/share.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
    return fs::path(xdg) / app_id;
  if (const char* home = std::getenv("HOME"); home && *home)
    return fs::path(home) / ".local" / "share" / app_id;
  return std::nullopt;
}

fs::path program_file(std::string_view name) { return fs::path(name); }

fs::path temp_dir() {
  std::error_code ec;
  auto p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

std::expected<void, std::string> make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // Ours and new: set the exact mode, whatever the umask took away.
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
  }
  if (errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a directory");
  if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0) return std::unexpected(dir.string() + " is open to other users");
  return {};
}

std::expected<fs::path, std::string> private_temp_dir(const std::string& name) {
  fs::path dir = temp_dir() / (name + "-" + std::to_string(::geteuid()));
  if (auto made = make_private_dir(dir); !made) return std::unexpected(made.error());
  return dir;
}

fs::path unusable_dir() {
  // Below a device file every open and create fails with ENOTDIR, for root as well.
  return "/dev/null/TovuVPN";
}

std::expected<std::string, std::string> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer; the kind of file is
  // checked on the open descriptor, so nothing can be swapped in between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  auto fail = [fd](std::string why) -> std::expected<std::string, std::string> {
    ::close(fd);
    return std::unexpected(std::move(why));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(path.string() + " is not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    return fail(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");

  // The file may grow after fstat, so the limit holds for what is read as well.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_bytes - bytes.size())
      return fail(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

namespace {
std::string errno_text(int err) { return std::strerror(err); }
}  // namespace

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes,
                                                   bool owner_only) {
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return std::unexpected(errno_text(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(errno_text(err));
  };
  if (!owner_only) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0) return fail(errno);
  }
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(errno_text(err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(errno_text(err));
  }
  return {};
}

CoreDocument core_document(const std::filesystem::path& written, std::string_view) {
  // A child core here runs with the user's own rights: the store's copy is as safe as the user.
  return {written.string(), std::nullopt};
}

std::expected<void, std::string> open_url(const std::string& url) {
  // The address is one argument of the desktop's opener, never a shell word.
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  // Reap it in the background so no zombie is left and the caller never waits.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

namespace {

// The inodes of sockets listening on `port` at 127.0.0.1 or any address, from one /proc/net table.
void listening_inodes(const char* table, std::uint16_t port, bool v6, std::vector<std::string>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  char want_port[8];
  std::snprintf(want_port, sizeof want_port, "%04X", port);
  const std::string any = v6 ? std::string(32, '0') : "00000000";
  const std::string loop = v6 ? "00000000000000000000000001000000" : "0100007F";
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.find(':');
    if (colon == std::string::npos || state != "0A" || local.substr(colon + 1) != want_port) continue;
    const std::string address = local.substr(0, colon);
    if (address == any || address == loop) out.push_back("socket:[" + inode + "]");
  }
}

}  // namespace

std::optional<std::string> tcp_listener_program(std::uint16_t port) {
  std::vector<std::string> sockets;
  listening_inodes("/proc/net/tcp", port, false, sockets);
  listening_inodes("/proc/net/tcp6", port, true, sockets);
  if (sockets.empty()) return std::nullopt;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    // Other users' descriptors are not ours to read: those processes are skipped.
    for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const auto target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      if (link_ec || std::find(sockets.begin(), sockets.end(), target) == sockets.end()) continue;
      std::string name;
      std::ifstream comm(entry.path() / "comm");
      std::getline(comm, name);
      if (name.empty()) name = "?";
      return name + " (PID " + pid + ")";
    }
  }
  return std::nullopt;
}

std::string tcp_listener_lookup_command(std::uint16_t port) {
  return "sudo ss -ltnp 'sport = :" + std::to_string(port) + "'";
}

}  // namespace tovu::platform
