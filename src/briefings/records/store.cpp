/*
 * Keeps briefing records as JSON lines and shrinks the file when it has grown too long. Loading
 * parses each line, upgrades old versions and then collapses repeated ids; compaction and account
 * removal start from that loaded list and write the result back whole. The lock is not recursive:
 * the read, append, write and compact functions leave it to their caller, while account removal
 * and clearing take it themselves. Bodies are trimmed only after the shorter record file has been
 * written.
 */
#include "briefings/records/store.hpp"

#include <set>
#include <unordered_map>

#include "briefings/bodies/bodies.hpp"
#include "util/app_log.hpp"
#include "util/files.hpp"
#include "util/jsonl.hpp"

namespace tovrand::briefings {

namespace fs = std::filesystem;

namespace {

// The first threshold equals the 5000 kept records plus the 1000 lines of headroom. It applies
// again at each start of the program, since the moved value lives only in memory.
constexpr std::size_t kInitialThreshold = 6000;
constexpr std::size_t kKeepNonOpen = 5000;
constexpr std::size_t kHeadroom = 1000;

// Read and written only under briefings_lock().
std::size_t g_threshold = kInitialThreshold;

// A record without a status counts as not open, so compaction may drop it.
bool is_open(const BriefingRecord& r) { return r.action_status && *r.action_status == ActionStatus::Open; }

// Records below version 2 derive the status of an action from resolvedAt; 0, 1 and 2 read as 2.
void upgrade(BriefingRecord& r) {
  // For versions 0 and 1 this replaces a status that was read from the line. Version 2 and later
  // keep theirs, and a version of 3 or more keeps its number.
  if (r.schema_version < 2 && r.needs_action && *r.needs_action)
    r.action_status = r.resolved_at ? ActionStatus::Completed : ActionStatus::Open;
  if (r.schema_version < 3) r.schema_version = 2;
}

std::set<std::string> ids_of(const std::vector<BriefingRecord>& records) {
  std::set<std::string> ids;
  for (auto& r : records) ids.insert(r.id);
  return ids;
}

}  // namespace

std::mutex& briefings_lock() {
  static std::mutex m;
  return m;
}

// A failure to create the folder is not reported here, only a failure to find out its path.
Result<fs::path> briefings_path() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  return *dir / "briefings.jsonl";
}

Result<fs::path> briefings_tmp_path() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "briefings.jsonl.tmp";
}

Status append_briefing_record(const BriefingRecord& r) {
  auto path = briefings_path();
  if (!path) return std::unexpected(path.error());
  return append_jsonl_line(*path, serialize_briefing_record(r));
}

Result<std::vector<BriefingRecord>> read_briefing_records() {
  auto path = briefings_path();
  if (!path) return std::unexpected(path.error());
  std::vector<BriefingRecord> out;
  std::vector<std::size_t> unparsable;
  auto report = read_jsonl_lines(*path, [&](std::string_view line, std::size_t number) {
    auto r = briefing_record_from_json(line);
    if (!r) {
      // Lines of only spaces and tabs are passed over without being logged.
      if (line.find_first_not_of(" \t") != std::string_view::npos) unparsable.push_back(number);
      return;
    }
    upgrade(*r);
    out.push_back(std::move(*r));
  });
  if (!report) return std::unexpected(report.error());
  if (!report->invalid_utf8_lines.empty() || !unparsable.empty()) {
    app_logf("[tovrand:briefings] stage=skip_lines file=briefings.jsonl unreadable={} invalid_utf8={}",
             describe_skipped_lines(unparsable), describe_skipped_lines(report->invalid_utf8_lines));
  }
  return out;
}

// The map holds each id's place in `out`. Lines a1, b1, a2 give a2, b1: the later copy of a takes
// the first place. The order therefore follows when a record first appeared, not when it last
// changed.
std::vector<BriefingRecord> dedupe_briefing_records(std::vector<BriefingRecord> records) {
  std::vector<BriefingRecord> out;
  out.reserve(records.size());
  std::unordered_map<std::string, std::size_t> pos;
  pos.reserve(records.size());
  for (auto& r : records) {
    auto [it, inserted] = pos.try_emplace(r.id, out.size());
    if (inserted)
      out.push_back(std::move(r));
    else
      out[it->second] = std::move(r);
  }
  return out;
}

