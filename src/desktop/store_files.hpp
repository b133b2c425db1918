#pragma once
// The native key-value store files in the app data folder: "settings.json" (the start-at-
// login default flag) and "window-state.json" (the main window's geometry and the tray
// hint flag). Each is a JSON object; a save rewrites it whole through a temporary file.
// Only the main thread opens them, so each open reads the file afresh.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tovrand {

inline constexpr std::string_view kSettingsStore = "settings.json";
inline constexpr std::string_view kWindowStateStore = "window-state.json";

class StoreFile {
 public:
  // Opens one of the two store files; a missing file opens as an empty store. Fails for
  // any other name, without an app data folder ("no app data dir"), when the file cannot
  // be read, or when it does not hold a JSON object (it is then left untouched).
  static Result<StoreFile> open(std::string_view name);

  // The member's value, or nullptr when absent.
  const Json* get(std::string_view key) const;
  void set(const std::string& key, Json value);
  // Writes the whole object (two-space indent) through a temporary file and a rename.
  Status save() const;
  // `save` for callers nobody waits on (window geometry, one-time flags): a failure is
  // logged once until a save of the same file lands again.
  void save_unattended() const;

  const Json& entries() const { return data_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  StoreFile(std::filesystem::path path, Json data) : path_(std::move(path)), data_(std::move(data)) {}
  std::filesystem::path path_;
  Json data_;
};

}  // namespace tovrand
