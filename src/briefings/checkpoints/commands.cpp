// The eight commands over briefing_checkpoints.jsonl. Each holds the file's lock for its whole
// body, so an append and its compaction are one step for every other command.
#include <algorithm>
#include <filesystem>
#include <mutex>

#include "app/dispatch.hpp"
#include "briefings/checkpoints/checkpoints.hpp"
#include "util/app_log.hpp"
#include "util/files.hpp"
#include "util/jsonl.hpp"

namespace tovrand::briefing_checkpoints {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCompactAbove = 2200;
constexpr std::size_t kKeep = 2000;

// The mutex is not recursive, so code running under it, including the bodies given to
// with_checkpoints, must not take it again. As a function-local static it is initialised on first
// use.
std::mutex& checkpoints_lock() {
  static std::mutex m;
  return m;
}

// The error_code overload keeps a failed folder creation from throwing. This function itself fails
// only when app_data_dir does.
Result<fs::path> checkpoints_path() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  return *dir / "briefing_checkpoints.jsonl";
}

// Every readable checkpoint in file order. A missing file is none; other failures are the
// error, so a command never answers "nothing" for a file it could not read.
Result<std::vector<BriefingCheckpoint>> read_checkpoints(const fs::path& path) {
  // A line that does not parse is skipped and its number kept for the log, so one bad line does
  // not hide the rest. Lines of only spaces and tabs are skipped without being logged. Skipped
  // lines are not in the result, so a caller that writes the list back leaves them out of the
  // file.
  std::vector<BriefingCheckpoint> out;
  std::vector<std::size_t> unreadable;
  auto report = read_jsonl_lines(path, [&](std::string_view line, std::size_t number) {
    auto c = checkpoint_from_line(line);
    if (c)
      out.push_back(std::move(*c));
    else if (line.find_first_not_of(" \t") != std::string_view::npos)
      unreadable.push_back(number);
  });
  if (!report) return std::unexpected(report.error());
  if (!report->invalid_utf8_lines.empty() || !unreadable.empty())
    app_logf("[tovrand:briefings] stage=skip_lines file=briefing_checkpoints.jsonl unreadable={} invalid_utf8={}",
             describe_skipped_lines(unreadable), describe_skipped_lines(report->invalid_utf8_lines));
  return out;
}

// Replaces the file's content with exactly this list, in this order. The caller holds the lock
// from its read to this write; otherwise an append in between would be lost.
Status write_checkpoints(const fs::path& path, const std::vector<BriefingCheckpoint>& list) {
  std::vector<std::string> lines;
  lines.reserve(list.size());
  for (auto& c : list) lines.push_back(dump_json(checkpoint_to_json(c)));
  return rewrite_jsonl(path, lines);
}

// Called with the lock already held. It returns nothing because the checkpoint was appended before
// it ran, so a failure here must not turn that command into an error.
void compact_checkpoints(const fs::path& path) {
  auto count = count_jsonl_lines(path);
  // This counts lines of the file, while the list below holds only the readable checkpoints, so
  // the list can be shorter than the count.
  if (!count || *count <= kCompactAbove) return;
  auto list = read_checkpoints(path);
  if (!list) return;
  // Newest here means last in the file, not the highest generated_at. With 2,201 checkpoints the
  // first 201 go. The size test keeps the end iterator from landing before begin when fewer than
  // 2,000 were readable.
  if (list->size() > kKeep) list->erase(list->begin(), list->end() - static_cast<std::ptrdiff_t>(kKeep));
  // Housekeeping after an append that landed: the next append tries again.
  if (auto st = write_checkpoints(path, *list); !st)
    app_logf("[tovrand:briefings] stage=compact_checkpoints status=error err={}", st.error());
}

// The pointers refer to elements of the caller's list, which has to stay alive and unchanged until
// this returns.
Json to_json_list(const std::vector<const BriefingCheckpoint*>& list) {
  Json out = Json::array();
  for (auto* c : list) out.push_back(checkpoint_to_json(*c));
  return out;
}

