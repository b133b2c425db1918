// The four schedule commands, the tray's read of the schedules, and the two tray status
// commands. The tray menu build takes the schedules lock itself, so the tray is refreshed
// only after the lock is released.
#include <algorithm>
#include <variant>

#include "accounts/hooks.hpp"
#include "app/dispatch.hpp"
#include "app/tray_hooks.hpp"
#include "briefings/bodies/bodies.hpp"
#include "briefings/schedules/schedules.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"

namespace tovrand::briefing_schedules {

namespace {

namespace fs = std::filesystem;

// A clock set before 1970 gives 0 and not a negative time.
std::int64_t now_ms() { return std::max<std::int64_t>(0, app_clock().wall_ms()); }

// The file for a change: missing → empty; unreadable → moved aside first, then empty. When
// the move fails the change is refused, so nothing is ever saved over the unreadable file.
Result<SchedulesFile> load_or_quarantine(const fs::path& path) {
  // The result is one of three things: the parsed file, `Missing`, or a string with the reason why
  // it could not be read.
  auto r = read_schedules_file(path);
  if (auto* f = std::get_if<SchedulesFile>(&r)) return std::move(*f);
  if (std::holds_alternative<Missing>(r)) return SchedulesFile{};
  const auto& reason = std::get<std::string>(r);
  fs::path aside = path;
  // Adds to the file name itself, without a path separator, so the moved file stays in the same
  // folder and the rename does not cross file systems. At time 5000 the name ends in `.bad-5000`.
  aside += ".bad-" + std::to_string(now_ms());
  app_logf("[tovrand:schedules] stage=quarantine reason={} to={}", reason, aside.string());
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) return failf("cannot move {} aside: {}", path.string(), ec.message());
  return SchedulesFile{};
}

// Writes the complete list each time; a change is lost from memory if this fails, because the next
// command loads the file again.
Status save(const fs::path& path, const SchedulesFile& f) { return write_file_atomic(path, serialize_schedules_file(f)); }

// An absent value passes, which lets an update leave out either one. Hour 24 and minute 60 are the
// first values refused.
Status check_hour_minute(std::optional<std::uint8_t> hour, std::optional<std::uint8_t> minute) {
  if (hour && *hour > 23) return failf("hour must be 0-23, got {}", *hour);
  if (minute && *minute > 59) return failf("minute must be 0-59, got {}", *minute);
  return {};
}

// Runs a change under the lock, then refreshes the tray whatever the outcome.
template <class Change>
CommandResult change_then_refresh(const AppHandle& app, Change&& change) {
  // The inner lambda is there for its scope: `lk` is released when it returns, before the refresh
  // that needs the same lock.
  CommandResult result = [&]() -> CommandResult {
    std::lock_guard lk(schedules_lock());
    return change();
  }();
  refresh_tray_if_set(app);
  return result;
}

// The argument names declared with each command must match the strings its handler asks for, since
// nothing else ties them together.
void register_schedule_commands(CommandTable& t) {
  // Only reads, so it takes the lock for the load but does not refresh the tray.
  t.add_sync("list_briefing_schedules", {}, [](CommandContext&) -> CommandResult {
    std::lock_guard lk(schedules_lock());
    auto path = schedules_path();
    if (!path) return std::unexpected(CommandError(path.error()));
    Json out = Json::array();
    for (auto& s : load_schedules(*path)) out.push_back(schedule_to_json(s));
    return out;
  });

  t.add_sync("create_briefing_schedule",
             {req("id", ArgType::String), req("label", ArgType::String), req("hour", ArgType::U8),
              req("minute", ArgType::U8), req("enabled", ArgType::Bool), req("trayStatusEnabled", ArgType::Bool),
              req("desktopNotificationsEnabled", ArgType::Bool)},
             [](CommandContext& c) -> CommandResult {
               return change_then_refresh(c.app, [&]() -> CommandResult {
                 // Taken once, so `created_at` and `updated_at` of a new schedule are equal.
                 auto now = now_ms();
                 // Checked before the file is touched, so a bad hour or minute cannot cause an
                 // unreadable file to be moved aside.
                 if (auto st = check_hour_minute(c.args.u8("hour"), c.args.u8("minute")); !st)
                   return std::unexpected(CommandError(st.error()));
                 auto path = schedules_path();
                 if (!path) return std::unexpected(CommandError(path.error()));
                 auto file = load_or_quarantine(*path);
                 if (!file) return std::unexpected(CommandError(file.error()));
                 auto id = c.args.str("id");
                 // The id comes from the caller and must be unique: an update changes only the
                 // first match, while a delete erases all matches.
                 if (std::any_of(file->schedules.begin(), file->schedules.end(), [&](auto& s) { return s.id == id; }))
                   return std::unexpected(CommandError(fmt::format("a schedule with id {} already exists", id)));
                 BriefingSchedule s;
                 s.id = id;
                 s.label = c.args.str("label");
                 s.hour = c.args.u8("hour");
                 s.minute = c.args.u8("minute");
                 s.enabled = c.args.boolean("enabled");
                 s.tray_status_enabled = c.args.boolean("trayStatusEnabled");
                 s.desktop_notifications_enabled = c.args.boolean("desktopNotificationsEnabled");
                 s.created_at = s.updated_at = now;
                 // Stores a copy, so `s` remains available for the answer after the save.
                 file->schedules.push_back(s);
                 if (auto st = save(*path, *file); !st) return std::unexpected(CommandError(st.error()));
                 return schedule_to_json(s);
               });
             });

  // Changes only the fields that were passed and answers with the whole schedule as saved.
  t.add_sync("update_briefing_schedule",
             {req("id", ArgType::String), opt("label", ArgType::String), opt("hour", ArgType::U8),
              opt("minute", ArgType::U8), opt("enabled", ArgType::Bool), opt("trayStatusEnabled", ArgType::Bool),
              opt("desktopNotificationsEnabled", ArgType::Bool)},
             [](CommandContext& c) -> CommandResult {
               return change_then_refresh(c.app, [&]() -> CommandResult {
                 auto now = now_ms();
                 auto hour = c.args.opt_u8("hour");
                 auto minute = c.args.opt_u8("minute");
                 if (auto st = check_hour_minute(hour, minute); !st) return std::unexpected(CommandError(st.error()));
                 auto path = schedules_path();
                 if (!path) return std::unexpected(CommandError(path.error()));
                 auto file = load_or_quarantine(*path);
                 if (!file) return std::unexpected(CommandError(file.error()));
                 auto id = c.args.str("id");
                 auto it = std::find_if(file->schedules.begin(), file->schedules.end(),
                                        [&](auto& s) { return s.id == id; });
                 // This is also the answer after an unreadable file was moved aside, because the
                 // list is then empty.
                 if (it == file->schedules.end()) return std::unexpected(CommandError(fmt::format("no schedule with id {}", id)));
                 if (auto v = c.args.opt_str("label")) it->label = *v;
                 if (hour) it->hour = *hour;
                 if (minute) it->minute = *minute;
                 // Tests whether the argument was given, not its value, so an explicit false is
                 // applied too.
                 if (auto v = c.args.opt_bool("enabled")) it->enabled = *v;
                 if (auto v = c.args.opt_bool("trayStatusEnabled")) it->tray_status_enabled = *v;
                 if (auto v = c.args.opt_bool("desktopNotificationsEnabled")) it->desktop_notifications_enabled = *v;
                 // Moves even when no optional argument was given, and the file is saved in that
                 // case as well.
                 it->updated_at = now;
                 if (auto st = save(*path, *file); !st) return std::unexpected(CommandError(st.error()));
                 return schedule_to_json(*it);
               });
             });

  // Does not use `change_then_refresh`, because here the refresh depends on the outcome. The lock
  // is again confined to the inner lambda.
  t.add_sync("delete_briefing_schedule", {req("id", ArgType::String)}, [](CommandContext& c) -> CommandResult {
    bool removed = false;
    CommandResult result = [&]() -> CommandResult {
      std::lock_guard lk(schedules_lock());
      auto path = schedules_path();
      if (!path) return std::unexpected(CommandError(path.error()));
      auto file = load_or_quarantine(*path);
      if (!file) return std::unexpected(CommandError(file.error()));
      auto id = c.args.str("id");
      auto before = file->schedules.size();
      std::erase_if(file->schedules, [&](auto& s) { return s.id == id; });
      // Comparing sizes tells whether an id matched. Without a match the answer is false, not an
      // error as in an update, and nothing is saved.
      removed = file->schedules.size() != before;
      if (!removed) return Json(false);
      // The save must come before the bodies are deleted. If it fails, the schedules on disk are
      // unchanged and the bodies stay with them. The bodies go only when the last schedule is
      // gone; removing one of two leaves them all.
      if (auto st = save(*path, *file); !st) {
        removed = false;  // a failed save refreshes nothing
        return std::unexpected(CommandError(st.error()));
      }
      // The schedule is gone; bodies left behind are logged and go with the next clear.
      if (file->schedules.empty()) (void)briefing_bodies::delete_briefing_bodies();
      return Json(true);
    }();
    // `result` tests for success and not for the answer inside it, so an unknown id, answered with
    // false, still refreshes the tray. Each error path leaves `removed` false and skips the
    // refresh.
    if (result || removed) refresh_tray_if_set(c.app);
    return result;
  });

  // Replaces the detail of an id already in the list or adds a new pair at the end, so this
  // command keeps one entry per id. The id is not checked against the schedules, and the text is
  // not written to the schedules file.
  t.add_sync("set_tray_briefing_status", {req("scheduleId", ArgType::String), req("detail", ArgType::String)},
             [](CommandContext& c) -> CommandResult {
               auto id = c.args.str("scheduleId");
               auto detail = c.args.str("detail");
               c.app.st().tray_briefing_statuses.with([&](auto& list) {
                 auto it = std::find_if(list.begin(), list.end(), [&](auto& p) { return p.first == id; });
                 if (it != list.end())
                   it->second = detail;
                 else
                   list.emplace_back(id, detail);
               });
               // Comes after `with` has returned, so the refresh does not run inside the callback
               // that changes the list.
               refresh_tray_if_set(c.app);
               return Json(nullptr);
             });

  // An id without a status erases nothing; the tray is still refreshed and the answer is null as
  // usual.
  t.add_sync("clear_tray_briefing_status", {req("scheduleId", ArgType::String)}, [](CommandContext& c) -> CommandResult {
    auto id = c.args.str("scheduleId");
    c.app.st().tray_briefing_statuses.with([&](auto& list) { std::erase_if(list, [&](auto& p) { return p.first == id; }); });
    refresh_tray_if_set(c.app);
    return Json(nullptr);
  });
}

// Runs the registration while static objects are being set up; the object itself is not used
// afterwards.
const CommandRegistrar reg(register_schedule_commands);

// The tray lists every schedule in file order, read under the schedules lock.
const bool tray_source_set = [] {
  // The bool exists only so that this call runs during static initialisation. The function it
  // installs loads the file anew at each call and keeps no copy between calls.
  set_tray_schedule_source([](const AppHandle&) {
    std::vector<TraySchedule> out;
    std::lock_guard lk(schedules_lock());
    auto path = schedules_path();
    // Without a path the tray gets an empty list and no error.
    if (!path) return out;
    // Disabled schedules are passed on too, and `enabled` is not among the values handed over, so
    // the receiver cannot tell them apart by this entry.
    for (auto& s : load_schedules(*path)) out.push_back({s.id, s.label, s.hour, s.minute});
    return out;
  });
  return true;
}();

}  // namespace
}  // namespace tovrand::briefing_schedules
