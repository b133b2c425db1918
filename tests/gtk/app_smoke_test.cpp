// Starts the real executable with empty folders and checks that it comes up: its window,
// its start-up log lines, start at login switched on by default, and its menu bar.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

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
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));  // let the page load and render its root view
  const auto shot = artifacts_dir(TOVRAND_BINARY_DIR) / "app-smoke.png";
  run_on_display(display.name(), "import -window root '" + shot.string() +
              "' 2>/dev/null");
  // The page is drawn in the window: the brand pink of its logo and buttons is on the screen.
  EXPECT_GT(colour_share(shot, "#db2777"), 0.0005) << "no page drawn in " << shot;
  EXPECT_TRUE(app.running()) << "the app exited on its own";
}
