/*
 * Both ends of a local named pipe that carries newline-terminated JSON. On the server side, listen
 * builds the descriptor and the first instance, then one thread accepts connections and each
 * admitted client gets a thread running serve. Decoded calls are posted to the main thread, and
 * answers and broadcasts come back through a per-client queue that the client's thread drains. A
 * shared stop event ends the threads, which the ControlServer destructor joins before the shared
 * state goes. On the caller's side, connect_control opens the pipe and checks which process
 * answers it, and PipeLines then exchanges lines with deadlines on reading.
 */
#include "control_pipe.hpp"

#include <sddl.h>
#include <wtsapi32.h>

#include <atomic>
#include <cwctype>
#include <deque>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

#include "app_id.hpp"
#include "limits.hpp"
#include "platform/win32/wide.hpp"
#include "window_process.hpp"

namespace tovu::resident {

namespace {

constexpr DWORD PIPE_BUFFER = 64 * 1024;
// A client that stops reading is let go rather than held in memory.
constexpr std::size_t MAX_QUEUED = 4 * 1024 * 1024;
// Each client has a thread: a program that opens the pipe again and again gets no more than these.
constexpr std::size_t MAX_CLIENTS = 32;

// The default code is read when the call is made, so another Windows call in between may replace
// it. Where that could happen, save the error first and pass it, as listen does.
std::string win_error(std::string_view what, DWORD code = ::GetLastError()) {
  return std::string(what) + ": " + platform::win32::error_text(code);
}

// Closes its handle at scope end. Null and INVALID_HANDLE_VALUE both count as empty, because
// Windows calls differ in which one they return on failure.
struct Owned {
  HANDLE h = nullptr;
  explicit Owned(HANDLE handle = nullptr) : h(handle) {}
  ~Owned() {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

// The first query only asks for the size. If it yields none, the one-byte buffer still gives the
// second query a valid address, and that query's failure is what gets reported. The token stays
// the caller's to close.
std::expected<Sid, std::string> token_user(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size ? size : 1);
  if (!::GetTokenInformation(token, TokenUser, info.data(), size, &size))
    return std::unexpected(win_error("token"));
  // The SID pointer leads into `info`, so its bytes are copied out before that buffer is freed.
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  auto* bytes = static_cast<BYTE*>(sid);
  return Sid(bytes, bytes + ::GetLengthSid(sid));
}

bool admitted(const Sid& sid, const std::vector<Sid>& users) {
  for (const auto& u : users)
    if (::EqualSid(const_cast<BYTE*>(u.data()), const_cast<BYTE*>(sid.data()))) return true;
  return false;
}

// The account logged on to this session, as the system names it.
std::optional<Sid> session_user() {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return std::nullopt;
  auto query = [session](WTS_INFO_CLASS what) -> std::wstring {
    LPWSTR text = nullptr;
    DWORD bytes = 0;
    if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, what, &text, &bytes) || !text)
      return {};
    std::wstring out = text;
    ::WTSFreeMemory(text);
    return out;
  };
  // An empty name means that nobody is logged on to the session, as for a service's session; there
  // is then no desktop user to admit.
  const std::wstring user = query(WTSUserName);
  if (user.empty()) return std::nullopt;
  const std::wstring domain = query(WTSDomainName);
  // Qualified with the domain where there is one, so that user "ann" on "PC" is looked up as
  // "PC\ann" and not as a same-named account elsewhere.
  const std::wstring account = domain.empty() ? user : domain + L"\\" + user;
  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use;
  ::LookupAccountNameW(nullptr, account.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
  if (!sid_size) return std::nullopt;
  // The lookup above fails by design and only fills in the sizes. The second one writes the SID,
  // and anything but a user account, such as a group, is turned down.
  Sid sid(sid_size);
  std::wstring found_domain(domain_size ? domain_size : 1, L'\0');
  if (!::LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sid_size, found_domain.data(),
                            &domain_size, &use) ||
      use != SidTypeUser)
    return std::nullopt;
  sid.resize(sid_size);
  return sid;
}

// All instances of one name come from here with the same descriptor. `first` is true just for the
// one listen makes: with that flag creation fails if the name is already taken, so later instances
// must leave it out. Failure is INVALID_HANDLE_VALUE, not null.
HANDLE create_instance(const std::wstring& name, PSECURITY_DESCRIPTOR descriptor, bool first) {
  SECURITY_ATTRIBUTES sa{.nLength = sizeof sa, .lpSecurityDescriptor = descriptor, .bInheritHandle = FALSE};
  return ::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES,
      PIPE_BUFFER, PIPE_BUFFER, 0, &sa);
}

