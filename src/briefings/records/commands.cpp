// The ten page commands over the briefing record store, and the store's part of removing an
// account. All run on the main thread; account removal runs on the async runtime, so every
// read-change-append holds the store lock from its read to its last write.
#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>

#include "accounts/hooks.hpp"
#include "app/dispatch.hpp"
#include "briefings/records/store.hpp"

namespace tovrand::briefings {

namespace {

// needs_action, action_type and importance have to be present in the input. The optional ones are
// unset when missing or null, and apply_briefing_extraction copies that unset state into the
// record.
struct ExtractionFields {
  bool needs_action = false;
  std::optional<std::string> action_summary;
  std::string action_type;
  std::optional<std::string> deadline;
  std::string importance;
  std::optional<std::string> action_evidence;
};

// Accepts an object in any member order, or an array in the order of kNames. Both fill the same
// table of pointers, so the type checks are written once. The first failure is returned and no
// partial result leaves the function.
Result<ExtractionFields> read_extraction_fields(const Json& v) {
  ExtractionFields f;
  auto text = [](const Json& e, std::string_view name) -> Result<std::string> {
    if (!e.is_string()) return failf("{} must be a string, got {}", name, json_kind(e));
    return e.get<std::string>();
  };
  // A missing member and an explicit null both give nullopt; any other non-string is an error.
  auto opt_text = [&](const Json* e, std::string_view name) -> Result<std::optional<std::string>> {
    if (!e || e->is_null()) return std::optional<std::string>{};
    auto s = text(*e, name);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>{std::move(*s)};
  };
  const Json* m[6] = {};
  static constexpr std::string_view kNames[6] = {"needsAction", "actionSummary", "actionType",
                                                 "deadline",    "importance",    "actionEvidence"};
  if (v.is_array()) {
    // The array form needs all six slots, with null standing in for an unset optional.
    if (v.size() != 6) return fail("invalid length, expected struct BriefingExtractionFields with 6 elements");
    for (std::size_t i = 0; i < 6; ++i) m[i] = &v[i];
  } else if (v.is_object()) {
    for (std::size_t i = 0; i < 6; ++i) {
      auto it = v.find(std::string(kNames[i]));
      if (it != v.end()) m[i] = &*it;
    }
  } else {
    return failf("invalid type: {}, expected struct BriefingExtractionFields", json_kind(v));
  }
  // Must run before the reads below, which dereference positions 0, 2 and 4 without a test. A
  // required member given as null passes here but fails its type check afterwards.
  for (std::size_t i : {0u, 2u, 4u})
    if (!m[i]) return failf("missing field `{}`", kNames[i]);
  if (!m[0]->is_boolean()) return failf("needsAction must be true or false, got {}", json_kind(*m[0]));
  f.needs_action = m[0]->get<bool>();
  auto summary = opt_text(m[1], kNames[1]);
  if (!summary) return std::unexpected(summary.error());
  f.action_summary = std::move(*summary);
  auto type = text(*m[2], kNames[2]);
  if (!type) return std::unexpected(type.error());
  f.action_type = std::move(*type);
  auto deadline = opt_text(m[3], kNames[3]);
  if (!deadline) return std::unexpected(deadline.error());
  f.deadline = std::move(*deadline);
  auto importance = text(*m[4], kNames[4]);
  if (!importance) return std::unexpected(importance.error());
  f.importance = std::move(*importance);
  auto evidence = opt_text(m[5], kNames[5]);
  if (!evidence) return std::unexpected(evidence.error());
  f.action_evidence = std::move(*evidence);
  return f;
}

// The first three kinds have the same effect on a record in apply_briefing_outcome.
// FellBackToTrash has its own effect and is the only one whose note may be left out.
enum class OutcomeKind { Failed, Skipped, LeftInPlace, FellBackToTrash };
struct Outcome {
  OutcomeKind kind = OutcomeKind::Failed;
  std::optional<std::string> note;
};

// Only the object form is accepted, and members other than `kind` and `note` are ignored. The kind
// is settled first because it decides whether a note is required.
Result<Outcome> read_outcome(const Json& v) {
  if (!v.is_object()) return failf("invalid type: {}, expected internally tagged enum BriefingOutcome", json_kind(v));
  auto kind = v.find("kind");
  if (kind == v.end()) return fail("missing field `kind`");
  if (!kind->is_string()) return failf("kind must be a string, got {}", json_kind(*kind));
  const auto& k = kind->get_ref<const std::string&>();
  Outcome o;
  if (k == "failed")
    o.kind = OutcomeKind::Failed;
  else if (k == "skipped")
    o.kind = OutcomeKind::Skipped;
  else if (k == "leftInPlace")
    o.kind = OutcomeKind::LeftInPlace;
  else if (k == "fellBackToTrash")
    o.kind = OutcomeKind::FellBackToTrash;
  else
    return failf("unknown variant `{}`, expected one of `failed`, `skipped`, `leftInPlace`, `fellBackToTrash`", k);
  auto note = v.find("note");
  if (note == v.end() || note->is_null()) {
    // {"kind":"skipped"} fails for lack of a note, while {"kind":"fellBackToTrash"} is returned
    // with the note unset. A null note counts as missing; an empty string counts as given.
    if (o.kind != OutcomeKind::FellBackToTrash) return fail("missing field `note`");
    return o;
  }
  if (!note->is_string()) return failf("note must be a string, got {}", json_kind(*note));
  o.note = note->get<std::string>();
  return o;
}

// This and the next two are argument checks named in the registrations below. Each runs the full
// parser and drops the value; the handler parses again, so both steps apply the same rules.
Status check_record(const Json& v) {
  auto r = briefing_record_from_value(v);
  if (!r) return std::unexpected(r.error());
  return {};
}
Status check_fields(const Json& v) {
  auto r = read_extraction_fields(v);
  if (!r) return std::unexpected(r.error());
  return {};
}
Status check_outcome(const Json& v) {
  auto r = read_outcome(v);
  if (!r) return std::unexpected(r.error());
  return {};
}

Json to_json_list(const std::vector<BriefingRecord>& records) {
  Json out = Json::array();
  for (auto& r : records) out.push_back(briefing_record_to_json(r));
  return out;
}

// No list means no filter, but a list that is present and empty matches nothing. With accounts
// ["a"], a record of account "b" is left out.
bool in_list(const std::optional<std::vector<std::string>>& list, const std::string& value) {
  if (!list) return true;
  return std::find(list->begin(), list->end(), value) != list->end();
}

// Newest first; equal times keep store order.
void sort_newest_first(std::vector<BriefingRecord>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const BriefingRecord& a, const BriefingRecord& b) { return a.ts > b.ts; });
}

