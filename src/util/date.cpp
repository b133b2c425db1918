/*
 * Converts between day counts and dates by integer arithmetic on years that start in March, which
 * puts the leap day last. Both directions share the shift of 719,468 days between 0000-03-01 and
 * 1970-01-01.
 */
#include "util/date.hpp"

namespace tovrand {

CivilDate civil_from_days(std::int64_t days) {
  // Eras of 146,097 days counted from 0000-03-01, in 128 bits so that no day count overflows.
  __int128 z = static_cast<__int128>(days) + 719'468;
  // Division rounds toward zero, so a negative z is shifted first: z = -1 gives era -1 and doe
  // 146,096, keeping doe non-negative.
  __int128 era = (z >= 0 ? z : z - 146'096) / 146'097;
  __int128 doe = z - era * 146'097;
  __int128 yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  __int128 y = yoe + era * 400;
  __int128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  __int128 mp = (5 * doy + 2) / 153;
  auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // Day 0 arrives here as year 1969 with mp 10, thus January, and becomes 1970.
  if (m <= 2) ++y;
  return CivilDate{static_cast<std::int64_t>(y), m, d};
}

std::optional<std::uint64_t> days_from_civil(std::uint64_t year, std::uint64_t month, std::uint64_t day) {
  // The day has no upper check: February 31, 2023 counts on to March 3.
  if (month < 1 || month > 12 || day == 0) return std::nullopt;
  using u128 = unsigned __int128;
  if (month <= 2) {
    if (year == 0) return std::nullopt;  // before 1970 in any case
    --year;
  }
  u128 era = year / 400;
  u128 yoe = year % 400;
  u128 doy = month >= 3 ? (153 * (month - 3) + 2) / 5 + static_cast<u128>(day) - 1
                        : (153 * (month + 9) + 2) / 5 + static_cast<u128>(day) - 1;
  u128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  u128 total = era * 146'097 + doe;
  if (total < 719'468) return std::nullopt;
  u128 days = total - 719'468;
  if (days > static_cast<u128>(UINT64_MAX)) return std::nullopt;
  return static_cast<std::uint64_t>(days);
}

}  // namespace tovrand