// Waits for an overlapped operation on `pipe`, or for `stop`; a stopped one is cancelled.
// True with `bytes` when it completed well.
bool finish(HANDLE pipe, OVERLAPPED& ov, HANDLE stop, DWORD& bytes) {
  // The operation's event stands first because the lowest signalled index wins: a transfer that
  // completed just as `stop` was set still counts as done. With a null `stop`, only the operation
  // itself ends the wait.
  HANDLE waits[] = {ov.hEvent, stop};
  DWORD got = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, INFINITE);
  if (got != WAIT_OBJECT_0) ::CancelIoEx(pipe, &ov);
  // Waits even after a cancel, since the system may write to `ov` and the caller's buffer until
  // the operation has really ended; both usually live on a stack.
  return ::GetOverlappedResult(pipe, &ov, &bytes, TRUE) && got == WAIT_OBJECT_0;
}

}  // namespace

std::wstring control_pipe_name() {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  // Server and command line each work out the name from their own session, so they meet only
  // within one session. In session 2 the name ends in "-2-control".
  return L"\\\\.\\pipe\\" + platform::win32::widen(APP_IDENTIFIER) + L"-" + std::to_wstring(session) +
         L"-control";
}

std::expected<Sid, std::string> process_user(DWORD pid) {
  Owned process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.h) return std::unexpected(win_error("process " + std::to_string(pid)));
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process.h, TOKEN_QUERY, &raw))
    return std::unexpected(win_error("token of process " + std::to_string(pid)));
  Owned token(raw);
  return token_user(token.h);
}

std::vector<Sid> control_pipe_users() {
  std::vector<Sid> users;
  // Either lookup may fail without stopping the other. When both give the same account it is
  // listed once; when both fail the list is empty, which control_pipe_sddl refuses.
  if (auto desktop = session_user()) users.push_back(std::move(*desktop));
  if (auto self = process_user(::GetCurrentProcessId()); self && !admitted(*self, users))
    users.push_back(std::move(*self));
  return users;
}

std::expected<std::wstring, std::string> control_pipe_sddl(const std::vector<Sid>& users) {
  auto text = [](const Sid& sid) -> std::wstring {
    LPWSTR s = nullptr;
    if (!::ConvertSidToStringSidW(const_cast<BYTE*>(sid.data()), &s)) return {};
    std::wstring out = s;
    ::LocalFree(s);
    return out;
  };
  auto self = process_user(::GetCurrentProcessId());
  if (!self) return std::unexpected(self.error());
  if (users.empty()) return std::unexpected(std::string("no user to admit"));
  std::wstring sddl = L"O:" + text(*self) + L"D:P";
  // One allow entry per user, for read and write. The list is protected and has no other entries,
  // so whoever is not named gets no access.
  for (const auto& u : users) {
    const std::wstring s = text(u);
    if (s.empty()) return std::unexpected(win_error("SID"));
    sddl += L"(A;;FRFW;;;" + s + L")";
  }
  return sddl;
}

