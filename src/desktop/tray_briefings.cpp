#include "desktop/tray_briefings.hpp"

#include <algorithm>

namespace tovrand {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at `i` (UTF-8); `len` receives its length (1 for a bad byte).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b < 0x80) { len = 1; return b; }
  if ((b & 0xE0) == 0xC0 && cont(1)) { len = 2; return (char32_t(b & 0x1F) << 6) | at(1); }
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) { len = 3; return (char32_t(b & 0x0F) << 12) | (at(1) << 6) | at(2); }
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return (char32_t(b & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
  }
  len = 1;
  return 0xFFFD;
}

std::string time_text(int hour, int minute) {
  int h12 = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("{}:{:02} {}", h12, minute, hour < 12 ? "AM" : "PM");
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string entry_label(const TraySchedule& s, const std::vector<std::pair<std::string, std::string>>& statuses) {
  std::string label = format_briefing_label(s.label, s.hour, s.minute);
  for (auto& [id, text] : statuses)
    if (id == s.id) {
      auto t = trim_unicode_space(text);
      if (!t.empty()) label += " \u00B7 " + t;
      break;
    }
  return label;
}

}  // namespace

std::string trim_unicode_space(std::string_view text) {
  std::size_t start = 0, end = text.size();
  // Leading run.
  while (start < end) {
    std::size_t len = 1;
    if (!is_white_space(decode_at(text, start, len))) break;
    start += len;
  }
  // Trailing run: walk forward and remember the end of the last non-space character.
  std::size_t last = start;
  for (std::size_t i = start; i < end;) {
    std::size_t len = 1;
    bool ws = is_white_space(decode_at(text, i, len));
    i += len;
    if (!ws) last = i;
  }
  return std::string(text.substr(start, last - start));
}

OrderedSchedules order_schedules_by_recency(std::vector<TraySchedule> schedules, std::int64_t now_secs) {
  // Seconds since the schedule's time of day last passed, in unsigned 32-bit arithmetic so a
  // hand-edited hour above 23 sorts where it always has.
  auto age = [&](const TraySchedule& s) {
    auto now = static_cast<std::uint32_t>(now_secs);
    auto at = static_cast<std::uint32_t>(s.hour) * 3600u + static_cast<std::uint32_t>(s.minute) * 60u;
    return (now + 86400u - at) % 86400u;
  };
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
  if (ascii_lower(trimmed).ends_with("briefing")) return trimmed + " (" + time + ")";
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
  if (ordered.more_than_two) out.overflow = std::move(rest);
  else out.top.insert(out.top.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace tovrand
