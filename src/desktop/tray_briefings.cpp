/*
 * Turns briefing schedules into tray menu entries. order_schedules_by_recency puts the one whose
 * time of day passed last in front, and briefing_tray_entries labels them in that order and
 * decides which go into the overflow list. Each id is "briefing:" plus the schedule's id, the form
 * the tray's menu handler expects.
 */
#include "desktop/tray_briefings.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace tovrand {

namespace {

std::string time_text(int hour, int minute) {
  // Hours 0 and 12 both read as 12: 0:05 becomes "12:05 AM" and 13:05 becomes "1:05 PM".
  int h12 = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("{}:{:02} {}", h12, minute, hour < 12 ? "AM" : "PM");
}

std::string entry_label(const TraySchedule& s, const std::vector<std::pair<std::string, std::string>>& statuses) {
  std::string label = format_briefing_label(s.label, s.hour, s.minute);
  for (auto& [id, text] : statuses)
    if (id == s.id) {
      // A blank status leaves the label bare, and the first match for the id ends the search.
      auto t = trim_unicode_space(text);
      if (!t.empty()) label += " \u00B7 " + t;
      break;
    }
  return label;
}

}  // namespace

std::string trim_unicode_space(std::string_view t) { return std::string(text::trim(t)); }

OrderedSchedules order_schedules_by_recency(std::vector<TraySchedule> schedules, std::int64_t now_secs) {
  // Seconds since the schedule's time of day last passed, in unsigned 32-bit arithmetic so a
  // hand-edited hour above 23 sorts where it always has.
  auto age = [&](const TraySchedule& s) {
    auto now = static_cast<std::uint32_t>(now_secs);
    auto at = static_cast<std::uint32_t>(s.hour) * 3600u + static_cast<std::uint32_t>(s.minute) * 60u;
    // The added day keeps the difference from wrapping below zero. At 08:00 a 09:00 schedule gives
    // 28800 + 86400 - 32400 = 82800, so it counts as 23 hours old.
    return (now + 86400u - at) % 86400u;
  };
  // Stable, so schedules with the same time keep the order they came in.
  std::stable_sort(schedules.begin(), schedules.end(),
                   [&](const TraySchedule& a, const TraySchedule& b) { return age(a) < age(b); });
  OrderedSchedules out;
  out.more_than_two = schedules.size() > 2;
  if (schedules.empty()) return out;
  out.primary = schedules.front();
  out.others.assign(schedules.begin() + 1, schedules.end());
  return out;
}

std::string format_briefing_label(std::string_view label, int hour, int minute) {
  auto time = time_text(hour, minute);
  auto trimmed = trim_unicode_space(label);
  if (trimmed.empty()) return "Briefing (" + time + ")";
  // Avoids a doubled word: "Daily briefing" stays as it is, while "Morning" becomes "Morning
  // Briefing".
  if (text::to_lower(trimmed).ends_with("briefing")) return trimmed + " (" + time + ")";
  return trimmed + " Briefing (" + time + ")";
}

BriefingTrayEntries briefing_tray_entries(const OrderedSchedules& ordered,
                                          const std::vector<std::pair<std::string, std::string>>& statuses) {
  BriefingTrayEntries out;
  if (!ordered.primary) {
    out.top.push_back({"briefing:", "Briefings\u2026"});
    return out;
  }
  out.top.push_back({"briefing:" + ordered.primary->id, entry_label(*ordered.primary, statuses)});
  std::vector<BriefingTrayEntry> rest;
  for (auto& s : ordered.others) rest.push_back({"briefing:" + s.id, entry_label(s, statuses)});
  // Three schedules give one top entry and two in the overflow; two schedules both stay on top and
  // the overflow stays unset.
  if (ordered.more_than_two) out.overflow = std::move(rest);
  else out.top.insert(out.top.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace tovrand
