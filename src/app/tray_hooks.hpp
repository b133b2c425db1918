#pragma once
// Points where areas built apart from the tray plug in what the tray, the window and the
// setup sequence call: the update tasks and the time of the last update check (updates),
// and the briefing schedules shown in the tray (briefings). Each area sets its hooks once
// at static-initialisation time; a hook that no area has set does nothing (no schedule,
// no update task).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "util/runtime.hpp"

namespace tovrand {

// ---- Updates ------------------------------------------------------------------------------

using UpdateTask = std::function<Task<void>(AppHandle app)>;
struct UpdateTasks {
  UpdateTask check_once;  // one update check, spawned by `show_main_window` when one is due
  UpdateTask install;     // the tray item "upgrade_app": download, verify, install, relaunch
  UpdateTask check_loop;  // spawned once by setup: first check after 15 s, then every 21,600 s
};
void set_update_tasks(UpdateTasks tasks);
UpdateTasks update_tasks();

// The time of the last update check (monotonic ms of `app_clock()`), written by the update
// check, read by `show_main_window`. Empty until the first check.
void record_update_check_time(std::int64_t steady_ms);
std::optional<std::int64_t> last_update_check_at();

// ---- Briefing schedules -------------------------------------------------------------------

// What the tray needs of a briefing schedule.
struct TraySchedule {
  std::string id;
  std::string label;
  int hour = 0;
  int minute = 0;
  bool operator==(const TraySchedule&) const = default;
};
// Every schedule in file order, enabled or not; an unreadable file gives none.
using TrayScheduleSource = std::function<std::vector<TraySchedule>(const AppHandle& app)>;
void set_tray_schedule_source(TrayScheduleSource source);
std::vector<TraySchedule> schedules_for_tray(const AppHandle& app);

// Tests only: forget every hook and the last check time.
void reset_tray_hooks_for_tests();

}  // namespace tovrand
