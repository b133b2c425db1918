// Start at login as an XDG autostart entry.
#include <gtest/gtest.h>

#include "shell/autostart.hpp"
#include "support/temp_dir.hpp"

using namespace tovrand;

TEST(XdgAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
  test::TempDir dir;
  XdgAutostart a("/opt/tovrand/bin/tovrand", dir.path() / "autostart");
  EXPECT_EQ(a.is_enabled(), false);
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(a.is_enabled(), true);
  auto text = test::read_text(dir.path() / "autostart" / "com.brontavale.tovrand.desktop");
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
  EXPECT_NE(text.find("\nExec=\"/opt/tovrand/bin/tovrand\"\n"), std::string::npos);
  ASSERT_TRUE(a.disable());
  EXPECT_EQ(a.is_enabled(), false);
  EXPECT_TRUE(a.disable()) << "removing an absent entry is not an error";
}

TEST(XdgAutostart, EntryMarkedHiddenOrSwitchedOffCountsAsDisabled) {
  test::TempDir dir;
  XdgAutostart a("/x", dir.path());
  auto path = *a.entry_path();
  test::write_text(path, "[Desktop Entry]\nType=Application\nExec=/x\nHidden=true\n");
  EXPECT_EQ(a.is_enabled(), false);
  test::write_text(path, "[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled = false\n");
  EXPECT_EQ(a.is_enabled(), false);
  // Keys count only in the [Desktop Entry] group; Hidden=true in another group leaves the entry
  // enabled.
  test::write_text(path, "[Other]\nHidden=true\n[Desktop Entry]\nExec=/x\n");
  EXPECT_EQ(a.is_enabled(), true);
}

TEST(XdgAutostart, ExecQuotesAwkwardPaths) {
  // Two layers of escaping: quoting turns $ into \$, and the file's string rule then doubles the
  // backslash, giving \\$. A backslash becomes two and then four, and a percent sign is doubled so
  // that it is not read as a field code.
  EXPECT_NE(XdgAutostart::desktop_entry("/home/a b/$x\"y\\z%1").find("Exec=\"/home/a b/\\\\$x\\\\\"y\\\\\\\\z%%1\"\n"),
            std::string::npos)
      << XdgAutostart::desktop_entry("/home/a b/$x\"y\\z%1");
}

TEST(XdgAutostart, UserFolderFollowsXdgConfigHome) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointer from getenv. Afterwards the pointer only
  // tells whether the variable was set at all.
  std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", "/tmp/cfg-test", 1);
  EXPECT_EQ(*user_autostart_dir(), std::filesystem::path("/tmp/cfg-test/autostart"));
  if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
}
