#pragma once
// A briefing record: what was decided and done with one new message of a live account, what
// the model found it asks of the user, and where that action stands. One compact JSON object
// per line of briefings.jsonl, and the element of the record commands' results.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tovrand::briefings {

enum class ActionStatus { Open, Completed, Dismissed };
std::string_view action_status_name(ActionStatus s);

struct BriefingRecord {
  std::string id;
  std::int64_t ts = 0;
  std::string account_id;
  std::optional<std::string> message_id;
  std::optional<std::string> thread_id;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> uid_validity;
  std::string from;
  std::string subject;
  std::string disposition;
  std::optional<std::string> action_taken;
  bool unsubscribed = false;
  std::optional<std::string> category;
  std::optional<double> confidence;
  std::optional<std::string> matched_rule_id;
  std::optional<bool> needs_action;
  std::optional<std::string> action_summary;
  std::optional<std::string> action_type;
  std::optional<std::string> deadline;
  std::optional<std::string> importance;
  std::optional<std::string> evidence;
  std::optional<std::string> action_evidence;
  std::string analysis_source;
  std::optional<ActionStatus> action_status;
  std::optional<std::int64_t> resolved_at;
  std::uint32_t schema_version = 0;
};

// Compact JSON object text: the nine required members always, optional ones when present,
// `confidence` always with a fraction (90 → 90.0; not finite → null). Never fails.
std::string serialize_briefing_record(const BriefingRecord& r);
Json briefing_record_to_json(const BriefingRecord& r);

// One line of text (white space around the value allowed) or a parsed value; object form
// with members in any order, or the 26-element array form. The error says why.
Result<BriefingRecord> briefing_record_from_json(std::string_view line);
Result<BriefingRecord> briefing_record_from_value(const Json& v);

// The evidence with a note appended: " | " between them, white space folded, control and
// direction characters removed, trimmed, at most 300 characters (299 + "…").
std::string append_evidence_note(const std::optional<std::string>& evidence, std::string_view note);

}  // namespace tovrand::briefings