// Shared by the accept thread, the client's own thread and whichever thread queues a line. `pipe`
// is set before the thread starts and from then on belongs to serve, which closes it.
struct Client {
  HANDLE pipe = nullptr;
  // Auto-reset: several lines queued before the thread wakes may give a single wake-up, so serve
  // takes the whole queue each time.
  Owned wake{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  std::mutex mutex;  // guards out, queued, drop
  std::deque<std::string> out;
  std::size_t queued = 0;
  bool drop = false;
  std::atomic<bool> done{false};
  std::thread thread;

  // Never touches the pipe, so callers, the main thread among them, don't wait for a slow reader.
  // Passing MAX_QUEUED discards the line and sets `drop`; later lines are ignored, and serve ends
  // the connection when it next looks at the queue.
  void queue(std::string line) {
    {
      std::lock_guard lock(mutex);
      if (drop) return;
      line.push_back('\n');
      queued += line.size();
      if (queued > MAX_QUEUED)
        drop = true;
      else
        out.push_back(std::move(line));
    }
    ::SetEvent(wake.h);
  }
};

// Must be owned by a shared_ptr, as on_line hands out weak references to it. Where both locks are
// needed, this mutex is taken before a Client's; serve takes only the Client's, which is why the
// destructor can join it while holding this one.
struct ControlServer::Impl : std::enable_shared_from_this<Impl> {
  std::wstring name;
  ControlServer::Handle handle;
  std::vector<Sid> users;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Manual-reset, so once set it stays set and is seen by every thread that waits on it.
  Owned stop{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  HANDLE listening = nullptr;  // the instance awaiting the next client
  std::thread accepter;
  std::mutex mutex;  // guards clients
  std::list<std::shared_ptr<Client>> clients;

  ~Impl() {
    if (listening && listening != INVALID_HANDLE_VALUE) ::CloseHandle(listening);
    if (descriptor) ::LocalFree(descriptor);
  }

  // Runs on the client's thread. A line that can't be decoded is answered right here with a null
  // id, as no id could be read from it.
  void on_line(const std::shared_ptr<Client>& client, std::string_view line) {
    auto call = decode_call(line);
    if (!call) return client->queue(answer_line(nullptr, std::unexpected(Json(call.error()))));
    main_thread::post(
        [self = weak_from_this(), weak = std::weak_ptr<Client>(client), call = std::move(*call)] {
          // The server or the client may be gone by the time the main thread gets here or the call
          // is settled. The weak references turn both cases into nothing to do, and keep neither
          // object alive.
          auto impl = self.lock();
          if (!impl) return;
          // Kept apart from `call` because the answer may come long after this lambda and its call
          // are destroyed.
          Json id = call.id;
          impl->handle(call, [weak, id](Outcome outcome) {
            if (auto c = weak.lock()) c->queue(answer_line(id, outcome));
          });
        });
  }

  // One thread handles both directions: a read stays pending while it also waits for queued lines
  // and for stop. Every way out of the loop goes through the clean-up below it.
  void serve(std::shared_ptr<Client> client) {
    Owned read_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Owned write_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::string buffer;
    bool overlong = false;
    char chunk[16 * 1024];
    OVERLAPPED rov{};
    rov.hEvent = read_event.h;
    bool reading = false;
    for (;;) {
      if (!reading) {
        ::ResetEvent(read_event.h);
        if (!::ReadFile(client->pipe, chunk, sizeof chunk, nullptr, &rov) &&
            ::GetLastError() != ERROR_IO_PENDING)
          break;
        // Set even when ReadFile finishes at once: the event is signalled then too, and the result
        // is collected in the same place as for a pending read.
        reading = true;
      }
      HANDLE waits[] = {read_event.h, client->wake.h, stop.h};
      DWORD got = ::WaitForMultipleObjects(3, waits, FALSE, INFINITE);
      if (got == WAIT_OBJECT_0) {
        reading = false;
        DWORD n = 0;
        if (!::GetOverlappedResult(client->pipe, &rov, &n, FALSE)) break;
        buffer.append(chunk, n);
        // A chunk may hold several lines or part of one. From "a\nb\nc" the calls "a" and "b" are
        // handed on and "c" waits for the next read.
        for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
          if (!overlong) on_line(client, std::string_view(buffer).substr(0, end));
          overlong = false;
          buffer.erase(0, end + 1);
        }
        // Checked on the unfinished rest, so a line without an end can't grow the buffer without
        // limit. Were the limit 10, 12 bytes with no newline would get one error and be cleared;
        // if "xy\nnext" followed, "xy" would be skipped as the tail of that line and "next" kept
        // as a new one.
        if (buffer.size() > MAX_CALL_LINE) {
          if (!overlong) client->queue(answer_line(nullptr, std::unexpected(Json(LINE_TOO_LONG))));
          overlong = true;
          buffer.clear();
        }
      } else if (got == WAIT_OBJECT_0 + 1) {
        std::deque<std::string> lines;
        bool drop = false;
        {
          // Takes the lines out under the lock and writes them after it, so a slow write never
          // holds up queue(). `queued` thus counts just the lines not yet taken.
          std::lock_guard lock(client->mutex);
          lines.swap(client->out);
          client->queued = 0;
          drop = client->drop;
        }
        if (drop) break;
        bool ok = true;
        for (const auto& line : lines) {
          OVERLAPPED wov{};
          wov.hEvent = write_event.h;
          ::ResetEvent(write_event.h);
          DWORD n = 0;
          if (!::WriteFile(client->pipe, line.data(), static_cast<DWORD>(line.size()), nullptr, &wov) &&
              ::GetLastError() != ERROR_IO_PENDING) {
            ok = false;
            break;
          }
          if (!finish(client->pipe, wov, stop.h, n) || n != line.size()) {
            ok = false;
            break;
          }
        }
        if (!ok) break;
      } else {
        break;
      }
    }
    // The pending read still points at `chunk` and `rov` on this stack, so it is cancelled and
    // waited for before the function returns.
    if (reading) {
      ::CancelIoEx(client->pipe, &rov);
      DWORD n = 0;
      ::GetOverlappedResult(client->pipe, &rov, &n, TRUE);
    }
    {
      // Answers may still arrive through weak references; from here on queue() throws them away.
      std::lock_guard lock(client->mutex);
      client->drop = true;
    }
    ::DisconnectNamedPipe(client->pipe);
    ::CloseHandle(client->pipe);
    client->pipe = nullptr;
    // Must come last: reap joins the thread once it sees this, and the join is short only if no
    // work is left.
    client->done = true;
  }

