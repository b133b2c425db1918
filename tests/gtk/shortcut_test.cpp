// The real executable under Xvfb: the usual quit chord hides the window to the tray (with
// the one-time hint), and the global shortcut Ctrl+Super+P, pressed with xdotool, shows it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gtk/sni_watcher.hpp"
#include "support/shell_app_process.hpp"

using namespace tovrand::test;

TEST(GlobalShortcut, PressingItShowsTheHiddenWindow) {
  if (run_command("command -v Xvfb").empty()) GTEST_SKIP() << "needs Xvfb";
  if (run_command("command -v xdotool").empty()) GTEST_SKIP() << "needs xdotool";
  PrivateDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  const std::string& d = display.name();
  // A panel with a tray host: without one, closing the window minimises it instead.
  MiniWatcher tray_host;
  ASSERT_TRUE(tray_host.start()) << "the test's tray host did not start";
  AppProcess app(TOVRAND_APP, d);
  std::string win;
  ASSERT_TRUE(wait_until([&] { return !(win = visible_main_window(d)).empty(); }, std::chrono::seconds(30)));
  // The shortcut is grabbed at the end of setup, after the tray.
  ASSERT_TRUE(wait_until([&] { return app.stderr_text().find("[tovrand:tray] stage=host status=connected") !=
                                      std::string::npos; },
                         std::chrono::seconds(10)));
  auto dir = artifacts_dir(TOVRAND_BINARY_DIR);
  ASSERT_TRUE(wait_until([&] { return screen_shows(d, dir / "shortcut-shown.png", "#db2777", 0.0005); },
                         std::chrono::seconds(30)))
      << "the page never drew";

  run_on_display(d, "xdotool windowfocus --sync " + win + " 2>/dev/null");
  run_on_display(d, "xdotool key ctrl+q");
  ASSERT_TRUE(wait_until([&] { return visible_main_window(d).empty(); }, std::chrono::seconds(10)))
      << "Ctrl+Q hides the window to the tray";
  EXPECT_TRUE(app.running()) << "hiding is not quitting";
  ASSERT_TRUE(wait_until(
      [&] { return read_text(app.data_dir() / "window-state.json").find("\"tray_hint_v2_shown\": true") !=
                   std::string::npos; },
      std::chrono::seconds(5)));
  // The hint card's dark background (300 x 48 of the 1280 x 900 screen, text aside), once it
  // has painted.
  EXPECT_TRUE(wait_until([&] { return screen_shows(d, dir / "tray-hint.png", "#1f2937", 0.004); },
                         std::chrono::seconds(30)))
      << "no hint bubble in the picture";

  run_on_display(d, "xdotool key ctrl+super+p");
  EXPECT_TRUE(wait_until([&] { return !visible_main_window(d).empty(); }, std::chrono::seconds(10)))
      << "the global shortcut shows the window again";
  EXPECT_TRUE(wait_until([&] { return screen_shows(d, dir / "shortcut-shown.png", "#db2777", 0.0005); },
                         std::chrono::seconds(30)))
      << "the shown window draws no page";
  EXPECT_EQ(app.stderr_text().find("[tovrand:shortcut]"), std::string::npos);
  EXPECT_EQ(read_text(app.data_dir() / "logs/tovrand.log").find("[tovrand:shortcut]"), std::string::npos)
      << "the shortcut was registered";
}

TEST(GlobalShortcut, HeldByAnotherApplicationIsLoggedAndStartUpGoesOn) {
  if (run_command("command -v Xvfb").empty()) GTEST_SKIP() << "needs Xvfb";
  PrivateDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  AppProcess first(TOVRAND_APP, display.name());
  ASSERT_TRUE(wait_until([&] { return first.stderr_text().find("[tovrand:tray] stage=build status=ok") !=
                                      std::string::npos; },
                         std::chrono::seconds(30)));
  AppProcess second(TOVRAND_APP, display.name());
  auto log = second.data_dir() / "logs/tovrand.log";
  EXPECT_TRUE(wait_until(
      [&] {
        return read_text(log).find("[tovrand:shortcut] stage=register status=error code=Ctrl+Cmd+P err=") !=
               std::string::npos;
      },
      std::chrono::seconds(30)))
      << read_text(log);
  EXPECT_TRUE(second.running());
  EXPECT_EQ(read_text(first.data_dir() / "logs/tovrand.log").find("[tovrand:shortcut]"), std::string::npos);
}