Result<std::vector<BriefingRecord>> load_briefing_records() {
  auto r = read_briefing_records();
  if (!r) return std::unexpected(r.error());
  return dedupe_briefing_records(std::move(*r));
}

Status write_briefing_records(const std::vector<BriefingRecord>& records) {
  auto path = briefings_path();
  if (!path) return std::unexpected(path.error());
  std::vector<std::string> lines;
  lines.reserve(records.size());
  for (auto& r : records) lines.push_back(serialize_briefing_record(r));
  return rewrite_jsonl(*path, lines);
}

void compact_briefing_records(const AppHandle&) {
  auto path = briefings_path();
  if (!path) return;
  auto count = count_jsonl_lines(*path);
  // Counts lines, not records, so repeated copies of one id also bring a compaction nearer. With
  // the first threshold it runs from 6001 lines.
  if (!count || *count <= g_threshold) return;
  // A file that cannot be read now must not be rewritten from a partial view.
  auto loaded = load_briefing_records();
  if (!loaded) return;
  std::size_t non_open = 0;
  for (auto& r : *loaded)
    if (!is_open(r)) ++non_open;
  // With 5600 records that are not open, 600 are dropped; with 5000 or fewer, none, and the
  // rewrite only removes repeated copies.
  std::size_t drop = non_open > kKeepNonOpen ? non_open - kKeepNonOpen : 0;
  std::vector<BriefingRecord> kept;
  kept.reserve(loaded->size() - drop);
  for (auto& r : *loaded) {
    // The list runs from oldest to newest, so the first ones met are dropped. Open records pass
    // without using up `drop`.
    if (!is_open(r) && drop > 0) {
      --drop;
      continue;
    }
    kept.push_back(std::move(r));
  }
  if (auto st = write_briefing_records(kept); !st) {
    // Housekeeping after an append that landed: the next append tries again.
    app_logf("[tovrand:briefings] stage=compact status=error err={}", st.error());
    return;
  }
  // Open records have no limit, so a fixed threshold could be exceeded again at once. If 5000
  // others and 2000 open ones are kept, the next compaction waits for more than 8000 lines.
  g_threshold = kept.size() + kHeadroom;
  (void)briefing_bodies::retain_briefing_bodies(ids_of(kept));  // logged by the bodies store
}

Status remove_account_briefings(const AppHandle&, const std::string& account_id) {
  std::lock_guard lk(briefings_lock());
  auto loaded = load_briefing_records();
  if (!loaded) return {};
  std::vector<BriefingRecord> kept;
  for (auto& r : *loaded)
    if (r.account_id != account_id) kept.push_back(std::move(r));
  // Returning here leaves the bodies alone, so records still in the file keep theirs.
  if (auto st = write_briefing_records(kept); !st) {
    app_logf("[tovrand:briefings] stage=remove_account status=error err={}", st.error());
    return failf("Could not save briefings.jsonl: {}", os_error_text(st.error()));
  }
  return briefing_bodies::retain_briefing_bodies(ids_of(kept));
}

// The bodies are deleted before either result is looked at. If both steps fail, the error of the
// record file is the one returned.
Status clear_briefing_records(const AppHandle&) {
  std::lock_guard lk(briefings_lock());
  auto st = write_briefing_records({});
  auto bodies = briefing_bodies::delete_briefing_bodies();
  if (!st) return st;
  return bodies;
}

std::size_t compaction_threshold_for_tests() {
  std::lock_guard lk(briefings_lock());
  return g_threshold;
}

// The threshold outlives a single test in the same process, so a test that compacts would
// otherwise change the next one.
void reset_compaction_threshold_for_tests() {
  std::lock_guard lk(briefings_lock());
  g_threshold = kInitialThreshold;
}

}  // namespace tovrand::briefings
