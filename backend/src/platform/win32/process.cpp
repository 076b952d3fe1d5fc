#include "platform/process.hpp"

#include <windows.h>

#include <bcrypt.h>
#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cwctype>
#include <mutex>

#include <asio/cancellation_state.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/win32/process_start.hpp"
#include "platform/win32/security.hpp"
#include "platform/win32/wide.hpp"

namespace tovu::platform {

namespace win32 {

std::expected<std::wstring, std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> nonce(bytes);
  if (::BCryptGenRandom(nullptr, nonce.data(), static_cast<ULONG>(nonce.size()),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    return std::unexpected(std::string("the system's random generator failed"));
  constexpr wchar_t digits[] = L"0123456789abcdef";
  std::wstring hex;
  for (unsigned char b : nonce) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

std::wstring quote_argument(const std::wstring& arg) {
  // Backslashes are literal except before a quote: doubled there, and before the closing quote.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      out.push_back(L'"');
    } else {
      out.append(backslashes, L'\\');
      out.push_back(*it);
    }
  }
  out.push_back(L'"');
  return out;
}

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::wstring>& args) {
  std::wstring line = quote_argument(program.wstring());
  for (const auto& a : args) {
    line.push_back(L' ');
    line += quote_argument(a);
  }
  return line;
}

std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                const std::vector<std::wstring>& args) {
  std::wstring line = command_line(program, args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi))
    return std::unexpected(error_text(::GetLastError()));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

namespace {

// Every child is put in this job; its handle is ours alone and is closed by the system when this
// process ends however it ends, and kill-on-close then ends every child with it.
HANDLE the_job() {
  static HANDLE job = [] {
    HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
    if (!j) return HANDLE{nullptr};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      ::CloseHandle(j);
      return HANDLE{nullptr};
    }
    return j;
  }();
  return job;
}

// Only one start at a time: the child inherits exactly the handles listed for it, but the list
// cannot keep out handles another thread makes inheritable meanwhile.
std::mutex start_mutex;

}  // namespace

std::expected<ChildPipe, std::string> make_child_pipe(PipeFlow flow) {
  static std::atomic<unsigned long> serial{0};
  // A name no one can guess ahead, and an access list of this user and the system alone: the child
  // inherits its end, so no one ever needs to open it by name.
  auto hex = random_hex(16);
  if (!hex) return std::unexpected(hex.error());
  const std::wstring name = L"\\\\.\\pipe\\tovu-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(++serial) + L"-" + *hex;
  auto security = OwnerOnlySecurity::create();
  if (!security) return std::unexpected(std::string("cannot build an owner-only access list"));
  const bool inbound = flow == PipeFlow::from_child;
  ChildPipe p;
  p.ours = Handle(
      ::CreateNamedPipeW(name.c_str(),
                         (inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
                             FILE_FLAG_FIRST_PIPE_INSTANCE,
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                         inbound ? 0 : 64 * 1024, inbound ? 64 * 1024 : 0, 0, security->attributes()));
  if (!p.ours) return std::unexpected(error_text(::GetLastError()));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  p.theirs = Handle(::CreateFileW(name.c_str(), inbound ? GENERIC_WRITE : GENERIC_READ, 0, &inherit,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.theirs) return std::unexpected(error_text(::GetLastError()));
  return p;
}

bool running_elevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return true;
  Handle held(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) return true;
  return elevation.TokenIsElevated != 0;
}

namespace {

// Our handles lent to another process for a child to inherit from it there, closed there again
// once the child has its copies: a child inherits from its parent, not from whoever started it.
class LentHandles {
public:
  explicit LentHandles(HANDLE process) : process_(process) {}
  ~LentHandles() {
    // Taken back and closed here: Wine does not take the documented null target for a plain close.
    for (const auto& [ours, theirs] : lent_) {
      HANDLE back = nullptr;
      if (::DuplicateHandle(process_, theirs, ::GetCurrentProcess(), &back, 0, FALSE,
                            DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS))
        ::CloseHandle(back);
    }
  }
  LentHandles(const LentHandles&) = delete;
  LentHandles& operator=(const LentHandles&) = delete;

  // `ours` as an inheritable handle of the other process (the same one each time), or null.
  HANDLE lend(HANDLE ours) {
    for (const auto& [o, theirs] : lent_) {
      if (o == ours) return theirs;
    }
    HANDLE theirs = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ours, process_, &theirs, 0, TRUE, DUPLICATE_SAME_ACCESS))
      return nullptr;
    lent_.emplace_back(ours, theirs);
    return theirs;
  }

private:
  HANDLE process_;
  std::vector<std::pair<HANDLE, HANDLE>> lent_;
};

