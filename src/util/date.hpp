#pragma once
// Calendar dates of the proleptic Gregorian calendar against day counts since 1970-01-01,
// the one conversion every area uses (mail dates, search dates, briefing days, stamps).
#include <cstdint>
#include <optional>

namespace tovrand {

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  bool operator==(const CivilDate&) const = default;
};

// The date of a day count since 1970-01-01 (negative: before it). Exact for every int64.
CivilDate civil_from_days(std::int64_t days);

// Days since 1970-01-01 of a date; none for a month outside 1..12, a day of 0, or a date
// before 1970.
std::optional<std::uint64_t> days_from_civil(std::uint64_t year, std::uint64_t month, std::uint64_t day);

}  // namespace tovrand
