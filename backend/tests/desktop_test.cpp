// The entry that starts the client at login on Linux.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/desktop_entry.hpp"
#include "platform/platform.hpp"
#include "temp_dir.hpp"

namespace tovu {
namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string exec_line(const std::string& entry) {
  auto at = entry.find("\nExec=");
  return at == std::string::npos ? "" : entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
}

TEST(Autostart, ExecRunsTheClientHiddenWithItsPathQuotedAsEntriesNeed) {
  const struct {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/lib/tovuvpn/tovuvpn", "/usr/lib/tovuvpn/tovuvpn --hidden"},
      {"/home/a b/tovuvpn", "\"/home/a b/tovuvpn\" --hidden"},
      {"/opt/$x/\"q\"/tovuvpn", "\"/opt/\\\\$x/\\\\\"q\\\\\"/tovuvpn\" --hidden"},
      {"/opt/back\\slash/tovuvpn", "\"/opt/back\\\\\\\\slash/tovuvpn\" --hidden"},
      {"/opt/100%/tovuvpn", "/opt/100%%/tovuvpn --hidden"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exec_line(autostart_entry(c.path)), c.exec) << c.path;
  const std::string entry = autostart_entry("/x/tovuvpn");
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n")) << entry;
}

TEST(Autostart, TheEntryIsTheSetting) {
  tovu::testing::TempDir dir;
  const auto place = dir.path() / "config" / "autostart";  // missing: made on the first write
  const std::string id = "org.example.Test";
  const auto file = place / (id + ".desktop");
  EXPECT_FALSE(autostart_enabled(place, id));

  ASSERT_TRUE(set_autostart(place, id, "/x/tovuvpn", true).has_value());
  EXPECT_EQ(read(file), autostart_entry("/x/tovuvpn"));
  EXPECT_TRUE(autostart_enabled(place, id));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(place), {}), 1) << "no temporary file left";

  // Switched off by the desktop's own settings: read as off; switching on again makes it ours.
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    std::ofstream(file) << "[Desktop Entry]\nType=Application\nExec=tovuvpn --hidden\n" << off << "\n";
    EXPECT_FALSE(autostart_enabled(place, id)) << off;
  }
  ASSERT_TRUE(set_autostart(place, id, "/x/tovuvpn", true).has_value());
  EXPECT_TRUE(autostart_enabled(place, id));

  ASSERT_TRUE(set_autostart(place, id, "/x/tovuvpn", false).has_value());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(set_autostart(place, id, "/x/tovuvpn", false).has_value()) << "off twice is fine";

  // A place that cannot be a directory: a short error, nothing thrown.
  auto blocked = set_autostart(platform::unusable_dir() / "autostart", id, "/x/tovuvpn", true);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().find("cannot create"), std::string::npos) << blocked.error();
}

}  // namespace
}  // namespace tovu
