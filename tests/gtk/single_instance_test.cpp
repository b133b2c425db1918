// The real executable under Xvfb: one running copy per data folder, and a data folder that
// only its owner can read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "gtk/sni_watcher.hpp"
#include "support/shell_app_process.hpp"

using namespace tovrand::test;
namespace fs = std::filesystem;

namespace {

// Every path in the data folder, with the size of each store file. The web view's folders and
// the log are left out: the running copy itself may write there at any time.
std::set<std::string> data_paths(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto rel = fs::relative(it->path(), dir).string();
    if (rel.starts_with("webview")) continue;
    bool sized = it->is_regular_file() && !rel.starts_with("logs");
    out.insert(rel + (sized ? ":" + std::to_string(it->file_size()) : ""));
  }
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A screenshot of the whole display, saved to `shot`, shows the page's brand pink.
bool shows_page(const std::string& display, const fs::path& shot) { return screen_shows(display, shot, "#db2777", 0.0005); }

}  // namespace

TEST(SingleInstance, SecondLaunchShowsTheRunningWindowAndEnds) {
  if (run_command("command -v Xvfb").empty()) GTEST_SKIP() << "needs Xvfb";
  if (run_command("command -v xdotool").empty()) GTEST_SKIP() << "needs xdotool";
  PrivateDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  const std::string& d = display.name();
  // A panel with a tray host: without one, closing the window minimises it instead.
  MiniWatcher tray_host;
  ASSERT_TRUE(tray_host.start()) << "the test's tray host did not start";
  AppProcess first(TOVRAND_APP, d);
  std::string win;
  ASSERT_TRUE(wait_until([&] { return !(win = visible_main_window(d)).empty(); }, std::chrono::seconds(30)))
      << first.stderr_text();
  ASSERT_TRUE(wait_until([&] { return first.stderr_text().find("[tovrand:tray] stage=host status=connected") !=
                                      std::string::npos; },
                         std::chrono::seconds(10)));
  // Hidden to the tray once the page has rendered, as after closing it.
  const auto shot = artifacts_dir(TOVRAND_BINARY_DIR) / "single-instance.png";
  ASSERT_TRUE(wait_until([&] { return shows_page(d, shot); }, std::chrono::seconds(30))) << "no page in " << shot;
  run_on_display(d, "xdotool windowfocus --sync " + win + " 2>/dev/null");
  run_on_display(d, "xdotool key ctrl+h");
  ASSERT_TRUE(wait_until([&] { return visible_main_window(d).empty(); }, std::chrono::seconds(10)));
  auto before = data_paths(first.data_dir());

  AppProcess second(TOVRAND_APP, d, first);
  auto code = second.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(code.has_value()) << "the second launch kept running: " << second.stderr_text();
  EXPECT_EQ(*code, 0) << second.stderr_text();
  EXPECT_NE(second.stderr_text().find("[tovrand:app] stage=single_instance status=handed_over"), std::string::npos)
      << second.stderr_text();
  EXPECT_TRUE(wait_until([&] { return !visible_main_window(d).empty(); }, std::chrono::seconds(10)))
      << "the running copy shows its window";
  EXPECT_TRUE(first.running());
  // The second copy set nothing up and wrote nothing.
  EXPECT_EQ(second.stderr_text().find("[tovrand:setup]"), std::string::npos);
  EXPECT_EQ(count_of(read_text(first.data_dir() / "logs/tovrand.log"), "[tovrand:app] stage=startup"), 1);
  EXPECT_EQ(data_paths(first.data_dir()), before);
  // The shown window draws its page again (a repaint that takes its time under load).
  EXPECT_TRUE(wait_until([&] { return shows_page(d, shot); }, std::chrono::seconds(30)))
      << "the shown window draws no page in " << shot;
}

TEST(SingleInstance, DataFolderIsTheOwnersAloneAfterAStart) {
  if (run_command("command -v Xvfb").empty()) GTEST_SKIP() << "needs Xvfb";
  PrivateDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  // A data folder that an older build left readable by everyone.
  AppProcess app(TOVRAND_APP, display.name(), [](const AppProcess& a) {
    fs::create_directories(a.data_dir() / "logs");
    write_text(a.data_dir() / "logs/tovrand.log", "1 older line\n");
    write_text(a.data_dir() / "window-state.json", "{}");
    for (auto p : {a.data_dir(), a.data_dir() / "logs"}) fs::permissions(p, fs::perms(0755));
    for (auto p : {a.data_dir() / "logs/tovrand.log", a.data_dir() / "window-state.json"})
      fs::permissions(p, fs::perms(0644));
  });
  auto hsts = app.data_dir() / "webview-cache/hsts-storage.sqlite";
  ASSERT_TRUE(wait_until([&] { return app.stderr_text().find("[tovrand:tray] stage=build status=ok") !=
                                      std::string::npos; },
                         std::chrono::seconds(30)));
  ASSERT_TRUE(wait_until([&] { return fs::exists(hsts); }, std::chrono::seconds(15)))
      << "the web view made no storage under the data folder";
  struct Row {
    fs::path path;
    unsigned mode;
  };
  for (const auto& row : {Row{app.data_dir(), 0700}, Row{app.data_dir() / "logs", 0700},
                          Row{app.data_dir() / "logs/tovrand.log", 0600}, Row{app.data_dir() / "window-state.json", 0600},
                          Row{app.data_dir() / "webview", 0700}, Row{app.data_dir() / "webview-cache", 0700},
                          Row{app.data_dir() / "settings.json", 0600},
                          Row{hsts, 0600}}) {
    SCOPED_TRACE(row.path.string());
    EXPECT_EQ(mode_of(row.path), row.mode);
  }
  // Nothing anywhere in the folder is left open to others.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(app.data_dir(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_symlink()) {
      EXPECT_EQ(mode_of(it->path()) & 077, 0u) << it->path();
    }
}
