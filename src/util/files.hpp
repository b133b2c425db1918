#pragma once
// File helpers shared by every area: state files are rewritten through a temporary
// file and a rename, so a crash mid-write never leaves a half file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tovrand {

// The app data folder: $XDG_DATA_HOME (or ~/.local/share) joined with the app identifier.
// Fails with "no app data dir" when no home can be found. Does not create it.
Result<std::filesystem::path> app_data_dir();
// Overrides the app data folder (command runner and tests).
void set_app_data_dir_override(std::optional<std::filesystem::path> dir);

// Creates `dir` and its missing parents with mode 0700 (the data folder holds mail and
// tokens); folders that exist keep their mode. Each folder made here is checked with lstat
// right after: a real folder of this user with mode 0700, else it is refused.
Status create_private_dirs(const std::filesystem::path& dir);
// Makes `dir` (its parent must exist) or takes the one standing there, and refuses it unless
// it is a real folder (not a link) of this user with mode 0700: for folders in places that
// other users can write, such as the system temporary folder.
Status create_owned_private_dir(const std::filesystem::path& dir);
// Writes `bytes` to a new file of an unguessable name beside `path` (created exclusively,
// never through a link, mode 0600), flushes it, renames it over `path` and flushes the
// folder; creates parent folders 0700. A failure leaves the old file as it was.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
// Removes the temporary files `write_file_atomic` leaves when the process dies mid-write:
// regular files under `dir` whose names have exactly its form, in `dir` and its real
// subfolders except the top-level folders named in `skip`. Links are neither followed nor
// removed; no other file is touched. Only safe while no write of this program is under way.
// Returns how many went.
std::size_t remove_stray_temp_files(const std::filesystem::path& dir, const std::vector<std::string>& skip = {});
// The operating system's own words at the end of a file helper's error ("Permission
// denied"), for answers that name the file themselves.
std::string os_error_text(std::string_view error);
// The whole file, or an error naming it. A missing file is an error too (see read_file_if_exists).
Result<std::string> read_whole_file(const std::filesystem::path& path);
// The whole file, nullopt when it does not exist, an error for any other failure.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);
// Appends complete lines (the caller adds each line feed), creating the file 0600 and its
// missing folders 0700; a link standing at `path` is refused. The lines always start a fresh line: a file whose last line was torn
// (no LF at its end) gets one first. A write that fails or falls short is cut back, so the
// file never ends inside one of these lines.
Status append_to_file(const std::filesystem::path& path, std::string_view bytes);
// The same, flushed to disk before returning: for data that must be safe before another
// file gives it up.
Status append_to_file_durably(const std::filesystem::path& path, std::string_view bytes);
// Moves an unreadable state file aside as `<name>.corrupt-<ms>`; returns the new path.
Result<std::filesystem::path> move_aside_corrupt(const std::filesystem::path& path, std::int64_t now_ms);

}  // namespace tovrand