  // Called from the accept thread at each connection, so a finished client stays listed until the
  // next one arrives or the server is destroyed.
  void reap() {
    std::lock_guard lock(mutex);
    for (auto it = clients.begin(); it != clients.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
  }

  void accept_loop() {
    Owned connect_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    while (::WaitForSingleObject(stop.h, 0) == WAIT_TIMEOUT) {
      // The pause below is a wait on `stop` instead of a sleep, so shutdown cuts it short.
      if (!listening || listening == INVALID_HANDLE_VALUE) {
        // A new instance could not be made (out of resources): try again soon.
        if (::WaitForSingleObject(stop.h, 1000) != WAIT_TIMEOUT) return;
        listening = create_instance(name, descriptor, false);
        continue;
      }
      OVERLAPPED ov{};
      ov.hEvent = connect_event.h;
      ::ResetEvent(connect_event.h);
      bool connected = ::ConnectNamedPipe(listening, &ov) != 0;
      if (!connected) {
        DWORD err = ::GetLastError();
        DWORD n = 0;
        // A client that connected between the creation of the instance and this call is reported
        // as an error, though the connection is good.
        if (err == ERROR_PIPE_CONNECTED)
          connected = true;
        else if (err == ERROR_IO_PENDING)
          connected = finish(listening, ov, stop.h, n);
      }
      HANDLE pipe = listening;
      // The next instance exists before this one can go: the name never falls free for a squatter.
      listening = create_instance(name, descriptor, false);
      // Before the count is compared with MAX_CLIENTS, so that ended connections don't use up
      // places.
      reap();
      if (!connected) {
        ::DisconnectNamedPipe(pipe);
        ::CloseHandle(pipe);
        continue;
      }
      // The descriptor keeps others out; the client's own token makes sure of it.
      DWORD pid = 0;
      // Stays an error if the process id can't be had, and the client is then refused like one
      // whose token can't be read.
      std::expected<Sid, std::string> user = std::unexpected(std::string("unknown client"));
      if (::GetNamedPipeClientProcessId(pipe, &pid)) user = process_user(pid);
      std::unique_lock lock(mutex);
      if (!user || !admitted(*user, users) || clients.size() >= MAX_CLIENTS) {
        lock.unlock();
        ::DisconnectNamedPipe(pipe);
        ::CloseHandle(pipe);
        continue;
      }
      auto client = std::make_shared<Client>();
      client->pipe = pipe;
      clients.push_back(client);
      client->thread = std::thread([this, client] { serve(client); });
    }
  }
};

ControlServer::ControlServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The accept thread is joined first, so the client list can't grow while its threads are joined.
// Posted calls that run later find the Impl gone.
ControlServer::~ControlServer() {
  ::SetEvent(impl_->stop.h);
  if (impl_->accepter.joinable()) impl_->accepter.join();
  std::lock_guard lock(impl_->mutex);
  for (auto& c : impl_->clients)
    if (c->thread.joinable()) c->thread.join();
  impl_->clients.clear();
}

std::expected<std::unique_ptr<ControlServer>, std::string> ControlServer::listen(const std::wstring& name,
                                                                                 Handle handle) {
  auto impl = std::make_shared<Impl>();
  impl->name = name;
  impl->handle = std::move(handle);
  impl->users = control_pipe_users();
  auto sddl = control_pipe_sddl(impl->users);
  if (!sddl) return std::unexpected(sddl.error());
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1,
                                                              &impl->descriptor, nullptr))
    return std::unexpected(win_error("the control pipe's security descriptor"));
  // FILE_FLAG_FIRST_PIPE_INSTANCE refuses a pipe in the way; Wine does not enforce it, so look too.
  if (::WaitNamedPipeW(name.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND)
    return std::unexpected(platform::win32::narrow(name) +
                           ": the pipe exists already (another client, or another program in its way)");
  impl->listening = create_instance(name, impl->descriptor, true);
  // Changed to null for the destructor's sake; the assignment leaves the last error as it was.
  if (impl->listening == INVALID_HANDLE_VALUE) {
    impl->listening = nullptr;
    const DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY)
      return std::unexpected(platform::win32::narrow(name) +
                             ": the pipe exists already (another client, or another program in its way)");
    return std::unexpected(win_error(platform::win32::narrow(name), err));
  }
  // A raw pointer is enough, because the ControlServer destructor joins this thread before it lets
  // go of the Impl.
  impl->accepter = std::thread([raw = impl.get()] { raw->accept_loop(); });
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

void ControlServer::broadcast(std::string_view event, const Json& payload, std::int64_t at_ms) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->clients.empty()) return;
  // Encoded once for all clients, and not at all when nobody is connected.
  const std::string line = event_line(event, payload, at_ms);
  for (auto& c : impl_->clients)
    if (!c->done) c->queue(line);
}