// Read (under the lock), find the id, change, append, compact. False when no record has it.
template <class Change>
CommandResult change_record(const AppHandle& app, const std::string& id, Change&& change) {
  // The lock spans read, append and compaction. The whole record is written back, not just the
  // changed fields, so a change made by another thread between the read and the append would be
  // undone by this older copy.
  std::lock_guard lk(briefings_lock());
  auto loaded = load_briefing_records();
  if (!loaded) return std::unexpected(CommandError(loaded.error()));
  auto it = std::find_if(loaded->begin(), loaded->end(), [&](const BriefingRecord& r) { return r.id == id; });
  if (it == loaded->end()) return Json(false);
  // Moved out of the loaded list, which is not used again after this point.
  BriefingRecord changed = std::move(*it);
  change(changed);
  // Nothing is edited in place: the changed record is appended in full under the id it had.
  // Compaction runs only after the append has succeeded, and the answer is true whatever
  // compaction does.
  if (auto st = append_briefing_record(changed); !st) return std::unexpected(CommandError(st.error()));
  compact_briefing_records(app);
  return Json(true);
}

// Status and time are set together, so a record never keeps the time of an earlier status. The
// record's current status is not looked at: any record with that id is changed, and an unknown id
// answers false.
CommandResult set_action_status(const AppHandle& app, const std::string& id, ActionStatus status,
                                std::optional<std::int64_t> at) {
  return change_record(app, id, [&](BriefingRecord& r) {
    r.action_status = status;
    r.resolved_at = at;
  });
}

