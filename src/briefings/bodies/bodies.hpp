#pragma once
// Briefing bodies: briefing_bodies.jsonl holds the message text (and optionally its content
// blocks) of briefing records, bounded to the newest 1,000 ids. The module also owns the
// folder "briefing_exports", removed at start-up and with the bodies file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tovrand::briefing_bodies {

inline constexpr std::size_t kMaxBodies = 1000;
inline constexpr std::size_t kMaxTextChars = 20'000;
inline constexpr std::size_t kMaxBlocksBytes = 200'000;

struct BriefingBody {
  std::string id;
  std::int64_t ts = 0;
  std::string text;
  std::optional<std::string> blocks;
  std::uint32_t schema_version = 1;
};

std::string serialize_briefing_body(const BriefingBody& b);
Json briefing_body_to_json(const BriefingBody& b);
// One line; object (any member order, unknown members ignored) or the five-element array.
Result<BriefingBody> deserialize_briefing_body(std::string_view line);

// The first n Unicode scalar values of valid UTF-8 text.
std::string take_chars(std::string_view text, std::size_t n);

// The two commands' bodies.
Status record_briefing_body(const std::string& id, std::int64_t ts, std::string_view text,
                            std::optional<std::string_view> blocks);
// The body with that id (its last line's content), nullopt when none; a read failure other
// than a missing file is the error.
Result<std::optional<BriefingBody>> get_briefing_body(const std::string& id);

// Keeps only the bodies whose id is in `keep` (the record store after a rewrite). Fails
// with "Could not save briefing_bodies.jsonl: {OS text}" when the rewrite did not land
// (also logged); a file that cannot be read is left alone.
Status retain_briefing_bodies(const std::set<std::string>& keep);
// Removes the bodies file and the exports folder. Fails (and logs) when the bodies file
// stays; the exports folder is best effort, as below.
Status delete_briefing_bodies();
// Removes the folder "briefing_exports" with its contents; ignores every failure. No lock.
void remove_briefing_exports();

}  // namespace tovrand::briefing_bodies