std::expected<HANDLE, ControlConnectError> connect_control(const std::wstring& name,
                                                           const std::wstring& server_image) {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  // Only a busy pipe is tried again. Each of the four attempts may wait up to 2 seconds for a free
  // instance, so about 8 seconds pass at most before giving up.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Identification only: the resident may learn who we are, never act as us.
    pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND)
      return std::unexpected(ControlConnectError{.no_client = true, .text = "no control pipe"});
    if (err == ERROR_ACCESS_DENIED)
      return std::unexpected(
          ControlConnectError{.text = platform::win32::narrow(name) +
                                      " is not open to this user: another user's program made it"});
    if (err != ERROR_PIPE_BUSY)
      return std::unexpected(ControlConnectError{.text = win_error("control pipe", err)});
    ::WaitNamedPipeW(name.c_str(), 2000);
  }
  if (pipe == INVALID_HANDLE_VALUE)
    return std::unexpected(ControlConnectError{.text = "the client's control pipe stays busy"});
  auto refuse = [pipe](std::string text) {
    ::CloseHandle(pipe);
    return std::unexpected(ControlConnectError{.text = std::move(text)});
  };
  // Anyone could have made a pipe of this name, so the process behind it is checked before a line
  // is sent. From here on each failure must go through `refuse`, which closes the handle.
  DWORD pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return refuse(win_error("the control pipe's server"));
  if (server_image.empty()) {
    auto user = process_user(pid);
    if (!user || !admitted(*user, control_pipe_users()))
      return refuse(platform::win32::narrow(name) + ": answered by another user's process");
  } else {
    // The client beside us, whichever account an elevation ran it as (an administrator's, when the
    // desktop user is none).
    Owned process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    std::wstring image(MAX_PATH * 4, L'\0');
    // Holds the capacity going in and the length without the terminator coming out.
    DWORD size = static_cast<DWORD>(image.size());
    if (!process.h || !::QueryFullProcessImageNameW(process.h, 0, image.data(), &size))
      return refuse(win_error("the control pipe's server"));
    image.resize(size);
    std::error_code ec;
    // Compares the files themselves, not the spelling of their paths, so letter case or a short
    // name makes no difference. An error counts as no match.
    if (!std::filesystem::equivalent(image, server_image, ec))
      return refuse(platform::win32::narrow(name) + ": answered by " + platform::win32::narrow(image) +
                    ", not by the client");
  }
  return pipe;
}

