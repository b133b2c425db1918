#pragma once
// File helpers shared by every area: state files are rewritten through a temporary
// file and a rename, so a crash mid-write never leaves a half file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tovrand {

// The app data folder: $XDG_DATA_HOME (or ~/.local/share) joined with the app identifier.
// Fails with "no app data dir" when no home can be found. Does not create it.
Result<std::filesystem::path> app_data_dir();
// Overrides the app data folder (command runner and tests).
void set_app_data_dir_override(std::optional<std::filesystem::path> dir);

// Creates `dir` and its missing parents with mode 0700 (the data folder holds mail and
// tokens); folders that exist keep their mode.
Status create_private_dirs(const std::filesystem::path& dir);
// Writes `bytes` to `<path>.tmp`, flushes it and renames it over `path`; creates parent
// folders 0700 and the file 0600.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
// The whole file, or an error naming it. A missing file is an error too (see read_file_if_exists).
Result<std::string> read_whole_file(const std::filesystem::path& path);
// The whole file, nullopt when it does not exist, an error for any other failure.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);
// Appends complete lines (the caller adds each line feed), creating the file 0600 and its
// missing folders 0700. The lines always start a fresh line: a file whose last line was torn
// (no LF at its end) gets one first. A write that fails or falls short is cut back, so the
// file never ends inside one of these lines.
Status append_to_file(const std::filesystem::path& path, std::string_view bytes);
// The same, flushed to disk before returning: for data that must be safe before another
// file gives it up.
Status append_to_file_durably(const std::filesystem::path& path, std::string_view bytes);
// Moves an unreadable state file aside as `<name>.corrupt-<ms>`; returns the new path.
Result<std::filesystem::path> move_aside_corrupt(const std::filesystem::path& path, std::int64_t now_ms);

}  // namespace tovrand
