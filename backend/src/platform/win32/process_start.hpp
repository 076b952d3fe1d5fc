#pragma once
// Starting Windows processes from an argument vector.

#include <windows.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/wide.hpp"

namespace tovu::platform::win32 {

// `bytes` random bytes from the system's generator, in hexadecimal: names no one can guess.
std::expected<std::wstring, std::string> random_hex(std::size_t bytes);

// One argument quoted so that CommandLineToArgvW and the C runtime give it back unchanged.
std::wstring quote_argument(const std::wstring& arg);

// The program followed by every argument, each quoted as above.
std::wstring command_line(const std::filesystem::path& program, const std::vector<std::wstring>& args);

// Starts `program` without a console window and without waiting for it; nothing is inherited.
// The error is the system's own text.
std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                const std::vector<std::wstring>& args);

// A pipe between us and a child. Our end is overlapped (anonymous pipes cannot be), the child's end
// is inheritable; it is a named pipe of a unique name, one instance, local clients only.
struct ChildPipe {
  Handle ours;
  Handle theirs;
};
enum class PipeFlow { from_child, to_child };
std::expected<ChildPipe, std::string> make_child_pipe(PipeFlow flow);

struct StartedChild {
  Handle process;
  DWORD pid = 0;
  // Asked to run as the desktop user, it runs with our rights instead: why. Empty otherwise.
  std::string kept_our_rights;
};

// Whose rights the child runs with. `desktop_user`: when we are elevated, the unelevated rights of
// the user the desktop's shell runs as (the child is started as the shell's child, which is what
// gives it the shell's token); where that cannot be done, ours, and `kept_our_rights` says why.
enum class ChildRights { ours, desktop_user };

// Starts `program` with these standard handles, which must be inheritable, and no other handle of
// ours, without a console window, in the job that ends it when this process ends, however it ends.
// The error is the system's own text.
std::expected<StartedChild, std::string> start_child(const std::filesystem::path& program,
                                                     const std::vector<std::wstring>& args,
                                                     const std::filesystem::path& working_dir, HANDLE in,
                                                     HANDLE out, HANDLE err,
                                                     ChildRights rights = ChildRights::ours);

// Starts `program` as start_detached does, with the desktop user's unelevated rights when we are
// elevated (under the desktop's shell, as start_child does). Where that cannot be done it is not
// started at all: the error says why.
std::expected<void, std::string> start_detached_as_desktop_user(const std::filesystem::path& program,
                                                                const std::vector<std::wstring>& args);

// Whether this process runs with an elevated token; true when that cannot be read, so that a start
// meant to shed rights tries to.
bool running_elevated();

}  // namespace tovu::platform::win32
