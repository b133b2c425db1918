/*
 * Converts briefing checkpoints between their struct and JSON, and turns a UTC time into a local
 * calendar day. A stored line is parsed by checkpoint_from_line and passed to
 * checkpoint_from_value, which first gathers the members of either accepted form into one table of
 * pointers and then checks each through the small typed readers. Those readers put the member's
 * name in their error, and the first error ends the conversion. checkpoint_to_json writes the
 * object form under the same names, so the two name lists have to change together. The functions
 * share no mutable state.
 */
#include "briefings/checkpoints/checkpoints.hpp"

#include <limits>

#include <fmt/format.h>

#include "util/date.hpp"
#include "util/json_flat.hpp"

namespace tovrand::briefing_checkpoints {

namespace {

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// The message names the JSON kind, not the value found.
Result<std::int64_t> i64_of(const Json& v, std::string_view name) {
  auto i = json_integer_in(v, kI64Min, kI64Max);
  if (!i) return failf("{} must be a signed 64-bit integer, got {}", name, json_kind(v));
  return *i;
}

// The upper bound is the largest std::uint32_t, so the cast on return loses nothing.
Result<std::uint32_t> u32_of(const Json& v, std::string_view name) {
  auto u = json_unsigned_in(v, 4'294'967'295ULL);
  if (!u) return failf("{} must be an integer from 0 to 4294967295, got {}", name, json_kind(v));
  return static_cast<std::uint32_t>(*u);
}

Result<std::string> string_of(const Json& v, std::string_view name) {
  if (!v.is_string()) return failf("{} must be a string, got {}", name, json_kind(v));
  return v.get<std::string>();
}

// One element of another type fails the whole list; nothing is skipped. An empty array gives an
// empty list.
Result<std::vector<std::string>> strings_of(const Json& v, std::string_view name) {
  if (!v.is_array()) return failf("{} must be a list of strings, got {}", name, json_kind(v));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (auto& e : v) {
    if (!e.is_string()) return failf("{} must hold strings only", name);
    out.push_back(e.get<std::string>());
  }
  return out;
}

// All five counts are required in both forms. The order of kNames is also the order of the array
// form: [3,1,0,7,2] reads as 3 new actions, 1 outstanding, 0 fyi, 7 filtered and 2 blocked.
Result<Counts> counts_of(const Json& v) {
  static constexpr std::string_view kNames[5] = {"newActions", "outstandingActions", "fyi", "filtered", "blocked"};
  const Json* m[5] = {};
  if (v.is_array()) {
    if (v.size() != 5) return fail("counts must hold 5 values");
    for (std::size_t i = 0; i < 5; ++i) m[i] = &v[i];
  } else if (v.is_object()) {
    for (std::size_t i = 0; i < 5; ++i) {
      auto it = v.find(std::string(kNames[i]));
      if (it == v.end()) return failf("counts: missing member `{}`", kNames[i]);
      m[i] = &*it;
    }
  } else {
    return failf("counts must be an object, got {}", json_kind(v));
  }
  // Left uninitialised because the loop either fills all five slots or returns the error.
  std::uint32_t out[5];
  for (std::size_t i = 0; i < 5; ++i) {
    auto u = u32_of(*m[i], kNames[i]);
    if (!u) return std::unexpected(u.error());
    out[i] = *u;
  }
  // Filled by position, so reordering the members of Counts without reordering kNames would swap
  // values with no compile error.
  return Counts{out[0], out[1], out[2], out[3], out[4]};
}

}  // namespace

Json checkpoint_to_json(const BriefingCheckpoint& c) {
  Json o = Json::object();
  o["id"] = c.id;
  o["scheduleId"] = c.schedule_id;
  o["generatedAt"] = c.generated_at;
  o["periodStart"] = c.period_start;
  o["periodEnd"] = c.period_end;
  Json counts = Json::object();
  counts["newActions"] = c.counts.new_actions;
  counts["outstandingActions"] = c.counts.outstanding_actions;
  counts["fyi"] = c.counts.fyi;
  counts["filtered"] = c.counts.filtered;
  counts["blocked"] = c.counts.blocked;
  o["counts"] = std::move(counts);
  o["newRecordIds"] = c.new_record_ids;
  o["carriedOverActionIds"] = c.carried_over_action_ids;
  o["schemaVersion"] = c.schema_version;
  // An unset optional is left out rather than written as null; the reader takes both as unset. An
  // optional holding an empty string is still written.
  if (c.occurrence_key) o["occurrenceKey"] = *c.occurrence_key;
  if (c.summary) o["summary"] = *c.summary;
  return o;
}

Result<BriefingCheckpoint> checkpoint_from_value(const Json& v) {
  static constexpr std::string_view kNames[11] = {"id",         "scheduleId",   "generatedAt", "periodStart",
                                                  "periodEnd",  "counts",       "newRecordIds",
                                                  "carriedOverActionIds", "schemaVersion", "occurrenceKey",
                                                  "summary"};
  // The pointers borrow from `v`; a null pointer means the object lacks that member. The indices
  // used below are positions in kNames.
  const Json* m[11] = {};
  if (v.is_array()) {
    // The array form has no way to omit a member, so an unset occurrence key or summary has to be
    // given as null in its slot.
    if (v.size() != 11) return fail("expected an array of 11 elements");
    for (std::size_t i = 0; i < 11; ++i) m[i] = &v[i];
  } else if (v.is_object()) {
    for (std::size_t i = 0; i < 11; ++i) {
      auto it = v.find(std::string(kNames[i]));
      if (it != v.end()) m[i] = &*it;
    }
  } else {
    return failf("expected an object, got {}", json_kind(v));
  }
  // Positions 6, 7, 9 and 10 may be missing: the two id lists and the two optional strings. This
  // check has to come before the reads below, which dereference the pointers.
  for (std::size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 8u})
    if (!m[i]) return failf("missing member `{}`", kNames[i]);

