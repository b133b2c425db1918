#pragma once
// JSON Lines files: one compact JSON value per line, appended in one write, read line by
// line, and rewritten whole through "<name>.tmp" and a rename. The stores built on it
// (briefing records, bodies and checkpoints, the analytics log) decide what a line means.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tovrand {

// What a read saw besides the lines it handed on: the numbers (1-based) of the lines that were
// skipped because their bytes are not UTF-8, and whether the file existed at all.
struct JsonlReadReport {
  bool existed = false;
  std::vector<std::size_t> invalid_utf8_lines;
};

// Calls `on_line(text, number)` for every line in file order. A line ends at LF; a CR just
// before it is dropped; a last line without LF is a line too. A line that is not valid UTF-8
// is not handed on but noted in the report, so one torn line never hides the ones after it.
// A missing file reads as no lines; any other open or read failure is the error.
// `wanted`, when given, sees each raw line first; a line it turns down is passed over unread.
Result<JsonlReadReport> read_jsonl_lines(const std::filesystem::path& path,
                                         const std::function<void(std::string_view, std::size_t)>& on_line,
                                         const std::function<bool(std::string_view)>& wanted = {});

// The number of lines (blank and unreadable ones included; a last line without LF counts).
// An error when the file cannot be opened or read (missing included).
Result<std::size_t> count_jsonl_lines(const std::filesystem::path& path);

// Appends `json` and one LF, creating the file (and its folder) when missing; the line always
// starts a fresh line and a failed append leaves no part of it (see append_to_file).
Status append_jsonl_line(const std::filesystem::path& path, std::string_view json);

// Replaces the file with `lines` (each followed by LF) through "<path>.tmp" and a rename.
Status rewrite_jsonl(const std::filesystem::path& path, const std::vector<std::string>& lines);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool jsonl_valid_utf8(std::string_view s);

// Summarises a report's skipped lines for one app-log line: "" when none were skipped.
std::string describe_skipped_lines(const std::vector<std::size_t>& lines);

}  // namespace tovrand
