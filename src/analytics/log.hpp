#pragma once
// The local analytics log: analytics.jsonl in the app data folder, one event per line for
// every outcome the page reports. Past 1,050,000 lines the oldest are moved to
// analytics.1.jsonl, which nothing reads back, leaving the newest 1,000,000.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace tovrand::analytics {

inline constexpr std::size_t kRotateAbove = 1'050'000;
inline constexpr std::size_t kKeepLines = 1'000'000;

struct AnalyticsEvent {
  std::string id;
  std::int64_t ts = 0;
  std::string account_id;
  std::string action;
  std::optional<std::string> matched_rule_id;
  std::optional<std::string> category;
  std::optional<double> confidence;
  std::optional<std::string> activity_item_id;
  // The id of an earlier event of the same message that did nothing ("allowed", "error") and
  // that this outcome stands in for: the queries then count the message once.
  std::optional<std::string> replaces;
};

// The compact line (without its line feed): members in order, absent ones left out,
// confidence with a fraction (85 → 85.0).
std::string serialize_analytics_event(const AnalyticsEvent& e);
// One line; nullopt when it is not an event.
std::optional<AnalyticsEvent> parse_analytics_line(std::string_view line);

Result<std::filesystem::path> analytics_path();          // creates the app data folder
Result<std::filesystem::path> rotated_analytics_path();  // creates nothing

// Appends the event, then rotates when the log has grown past the limit.
Status record_analytics_event(const AnalyticsEvent& e);
Status clear_analytics();

// Hands every readable event of analytics.jsonl to `on_event` in file order, without holding
// them all; bad lines (unparsable, not UTF-8) are skipped. Never fails.
void for_each_analytics_event(const std::function<void(const AnalyticsEvent&)>& on_event);

// Completes or clears up a rotation that a killed run left half done (at start; the first
// event of a run does it too), and removes the temporary files it may have left.
void finish_interrupted_rotation();

// Tests only: forget the line count kept in memory (and that the start was cleared up).
void reset_line_count_for_tests();
// Tests only: rotate past `rotate_above` lines down to the newest `keep_lines`.
void set_rotation_limits_for_tests(std::size_t rotate_above, std::size_t keep_lines);

}  // namespace tovrand::analytics
