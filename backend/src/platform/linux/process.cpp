#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tovu::platform {

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

// Called through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

bool send_signal(int pidfd, int sig) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U) == 0;
}

// PR_SET_PDEATHSIG fires when the thread that forked exits, not the process. Forking on one thread
// that is never joined ties every child's life to the life of this whole process.
class Spawner {
public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: children outlive static teardown
    return *spawner;
  }

  template <class F>
  auto run(F fn) -> std::invoke_result_t<F> {
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([&task] { task(); });
    }
    wake_.notify_one();
    return result.get();
  }

private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
};

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() { close_both(); }
  void close_both() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

struct Started {
  pid_t pid = -1;
  int pidfd = -1;
  int out = -1;
  int err = -1;
};

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void child_report_and_exit(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

void child_move_fd(int from, int to, int report_fd) {
  if (from == to) {
    if (::fcntl(to, F_SETFD, 0) < 0) child_report_and_exit(report_fd, errno);
  } else if (::dup2(from, to) < 0) {
    child_report_and_exit(report_fd, errno);
  }
}

std::expected<Started, std::string> fork_exec(const ProcessSpec& spec) {
  // Everything the child needs is prepared before the fork.
  std::string program = spec.program.string();
  std::string cwd = spec.working_dir.string();
  const bool polite_end = spec.polite_end;
  std::vector<std::string> owned;
  owned.reserve(spec.args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : owned)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_owned;
  std::vector<char*> envp;
  if (spec.environment) {
    env_owned = *spec.environment;
    for (auto& e : env_owned)
      envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char** const child_env = spec.environment ? envp.data() : environ;

  Pipe out, err, report;
  if (::pipe2(&out.read, O_CLOEXEC) < 0 || ::pipe2(&err.read, O_CLOEXEC) < 0 ||
      ::pipe2(&report.read, O_CLOEXEC) < 0) {
    return std::unexpected(errno_text(errno));
  }

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno_text(errno));

  if (pid == 0) {
    // The child: die with the parent, and check that it has not already died before we asked.
    ::prctl(PR_SET_PDEATHSIG, polite_end ? SIGTERM : SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (!cwd.empty() && ::chdir(cwd.c_str()) < 0) child_report_and_exit(report.write, errno);
    child_move_fd(out.write, STDOUT_FILENO, report.write);
    child_move_fd(err.write, STDERR_FILENO, report.write);
    // Descriptors another thread opened without O_CLOEXEC must not leak into the core.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv.data(), child_env);
    child_report_and_exit(report.write, errno);
  }

  ::close(out.write);
  out.write = -1;
  ::close(err.write);
  err.write = -1;
  ::close(report.write);
  report.write = -1;

  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report.read, &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_text(child_errno));
  }

  int pidfd = open_pidfd(pid);
  if (pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_text(e));
  }
  Started s{pid, pidfd, out.read, err.read};
  out.read = err.read = -1;
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::expected<ChildProcess, std::string> ChildProcess::start(const asio::any_io_executor& ex,
                                                             const ProcessSpec& spec) {
  if (spec.input) return std::unexpected(std::string("a child's standard input is not supported here"));
  auto started = Spawner::instance().run([&spec] { return fork_exec(spec); });
  if (!started) return std::unexpected(started.error());
  ChildProcess child;
  child.pid_ = started->pid;
  child.pidfd_.emplace(ex, started->pidfd);
  child.stdout_.emplace(ex, started->out);
  child.stderr_.emplace(ex, started->err);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(o.reaped_),
      exit_code_(o.exit_code_),
      pidfd_(std::move(o.pidfd_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {
  o.pidfd_.reset();
  o.stdout_.reset();
  o.stderr_.reset();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = o.reaped_;
    exit_code_ = o.exit_code_;
    pidfd_ = std::move(o.pidfd_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    o.pidfd_.reset();
    o.stdout_.reset();
    o.stderr_.reset();
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ > 0 && !reaped_) {
    kill();
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      // Killed but not gone yet (e.g. stuck in the kernel): reap it without holding up the caller.
      std::thread([pid = pid_] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
    reaped_ = true;
  }
  pidfd_.reset();
  stdout_.reset();
  stderr_.reset();
  pid_ = -1;
}

Task<std::optional<int>> ChildProcess::wait() {
  if (reaped_ || pid_ <= 0 || !pidfd_) co_return exit_code_;
  asio::error_code ec;
  co_await pidfd_->async_wait(asio::posix::descriptor_base::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;  // cancelled or the wait failed: the process stays reapable
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  if (r == pid_ && WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  co_return exit_code_;
}

bool ChildProcess::kill() {
  if (pid_ <= 0 || reaped_ || !pidfd_) return false;
  return send_signal(pidfd_->native_handle(), SIGKILL);
}

bool ChildProcess::terminate() {
  if (pid_ <= 0 || reaped_ || !pidfd_) return false;
  return send_signal(pidfd_->native_handle(), SIGTERM);
}

// ---------------------------------------------------------------------------------------------

namespace {

// The real user id from /proc/<pid>/status ("Uid:" real, effective, saved, filesystem).
std::optional<uid_t> real_uid(const std::filesystem::path& proc_dir) {
  std::ifstream status(proc_dir / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    unsigned long uid = 0;
    if (fields >> uid) return static_cast<uid_t>(uid);
    return std::nullopt;
  }
  return std::nullopt;
}

// What /proc/<pid>/exe points at. A file replaced since the process started (an update) shows as
// "<path> (deleted)"; that process still runs the program once found at <path>.
std::vector<std::string> running_executable(const std::filesystem::path& proc_dir) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(proc_dir / "exe", ec);
  if (ec) return {};
  std::vector<std::string> forms{exe.string()};
  constexpr std::string_view deleted = " (deleted)";
  if (forms.front().ends_with(deleted))
    forms.push_back(forms.front().substr(0, forms.front().size() - deleted.size()));
  return forms;
}

}  // namespace

void end_processes_running(std::span<const std::filesystem::path> executables,
                           std::chrono::milliseconds grace) {
  std::vector<std::string> wanted;
  for (const auto& path : executables) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (!ec) wanted.push_back(canonical.string());
  }
  if (wanted.empty()) return;

  const pid_t self = ::getpid();
  const uid_t me = ::getuid();
  // Holding a pidfd from the look to the last signal keeps a recycled pid from being hit.
  std::vector<pollfd> ending;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    int pid = 0;
    auto [end, perr] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
    if (perr != std::errc() || end != entry.data() + entry.size() || pid <= 0 || pid == self) {
      continue;
    }
    int pidfd = open_pidfd(pid);
    if (pidfd < 0) continue;
    bool ours = false;
    // Another user's process is never ours to end, even one running the same file.
    if (real_uid(it->path()) == me) {
      for (const auto& form : running_executable(it->path())) {
        if (std::find(wanted.begin(), wanted.end(), form) != wanted.end()) {
          ours = true;
          break;
        }
      }
    }
    if (ours && send_signal(pidfd, grace > std::chrono::milliseconds::zero() ? SIGTERM : SIGKILL)) {
      ending.push_back({pidfd, POLLIN, 0});
    } else {
      ::close(pidfd);
    }
  }

  // A pidfd turns readable once its process has ended.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    std::erase_if(ending, [](const pollfd& p) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) return false;
      ::close(p.fd);
      return true;
    });
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (ending.empty() || left <= std::chrono::milliseconds::zero()) break;
    if (::poll(ending.data(), ending.size(), static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) break;
  }
  for (const pollfd& p : ending) {
    send_signal(p.fd, SIGKILL);
    ::close(p.fd);
  }
}

}  // namespace tovu::platform
