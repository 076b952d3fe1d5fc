#pragma once
// A child process with piped standard streams, and a raw loopback TCP exchange.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"

extern char** environ;

namespace tovu::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Child {
public:
  // extra_env entries are "NAME=value" and replace an inherited variable of the same name.
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                 const std::string& cwd = {}) {
    int out[2], err[2], in[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& x : extra_env)
        replaced = replaced || x.substr(0, x.find('=')) == name;
      if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp, args;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy)
      args.push_back(a.data());
    args.push_back(nullptr);

    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    fds_[0] = out[0];
    fds_[1] = err[0];
    if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ~Child() {
    if (!exit_code_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    close_stdin();
    for (int fd : fds_)
      ::close(fd);
  }

  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }
  bool write_stdin(const std::string& data) {
    return stdin_ >= 0 && ::write(stdin_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Next line of standard output (stream 0) or error (stream 1), without its line feed.
  std::optional<std::string> read_line(int stream, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::string& buf = bufs_[stream];
    while (true) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fds_[stream], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fds_[stream], chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

  // Reads lines until one contains needle; returns it.
  std::optional<std::string> wait_for_line(int stream, const std::string& needle,
                                           std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto line = read_line(stream, left);
      if (!line) return std::nullopt;
      seen_[stream] += *line + "\n";
      if (line->find(needle) != std::string::npos) return line;
    }
    return std::nullopt;
  }

  // Everything read so far through wait_for_line, plus what arrives until the pipe closes or
  // the timeout passes.
  std::string drain(int stream, std::chrono::milliseconds timeout) {
    while (auto line = read_line(stream, timeout))
      seen_[stream] += *line + "\n";
    return seen_[stream];
  }

  // Exit code, or 128 + signal number; nothing if it still runs after the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    if (exit_code_) return exit_code_;
    auto deadline = Clock::now() + timeout;
    while (true) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return exit_code_;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int fds_[2] = {-1, -1};
  std::string bufs_[2];
  std::string seen_[2];
  std::optional<int> exit_code_;
};

// A connected loopback socket, closed on destruction; fd() < 0 when the connection failed.
class Socket {
public:
  explicit Socket(int port, std::chrono::milliseconds recv_timeout = 5000ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error_ = errno;
      ::close(fd_);
      fd_ = -1;
      return;
    }
    auto ms = recv_timeout.count();
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  int error() const { return error_; }
  void send(const std::string& data) { ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }

  // Reads until the peer closes, the timeout passes, or `enough` bytes have arrived. timed_out
  // tells whether the read ended on the timeout.
  std::string receive(size_t enough = SIZE_MAX, bool* timed_out = nullptr) {
    std::string out;
    if (timed_out) *timed_out = false;
    char chunk[4096];
    while (out.size() < enough) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (timed_out) *timed_out = true;
        break;
      }
      if (n <= 0) break;
      out.append(chunk, static_cast<size_t>(n));
    }
    return out;
  }

private:
  int fd_ = -1;
  int error_ = 0;
};

// A port that was free a moment ago, for a listener that must sit on a known port.
inline int free_port() { return refused_port(); }

}  // namespace tovu::testing
