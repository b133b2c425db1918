#pragma once
// The briefing record store: briefings.jsonl in the app data folder. Changes append a whole
// copy of the record; reads collapse the lines of one id (first position, last content); a
// compaction past a moving threshold rewrites one line per record, keeping every open action
// and the 5,000 newest others. Every rewrite tells the bodies store which ids remain.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "briefings/records/record.hpp"
#include "util/result.hpp"

namespace tovrand::briefings {

// Guards briefings.jsonl and the compaction threshold. Taken before the bodies lock, never after.
std::mutex& briefings_lock();

Result<std::filesystem::path> briefings_path();  // creates the app data folder
Result<std::filesystem::path> briefings_tmp_path();

Status append_briefing_record(const BriefingRecord& r);
// Every readable line in file order (repeated ids included), upgraded to the current version.
// A missing file is no records; any other read failure is the error. Skipped lines are logged.
Result<std::vector<BriefingRecord>> read_briefing_records();
std::vector<BriefingRecord> dedupe_briefing_records(std::vector<BriefingRecord> records);
// read + dedupe.
Result<std::vector<BriefingRecord>> load_briefing_records();
Status write_briefing_records(const std::vector<BriefingRecord>& records);

// Called with the lock held right after a successful append.
void compact_briefing_records(const AppHandle& app);
// Takes the lock itself. Fails with "Could not save briefings.jsonl: {OS text}" (or the
// bodies file's) when the account's records or bodies could not be written away.
Status remove_account_briefings(const AppHandle& app, const std::string& account_id);
// The body of clear_briefing_records; takes the lock itself; bodies are deleted either way,
// and either failure is the answer.
Status clear_briefing_records(const AppHandle& app);

// Tests only.
std::size_t compaction_threshold_for_tests();
void reset_compaction_threshold_for_tests();

}  // namespace tovrand::briefings
