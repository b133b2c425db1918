/*
 * Loads a named JSON object from the app data folder, lets callers read and change it in memory,
 * and writes it back whole. A set is lost unless save or save_unattended follows it. Objects
 * opened on the same file do not see each other's changes, and the later save wins.
 */
#include "desktop/store_files.hpp"

#include "util/app_log.hpp"
#include "util/failure_streaks.hpp"
#include "util/files.hpp"

namespace tovrand {

namespace {
FailureStreaks g_failures;  // by file name
}  // namespace

Result<StoreFile> StoreFile::open(std::string_view name) {
  if (name != kSettingsStore && name != kWindowStateStore) return failf("unknown store file `{}`", name);
  auto dir = app_data_dir();
  if (!dir) return fail(dir.error());
  auto path = *dir / std::string(name);
  auto text = read_file_if_exists(path);
  if (!text) return fail(text.error());
  if (!*text) return StoreFile(path, Json::object());
  auto parsed = parse_json_strict(**text);
  if (!parsed) return failf("store {}: {}", name, parsed.error());
  if (!parsed->is_object()) return failf("store {}: expected a JSON object", name);
  return StoreFile(path, std::move(*parsed));
}

// The pointer leads into this object's own data, so it must not outlive the StoreFile.
const Json* StoreFile::get(std::string_view key) const {
  auto it = data_.find(std::string(key));
  return it == data_.end() ? nullptr : &*it;
}

void StoreFile::set(const std::string& key, Json value) { data_[key] = std::move(value); }

Status StoreFile::save() const { return write_file_atomic(path_, dump_json_pretty(data_, 2)); }

void StoreFile::save_unattended() const {
  auto st = save();
  // The streak is keyed by file name in a process-wide table, so it outlasts this object.
  std::string name = path_.filename().string();
  if (g_failures.first_of_streak(name, st))
    app_logf("[tovrand:app] stage=store_save status=error file={} err={}", name, st.error());
}

}  // namespace tovrand
