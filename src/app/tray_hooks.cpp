/*
 * Holds process-wide hooks that other areas fill in and the tray, window and setup code read back.
 * One function-local Hooks object keeps them, with mu guarding the update tasks and schedule
 * source, and check_mu guarding only the time of the last check. Getters return copies, so no
 * caller keeps a reference into the locked state.
 */
#include "app/tray_hooks.hpp"

#include <mutex>

namespace tovrand {

namespace {
// Function-local so that other areas' registrars may run first at static initialisation.
struct Hooks {
  std::mutex mu;
  UpdateTasks update;
  TrayScheduleSource schedules;
  std::mutex check_mu;
  std::optional<std::int64_t> last_check;  // LAST_UPDATE_CHECK_AT
};
Hooks& hooks() {
  static Hooks h;
  return h;
}
}  // namespace

void set_update_tasks(UpdateTasks tasks) {
  std::lock_guard lk(hooks().mu);
  hooks().update = std::move(tasks);
}

UpdateTasks update_tasks() {
  std::lock_guard lk(hooks().mu);
  return hooks().update;
}

void record_update_check_time(std::int64_t steady_ms) {
  std::lock_guard lk(hooks().check_mu);
  hooks().last_check = steady_ms;
}

std::optional<std::int64_t> last_update_check_at() {
  std::lock_guard lk(hooks().check_mu);
  return hooks().last_check;
}

void set_tray_schedule_source(TrayScheduleSource source) {
  std::lock_guard lk(hooks().mu);
  hooks().schedules = std::move(source);
}

std::vector<TraySchedule> schedules_for_tray(const AppHandle& app) {
  TrayScheduleSource source;
  {
    // The source is copied under the lock and called after it is released, so a slow source, or
    // one that sets a hook itself, cannot block on mu.
    std::lock_guard lk(hooks().mu);
    source = hooks().schedules;
  }
  return source ? source(app) : std::vector<TraySchedule>{};
}

void reset_tray_hooks_for_tests() {
  {
    std::lock_guard lk(hooks().mu);
    hooks().update = {};
    hooks().schedules = {};
  }
  std::lock_guard lk(hooks().check_mu);
  hooks().last_check.reset();
}

}  // namespace tovrand