// OpenProcess with the debug privilege enabled for this thread and this call alone. An elevated
// administrator who is not the desktop's user (elevated over the shoulder) may not otherwise open
// that user's shell; administrators hold the privilege, disabled.
Handle open_with_debug_privilege(DWORD pid, DWORD access) {
  if (!::ImpersonateSelf(SecurityImpersonation)) return {};
  Handle process;
  HANDLE raw = nullptr;
  if (::OpenThreadToken(::GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES, TRUE, &raw)) {
    Handle token(raw);
    TOKEN_PRIVILEGES debug{};
    debug.PrivilegeCount = 1;
    debug.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // Success that enabled nothing reports ERROR_NOT_ALL_ASSIGNED.
    if (::LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &debug.Privileges[0].Luid) &&
        ::AdjustTokenPrivileges(token.get(), FALSE, &debug, 0, nullptr, nullptr) &&
        ::GetLastError() == ERROR_SUCCESS)
      process = Handle(::OpenProcess(access, FALSE, pid));
  }
  ::RevertToSelf();
  return process;
}

// The process behind the desktop's shell window (Explorer), open for starting a child under it.
std::expected<Handle, std::string> open_shell_process() {
  HWND shell = ::GetShellWindow();
  if (!shell) return std::unexpected(std::string("no shell window on this desktop"));
  DWORD pid = 0;
  ::GetWindowThreadProcessId(shell, &pid);
  if (!pid) return std::unexpected("cannot tell the shell's process: " + error_text(::GetLastError()));
  const DWORD access = PROCESS_CREATE_PROCESS | PROCESS_DUP_HANDLE;
  Handle process(::OpenProcess(access, FALSE, pid));
  if (process) return process;
  const DWORD refused = ::GetLastError();
  if (refused == ERROR_ACCESS_DENIED) process = open_with_debug_privilege(pid, access);
  if (!process) return std::unexpected("cannot open the shell's process: " + error_text(refused));
  return process;
}

using StdHandles = std::array<HANDLE, 3>;

// The child, suspended, inheriting exactly `handles` (values of `parent` when there is one, else
// ours) from `parent`, or from us. The error is the system's code.
std::expected<PROCESS_INFORMATION, DWORD> create_suspended(const std::filesystem::path& program,
                                                           const std::vector<std::wstring>& args,
                                                           const std::filesystem::path& working_dir,
                                                           const StdHandles& handles, HANDLE parent) {
  // A handle listed twice is refused.
  std::vector<HANDLE> inherited;
  for (HANDLE h : handles) {
    if (std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
  }
  const DWORD count = parent ? 2 : 1;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
  std::vector<char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attrs, count, 0, &size)) return std::unexpected(::GetLastError());
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&::DeleteProcThreadAttributeList)> attrs_guard(
      attrs, &::DeleteProcThreadAttributeList);
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr))
    return std::unexpected(::GetLastError());
  // The parent gives the child its token (and its job, its desktop), as if it had started it.
  if (parent && !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &parent,
                                             sizeof parent, nullptr, nullptr))
    return std::unexpected(::GetLastError());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = handles[0];
  si.StartupInfo.hStdOutput = handles[1];
  si.StartupInfo.hStdError = handles[2];
  si.lpAttributeList = attrs;

  std::wstring line = command_line(program, args);
  const std::wstring cwd = working_dir.wstring();
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so not even its first instruction runs outside it.
  const DWORD flags =
      CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  std::lock_guard lock(start_mutex);
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi))
    return std::unexpected(::GetLastError());
  return pi;
}

// Puts the suspended child in our job and lets it run; a child that cannot join is ended.
std::expected<StartedChild, DWORD> run_in_job(const PROCESS_INFORMATION& pi) {
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  HANDLE job = the_job();
  if (!job || !::AssignProcessToJobObject(job, process.get())) {
    const DWORD e = job ? ::GetLastError() : ERROR_INVALID_HANDLE;
    ::TerminateProcess(process.get(), 1);
    return std::unexpected(e);
  }
  ::ResumeThread(thread.get());
  return StartedChild{std::move(process), pi.dwProcessId, {}};
}

