#pragma once
// Operating-system details the rest of the backend must not know about.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovu::platform {

// The running program's own executable, and the directory that holds it.
std::optional<std::filesystem::path> executable_path();
std::optional<std::filesystem::path> executable_dir();

// The per-user application data directory for `app_id`, or nothing when it cannot be resolved.
std::optional<std::filesystem::path> user_data_dir(const std::string& app_id);

// The file name of our program `name` on this system: `name` itself, or `name`.exe on Windows.
std::filesystem::path program_file(std::string_view name);

// Start at login: whether the system starts `app_id`'s resident when this user logs in, and
// switching that on (running `executable` with --hidden; whatever was there is replaced) or off
// (done when nothing is there). Linux: a desktop entry in the XDG autostart directory. Windows: a
// Task Scheduler task named `app_id`, since the resident asks for elevation and Windows starts no
// elevated program from the Run key at logon; one the user disabled counts as off. The error is
// a short text.
std::expected<bool, std::string> autostart_enabled(const std::string& app_id);
std::expected<void, std::string> set_autostart(const std::string& app_id,
                                               const std::filesystem::path& executable, bool enabled);

std::filesystem::path temp_dir();

// Makes sure `dir` is a directory that only this user can reach: creates it owner-only when it is
// missing; an existing one must be a real directory (not a link) of ours with no rights for group
// or others, since anyone else who can reach it could swap its files. The error says why not.
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir);

// `name` followed by "-" and the user's id, in the temporary-files directory, made private as
// above. Many users share that directory, so the name alone would be anyone's to take.
std::expected<std::filesystem::path, std::string> private_temp_dir(const std::string& name);

// A path below which nothing can be read or created, for a store left without a directory.
std::filesystem::path unusable_dir();

// The whole content of the regular file at `path` when it holds at most `max_bytes` bytes. Anything
// else fails with a text: missing, unreadable, larger, or not a regular file (a directory, a FIFO,
// a device). Never blocks on the kind of file it finds, and never holds more than max_bytes.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t max_bytes);

// Replaces `path` as a whole: a temporary file in the same directory, then a rename over the old
// one, so a crash or a failed write never leaves a torn file. `owner_only` makes it readable by
// this user alone (mode 0600; on Windows an access list for the user and the system).
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   bool owner_only);

// How a core started as our child is handed this attempt's document: the path it is given after
// -c, and what its standard input then carries. `written` is the store's run.json, whose text is
// `text`. Where the core runs with this user's rights (Linux), the store's file; on Windows, where
// the client and so its core run elevated and the store is open to everything the user runs, the
// text itself on the core's standard input ("stdin"), so nothing on disk can be swapped under it.
struct CoreDocument {
  std::string config_arg;
  std::optional<std::string> input;
};
CoreDocument core_document(const std::filesystem::path& written, std::string_view text);

// Hands `url` to the desktop's default handler without waiting for it. The error is the
// system's own text.
std::expected<void, std::string> open_url(const std::string& url);

// The program listening on loopback TCP `port`, as "name (PID n)", when this user may see it
// (Linux: /proc; nothing on Windows yet). And the command that shows it to an administrator.
std::optional<std::string> tcp_listener_program(std::uint16_t port);
std::string tcp_listener_lookup_command(std::uint16_t port);

}  // namespace tovu::platform