void register_briefing_record_commands(CommandTable& t) {
  t.add_sync("record_briefing_record", {record("record", check_record)}, [](CommandContext& c) -> CommandResult {
    // The record is appended as given, without a search for an existing one with the same id.
    auto r = briefing_record_from_value(c.args.rec("record"));
    if (!r) return std::unexpected(CommandError(r.error()));
    std::lock_guard lk(briefings_lock());
    if (auto st = append_briefing_record(*r); !st) return std::unexpected(CommandError(st.error()));
    compact_briefing_records(c.app);
    return Json(nullptr);
  });

  t.add_sync("query_briefing_records",
             {req("start", ArgType::I64), req("end", ArgType::I64), opt("accountIds", ArgType::StringList),
              opt("dispositions", ArgType::StringList), opt("needsActionOnly", ArgType::Bool)},
             [](CommandContext& c) -> CommandResult {
               auto loaded = load_briefing_records();
               if (!loaded) return std::unexpected(CommandError(loaded.error()));
               auto start = c.args.i64("start");
               auto end = c.args.i64("end");
               auto accounts = c.args.opt_list("accountIds");
               auto dispositions = c.args.opt_list("dispositions");
               bool needs_only = c.args.opt_bool("needsActionOnly").value_or(false);
               std::vector<BriefingRecord> out;
               for (auto& r : *loaded) {
                 // Both ends are included: a record with ts equal to `start` or `end` is returned.
                 if (r.ts < start || r.ts > end) continue;
                 if (!in_list(accounts, r.account_id) || !in_list(dispositions, r.disposition)) continue;
                 // A record whose needs_action is unset is treated like one where it is false.
                 if (needs_only && !(r.needs_action && *r.needs_action)) continue;
                 // Moving is fine because each loaded record is visited once and the loaded list
                 // is then dropped.
                 out.push_back(std::move(r));
               }
               sort_newest_first(out);
               return to_json_list(out);
             });

  t.add_sync("list_open_briefing_actions", {opt("accountIds", ArgType::StringList)},
             [](CommandContext& c) -> CommandResult {
               auto loaded = load_briefing_records();
               if (!loaded) return std::unexpected(CommandError(loaded.error()));
               auto accounts = c.args.opt_list("accountIds");
               std::vector<BriefingRecord> out;
               // No time window here: an open action is listed however old its record is.
               for (auto& r : *loaded)
                 if (r.action_status == ActionStatus::Open && in_list(accounts, r.account_id))
                   out.push_back(std::move(r));
               sort_newest_first(out);
               return to_json_list(out);
             });

  t.add_sync("get_briefing_records_by_ids", {req("ids", ArgType::StringList)}, [](CommandContext& c) -> CommandResult {
    std::lock_guard lk(briefings_lock());
    auto loaded = load_briefing_records();
    if (!loaded) return std::unexpected(CommandError(loaded.error()));
    // The map points into `loaded`, so that list must not be resized or moved from until the
    // answer is built. emplace keeps the first entry if an id occurs twice.
    std::unordered_map<std::string, const BriefingRecord*> by_id;
    for (auto& r : *loaded) by_id.emplace(r.id, &r);
    std::set<std::string> taken;
    Json out = Json::array();
    // The answer follows the order of the request, not of the store. Unknown ids are left out
    // without an error and repeated ones appear once: ["b","x","b","a"] with no record "x" gives
    // b, a.
    for (auto& id : c.args.list("ids")) {
      auto it = by_id.find(id);
      if (it == by_id.end() || !taken.insert(id).second) continue;
      out.push_back(briefing_record_to_json(*it->second));
    }
    return out;
  });

  t.add_sync("resolve_briefing_action", {req("id", ArgType::String), req("resolvedAt", ArgType::I64)},
             [](CommandContext& c) -> CommandResult {
               return set_action_status(c.app, c.args.str("id"), ActionStatus::Completed, c.args.i64("resolvedAt"));
             });
  t.add_sync("dismiss_briefing_action", {req("id", ArgType::String), req("dismissedAt", ArgType::I64)},
             [](CommandContext& c) -> CommandResult {
               // The dismissal time is stored in resolved_at, the same field a completed action
               // uses; the status tells the two apart.
               return set_action_status(c.app, c.args.str("id"), ActionStatus::Dismissed, c.args.i64("dismissedAt"));
             });
  t.add_sync("reopen_briefing_action", {req("id", ArgType::String)}, [](CommandContext& c) -> CommandResult {
    // nullopt clears resolved_at, so a reopened action carries no time.
    return set_action_status(c.app, c.args.str("id"), ActionStatus::Open, std::nullopt);
  });

  t.add_sync("apply_briefing_extraction", {req("id", ArgType::String), record("fields", check_fields)},
             [](CommandContext& c) -> CommandResult {
               auto fields = read_extraction_fields(c.args.rec("fields"));
               if (!fields) return std::unexpected(CommandError(fields.error()));
               // The lambda borrows `fields` by reference, which works because change_record calls
               // it before returning.
               return change_record(c.app, c.args.str("id"), [&](BriefingRecord& r) {
                 // All six fields are replaced, so an unset summary, deadline or evidence clears
                 // what the record had before.
                 r.needs_action = fields->needs_action;
                 r.action_summary = fields->action_summary;
                 r.action_type = fields->action_type;
                 r.deadline = fields->deadline;
                 r.importance = fields->importance;
                 r.action_evidence = fields->action_evidence;
                 r.analysis_source = "llm";
                 // Only true touches the status. With needsAction false the record keeps the
                 // status it had, so an action that was completed, dismissed or open stays that
                 // way.
                 if (fields->needs_action) r.action_status = ActionStatus::Open;
               });
             });

  t.add_sync("apply_briefing_outcome", {req("id", ArgType::String), record("outcome", check_outcome)},
             [](CommandContext& c) -> CommandResult {
               auto outcome = read_outcome(c.args.rec("outcome"));
               if (!outcome) return std::unexpected(CommandError(outcome.error()));
               return change_record(c.app, c.args.str("id"), [&](BriefingRecord& r) {
                 // The fallback records the message as filtered and trashed and leaves
                 // `unsubscribed` alone. Evidence changes only when a note was given.
                 if (outcome->kind == OutcomeKind::FellBackToTrash) {
                   r.disposition = "filtered";
                   r.action_taken = "trashed";
                   if (outcome->note) r.evidence = append_evidence_note(r.evidence, *outcome->note);
                   return;
                 }
                 // Failed, skipped and left in place all end the same way: the message counts as
                 // allowed, with no action taken and not unsubscribed. Only the note tells them
                 // apart in the record.
                 r.disposition = "allowed";
                 r.action_taken.reset();
                 r.unsubscribed = false;
                 // read_outcome has refused these kinds without a note, so the empty fallback is
                 // not reached.
                 r.evidence = append_evidence_note(r.evidence, outcome->note.value_or(""));
               });
             });

  t.add_sync("clear_briefing_records", {}, [](CommandContext& c) -> CommandResult {
    if (auto st = clear_briefing_records(c.app); !st) return std::unexpected(CommandError(st.error()));
    return Json(nullptr);
  });
}

// Built during initialisation of this file's globals, which hands the registration function over
// without a call from elsewhere in this file.
const CommandRegistrar reg(register_briefing_record_commands);

// Removing an account drops its records (and, through the bodies store, their bodies).
const bool removal_hook_set = [] {
  // The surrounding lambda is called at once, and the bool exists so that this call runs while
  // globals are initialised. The hook captures nothing: the app handle and account id arrive with
  // each call, and the result of remove_account_briefings is passed back to the caller.
  set_briefings_removal_hook(
      [](const AppHandle& app, const std::string& account_id) { return remove_account_briefings(app, account_id); });
  return true;
}();

}  // namespace
}  // namespace tovrand::briefings
