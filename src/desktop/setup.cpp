#include "desktop/setup.hpp"

#include <exception>
#include <filesystem>

#include "accounts/account.hpp"
#include "briefings/bodies/bodies.hpp"
#include "accounts/watchers.hpp"
#include "analytics/log.hpp"
#include "desktop/menus.hpp"
#include "desktop/store_files.hpp"
#include "desktop/tray.hpp"
#include "app/tray_hooks.hpp"
#include "desktop/windows.hpp"
#include "util/app_log.hpp"
#include "util/files.hpp"
#include "unsubscribe/browser_run.hpp"
#include "util/panic.hpp"

namespace tovrand {


void apply_autostart_default(const AppHandle& app) {
  auto store = StoreFile::open(kSettingsStore);
  if (!store) return;
  auto& sh = app.sh();
  const Json* applied = store->get("autostart_default_applied");
  if (applied && applied->is_boolean() && applied->get<bool>()) {
    // Repair: re-register an entry the user still has switched on (the program may have moved).
    auto on = sh.autostart_is_enabled();
    if (!on || !*on) return;
    if (auto s = sh.autostart_enable(); !s) app_logf("[tovrand:autostart] stage=repair status=error err={}", s.error());
    return;
  }
  if (auto s = sh.autostart_enable(); s) write_app_log("[tovrand:autostart] stage=default status=enabled");
  else app_logf("[tovrand:autostart] stage=default status=error err={}", s.error());
  store->set("autostart_default_applied", true);
  store->save_unattended();
}

void install_panic_hook() {
  std::set_terminate([] {
    std::string message = "terminate called without an active exception";
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        message = ex.what();
      } catch (...) {
        message = "unknown exception";
      }
    }
    // An exception carries no source position; the thread that ended is what we know.
    write_stderr_line(panic_line("uncaught exception on a thread of the process", message));
    std::abort();
  });
}

namespace {

// A process killed during a rewrite leaves its temporary file beside the target; one copy
// runs per data folder and nothing writes yet, so every such file here is a leftover. The
// web view's folders are not ours to clean.
void remove_stray_temp_files_at_start() {
  auto dir = app_data_dir();
  if (!dir) return;
  if (auto n = remove_stray_temp_files(*dir, {"webview", "webview-cache"}))
    app_logf("[tovrand:app] stage=stray_temp_files_removed count={}", n);
}

}  // namespace

Status setup(const AppHandle& app) {
  init_app_log();
  store_app_handle(app);
  write_app_log("[tovrand:app] stage=startup version=runtime");
  briefing_bodies::remove_briefing_exports();
  remove_stray_temp_files_at_start();
  // One copy runs per data folder, but copies with other data folders share the temporary
  // folder: only the run folders no live run holds go.
  unsub::remove_stale_browser_run_folders();
  analytics::finish_interrupted_rotation();
  apply_autostart_default(app);
  (void)app.sh().set_power_throttling(PowerThrottlingState{});
  restore_main_window(app);
  install_panic_hook();

  eprintln("[tovrand:setup] stage=before_load_accounts");
  auto accounts = load_accounts(app);  // reads the registry; no watcher starts here
  eprintln("[tovrand:setup] stage=loaded_accounts count={}", accounts.size());
  spawn_watchers_fallback_task(app);
  eprintln("[tovrand:setup] stage=after_setup_watcher_gate");
  spawn_wake_detector_task(app);

  eprintln("[tovrand:setup] stage=before_build_tray_menu");
  auto menu = build_tray_menu(app);
  if (!menu) return fail(menu.error());
  eprintln("[tovrand:setup] stage=after_build_tray_menu");
  if (auto tray = create_tray_icon(app, std::move(*menu)); !tray) return tray;

  register_show_shortcut(app);
  if (auto loop = update_tasks().check_loop)
    spawn_detached([app, loop]() -> Task<void> { return loop(app); }, "update_check_loop");
  return {};
}

}  // namespace tovrand
