// Scheduled briefings in the real window under Xvfb: the page's scheduler generates a due
// briefing at its first tick, records the occurrence, puts the status into the tray, and a
// tray click on the schedule shows it selected on the Briefings tab.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "briefings/schedules/schedules.hpp"
#include "config/app_context.hpp"
#include "desktop/tray.hpp"
#include "desktop/tray_briefings.hpp"
#include "desktop/windows_shell_commands.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/memory_credential_store.hpp"
#include "gtk/gtk_test_support.hpp"
#include "support/temp_dir.hpp"
#include "util/app_log.hpp"
#include "util/files.hpp"

using namespace tovrand;
using test::artifacts_dir;
using test::save_snapshot;
using test::pump_until;
using test::run_js;

namespace {




std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}


}  // namespace

TEST(BriefingWindow, FirstTickGeneratesTheDueSlotAndTheTrayShowsIt) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  test::TempDir data;
  set_app_data_dir_override(data.path());

  // A schedule created yesterday whose slot passed a minute ago, with tray status on.
  auto now = std::chrono::system_clock::now();
  std::time_t minute_ago = std::chrono::system_clock::to_time_t(now - std::chrono::seconds(60));
  std::tm local{};
  localtime_r(&minute_ago, &local);
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  briefing_schedules::BriefingSchedule s;
  s.id = "s-morning";
  s.label = "Morning";
  s.hour = static_cast<std::uint8_t>(local.tm_hour);
  s.minute = static_cast<std::uint8_t>(local.tm_min);
  s.tray_status_enabled = true;
  s.created_at = now_ms - 86'400'000;
  s.updated_at = s.created_at;
  auto schedules_file = briefing_schedules::schedules_path();
  ASSERT_TRUE(schedules_file.has_value());
  ASSERT_TRUE(write_file_atomic(*schedules_file, briefing_schedules::serialize_schedules_file({1, {s}})).has_value());
  char key[32];
  std::snprintf(key, sizeof key, "%04d-%02d-%02dT%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min);

  MemoryCredentialStore store;
  AppState state;
  GtkShell shell(config::generated_context(Settings{}), &store);
  ASSERT_TRUE(shell.init());
  AppHandle app{&shell, &state};
  install_shell_command_handler(app, shell.context().authority);
  ASSERT_TRUE(shell.create_window(app, WindowSpec{"settings", "Tovrand", "/index.html", 1200, 800, 800, 560}));
  WebKitWebView* view = shell.web_view("settings");

  auto checkpoints = data.path() / "briefing_checkpoints.jsonl";
  ASSERT_TRUE(pump_until(
      [&] { return std::filesystem::exists(checkpoints) && read_text(checkpoints).find(key) != std::string::npos; },
      std::chrono::seconds(30)))
      << "no checkpoint for occurrence " << key;

  // The page learns at launch whether "message:" links have an application here.
  GAppInfo* handler = g_app_info_get_default_for_uri_scheme("message");
  EXPECT_EQ(run_js(view, "return String(window.__TOVRAND_LAUNCH__.messageSchemeHandled);"), handler ? "true" : "false");
  if (handler) g_object_unref(handler);

  auto tray_label = [&] {
    auto statuses = state.tray_briefing_statuses.snapshot();
    auto entries = briefing_tray_entries(
        order_schedules_by_recency({TraySchedule{s.id, s.label, s.hour, s.minute}}, 0), statuses);
    return entries.top.empty() ? std::string() : entries.top.front().label;
  };
  ASSERT_TRUE(pump_until([&] { return tray_label().ends_with(" \u00B7 All caught up"); }, std::chrono::seconds(15)))
      << tray_label();

  handle_tray_menu_event(app, "briefing:s-morning");
  ASSERT_TRUE(pump_until(
      [&] {
        return run_js(view,
                      "const t = document.querySelector('[role=\"tab\"][aria-selected=\"true\"]');"
                      "const a = document.querySelector('[data-tab=\"briefings\"].is-active');"
                      "return (a ? 'briefings ' : '') + (t ? t.getAttribute('aria-label') : '');")
                   .starts_with("briefings Morning at ");
      },
      std::chrono::seconds(15)));
  EXPECT_TRUE(save_snapshot(view, "briefing-window.png"));
  set_app_data_dir_override(std::nullopt);
}
