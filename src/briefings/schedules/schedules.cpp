/*
 * Turns the schedule list into JSON text and back, and supplies the path and the lock for the file
 * that holds it. Reading goes from raw text through a UTF-8 check and a strict parse to
 * schedule_from_value for each entry, and a failure at any step rejects the whole file with a
 * reason text. load_schedules folds that outcome into a plain list. The functions here don't take
 * schedules_lock themselves, so the caller holds it around its file access.
 */
#include "briefings/schedules/schedules.hpp"

#include <limits>

#include "util/app_log.hpp"
#include "util/files.hpp"
#include "util/jsonl.hpp"

namespace tovrand::briefing_schedules {

namespace fs = std::filesystem;

namespace {

// The position is the contract: schedule_from_value uses one index for the name, the slot in m and
// the place in the array form, so a reorder must change its index lists too (0-1 text, 2-3 u8, 4-6
// bool, 7-8 i64).
constexpr std::string_view kNames[9] = {"id",      "label", "hour", "minute", "enabled", "trayStatusEnabled",
                                        "desktopNotificationsEnabled", "createdAt", "updatedAt"};

}  // namespace

Json schedule_to_json(const BriefingSchedule& s) {
  Json o = Json::object();
  o["id"] = s.id;
  o["label"] = s.label;
  o["hour"] = s.hour;
  o["minute"] = s.minute;
  o["enabled"] = s.enabled;
  o["trayStatusEnabled"] = s.tray_status_enabled;
  o["desktopNotificationsEnabled"] = s.desktop_notifications_enabled;
  o["createdAt"] = s.created_at;
  o["updatedAt"] = s.updated_at;
  return o;
}

Result<BriefingSchedule> schedule_from_value(const Json& v) {
  // Both accepted shapes, array and object, are reduced to nine pointers into v, so the type
  // checks below exist once. No field has a fallback, and extra object fields are ignored.
  const Json* m[9] = {};
  if (v.is_array()) {
    if (v.size() != 9) return fail("a schedule array must hold 9 values");
    for (std::size_t i = 0; i < 9; ++i) m[i] = &v[i];
  } else if (v.is_object()) {
    for (std::size_t i = 0; i < 9; ++i) {
      auto it = v.find(std::string(kNames[i]));
      if (it == v.end()) return failf("missing field `{}`", kNames[i]);
      m[i] = &*it;
    }
  } else {
    return failf("invalid type: {}, expected struct BriefingSchedule", json_kind(v));
  }
  BriefingSchedule s;
  // Types are tested before get, which throws on a mismatch; here a mismatch becomes an error
  // text.
  for (std::size_t i : {0u, 1u})
    if (!m[i]->is_string()) return failf("{}: expected a string, got {}", kNames[i], json_kind(*m[i]));
  s.id = m[0]->get<std::string>();
  s.label = m[1]->get<std::string>();
  // 255 is the u8 limit, not a clock limit: it makes the narrowing cast lossless, and an hour of
  // 24 passes.
  for (std::size_t i : {2u, 3u}) {
    auto u = json_unsigned_in(*m[i], 255);
    if (!u) return failf("{}: expected u8, got {}", kNames[i], json_kind(*m[i]));
    (i == 2 ? s.hour : s.minute) = static_cast<std::uint8_t>(*u);
  }
  for (std::size_t i : {4u, 5u, 6u})
    if (!m[i]->is_boolean()) return failf("{}: expected a boolean, got {}", kNames[i], json_kind(*m[i]));
  s.enabled = m[4]->get<bool>();
  s.tray_status_enabled = m[5]->get<bool>();
  s.desktop_notifications_enabled = m[6]->get<bool>();
  for (std::size_t i : {7u, 8u}) {
    auto t = json_integer_in(*m[i], std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    if (!t) return failf("{}: expected i64, got {}", kNames[i], json_kind(*m[i]));
    (i == 7 ? s.created_at : s.updated_at) = *t;
  }
  return s;
}

std::string serialize_schedules_file(const SchedulesFile& f) {
  Json o = Json::object();
  o["version"] = f.version;
  Json list = Json::array();
  for (auto& s : f.schedules) list.push_back(schedule_to_json(s));
  o["schedules"] = std::move(list);
  return dump_json_pretty(o, 2);
}

std::mutex& schedules_lock() {
  static std::mutex m;
  return m;
}

Result<fs::path> schedules_path() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  return *dir / "schedules.json";
}

std::variant<Missing, SchedulesFile, std::string> read_schedules_file(const fs::path& path) {
  auto text = read_file_if_exists(path);
  if (!text) return "read failed: " + text.error();
  // The outer result carries the read error; the inner optional is empty when there is no file.
  if (!*text) return Missing{};
  if (!jsonl_valid_utf8(**text)) return std::string("read failed: stream did not contain valid UTF-8");
  auto v = parse_json_strict(**text);
  if (!v) return "parse failed: " + v.error();
  // The defaults stand for absent object fields, so `{}` reads as version 1 with no schedules.
  SchedulesFile f;
  const Json* version = nullptr;
  const Json* schedules = nullptr;
  if (v->is_array()) {
    if (v->size() != 2) return std::string("parse failed: expected [version, schedules]");
    version = &(*v)[0];
    schedules = &(*v)[1];
  } else if (v->is_object()) {
    if (auto it = v->find("version"); it != v->end()) version = &*it;
    if (auto it = v->find("schedules"); it != v->end()) schedules = &*it;
  } else {
    return "parse failed: invalid type: " + std::string(json_kind(*v)) + ", expected struct SchedulesFile";
  }
  if (version) {
    auto u = json_unsigned_in(*version, 4'294'967'295ULL);
    if (!u) return "parse failed: version: expected u32, got " + std::string(json_kind(*version));
    f.version = static_cast<std::uint32_t>(*u);
  }
  if (schedules) {
    if (!schedules->is_array()) return "parse failed: schedules: expected a sequence, got " + std::string(json_kind(*schedules));
    for (auto& e : *schedules) {
      auto s = schedule_from_value(e);
      if (!s) return "parse failed: " + s.error();
      f.schedules.push_back(std::move(*s));
    }
  }
  // Tested last, so a version 2 file with a malformed schedule reports the parse failure, not the
  // version.
  if (f.version != 1) return fmt::format("version mismatch: found {} expected {}", f.version, 1);
  return f;
}

std::vector<BriefingSchedule> load_schedules(const fs::path& path) {
  auto r = read_schedules_file(path);
  // Missing matches neither branch and gives an empty list without a log line.
  if (auto* f = std::get_if<SchedulesFile>(&r)) return std::move(f->schedules);
  if (auto* err = std::get_if<std::string>(&r)) app_logf("[tovrand:schedules] stage=load_corrupt reason={}", *err);
  return {};
}

}  // namespace tovrand::briefing_schedules