// The child under the desktop's shell, so with the shell's token: the desktop user's, unelevated.
std::expected<StartedChild, std::string> start_under_shell(const std::filesystem::path& program,
                                                           const std::vector<std::wstring>& args,
                                                           const std::filesystem::path& working_dir,
                                                           const StdHandles& ours) {
  auto shell = open_shell_process();
  if (!shell) return std::unexpected(shell.error());
  std::expected<PROCESS_INFORMATION, DWORD> created;
  {
    // The shell holds inheritable copies only while the child is created.
    LentHandles lent(shell->get());
    StdHandles theirs{};
    for (std::size_t i = 0; i < ours.size(); ++i) {
      theirs[i] = lent.lend(ours[i]);
      if (!theirs[i])
        return std::unexpected("cannot hand the shell's process the standard handles: " +
                               error_text(::GetLastError()));
    }
    created = create_suspended(program, args, working_dir, theirs, shell->get());
  }
  if (!created) return std::unexpected("cannot start it under the shell: " + error_text(created.error()));
  auto started = run_in_job(*created);
  if (!started) return std::unexpected("cannot put it in our job: " + error_text(started.error()));
  return std::move(*started);
}

}  // namespace

std::expected<StartedChild, std::string> start_child(const std::filesystem::path& program,
                                                     const std::vector<std::wstring>& args,
                                                     const std::filesystem::path& working_dir, HANDLE in,
                                                     HANDLE out, HANDLE err, ChildRights rights) {
  const StdHandles handles{in, out, err};
  std::string kept;
  // Not elevated: our rights are the user's already.
  if (rights == ChildRights::desktop_user && running_elevated()) {
    auto started = start_under_shell(program, args, working_dir, handles);
    if (started) return started;
    kept = std::move(started.error());
  }
  auto created = create_suspended(program, args, working_dir, handles, nullptr);
  if (!created) return std::unexpected(error_text(created.error()));
  auto started = run_in_job(*created);
  if (!started) return std::unexpected(error_text(started.error()));
  started->kept_our_rights = std::move(kept);
  return std::move(*started);
}

std::expected<void, std::string> start_detached_as_desktop_user(const std::filesystem::path& program,
                                                                const std::vector<std::wstring>& args) {
  if (!running_elevated()) return start_detached(program, args);
  auto refused = [](const std::string& why) -> std::expected<void, std::string> {
    return std::unexpected(
        "not started with administrator rights, and it cannot be started as the desktop "
        "user: " +
        why);
  };
  auto shell = open_shell_process();
  if (!shell) return refused(shell.error());
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return refused(error_text(::GetLastError()));
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&::DeleteProcThreadAttributeList)> attrs_guard(
      attrs, &::DeleteProcThreadAttributeList);
  HANDLE parent = shell->get();
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &parent, sizeof parent,
                                   nullptr, nullptr))
    return refused(error_text(::GetLastError()));
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = attrs;
  std::wstring line = command_line(program, args);
  PROCESS_INFORMATION pi{};
  // Not in our job: what it opens outlives us. Nothing of ours is inherited.
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo,
                        &pi))
    return refused("cannot start it under the shell: " + error_text(::GetLastError()));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

}  // namespace win32

namespace {

using win32::error_text;
using win32::Handle;

struct Started {
  Handle process;
  DWORD pid = 0;
  Handle out;
  Handle err;
};

// Writes all of `bytes` to our overlapped end of a pipe, waiting for each write.
std::expected<void, std::string> write_all(HANDLE pipe, std::string_view bytes) {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return std::unexpected(error_text(::GetLastError()));
  while (!bytes.empty()) {
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 64 * 1024));
    DWORD n = 0;
    if (!::WriteFile(pipe, bytes.data(), want, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING)
      return std::unexpected(error_text(::GetLastError()));
    if (!::GetOverlappedResult(pipe, &ov, &n, TRUE)) return std::unexpected(error_text(::GetLastError()));
    bytes.remove_prefix(n);
  }
  return {};
}

