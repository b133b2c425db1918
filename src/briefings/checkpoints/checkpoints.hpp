#pragma once
// Briefing checkpoints: briefing_checkpoints.jsonl holds one line per generated briefing
// (schedule, time, covered period, counts, listed ids, occurrence, summary). It is kept to
// the newest 2,000 checkpoints once an append takes it past 2,200 lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tovrand::briefing_checkpoints {

struct Counts {
  std::uint32_t new_actions = 0;
  std::uint32_t outstanding_actions = 0;
  std::uint32_t fyi = 0;
  std::uint32_t filtered = 0;
  std::uint32_t blocked = 0;
};

struct BriefingCheckpoint {
  std::string id;
  std::string schedule_id;
  std::int64_t generated_at = 0;
  std::int64_t period_start = 0;
  std::int64_t period_end = 0;
  Counts counts;
  std::vector<std::string> new_record_ids;
  std::vector<std::string> carried_over_action_ids;
  std::uint32_t schema_version = 0;
  std::optional<std::string> occurrence_key;
  std::optional<std::string> summary;
};

Json checkpoint_to_json(const BriefingCheckpoint& c);
// Object (any order, unknown members ignored) or the eleven-element array form.
Result<BriefingCheckpoint> checkpoint_from_value(const Json& v);
Result<BriefingCheckpoint> checkpoint_from_line(std::string_view line);

// The local calendar day of a UTC time: t + offset minutes, floored to days, as YYYY-MM-DD
// (year zero-padded to four characters, sign included; more digits when needed).
std::string format_local_day(std::int64_t t_ms, std::int32_t tz_offset_minutes);

}  // namespace tovrand::briefing_checkpoints