// One event serves both sending and reading, so the two must not run at the same time.
PipeLines::PipeLines(HANDLE pipe) : pipe_(pipe), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

PipeLines::~PipeLines() {
  ::CloseHandle(pipe_);
  if (event_) ::CloseHandle(event_);
}

bool PipeLines::send_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  OVERLAPPED ov{};
  ov.hEvent = event_;
  ::ResetEvent(event_);
  DWORD n = 0;
  if (!::WriteFile(pipe_, text.data(), static_cast<DWORD>(text.size()), nullptr, &ov) &&
      ::GetLastError() != ERROR_IO_PENDING)
    return false;
  return finish(pipe_, ov, nullptr, n) && n == text.size();
}

// Bytes after the first newline stay in `buffer_` for the next call. The buffer is looked at
// before the clock, so a line already received is returned even with a timeout of 0. Nothing with
// `timed_out` false means a closed or failed pipe, or an overlong line.
std::optional<std::string> PipeLines::read_line(DWORD timeout_ms, bool& timed_out) {
  timed_out = false;
  const ULONGLONG end = ::GetTickCount64() + timeout_ms;
  for (;;) {
    if (auto at = buffer_.find('\n'); at != std::string::npos) {
      std::string line = buffer_.substr(0, at);
      buffer_.erase(0, at + 1);
      return line;
    }
    // A resident never sends a line this long; one that does is not to be believed.
    if (buffer_.size() > 64 * 1024 * 1024) return std::nullopt;
    const ULONGLONG now = ::GetTickCount64();
    if (now >= end) {
      timed_out = true;
      return std::nullopt;
    }
    char chunk[65536];
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ::ResetEvent(event_);
    DWORD n = 0;
    if (!::ReadFile(pipe_, chunk, sizeof chunk, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING)
      return std::nullopt;
    if (::WaitForSingleObject(event_, static_cast<DWORD>(end - now)) != WAIT_OBJECT_0)
      ::CancelIoEx(pipe_, &ov);
    // The read may complete just before the cancel reaches it. It then succeeds here and its bytes
    // are kept, so a deadline loses no data.
    if (!::GetOverlappedResult(pipe_, &ov, &n, TRUE)) {
      if (::GetLastError() == ERROR_OPERATION_ABORTED) continue;  // the deadline; the loop says so
      return std::nullopt;
    }
    buffer_.append(chunk, n);
  }
}

}  // namespace tovu::resident
