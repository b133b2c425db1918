/*
 * Turns briefing records into JSON and back, and builds the evidence text that a record carries.
 * Reading runs from a text line to a parsed value to one `read_member` call per member, and the
 * first failure ends the read with its message. Both the object form and the array form go through
 * the same member numbers, which are positions in `kMembers`. Writing goes the other way through
 * `briefing_record_to_json`, which leaves absent optional members out. The functions share no
 * mutable state, so they need no lock.
 */
#include "briefings/records/record.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "util/text.hpp"
#include "util/json_flat.hpp"

namespace tovrand::briefings {

namespace {

namespace txt = tovrand::text;

// The position of a name is its number in `read_member` and `is_required`, and its place in the
// array form. Moving or inserting a name here without changing those switches and tests would put
// values into the wrong fields.
constexpr std::array<std::string_view, 26> kMembers = {
    "id",         "ts",           "accountId",     "messageId",  "threadId",       "uid",
    "uidValidity", "from",        "subject",       "disposition", "actionTaken",   "unsubscribed",
    "category",   "confidence",   "matchedRuleId", "needsAction", "actionSummary", "actionType",
    "deadline",   "importance",   "evidence",      "actionEvidence", "analysisSource", "actionStatus",
    "resolvedAt", "schemaVersion"};

// Compares names exactly, case included; -1 tells the caller that the name is unknown.
int member_index(std::string_view name) {
  for (std::size_t i = 0; i < kMembers.size(); ++i)
    if (kMembers[i] == name) return static_cast<int>(i);
  return -1;
}

Status read_string(const Json& v, std::string_view name, std::string& out) {
  if (!v.is_string()) return failf("{} must be a string, got {}", name, json_kind(v));
  out = v.get<std::string>();
  return {};
}

// Null leaves `out` as it was, which is empty because the callers start from a fresh record. An
// empty string is kept as a present value, not treated as absent.
Status read_opt_string(const Json& v, std::string_view name, std::optional<std::string>& out) {
  if (v.is_null()) return {};
  std::string s;
  if (auto st = read_string(v, name, s); !st) return st;
  out = std::move(s);
  return {};
}

Status read_i64(const Json& v, std::string_view name, std::int64_t& out) {
  auto i = json_integer_in(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  if (!i) return failf("{} must be a signed 64-bit integer, got {}", name, json_kind(v));
  out = *i;
  return {};
}

// The range is checked before the cast, so 4294967296 or -1 is refused and not wrapped.
Status read_u32(const Json& v, std::string_view name, std::uint32_t& out) {
  auto u = json_unsigned_in(v, 4'294'967'295ULL);
  if (!u) return failf("{} must be an integer from 0 to 4294967295, got {}", name, json_kind(v));
  out = static_cast<std::uint32_t>(*u);
  return {};
}

// Accepts two spellings of the same status: the string "open", or an object with that one key and
// a null value, {"open": null}. An object with two keys, or with a value other than null, ends in
// the error at the bottom.
Result<ActionStatus> read_status(const Json& v) {
  auto by_name = [](std::string_view s) -> std::optional<ActionStatus> {
    if (s == "open") return ActionStatus::Open;
    if (s == "completed") return ActionStatus::Completed;
    if (s == "dismissed") return ActionStatus::Dismissed;
    return std::nullopt;
  };
  if (v.is_string()) {
    if (auto s = by_name(v.get_ref<const std::string&>())) return *s;
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    if (auto s = by_name(v.begin().key())) return *s;
  }
  return fail("actionStatus must be one of `open`, `completed`, `dismissed`");
}

// Reads member `index` from `v` into the record. Null is absence for optional members only.
Status read_member(BriefingRecord& r, int index, const Json& v) {
  std::string_view name = kMembers[static_cast<std::size_t>(index)];
  switch (index) {
    case 0: return read_string(v, name, r.id);
    case 1: return read_i64(v, name, r.ts);
    case 2: return read_string(v, name, r.account_id);
    case 3: return read_opt_string(v, name, r.message_id);
    case 4: return read_opt_string(v, name, r.thread_id);
    // The two numbers share one reader, and `index` picks the field. The value goes through a
    // local, so a failed read leaves the field absent.
    case 5:
    case 6: {
      if (v.is_null()) return {};
      std::uint32_t u = 0;
      if (auto st = read_u32(v, name, u); !st) return st;
      (index == 5 ? r.uid : r.uid_validity) = u;
      return {};
    }
    case 7: return read_string(v, name, r.from);
    case 8: return read_string(v, name, r.subject);
    case 9: return read_string(v, name, r.disposition);
    case 10: return read_opt_string(v, name, r.action_taken);
    // Null gets no absent meaning here since the field is a plain bool; the callers refuse it
    // earlier with their own message.
    case 11:
      if (!v.is_boolean()) return failf("unsubscribed must be true or false, got {}", json_kind(v));
      r.unsubscribed = v.get<bool>();
      return {};
    case 12: return read_opt_string(v, name, r.category);
    // Null reads as absent, so a confidence that was not finite and was written as null comes back
    // as no confidence at all.
    case 13:
      if (v.is_null()) return {};
      if (!v.is_number()) return failf("confidence must be a number, got {}", json_kind(v));
      r.confidence = v.get<double>();
      return {};
    case 14: return read_opt_string(v, name, r.matched_rule_id);
    case 15:
      if (v.is_null()) return {};
      if (!v.is_boolean()) return failf("needsAction must be true or false, got {}", json_kind(v));
      r.needs_action = v.get<bool>();
      return {};
    case 16: return read_opt_string(v, name, r.action_summary);
    case 17: return read_opt_string(v, name, r.action_type);
    case 18: return read_opt_string(v, name, r.deadline);
    case 19: return read_opt_string(v, name, r.importance);
    case 20: return read_opt_string(v, name, r.evidence);
    case 21: return read_opt_string(v, name, r.action_evidence);
    case 22: return read_string(v, name, r.analysis_source);
    // Null has to be taken out first, because `read_status` would refuse it.
    case 23: {
      if (v.is_null()) return {};
      auto s = read_status(v);
      if (!s) return std::unexpected(s.error());
      r.action_status = *s;
      return {};
    }
    case 24: {
      if (v.is_null()) return {};
      std::int64_t i = 0;
      if (auto st = read_i64(v, name, i); !st) return st;
      r.resolved_at = i;
      return {};
    }
    case 25: return read_u32(v, name, r.schema_version);
    default: return {};
  }
}

// `unsubscribed` (11) is not in this list: it may be missing and then stays false. The callers
// still name 11 beside this test, since an explicit null for it is an error.
bool is_required(int index) {
  // id, ts, accountId, from, subject, disposition, analysisSource, schemaVersion.
  return index == 0 || index == 1 || index == 2 || index == 7 || index == 8 || index == 9 || index == 22 ||
         index == 25;
}

}  // namespace

// These spellings must stay the same as those in `read_status`, or a written record could not be
// read back.
std::string_view action_status_name(ActionStatus s) {
  switch (s) {
    case ActionStatus::Open: return "open";
    case ActionStatus::Completed: return "completed";
    case ActionStatus::Dismissed: return "dismissed";
  }
  // Reached only by a value outside the enum; it gives the function a result on that path too.
  return "open";
}

Json briefing_record_to_json(const BriefingRecord& r) {
  Json o = Json::object();
  o["id"] = r.id;
  o["ts"] = r.ts;
  o["accountId"] = r.account_id;
  if (r.message_id) o["messageId"] = *r.message_id;
  if (r.thread_id) o["threadId"] = *r.thread_id;
  if (r.uid) o["uid"] = *r.uid;
  if (r.uid_validity) o["uidValidity"] = *r.uid_validity;
  o["from"] = r.from;
  o["subject"] = r.subject;
  o["disposition"] = r.disposition;
  if (r.action_taken) o["actionTaken"] = *r.action_taken;
  o["unsubscribed"] = r.unsubscribed;
  if (r.category) o["category"] = *r.category;
  if (r.confidence) {
    // The writer shows a fraction on whole numbers (90.0) because the value is a double.
    if (std::isfinite(*r.confidence))
      o["confidence"] = *r.confidence;
    else
      o["confidence"] = nullptr;
  }
  if (r.matched_rule_id) o["matchedRuleId"] = *r.matched_rule_id;
  if (r.needs_action) o["needsAction"] = *r.needs_action;
  if (r.action_summary) o["actionSummary"] = *r.action_summary;
  if (r.action_type) o["actionType"] = *r.action_type;
  if (r.deadline) o["deadline"] = *r.deadline;
  if (r.importance) o["importance"] = *r.importance;
  if (r.evidence) o["evidence"] = *r.evidence;
  if (r.action_evidence) o["actionEvidence"] = *r.action_evidence;
  o["analysisSource"] = r.analysis_source;
  if (r.action_status) o["actionStatus"] = std::string(action_status_name(*r.action_status));
  if (r.resolved_at) o["resolvedAt"] = *r.resolved_at;
  o["schemaVersion"] = r.schema_version;
  return o;
}

std::string serialize_briefing_record(const BriefingRecord& r) { return dump_json(briefing_record_to_json(r)); }

// Null is checked here, before `read_member`, so that required members get the "must not be null"
// message instead of a type error.
Result<BriefingRecord> briefing_record_from_value(const Json& v) {
  BriefingRecord r;
  std::array<bool, 26> seen{};
  if (v.is_array()) {
    // The length must match exactly, so no member can be missing in this form and `seen` is not
    // needed. Optional members are given as null in their place.
    if (v.size() != 26) return fail("expected an array of 26 elements (the members in order)");
    for (int i = 0; i < 26; ++i) {
      const Json& e = v[static_cast<std::size_t>(i)];
      if (e.is_null() && (is_required(i) || i == 11))
        return failf("{} must not be null", kMembers[static_cast<std::size_t>(i)]);
      if (auto st = read_member(r, i, e); !st) return std::unexpected(st.error());
    }
    return r;
  }
  if (!v.is_object()) return failf("expected an object, got {}", json_kind(v));
  for (auto it = v.begin(); it != v.end(); ++it) {
    int i = member_index(it.key());
    // The record has no place for them, so a rewrite of the file after a load loses them as well.
    if (i < 0) continue;  // unknown members are dropped
    // A second known member of the same name refuses the whole record; neither value wins.
    if (seen[static_cast<std::size_t>(i)]) return failf("duplicate member `{}`", it.key());
    seen[static_cast<std::size_t>(i)] = true;
    if (it.value().is_null() && (is_required(i) || i == 11)) return failf("{} must not be null", it.key());
    if (auto st = read_member(r, i, it.value()); !st) return std::unexpected(st.error());
  }
  // Runs after the loop because members may come in any order. With several missing, the one
  // earliest in `kMembers` is named.
  for (int i = 0; i < 26; ++i)
    if (is_required(i) && !seen[static_cast<std::size_t>(i)])
      return failf("missing member `{}`", kMembers[static_cast<std::size_t>(i)]);
  return r;
}

Result<BriefingRecord> briefing_record_from_json(std::string_view line) {
  auto v = parse_json_line(line);
  if (!v) return std::unexpected(v.error());
  return briefing_record_from_value(*v);
}

// Joins first and cleans afterwards, so the old evidence is cleaned again with the note. For
// example, "a", tab, "b" with the note "c" becomes "a b | c". With absent or empty evidence the
// separator is left out.
std::string append_evidence_note(const std::optional<std::string>& evidence, std::string_view note) {
  std::string joined;
  if (evidence && !evidence->empty()) {
    joined = *evidence;
    joined += " | ";
  }
  joined += note;

  // Covers control characters, zero-width characters, the marks that change text direction, and
  // the byte order mark.
  auto removed = [](char32_t c) {
    return c <= 0x1F || c == 0x7F || (c >= 0x200B && c <= 0x200D) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
  };
  // White space first (tab and line breaks are white space, not removed controls), then the
  // removals, then the trim; counted in Unicode scalar values.
  std::u32string cps;
  std::size_t i = 0;
  bool in_ws = false;
  while (i < joined.size()) {
    char32_t c = txt::next_cp(joined, i);
    if (txt::is_white_space(c)) {
      if (!in_ws) cps.push_back(U' ');
      in_ws = true;
      continue;
    }
    // A removed character still ends a run of white space, which gives the same result as folding
    // the whole text first and removing afterwards. A space, U+200B and another space therefore
    // leave two spaces.
    in_ws = false;
    if (removed(c)) continue;
    cps.push_back(c);
  }
  // Trimming comes last because removals can leave more than one space at either end.
  std::size_t b = 0, e = cps.size();
  while (b < e && txt::is_white_space(cps[b])) ++b;
  while (e > b && txt::is_white_space(cps[e - 1])) --e;
  std::u32string body = cps.substr(b, e - b);
  // Exactly 300 code points pass unchanged, while 301 are cut to 299 plus the ellipsis, 300 again.
  // Cutting code points and not bytes keeps the UTF-8 output whole.
  if (body.size() > 300) {
    body.resize(299);
    body.push_back(U'\u2026');
  }
  std::string out;
  for (char32_t c : body) txt::append_utf8(out, c);
  return out;
}

}  // namespace tovrand::briefings
