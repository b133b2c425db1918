/*
 * Keeps briefing bodies as one JSON value per line in briefing_bodies.jsonl under the app data
 * directory. Recording appends a line, re-reads the file and rewrites it only when more than
 * kMaxBodies distinct ids are found. An id may stand on several lines, and the last readable one
 * holds its content for lookups, trimming and pruning alike. A line goes first through a strict
 * scanner and, if its shape is unusual, through the general JSON reader. Recording, lookup,
 * pruning and deletion each hold one mutex from start to finish, so a rewrite cannot lose a line
 * appended by another thread.
 */
#include "briefing_bodies/bodies.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "util/app_log.hpp"
#include "util/files.hpp"
#include "util/jsonl.hpp"

namespace tovrand::briefing_bodies {

namespace fs = std::filesystem;

namespace {

// The mutex is not recursive: code that runs while it is held, such as read_briefing_bodies or
// remove_briefing_exports, must not take it again.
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

// ---- One line, read fast -----------------------------------------------------------------
// A stored body is a flat object of five known members; the text and blocks make the file
// tens of megabytes, so the common form is read by a small strict scanner instead of a DOM.
// Anything else (unknown members, nested values, the array form) goes to the general reader.

enum class Fast { Ok, Refused, Fallback };

// A cursor over one line: i is the next unread byte and stays at or below s.size(), which the
// subtractions below rely on. A failed string or number may leave i part way through, so the
// caller gives up the line instead of trying another reading from there.
struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool eat(char c) {
    ws();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Reads exactly four hex digits and moves i only when all four are valid. For "00e9" the value
  // goes 0, 0, 14, then 14 * 16 + 9 = 233.
  bool hex4(std::uint32_t& out) {
    if (s.size() - i < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex(s[i + static_cast<std::size_t>(k)]);
      if (h < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(h);
    }
    i += 4;
    return true;
  }
  // Picks the length from the size of the code point: 0xE9 is below 0x800 and becomes the two
  // bytes C3 A9. Surrogates are sorted out by the caller, and the highest value a pair can give is
  // 0x10FFFF, so four bytes are enough.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  // A JSON string at i (the text is already known to be UTF-8).
  bool string(std::string& out) {
    ws();
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    out.clear();
    for (;;) {
      // Plain text is copied in one append up to the next quote, backslash or control byte, so
      // long text with few escapes is not pushed byte by byte.
      std::size_t run = i;
      while (run < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      out.append(s.substr(i, run - i));
      i = run;
      if (i >= s.size()) return false;
      char c = s[i];
      if (c == '"') {
        ++i;
        return true;
      }
      if (c != '\\') return false;  // raw control character
      // Steps over the backslash; a line that ends right here is cut off and refused.
      if (++i >= s.size()) return false;
      char e = s[i++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo;
            if (s.size() - i < 2 || s[i] != '\\' || s[i + 1] != 'u') return false;
            i += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          put_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }
  // A JSON number that must be an integer (no fraction or exponent) within [lo, hi].
  Fast integer(std::int64_t lo, std::int64_t hi, std::int64_t& out) {
    ws();
    std::size_t start = i;
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return Fast::Refused;
    // JSON allows no leading zeros: "0" and "-0" pass, "07" does not.
    if (s[i] == '0' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') return Fast::Refused;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // 1.0 and 1e3 are refused even though their values are whole.
    if (i < s.size() && (s[i] == '.' || s[i] == 'e' || s[i] == 'E')) return Fast::Refused;
    // from_chars reports a value too large for 64 bits through ec, so it is refused instead of
    // wrapping. A value outside [lo, hi] has already been stored in out, so out counts only when
    // the result is Ok.
    auto [p, ec] = std::from_chars(s.data() + start, s.data() + i, out);
    if (ec != std::errc() || p != s.data() + i || out < lo || out > hi) return Fast::Refused;
    return Fast::Ok;
  }
  // Compares only the word's own length, so "nullx" matches here; the caller then finds neither a
  // comma nor a closing brace and refuses the line.
  bool literal(std::string_view word) {
    ws();
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  }
};

// Ok means b is complete. Refused is final: the line is not tried again. Fallback leaves the
// verdict to the general reader, which starts over from the text. In the last two cases b may be
// half filled and must not be used.
Fast read_fast(std::string_view line, BriefingBody& b) {
  Scanner sc{line};
  if (!sc.eat('{')) return Fast::Fallback;  // the array form, or not JSON
  bool seen[5] = {};
  std::string key;
  sc.ws();
  if (sc.eat('}')) return Fast::Refused;  // no required member
  for (;;) {
    if (!sc.string(key)) return Fast::Refused;
    if (!sc.eat(':')) return Fast::Refused;
    // The key is compared after its escapes are decoded. The index k serves both seen and the
    // switch, and follows the same order as kNames in read_general.
    int k = key == "id" ? 0 : key == "ts" ? 1 : key == "text" ? 2 : key == "blocks" ? 3 : key == "schemaVersion" ? 4 : -1;
    if (k < 0) return Fast::Fallback;
    // A repeated known member refuses the line, so no value silently replaces an earlier one.
    if (seen[k]) return Fast::Refused;
    seen[k] = true;
    sc.ws();
    if (sc.i >= line.size()) return Fast::Refused;
    char c = line[sc.i];
    // None of the five members can hold a nested value, but the general reader is left to parse it
    // and choose the error text.
    if (c == '{' || c == '[') return Fast::Fallback;
    switch (k) {
      case 0:
        if (!sc.string(b.id)) return Fast::Refused;
        break;
      case 1:
        if (sc.integer(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), b.ts) !=
            Fast::Ok)
          return Fast::Refused;
        break;
      case 2:
        if (!sc.string(b.text)) return Fast::Refused;
        break;
      case 3:
        // Only null may start with n here; anything else has to be a string, so a number or true
        // is refused by sc.string.
        if (c == 'n') {
          if (!sc.literal("null")) return Fast::Refused;
          b.blocks.reset();
        } else {
          std::string blocks;
          if (!sc.string(blocks)) return Fast::Refused;
          b.blocks = std::move(blocks);
        }
        break;
      case 4: {
        std::int64_t v;
        // The upper bound is the largest 32-bit unsigned value and the lower one is 0, so the cast
        // below loses nothing.
        if (sc.integer(0, 4'294'967'295LL, v) != Fast::Ok) return Fast::Refused;
        b.schema_version = static_cast<std::uint32_t>(v);
        break;
      }
    }
    // After a comma the loop demands another key, so a trailing comma before the closing brace is
    // refused.
    if (sc.eat(',')) continue;
    if (sc.eat('}')) break;
    return Fast::Refused;
  }
  sc.ws();
  if (sc.i != line.size()) return Fast::Refused;
  // Index 3 is left out on purpose: a line without blocks is accepted and means the same as null.
  if (!seen[0] || !seen[1] || !seen[2] || !seen[4]) return Fast::Refused;
  return Fast::Ok;
}

// Accepts an object, whose unknown members are ignored, or an array of exactly five values in
// kNames order: ["a", 5, "hi", null, 1] gives id a, ts 5, text hi, no blocks and version 1. The
// pointers in m refer into v, so they are good only while v lives.
Result<BriefingBody> read_general(const Json& v) {
  BriefingBody b;
  const Json* m[5] = {};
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
  for (std::size_t i : {0u, 1u, 2u, 4u})
    if (!m[i]) return failf("missing member `{}`", kNames[i]);
  if (!m[0]->is_string() || !m[2]->is_string()) return fail("id and text must be strings");
  auto ts = json_integer_in(*m[1], std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  auto version = json_unsigned_in(*m[4], 4'294'967'295ULL);
  if (!ts || !version) return fail("ts and schemaVersion must be integers");
  b.id = m[0]->get<std::string>();
  b.ts = *ts;
  b.text = m[2]->get<std::string>();
  if (m[3] && !m[3]->is_null()) {
    if (!m[3]->is_string()) return fail("blocks must be a string or null");
    b.blocks = m[3]->get<std::string>();
  }
  b.schema_version = static_cast<std::uint32_t>(*version);
  return b;
}

// Every readable line in file order; a missing file is none; other failures are the error.
Result<std::vector<BriefingBody>> read_briefing_bodies(const fs::path& path) {
  std::vector<BriefingBody> out;
  std::vector<std::size_t> unreadable;
  // One bad line does not stop the read; its number is kept for the log, and lines of only spaces
  // and tabs are passed over quietly. Skipped lines are absent from the result, so a later rewrite
  // built from it drops them from the file.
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

// The last content of an id wins but keeps the place where the id first appeared: a1, b, a2
// becomes a2, b. pos maps each id to its index in out, and try_emplace copies the id before the
// body is moved away.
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

Status write_briefing_bodies(const fs::path& path, const std::vector<BriefingBody>& list) {
  std::vector<std::string> lines;
  lines.reserve(list.size());
  for (auto& b : list) lines.push_back(serialize_briefing_body(b));
  return rewrite_jsonl(path, lines);
}

}  // namespace

// Absent blocks are written as null, not left out; both readers turn null back into an empty
// optional.
Json briefing_body_to_json(const BriefingBody& b) {
  Json o = Json::object();
  o["id"] = b.id;
  o["ts"] = b.ts;
  o["text"] = b.text;
  o["blocks"] = b.blocks ? Json(*b.blocks) : Json(nullptr);
  o["schemaVersion"] = b.schema_version;
  return o;
}

std::string serialize_briefing_body(const BriefingBody& b) { return dump_json(briefing_body_to_json(b)); }

// Only the Fallback case pays for a full JSON tree. read_general builds its own body, so whatever
// read_fast left in b is dropped.
Result<BriefingBody> deserialize_briefing_body(std::string_view line) {
  BriefingBody b;
  switch (read_fast(line, b)) {
    case Fast::Ok: return b;
    case Fast::Refused: return fail("not a briefing body");
    case Fast::Fallback: break;
  }
  auto v = parse_json_strict(line);
  if (!v) return std::unexpected(v.error());
  return read_general(*v);
}

// Counts code points, not bytes, by stepping over each lead byte's sequence. With n = 2, "aéb"
// advances i by 1 and then 2, and the result is the three bytes of "aé". The text must be UTF-8
// starting on a character boundary. The min covers a last sequence that is cut short and would
// carry i past the end.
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
  // The text limit counts characters and cuts; the blocks limit counts bytes and drops the whole
  // value, while the body is still stored.
  if (blocks && blocks->size() <= kMaxBlocksBytes) b.blocks = std::string(*blocks);
  b.schema_version = 1;
  if (auto st = append_jsonl_line(path, serialize_briefing_body(b)); !st) return st;
  auto all = read_briefing_bodies(path);
  if (!all) return {};  // the append stands; trimming waits for a readable file
  auto list = dedupe_briefing_bodies(std::move(*all));
  // Below the limit the file is left as appended, so older lines of the same id may remain on
  // disk; readers resolve them by taking the last.
  if (list.size() <= kMaxBodies) return {};
  // Keeps the tail of the list: with a limit of 3, a, b, c, d becomes b, c, d. The check above
  // guarantees that the subtraction stays inside the list.
  std::vector<BriefingBody> kept(std::make_move_iterator(list.end() - static_cast<std::ptrdiff_t>(kMaxBodies)),
                                 std::make_move_iterator(list.end()));
  return write_briefing_bodies(path, kept);
}

// An unknown id is an empty optional, not an error; an error means that the directory or the file
// could not be read.
Result<std::optional<BriefingBody>> get_briefing_body(const std::string& id) {
  std::lock_guard lk(bodies_lock());
  auto dir = data_dir_created();
  if (!dir) return std::unexpected(dir.error());
  auto all = read_briefing_bodies(*dir / "briefing_bodies.jsonl");
  if (!all) return std::unexpected(all.error());
  // The last line of the id holds its content; no need to build the whole deduplicated list.
  for (auto it = all->rbegin(); it != all->rend(); ++it)
    if (it->id == id) return std::optional<BriefingBody>{std::move(*it)};
  return std::optional<BriefingBody>{};
}

void retain_briefing_bodies(const std::set<std::string>& keep) {
  std::lock_guard lk(bodies_lock());
  auto dir = data_dir_created();
  if (!dir) return;
  fs::path path = *dir / "briefing_bodies.jsonl";
  std::error_code ec;
  // A missing file reads as an empty list, so without this check the code would go on to a rewrite
  // with nothing to keep.
  if (!fs::exists(path, ec)) return;
  auto all = read_briefing_bodies(path);
  // If the file cannot be read it is left alone; rewriting from a failed read would lose the
  // bodies.
  if (!all) return;
  std::vector<BriefingBody> kept;
  for (auto& b : dedupe_briefing_bodies(std::move(*all)))
    if (keep.count(b.id)) kept.push_back(std::move(b));
  (void)write_briefing_bodies(path, kept);
}

void delete_briefing_bodies() {
  std::lock_guard lk(bodies_lock());
  // Uses the plain directory lookup, so that deleting does not create the directory first.
  auto dir = app_data_dir();
  if (!dir) return;
  std::error_code ec;
  fs::remove(*dir / "briefing_bodies.jsonl", ec);
  remove_briefing_exports();
}

// Takes no lock, because delete_briefing_bodies calls it while holding bodies_lock. An absent
// directory is not an error for remove_all.
void remove_briefing_exports() {
  auto dir = app_data_dir();
  if (!dir) return;
  std::error_code ec;
  fs::remove_all(*dir / "briefing_exports", ec);
}

}  // namespace tovrand::briefing_bodies
