#pragma once
// The control pipe: the command line's way to the running client on Windows. A named pipe of this
// session whose descriptor admits only the desktop user (and the account the client runs as, when
// an elevation ran it as another), that refuses remote clients and is made first by us or not at
// all; each client's token is checked as well. The same JSON lines as the window's link.

#include <windows.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.hpp"

namespace tovu::resident {

using Sid = std::vector<BYTE>;

// \\.\pipe\<application id>-<session id>-control
std::wstring control_pipe_name();

// Who may use the pipe: the user who owns this session and the user this process runs as.
std::vector<Sid> control_pipe_users();

// "O:<user>D:P(A;;FRFW;;;<sid>)...": the owner is this process's user, not the administrators'
// group an elevated token would make it, and nothing is inherited.
std::expected<std::wstring, std::string> control_pipe_sddl(const std::vector<Sid>& users);

// The user a process runs as.
std::expected<Sid, std::string> process_user(DWORD pid);

// The resident's end. Its calls and events run on the main thread (main_thread::post).
class ControlServer {
public:
  using Handle = std::function<void(Call call, std::function<void(Outcome)> settle)>;

  // Fails when the pipe exists already (another client, or a squatter's).
  static std::expected<std::unique_ptr<ControlServer>, std::string> listen(const std::wstring& name,
                                                                           Handle handle);
  ~ControlServer();

  // Every connected client gets every event. Main thread.
  void broadcast(std::string_view event, const Json& payload, std::int64_t at_ms);

  struct Impl;

private:
  explicit ControlServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The command line's end: an overlapped pipe handle whose server is the program `server_image`, or,
// when that is empty, any process of an admitted user.
struct ControlConnectError {
  bool no_client = false;  // no pipe: no client is running
  std::string text;
};
std::expected<HANDLE, ControlConnectError> connect_control(const std::wstring& name,
                                                           const std::wstring& server_image);

// Lines over an overlapped pipe handle, with bounded waits; owns the handle.
class PipeLines {
public:
  explicit PipeLines(HANDLE pipe);
  ~PipeLines();
  PipeLines(const PipeLines&) = delete;
  PipeLines& operator=(const PipeLines&) = delete;
  bool send_line(std::string_view line);
  // The next line, or nothing when the pipe closed or `timeout_ms` passed (`timed_out` says which).
  std::optional<std::string> read_line(DWORD timeout_ms, bool& timed_out);

private:
  HANDLE pipe_;
  HANDLE event_;
  std::string buffer_;
};

}  // namespace tovu::resident
