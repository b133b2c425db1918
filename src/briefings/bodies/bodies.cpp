/*
 * Stores briefing bodies as JSON lines in briefing_bodies.jsonl, one mutex covering each whole
 * operation on that file. Recording appends first and trims afterwards; pruning and trimming read
 * the file, merge lines of the same id and write the remainder back through one buffer. Lookup
 * builds no list: it filters lines by their leading id and keeps the last match. Pruning and
 * deletion log a failed write or removal and return it to the caller.
 */
#include "briefings/bodies/bodies.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "util/app_log.hpp"
#include "util/files.hpp"
#include "util/json_flat.hpp"
#include "util/jsonl.hpp"

namespace tovrand::briefing_bodies {

namespace fs = std::filesystem;

namespace {

std::mutex& bodies_lock() {
  static std::mutex m;
  return m;
}

Result<fs::path> data_dir_created() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  return *dir;
}

// Moves the strings out of `v`.
Result<BriefingBody> read_general(Json& v) {
  // m points into v, in kNames order for both the object and the array form. The strings are moved
  // out only after the checks on id, ts, text and schemaVersion, and v must not be read for them
  // afterwards.
  BriefingBody b;
  Json* m[5] = {};
  static constexpr std::string_view kNames[5] = {"id", "ts", "text", "blocks", "schemaVersion"};
  if (v.is_array()) {
    if (v.size() != 5) return fail("expected an array of 5 elements");
    for (std::size_t i = 0; i < 5; ++i) m[i] = &v[i];
  } else if (v.is_object()) {
    for (std::size_t i = 0; i < 5; ++i) {
      auto it = v.find(std::string(kNames[i]));
      if (it != v.end()) m[i] = &*it;
    }
  } else {
    return fail("expected an object");
  }
  // Index 3 is skipped because blocks may be missing, which reads the same as null.
  for (std::size_t i : {0u, 1u, 2u, 4u})
    if (!m[i]) return failf("missing member `{}`", kNames[i]);
  if (!m[0]->is_string() || !m[2]->is_string()) return fail("id and text must be strings");
  auto ts = json_integer_in(*m[1], std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  auto version = json_unsigned_in(*m[4], 4'294'967'295ULL);
  if (!ts || !version) return fail("ts and schemaVersion must be integers");
  b.id = std::move(m[0]->get_ref<std::string&>());
  b.ts = *ts;
  b.text = std::move(m[2]->get_ref<std::string&>());
  if (m[3] && !m[3]->is_null()) {
    if (!m[3]->is_string()) return fail("blocks must be a string or null");
    b.blocks = std::move(m[3]->get_ref<std::string&>());
  }
  b.schema_version = static_cast<std::uint32_t>(*version);
  return b;
}

// Every readable line in file order; a missing file is none; other failures are the error.
Result<std::vector<BriefingBody>> read_briefing_bodies(const fs::path& path) {
  std::vector<BriefingBody> out;
  std::vector<std::size_t> unreadable;
  // A line that does not parse is noted by number and the read goes on, so one damaged line does
  // not hide the others.
  auto report = read_jsonl_lines(path, [&](std::string_view line, std::size_t number) {
    auto b = deserialize_briefing_body(line);
    if (b)
      out.push_back(std::move(*b));
    else if (line.find_first_not_of(" \t") != std::string_view::npos)
      unreadable.push_back(number);
  });
  if (!report) return std::unexpected(report.error());
  if (!report->invalid_utf8_lines.empty() || !unreadable.empty())
    app_logf("[tovrand:briefings] stage=skip_lines file=briefing_bodies.jsonl unreadable={} invalid_utf8={}",
             describe_skipped_lines(unreadable), describe_skipped_lines(report->invalid_utf8_lines));
  return out;
}

// Order follows the first appearance of an id, content the last: x1, y, x2 gives x2, y. Trimming
// in record_briefing_body cuts by this order.
std::vector<BriefingBody> dedupe_briefing_bodies(std::vector<BriefingBody> list) {
  std::vector<BriefingBody> out;
  out.reserve(list.size());
  std::unordered_map<std::string, std::size_t> pos;
  for (auto& b : list) {
    auto [it, inserted] = pos.try_emplace(b.id, out.size());
    if (inserted)
      out.push_back(std::move(b));
    else
      out[it->second] = std::move(b);
  }
  return out;
}

// Declared ahead because the writer below needs it, while its definition follows the public JSON
// form whose members it must match.
void append_body_line(std::string& out, const BriefingBody& b);

Status write_briefing_bodies(const fs::path& path, const std::vector<BriefingBody>& list) {
  std::size_t total = 0;
  // Per body, 96 bytes cover the keys, quotes, newline and both numbers, which take at most 85: 55
  // fixed, 20 for ts and 10 for the version. The extra eighth leaves room for escapes; if they
  // need more, the string simply grows.
  for (auto& b : list) total += b.id.size() + b.text.size() + (b.blocks ? b.blocks->size() : 0) + 96;
  std::string content;
  content.reserve(total + total / 8);
  for (auto& b : list) {
    append_body_line(content, b);
    content.push_back('\n');
  }
  return write_file_atomic(path, content);
}

}  // namespace

Json briefing_body_to_json(const BriefingBody& b) {
  Json o = Json::object();
  o["id"] = b.id;
  o["ts"] = b.ts;
  o["text"] = b.text;
  o["blocks"] = b.blocks ? Json(*b.blocks) : Json(nullptr);
  o["schemaVersion"] = b.schema_version;
  return o;
}

namespace {
// The compact line form, written straight into a buffer: rewrites of the file hold tens of
// megabytes of text and go through here body by body.
void append_body_line(std::string& out, const BriefingBody& b) {
  // The id goes first so that the filter in get_briefing_body can judge a line by its leading
  // member. append_json_string supplies the quotes, so none are written here.
  out += "{\"id\":";
  append_json_string(out, b.id);
  out += ",\"ts\":";
  out += std::to_string(b.ts);
  out += ",\"text\":";
  append_json_string(out, b.text);
  out += ",\"blocks\":";
  if (b.blocks)
    append_json_string(out, *b.blocks);
  else
    out += "null";
  out += ",\"schemaVersion\":";
  out += std::to_string(b.schema_version);
  out += '}';
}
}  // namespace

std::string serialize_briefing_body(const BriefingBody& b) {
  std::string out;
  append_body_line(out, b);
  return out;
}

// read_general may empty the parsed value, since v is local and is discarded on return.
Result<BriefingBody> deserialize_briefing_body(std::string_view line) {
  auto v = parse_json_line(line);
  if (!v) return std::unexpected(v.error());
  return read_general(*v);
}

// Cuts at a character boundary: the lead byte gives the length of each sequence, so a three-byte
// character counts once and is kept or left out whole. If the last sequence is incomplete, i can
// pass the end and min pulls it back.
std::string take_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

Status record_briefing_body(const std::string& id, std::int64_t ts, std::string_view text,
                            std::optional<std::string_view> blocks) {
  std::lock_guard lk(bodies_lock());
  auto dir = data_dir_created();
  if (!dir) return std::unexpected(dir.error());
  fs::path path = *dir / "briefing_bodies.jsonl";
  BriefingBody b;
  b.id = id;
  b.ts = ts;
  b.text = take_chars(text, kMaxTextChars);
  // Blocks over the byte limit are left out whole and the body is stored without them.
  if (blocks && blocks->size() <= kMaxBlocksBytes) b.blocks = std::string(*blocks);
  b.schema_version = 1;
  if (auto st = append_jsonl_line(path, serialize_briefing_body(b)); !st) return st;
  auto all = read_briefing_bodies(path);
  if (!all) return {};  // the append stands; trimming waits for a readable file
  auto list = dedupe_briefing_bodies(std::move(*all));
  // Merged bodies are counted, not lines, so repeated recordings of one id do not trigger a trim
  // by themselves.
  if (list.size() <= kMaxBodies) return {};
  std::vector<BriefingBody> kept(std::make_move_iterator(list.end() - static_cast<std::ptrdiff_t>(kMaxBodies)),
                                 std::make_move_iterator(list.end()));
  return write_briefing_bodies(path, kept);
}

Result<std::optional<BriefingBody>> get_briefing_body(const std::string& id) {
  std::lock_guard lk(bodies_lock());
  auto dir = data_dir_created();
  if (!dir) return std::unexpected(dir.error());
  // Only lines that can carry this id matter: a line whose leading id differs is another
  // body (or unreadable), so it is passed over without being read in full.
  std::optional<BriefingBody> found;
  // Each match replaces the one before, so the last readable line of the id wins, as it does when
  // lines are merged.
  auto report = read_jsonl_lines(
      *dir / "briefing_bodies.jsonl",
      [&](std::string_view line, std::size_t) {
        auto b = deserialize_briefing_body(line);
        // The id is compared again because the filter also lets through lines whose leading id it
        // could not tell.
        if (b && b->id == id) found = std::move(*b);
      },
      [&](std::string_view line) {
        // When looking for b7, a line that leads with b6 is skipped. A line with no leading id to
        // read, such as the array form, goes on to the full parse.
        auto lead = leading_string_member(line, "id");
        return !lead || *lead == id;
      });
  if (!report) return std::unexpected(report.error());
  return found;
}

// A missing directory or file, or one that cannot be read, counts as success and leaves the disk
// as it was; only a failed rewrite is an error. An empty keep set writes an empty file.
Status retain_briefing_bodies(const std::set<std::string>& keep) {
  std::lock_guard lk(bodies_lock());
  auto dir = data_dir_created();
  if (!dir) return {};
  fs::path path = *dir / "briefing_bodies.jsonl";
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  auto all = read_briefing_bodies(path);
  if (!all) return {};
  std::vector<BriefingBody> kept;
  for (auto& b : dedupe_briefing_bodies(std::move(*all)))
    if (keep.count(b.id)) kept.push_back(std::move(b));
  if (auto st = write_briefing_bodies(path, kept); !st) {
    app_logf("[tovrand:briefings] stage=retain_bodies status=error err={}", st.error());
    return failf("Could not save briefing_bodies.jsonl: {}", os_error_text(st.error()));
  }
  return {};
}

Status delete_briefing_bodies() {
  std::lock_guard lk(bodies_lock());
  auto dir = app_data_dir();
  if (!dir) return {};
  std::error_code ec;
  // Removing a file that does not exist leaves ec clear, so deleting twice succeeds.
  fs::remove(*dir / "briefing_bodies.jsonl", ec);
  // Runs before ec is looked at, so the exports are cleared even when the body file could not be
  // removed.
  remove_briefing_exports();
  if (ec) {
    app_logf("[tovrand:briefings] stage=delete_bodies status=error err={}", ec.message());
    return failf("Could not delete briefing_bodies.jsonl: {}", ec.message());
  }
  return {};
}

// Called with bodies_lock held by delete_briefing_bodies, so it must not lock. It has its own ec
// and reports no failure.
void remove_briefing_exports() {
  auto dir = app_data_dir();
  if (!dir) return;
  std::error_code ec;
  fs::remove_all(*dir / "briefing_exports", ec);
}

}  // namespace tovrand::briefing_bodies
