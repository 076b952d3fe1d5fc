/*
 * Turns the service's argument list into an Options value, or into a one-line error at the first
 * argument it cannot accept. Defaults are laid down first and each option then overwrites its own
 * field, so a repeated option keeps its last value. Numbers go through one range-checked reader.
 * The usage text and the list of core paths beside the executable are separate helpers that share
 * no state with the parser.
 */
#include "options.hpp"

#include <charconv>
#include <limits>

#include "core.hpp"
#include "core_config.hpp"
#include "platform/process.hpp"

namespace tovu::tunnel {

namespace {

// Takes the whole text or nothing: std::from_chars skips no blanks and stops at the first
// character that is no digit, so "30s" leaves end short of the text and is refused, as are an
// empty text, an overflow and a value outside min to max (both ends allowed).
template <class T>
std::optional<T> read_number(std::string_view text, T min, T max) {
  T value{};
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size() || value < min || value > max)
    return std::nullopt;
  return value;
}

}  // namespace

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args,
                                                  std::optional<std::string_view> runtime_directory) {
  Options o;
  o.proxy_port = HEALTH_INBOUND_PORT;
  o.stop_grace = CORE_STOP_GRACE;
  // systemd lists several runtime directories separated by colons; ours is the first.
  if (runtime_directory && !runtime_directory->empty()) {
    // Without a colon find gives npos and substr keeps the whole text; "/run/a:/run/b" gives
    // "/run/a".
    o.state_dir = std::string(runtime_directory->substr(0, runtime_directory->find(':')));
  } else {
    o.state_dir = std::string(DEFAULT_STATE_DIR);
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after help, so a bad argument later in the list still makes the whole call
      // fail.
      o.help = true;
      continue;
    }
    if (!arg.starts_with("--")) return std::unexpected("unexpected argument: " + std::string(arg));
    if (i + 1 >= args.size()) return std::unexpected(std::string(arg) + " needs a value");
    // Moves i onto the value, so the loop's own step lands on the next option. The value is taken
    // as it stands, even when it starts with dashes.
    const std::string_view value = args[++i];
    if (arg == "--listen" || arg == "--core" || arg == "--state-dir") {
      if (value.empty() || !std::filesystem::path(value).is_absolute())
        return std::unexpected(std::string(arg) + " needs an absolute path");
      if (arg == "--listen") o.listen = std::string(value);
      if (arg == "--core") o.core = std::string(value);
      if (arg == "--state-dir") o.state_dir = std::string(value);
    } else if (arg == "--allow-group") {
      if (value.empty()) return std::unexpected(std::string("--allow-group needs a group name or id"));
      o.allow_group = std::string(value);
    } else if (arg == "--idle-exit") {
      auto n = read_number<std::int64_t>(value, 0, 86400 * 365);
      if (!n) return std::unexpected(std::string("--idle-exit needs seconds (0 for never)"));
      o.idle_exit = std::chrono::seconds(*n);
    } else if (arg == "--proxy-port") {
      auto n = read_number<std::uint32_t>(value, 1, std::numeric_limits<std::uint16_t>::max());
      if (!n) return std::unexpected(std::string("--proxy-port needs a port from 1 to 65535"));
      // The upper bound checked above makes this narrowing lossless.
      o.proxy_port = static_cast<std::uint16_t>(*n);
    } else if (arg == "--stop-grace") {
      auto n = read_number<std::int64_t>(value, 0, 600000);
      if (!n) return std::unexpected(std::string("--stop-grace needs milliseconds (0 to 600000)"));
      o.stop_grace = std::chrono::milliseconds(*n);
    } else if (arg == "--hold-grace") {
      auto n = read_number<std::int64_t>(value, 0, 3600);
      if (!n) return std::unexpected(std::string("--hold-grace needs seconds (0 to 3600)"));
      o.hold_grace = std::chrono::seconds(*n);
    } else if (arg == "--source-guard") {
      if (value != "on" && value != "off")
        return std::unexpected(std::string("--source-guard needs on or off"));
      o.source_guard = value == "on";
    } else {
      return std::unexpected("unknown option: " + std::string(arg));
    }
  }
  return o;
}

std::string_view usage() {
  return "usage: tovuvpn-tunnel [--listen PATH] [--core PATH] [--state-dir DIR] [--allow-group NAME|GID]\n"
         "                      [--idle-exit SECONDS] [--proxy-port N] [--stop-grace MS]\n"
         "                      [--hold-grace SECONDS] [--source-guard on|off]\n"
         "Without --listen the listening socket comes from systemd (socket activation).\n";
}

// Only builds the paths; whether a file exists at one of them is left to the caller.
std::vector<std::filesystem::path> core_paths_beside(const std::filesystem::path& exe_dir) {
  std::vector<std::filesystem::path> paths;
  for (auto name : platform::CORE_IMAGE_NAMES)
    paths.push_back(exe_dir / name);
  return paths;
}

}  // namespace tovu::tunnel
