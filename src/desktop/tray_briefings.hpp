#pragma once
// The briefing entries of the tray menu: schedules ordered so that the one whose time of
// day passed most recently comes first, their labels, and their tray status texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/tray_hooks.hpp"

namespace tovrand {

struct OrderedSchedules {
  std::optional<TraySchedule> primary;  // none when there is no schedule
  std::vector<TraySchedule> others;
  bool more_than_two = false;
};

// Stable sort ascending by (now - hour*3600 - minute*60 + 86400) mod 86400, where `now` is
// the local time of day in seconds.
OrderedSchedules order_schedules_by_recency(std::vector<TraySchedule> schedules, std::int64_t now_secs);

// "Morning" 7:05 -> "Morning Briefing (7:05 AM)"; "Daily briefing" -> "Daily briefing (7:05 AM)";
// blank -> "Briefing (7:05 AM)". Hours 0 and 12 show as 12.
std::string format_briefing_label(std::string_view label, int hour, int minute);

struct BriefingTrayEntry {
  std::string id;  // "briefing:" + schedule id, or "briefing:" alone
  std::string label;
  bool operator==(const BriefingTrayEntry&) const = default;
};
struct BriefingTrayEntries {
  std::vector<BriefingTrayEntry> top;
  std::optional<std::vector<BriefingTrayEntry>> overflow;  // only with more than two schedules
};

// Tray statuses: (schedule id, status text) pairs. A status that is not blank is shown
// after " · ".
BriefingTrayEntries briefing_tray_entries(const OrderedSchedules& ordered,
                                          const std::vector<std::pair<std::string, std::string>>& statuses);

// The text without leading and trailing Unicode white space.
std::string trim_unicode_space(std::string_view text);

}  // namespace tovrand
