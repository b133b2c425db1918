// Starts the real executable with empty folders and checks that it comes up: its window,
// its start-up log lines, start at login switched on by default, and its menu bar.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/shell_app_process.hpp"

using namespace tovrand::test;

TEST(AppSmoke, StartsShowsItsWindowAndLogsStartup) {
  if (run_command("command -v Xvfb").empty()) GTEST_SKIP() << "needs Xvfb";
  PrivateDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  AppProcess app(TOVRAND_APP, display.name());
  auto log = app.data_dir() / "logs/tovrand.log";
  ASSERT_TRUE(wait_until([&] { return !visible_main_window(display.name()).empty(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(wait_until(
      [&] { return read_text(log).find("[tovrand:autostart] stage=default status=enabled") != std::string::npos; },
      std::chrono::seconds(10)));
  EXPECT_NE(read_text(log).find("[tovrand:app] stage=startup version=runtime"), std::string::npos);
  EXPECT_EQ(read_text(app.data_dir() / "settings.json"), "{\n  \"autostart_default_applied\": true\n}");
  EXPECT_TRUE(std::filesystem::exists(app.config_dir() / "autostart/com.brontavale.tovrand.desktop"));
  EXPECT_TRUE(wait_until(
      [&] { return app.stderr_text().find("[tovrand:tray] stage=build status=ok") != std::string::npos; },
      std::chrono::seconds(10)))
      << app.stderr_text();
  // The page loads and draws in the window: the brand pink of its logo and buttons comes on
  // the screen.
  const auto shot = artifacts_dir(TOVRAND_BINARY_DIR) / "app-smoke.png";
  EXPECT_TRUE(wait_until([&] { return screen_shows(display.name(), shot, "#db2777", 0.0005); },
                         std::chrono::seconds(30)))
      << "no page drawn in " << shot;
  EXPECT_TRUE(app.running()) << "the app exited on its own";
}