std::expected<Started, std::string> create_child(const ProcessSpec& spec) {
  auto out = win32::make_child_pipe(win32::PipeFlow::from_child);
  if (!out) return std::unexpected(out.error());
  auto err = win32::make_child_pipe(win32::PipeFlow::from_child);
  if (!err) return std::unexpected(err.error());
  // Its input: the bytes ProcessSpec::input holds, through a pipe of ours and the child's alone, or nothing.
  Handle in_theirs;
  Handle in_ours;
  if (spec.input) {
    auto in = win32::make_child_pipe(win32::PipeFlow::to_child);
    if (!in) return std::unexpected(in.error());
    in_theirs = std::move(in->theirs);
    in_ours = std::move(in->ours);
  } else {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    in_theirs = Handle(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!in_theirs) return std::unexpected(error_text(::GetLastError()));
  }

  std::vector<std::wstring> args;
  for (const auto& a : spec.args)
    args.push_back(win32::widen(a));
  auto started = win32::start_child(spec.program, args, spec.working_dir, in_theirs.get(), out->theirs.get(),
                                    err->theirs.get());
  if (!started) return std::unexpected(started.error());
  in_theirs.reset();
  if (spec.input) {
    // Closed once written: the child reads to its end. A child gone before it read all is no
    // failure here; it ends, and its exit says why.
    (void)write_all(in_ours.get(), *spec.input);
    in_ours.reset();
  }
  return Started{std::move(started->process), started->pid, std::move(out->ours), std::move(err->ours)};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::expected<ChildProcess, std::string> ChildProcess::start(const asio::any_io_executor& ex,
                                                             const ProcessSpec& spec) {
  if (spec.environment)
    return std::unexpected(std::string("a replaced environment is not supported on Windows"));
  auto started = create_child(spec);
  if (!started) return std::unexpected(started.error());
  ChildProcess child;
  child.pid_ = static_cast<int>(started->pid);
  child.process_.emplace(ex, started->process.release());
  child.stdout_.emplace(ex, started->out.release());
  child.stderr_.emplace(ex, started->err.release());
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(o.reaped_),
      exit_code_(o.exit_code_),
      process_(std::move(o.process_)),
      killed_(o.killed_),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {
  o.process_.reset();
  o.stdout_.reset();
  o.stderr_.reset();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = o.reaped_;
    exit_code_ = o.exit_code_;
    process_ = std::move(o.process_);
    killed_ = o.killed_;
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    o.process_.reset();
    o.stdout_.reset();
    o.stderr_.reset();
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ > 0 && !reaped_) {
    kill();
    reaped_ = true;
  }
  process_.reset();
  stdout_.reset();
  stderr_.reset();
  pid_ = -1;
}

Task<std::optional<int>> ChildProcess::wait() {
  if (reaped_ || pid_ <= 0 || !process_) co_return exit_code_;
  // Asio's wait on a Windows handle does not take part in per-operation cancellation, so the
  // losing side of `||` would never end: a cancellation cancels the handle's waits instead.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  if (slot.is_connected()) slot.assign([handle = &*process_](asio::cancellation_type) { handle->cancel(); });
  asio::error_code ec;
  co_await process_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (slot.is_connected()) slot.clear();
  if (ec) co_return std::nullopt;  // cancelled or the wait failed: the process stays waitable
  DWORD code = 0;
  const bool got = ::GetExitCodeProcess(process_->native_handle(), &code);
  reaped_ = true;
  // Like a signal on Linux, our own kill leaves no exit code.
  if (got && !killed_) exit_code_ = static_cast<int>(code);
  co_return exit_code_;
}

bool ChildProcess::kill() {
  if (pid_ <= 0 || reaped_ || !process_) return false;
  if (::WaitForSingleObject(process_->native_handle(), 0) == WAIT_OBJECT_0) return false;
  if (!::TerminateProcess(process_->native_handle(), 1)) return false;
  killed_ = true;
  return true;
}

bool ChildProcess::terminate() { return kill(); }

// ---------------------------------------------------------------------------------------------

namespace {

std::wstring lower(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return s;
}

bool runs_as(HANDLE process, const std::vector<BYTE>& user) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return false;
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return false;
  return ::EqualSid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, const_cast<BYTE*>(user.data()));
}

}  // namespace

void end_processes_running(std::span<const std::filesystem::path> executables, std::chrono::milliseconds) {
  // Paths on Windows compare without regard to case.
  std::vector<std::wstring> wanted;
  for (const auto& path : executables) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (!ec) wanted.push_back(lower(canonical.wstring()));
  }
  if (wanted.empty()) return;
  auto me = win32::current_user_sid();
  if (!me) return;

  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return;
  const DWORD self = ::GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (bool more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
    // The image name first (the cheap test), then the whole path and the owner. Holding the
    // handle while looking keeps a recycled id from being hit.
    const std::wstring image = lower(entry.szExeFile);
    const bool named = std::any_of(wanted.begin(), wanted.end(), [&](const std::wstring& w) {
      return std::filesystem::path(w).filename().wstring() == image;
    });
    if (!named) continue;
    Handle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, entry.th32ProcessID));
    if (!process) continue;
    std::wstring full(32768, L'\0');
    DWORD n = static_cast<DWORD>(full.size());
    if (!::QueryFullProcessImageNameW(process.get(), 0, full.data(), &n)) continue;
    std::error_code ec;
    auto canonical = std::filesystem::canonical(std::filesystem::path(full.substr(0, n)), ec);
    if (ec) continue;
    if (std::find(wanted.begin(), wanted.end(), lower(canonical.wstring())) == wanted.end()) continue;
    // Another user's process is never ours to end, even one running the same file.
    if (!runs_as(process.get(), *me)) continue;
    ::TerminateProcess(process.get(), 1);
  }
}

}  // namespace tovu::platform
