#include "desktop_entry.hpp"

#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/platform.hpp"

namespace tovu {

namespace fs = std::filesystem;

namespace {

// An entry is a few hundred bytes; anything far larger is not ours to parse.
constexpr std::size_t MAX_ENTRY_BYTES = 64 * 1024;

// An Exec argument as the desktop entry format wants it: quoted when it holds anything but plain
// characters, with the quoting's own characters escaped (and the escape doubled once more, since
// the key's value is itself unescaped first).
std::string exec_argument(const std::string& arg) {
  const std::string plain = "+-./_:,=@%";
  bool quote = arg.empty();
  for (unsigned char c : arg)
    if (!std::isalnum(c) && plain.find(static_cast<char>(c)) == std::string::npos) quote = true;
  std::string out = quote ? "\"" : "";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";
    } else if (c == '\\') {
      out += "\\\\\\";
    } else if (c == '%') {
      out += '%';  // a literal percent sign, not a field code
    }
    out += c;
  }
  return quote ? out + '"' : out;
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r");
  const auto e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

std::string autostart_entry(const fs::path& executable) {
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=TovuVPN\n";
  text += "Comment=Starts TovuVPN in the tray at login\n";
  text += "Comment[ko]=로그인할 때 TovuVPN을 트레이에서 시작합니다\n";
  text += "Exec=" + exec_argument(executable.string()) + " --hidden\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

bool autostart_enabled(const fs::path& dir, const std::string& app_id) {
  auto text = platform::read_regular_file(dir / (app_id + ".desktop"), MAX_ENTRY_BYTES);
  if (!text) return false;
  std::istringstream lines(*text);
  std::string line;
  bool in_entry = false;
  while (std::getline(lines, line)) {
    line = trim(line);
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
      return false;
  }
  return true;
}

std::expected<void, std::string> set_autostart(const fs::path& dir, const std::string& app_id,
                                               const fs::path& executable, bool enabled) {
  const fs::path file = dir / (app_id + ".desktop");
  std::error_code ec;
  if (!enabled) {
    fs::remove(file, ec);
    if (ec) return std::unexpected("cannot remove " + file.string() + ": " + ec.message());
    return {};
  }
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  // Through a temporary file and a rename, so a session starting meanwhile never reads half an entry.
  const fs::path temp = dir / ("." + app_id + ".desktop.tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << autostart_entry(executable);
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      return std::unexpected("cannot write " + temp.string());
    }
  }
  fs::rename(temp, file, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected("cannot write " + file.string() + ": " + ec.message());
  }
  return {};
}

}  // namespace tovu