// The sort is stable, so checkpoints with equal times stay in file order, the earlier line first.
void newest_first(std::vector<const BriefingCheckpoint*>& list) {
  std::stable_sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->generated_at > b->generated_at; });
}

// Argument check for record_briefing_checkpoint. The parsed value is dropped and the handler
// parses again to get the struct.
Status check_checkpoint(const Json& v) {
  auto c = checkpoint_from_value(v);
  if (!c) return std::unexpected(c.error());
  return {};
}

// Runs `body` with the lock held and the file read.
template <class Body>
CommandResult with_checkpoints(Body&& body) {
  // The lock covers path, read and body, and is released on return. The list dies then too, so a
  // body has to build its JSON before returning and keep no pointers. Changes a body makes to the
  // list reach the file only if it writes them.
  std::lock_guard lk(checkpoints_lock());
  auto path = checkpoints_path();
  if (!path) return std::unexpected(CommandError(path.error()));
  auto list = read_checkpoints(*path);
  if (!list) return std::unexpected(CommandError(list.error()));
  return body(*path, *list);
}

void register_checkpoint_commands(CommandTable& t) {
  t.add_sync("record_briefing_checkpoint", {record("checkpoint", check_checkpoint)},
             [](CommandContext& c) -> CommandResult {
               // Parsed before the lock is taken, so other commands do not wait for it.
               auto cp = checkpoint_from_value(c.args.rec("checkpoint"));
               if (!cp) return std::unexpected(CommandError(cp.error()));
               std::lock_guard lk(checkpoints_lock());
               auto path = checkpoints_path();
               if (!path) return std::unexpected(CommandError(path.error()));
               // Appends without reading the file first, so an id that is already there simply
               // gets a second line.
               if (auto st = append_jsonl_line(*path, dump_json(checkpoint_to_json(*cp))); !st)
                 return std::unexpected(CommandError(st.error()));
               compact_checkpoints(*path);
               return Json(nullptr);
             });

  t.add_sync("set_briefing_checkpoint_summary", {req("id", ArgType::String), req("summary", ArgType::String)},
             [](CommandContext& c) -> CommandResult {
               return with_checkpoints([&](const fs::path& path, std::vector<BriefingCheckpoint>& list) -> CommandResult {
                 auto id = c.args.str("id");
                 // Takes the first checkpoint with that id in file order; a later one with the
                 // same id keeps its summary.
                 auto it = std::find_if(list.begin(), list.end(), [&](auto& cp) { return cp.id == id; });
                 // An unknown id answers false and leaves the file untouched.
                 if (it == list.end()) return Json(false);
                 it->summary = c.args.str("summary");
                 if (auto st = write_checkpoints(path, list); !st) return std::unexpected(CommandError(st.error()));
                 return Json(true);
               });
             });

  t.add_sync("latest_briefing_checkpoint", {req("scheduleId", ArgType::String)}, [](CommandContext& c) -> CommandResult {
    return with_checkpoints([&](const fs::path&, std::vector<BriefingCheckpoint>& list) -> CommandResult {
      auto schedule = c.args.str("scheduleId");
      // `>=` lets the later line win a tie: of two checkpoints generated at 500, the one appended
      // last is returned. list_briefing_checkpoints puts the earlier of the two first.
      const BriefingCheckpoint* best = nullptr;
      for (auto& cp : list)
        if (cp.schedule_id == schedule && (!best || cp.generated_at >= best->generated_at)) best = &cp;
      return best ? checkpoint_to_json(*best) : Json(nullptr);
    });
  });

  t.add_sync("latest_briefing_checkpoint_occurrence_key", {}, [](CommandContext&) -> CommandResult {
    return with_checkpoints([&](const fs::path&, std::vector<BriefingCheckpoint>& list) -> CommandResult {
      // Looks across all schedules and passes over checkpoints without a key. Keys are compared as
      // text, so "9" ranks above "10"; the result is the latest occurrence only for keys whose
      // text order is their time order.
      const std::string* best = nullptr;
      for (auto& cp : list)
        if (cp.occurrence_key && (!best || *cp.occurrence_key > *best)) best = &*cp.occurrence_key;
      return best ? Json(*best) : Json(nullptr);
    });
  });

  t.add_sync("list_briefing_checkpoints", {req("scheduleId", ArgType::String), opt("limit", ArgType::U64)},
             [](CommandContext& c) -> CommandResult {
               return with_checkpoints([&](const fs::path&, std::vector<BriefingCheckpoint>& list) -> CommandResult {
                 auto schedule = c.args.str("scheduleId");
                 std::vector<const BriefingCheckpoint*> out;
                 for (auto& cp : list)
                   if (cp.schedule_id == schedule) out.push_back(&cp);
                 newest_first(out);
                 // Cut after sorting, so the newest remain. A limit of 0 gives an empty list, and
                 // one at or above the size changes nothing.
                 if (auto limit = c.args.opt_u64("limit"); limit && *limit < out.size()) out.resize(*limit);
                 return to_json_list(out);
               });
             });

  t.add_sync("earliest_briefing_checkpoint_ms", {}, [](CommandContext&) -> CommandResult {
    return with_checkpoints([&](const fs::path&, std::vector<BriefingCheckpoint>& list) -> CommandResult {
      // On an empty list min_element returns end, which must not be dereferenced below.
      if (list.empty()) return Json(nullptr);
      auto it = std::min_element(list.begin(), list.end(),
                                 [](auto& a, auto& b) { return a.generated_at < b.generated_at; });
      return Json(it->generated_at);
    });
  });

  t.add_sync("briefing_run_days",
             {req("startMs", ArgType::I64), req("endMs", ArgType::I64), req("tzOffsetMinutes", ArgType::I32)},
             [](CommandContext& c) -> CommandResult {
               return with_checkpoints([&](const fs::path&, std::vector<BriefingCheckpoint>& list) -> CommandResult {
                 auto start = c.args.i64("startMs");
                 auto end = c.args.i64("endMs");
                 auto offset = c.args.i32("tzOffsetMinutes");
                 // The window includes startMs and excludes endMs, so adjoining windows do not
                 // count a checkpoint twice. The start and end bound the UTC time; the offset only
                 // decides which day it is shown under.
                 std::vector<std::string> days;
                 for (auto& cp : list)
                   if (start <= cp.generated_at && cp.generated_at < end)
                     days.push_back(format_local_day(cp.generated_at, offset));
                 // std::unique removes only neighbouring duplicates, so the sort has to come
                 // first: 03-02, 03-01, 03-02 becomes 03-01, 03-02. The zero-padded form also
                 // makes text order the date order for four-digit years.
                 std::sort(days.begin(), days.end());
                 days.erase(std::unique(days.begin(), days.end()), days.end());
                 return Json(days);
               });
             });

  t.add_sync("briefing_checkpoints_on_day", {req("day", ArgType::String), req("tzOffsetMinutes", ArgType::I32)},
             [](CommandContext& c) -> CommandResult {
               return with_checkpoints([&](const fs::path&, std::vector<BriefingCheckpoint>& list) -> CommandResult {
                 // Compared as text with the output of format_local_day, so the day has to be
                 // zero-padded: "2024-3-1" matches nothing. With the same offset, a day returned
                 // by briefing_run_days matches here.
                 auto day = c.args.str("day");
                 auto offset = c.args.i32("tzOffsetMinutes");
                 std::vector<const BriefingCheckpoint*> out;
                 for (auto& cp : list)
                   if (format_local_day(cp.generated_at, offset) == day) out.push_back(&cp);
                 newest_first(out);
                 return to_json_list(out);
               });
             });
}

const CommandRegistrar reg(register_checkpoint_commands);

}  // namespace
}  // namespace tovrand::briefing_checkpoints