  BriefingCheckpoint c;
  // All seven are read before any is tested, and the loop then reports the first failure in this
  // order. With both a bad id and a bad schemaVersion, only the id is mentioned.
  auto id = string_of(*m[0], kNames[0]);
  auto schedule = string_of(*m[1], kNames[1]);
  auto generated = i64_of(*m[2], kNames[2]);
  auto start = i64_of(*m[3], kNames[3]);
  auto end = i64_of(*m[4], kNames[4]);
  auto counts = counts_of(*m[5]);
  auto version = u32_of(*m[8], kNames[8]);
  for (const std::string* err : {id ? nullptr : &id.error(), schedule ? nullptr : &schedule.error(),
                                 generated ? nullptr : &generated.error(), start ? nullptr : &start.error(),
                                 end ? nullptr : &end.error(), counts ? nullptr : &counts.error(),
                                 version ? nullptr : &version.error()})
    if (err) return fail(*err);
  c.id = std::move(*id);
  c.schedule_id = std::move(*schedule);
  c.generated_at = *generated;
  c.period_start = *start;
  c.period_end = *end;
  c.counts = *counts;
  c.schema_version = *version;
  // Only a missing list reads as empty. An explicit null reaches strings_of and fails, unlike null
  // for the two optional strings below.
  for (std::size_t i : {6u, 7u}) {
    if (!m[i]) continue;  // absent reads as an empty list
    auto list = strings_of(*m[i], kNames[i]);
    if (!list) return std::unexpected(list.error());
    (i == 6 ? c.new_record_ids : c.carried_over_action_ids) = std::move(*list);
  }
  for (std::size_t i : {9u, 10u}) {
    if (!m[i] || m[i]->is_null()) continue;
    auto s = string_of(*m[i], kNames[i]);
    if (!s) return std::unexpected(s.error());
    (i == 9 ? c.occurrence_key : c.summary) = std::move(*s);
  }
  return c;
}

Result<BriefingCheckpoint> checkpoint_from_line(std::string_view line) {
  auto v = parse_json_line(line);
  if (!v) return std::unexpected(v.error());
  return checkpoint_from_value(*v);
}

// A positive offset moves the time forward. 82,800,000 ms is 23:00 on 1970-01-01; with 120 minutes
// it becomes 90,000,000, which is day 1, so the result is 1970-01-02.
std::string format_local_day(std::int64_t t_ms, std::int32_t tz_offset_minutes) {
  // 128-bit so that the shift cannot overflow for any stored time.
  __int128 shifted = static_cast<__int128>(t_ms) + static_cast<__int128>(tz_offset_minutes) * 60'000;
  __int128 day = shifted / 86'400'000;
  // Integer division rounds toward zero, so times before 1970 need one day less to be floored. For
  // -1 ms and offset 0 the quotient is 0 and the remainder -1, giving day -1, 1969-12-31. An exact
  // multiple has remainder 0 and stays.
  if (shifted % 86'400'000 < 0) --day;
  CivilDate c = civil_from_days(static_cast<std::int64_t>(day));
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

}  // namespace tovrand::briefing_checkpoints
