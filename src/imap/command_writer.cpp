/*
 * Turns caller text and message ids into the arguments of IMAP commands. Mailbox names are checked
 * first, encoded second and quoted last, because the checks must see the text as the caller gave
 * it. The id set functions share one scheme: sort, drop duplicates, then write each run of
 * neighbours as a range. Failures come back as values, and an id list that is empty gives an empty
 * result, not an error.
 */
#include "imap/command_writer.hpp"

#include <algorithm>

#include "imap/modified_utf7.hpp"

namespace tovrand::imap {

namespace {

// ASTRING-CHAR of RFC 3501: a name made only of these goes out bare.
bool astring_char(unsigned char ch) {
  // Space, control characters, DEL and all bytes above ASCII fall outside this range.
  if (ch < 0x21 || ch > 0x7e) return false;
  switch (ch) {
    case '(':
    case ')':
    case '{':
    case '%':
    case '*':
    case '"':
    case '\\':
      return false;
    default:
      return true;
  }
}

std::string quote_unchecked(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    if (ch == '\\' || ch == '"') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// Escaping cannot help with CR or LF, which a quoted string may not hold, so they are refused
// before any quoting.
ImapResult<std::string> quote_string(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos)
    return imap_fail(ImapError::Kind::Validate, "argument contains CR or LF");
  return quote_unchecked(text);
}

ImapResult<std::string> quoted_mailbox(std::string_view name) {
  if (auto plain = quote_string(name); !plain) return plain;  // CR or LF: refused before encoding
  // The result of the first call served only as a check; the encoded name is what gets quoted.
  return quote_string(encode_modified_utf7(name));
}

std::optional<std::string> control_character_error(std::string_view what, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Decoding moves i forward. Whole code points are tested because UTF-8 uses bytes 0x80 to 0x9F
    // inside ordinary letters: "À" is C3 80 and must pass.
    char32_t cp = next_code_point(text, i);
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f))
      return fmt::format("Invalid {}: control character U+{:04X}", what, static_cast<std::uint32_t>(cp));
  }
  return std::nullopt;
}

Result<std::string> quote_mailbox_name(std::string_view name) {
  if (auto err = control_character_error("mailbox name", name)) return fail(*err);
  if (name.empty()) return fail("No destination folder specified");
  std::string wire = encode_modified_utf7(name);
  bool atom = true;
  for (unsigned char ch : wire) atom = atom && astring_char(ch);
  // "Archive" goes out bare, while "Sent Items" is quoted for its space.
  if (atom) return wire;
  return quote_unchecked(wire);
}

namespace {

// Appends "a" or "a:b" for one run of consecutive ids.
void append_run(std::string& out, std::uint32_t first, std::uint32_t last) {
  out += fmt::format("{}", first);
  if (last != first) out += fmt::format(":{}", last);
}

std::vector<std::uint32_t> sorted_unique(std::vector<std::uint32_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

// Order and duplicates in the input do not matter: {5, 3, 4, 9, 4} gives "3:5,9".
std::string join_id_set(const std::vector<std::uint32_t>& ids) {
  auto sorted = sorted_unique(ids);
  std::string out;
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    if (!out.empty()) out.push_back(',');
    append_run(out, sorted[i], sorted[j]);
    i = j + 1;
  }
  return out;
}

std::vector<IdSetChunk> split_id_set(const std::vector<std::uint32_t>& ids, std::size_t max_bytes) {
  auto sorted = sorted_unique(ids);
  std::vector<IdSetChunk> out;
  IdSetChunk cur;
  std::string run;
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    run.clear();
    append_run(run, sorted[i], sorted[j]);
    // The 1 counts the comma. With max_bytes 6, the ids 1, 2, 3, 7, 9 give "1:3,7" and then "9",
    // since 5 + 1 + 1 is over the limit. A run is never cut, so one longer than max_bytes still
    // goes out as a chunk of its own.
    if (!cur.set.empty() && cur.set.size() + 1 + run.size() > max_bytes) {
      out.push_back(std::move(cur));
      cur = IdSetChunk{};
    }
    if (!cur.set.empty()) cur.set.push_back(',');
    cur.set += run;
    // The chunk keeps the ids its set text stands for; the end iterator is one past j.
    cur.ids.insert(cur.ids.end(), sorted.begin() + static_cast<std::ptrdiff_t>(i), sorted.begin() + static_cast<std::ptrdiff_t>(j) + 1);
    i = j + 1;
  }
  if (!cur.set.empty()) out.push_back(std::move(cur));
  return out;
}

std::string command_line(std::string_view verb, std::string_view args) {
  // Without arguments no trailing space is left after the verb.
  if (args.empty()) return std::string(verb);
  return fmt::format("{} {}", verb, args);
}

bool has_capability(const Capabilities& caps, std::string_view atom) {
  for (const auto& c : caps)
    if (c == atom) return true;
  return false;
}
bool supports_uidplus(const Capabilities& caps) { return has_capability(caps, "UIDPLUS"); }
bool supports_move(const Capabilities& caps) { return has_capability(caps, "MOVE"); }

}  // namespace tovrand::imap
