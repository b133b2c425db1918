#pragma once
// Briefing schedules: schedules.json in the app data folder (pretty-printed, people may read
// it). Every command reads the file afresh under one lock; an unreadable file is listed as
// empty and moved aside by the next change.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tovrand::briefing_schedules {

struct BriefingSchedule {
  std::string id;
  std::string label;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  bool enabled = true;
  bool tray_status_enabled = false;
  bool desktop_notifications_enabled = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct SchedulesFile {
  std::uint32_t version = 1;
  std::vector<BriefingSchedule> schedules;
};

Json schedule_to_json(const BriefingSchedule& s);
Result<BriefingSchedule> schedule_from_value(const Json& v);
// The file's pretty text: two-space indent, no line break at the end.
std::string serialize_schedules_file(const SchedulesFile& f);

// Held from before the first file access to after the last; the tray's read takes it too.
std::mutex& schedules_lock();

struct Missing {};
// Missing, the parsed file, or "read failed: …" / "parse failed: …" / "version mismatch: …".
std::variant<Missing, SchedulesFile, std::string> read_schedules_file(const std::filesystem::path& path);
// For readers that change nothing: an unreadable file is logged and lists as empty.
std::vector<BriefingSchedule> load_schedules(const std::filesystem::path& path);

Result<std::filesystem::path> schedules_path();  // creates the app data folder

}  // namespace tovrand::briefing_schedules
