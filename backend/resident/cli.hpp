#pragma once
// The command line that talks to the running client: `tovuvpn status`, `connect`, `disconnect`,
// `servers`, `log`, `test`. It is one more client of the resident's commands, over the control
// socket, in the same JSON lines as the window's link. How it reaches the resident is the
// platform's (ControlLink); what it asks and prints is the same everywhere.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.hpp"

namespace tovu::resident::cli {

// Exit codes a script can test.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_NO_CLIENT = 3;

// True when argv[1] names a subcommand: the program is then the command line, not the client.
bool is_subcommand(int argc, char** argv);

class ControlLink {
public:
  virtual ~ControlLink() = default;
  virtual bool send_line(std::string_view line) = 0;
  // The next line, or nothing when the link closed or `deadline` passed (`timed_out` says which).
  virtual std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline,
                                               bool& timed_out) = 0;
};

struct Connector {
  // A link to the running client, or an error text; `no_client`: nothing runs.
  std::function<std::unique_ptr<ControlLink>(bool& no_client, std::string& error)> connect;
  // Starts the client hidden, as `tovuvpn --hidden` does.
  std::function<bool(std::string& error)> start_hidden;
  // The name the messages give this command.
  const char* program = "tovuvpn";
};

// Runs the subcommand in argv[1..]: prints on the standard streams and returns the exit code.
int run(int argc, char** argv, const Connector& connector);

// The one line for people of a resident's `status` answer.
std::string status_line(const Json& status);
// Picks a server by id, else by name (case-insensitive), else by a unique part of a name.
struct Pick {
  std::optional<Json> server;
  std::vector<Json> candidates;  // when none was picked: the near ones, or all
  bool ambiguous = false;
};
Pick pick_server(const Json& servers, std::string_view wanted);

}  // namespace tovu::resident::cli
