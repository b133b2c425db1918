#include "app/tray_hooks.hpp"

#include <mutex>

namespace tovrand {

namespace {
std::mutex g_mu;
UpdateTasks g_update;
TrayScheduleSource g_schedules;
// LAST_UPDATE_CHECK_AT
std::mutex g_check_mu;
std::optional<std::int64_t> g_last_check;
}  // namespace

void set_update_tasks(UpdateTasks tasks) {
  std::lock_guard lk(g_mu);
  g_update = std::move(tasks);
}

UpdateTasks update_tasks() {
  std::lock_guard lk(g_mu);
  return g_update;
}

void record_update_check_time(std::int64_t steady_ms) {
  std::lock_guard lk(g_check_mu);
  g_last_check = steady_ms;
}

std::optional<std::int64_t> last_update_check_at() {
  std::lock_guard lk(g_check_mu);
  return g_last_check;
}

void set_tray_schedule_source(TrayScheduleSource source) {
  std::lock_guard lk(g_mu);
  g_schedules = std::move(source);
}

std::vector<TraySchedule> schedules_for_tray(const AppHandle& app) {
  TrayScheduleSource source;
  {
    std::lock_guard lk(g_mu);
    source = g_schedules;
  }
  return source ? source(app) : std::vector<TraySchedule>{};
}

void reset_tray_hooks_for_tests() {
  {
    std::lock_guard lk(g_mu);
    g_update = {};
    g_schedules = {};
  }
  std::lock_guard lk(g_check_mu);
  g_last_check.reset();
}

}  // namespace tovrand
