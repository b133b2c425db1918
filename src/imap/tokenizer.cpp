/*
 * Reads the pieces of an IMAP response by moving a Cursor through text already in memory. Each
 * reader checks what stands at the cursor, steps past what it takes and reports failure through a
 * result. The string readers choose between quoted, literal and atom forms by the leading
 * character, and skip_value builds on them to pass over whole nested values. error_at describes
 * the position the cursor has at that moment, which is why some readers go back to their start
 * before failing. Views from atom and rest point into the cursor's text, while the string readers
 * return copies.
 */
#include "imap/tokenizer.hpp"

#include <charconv>

namespace tovrand::imap::tok {

namespace {

bool atom_stop(char ch) {
  switch (ch) {
    case ' ':
    case '(':
    case ')':
    case '"':
    case '{':
    case '\r':
    case '\n':
    case ']':
      return true;
    default:
      // The cast keeps bytes from 0x80 up out of the control range where char is signed, so UTF-8
      // text stays inside an atom.
      return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
  }
}

}  // namespace

std::string error_at(const Cursor& c, std::string_view expected) {
  // substr throws when its start lies past the end, so the offset is clamped for the slice only;
  // the message still gives the real one.
  std::size_t from = std::min(c.pos, c.text.size());
  std::string_view slice = c.text.substr(from, 40);
  std::string shown;
  for (char ch : slice) {
    if (ch == '\r' || ch == '\n') break;
    shown.push_back(static_cast<unsigned char>(ch) < 0x20 ? '?' : ch);
  }
  return fmt::format("expected {} at offset {} near '{}'", expected, c.pos, shown);
}

void skip_spaces(Cursor& c) {
  while (!c.at_end() && c.text[c.pos] == ' ') ++c.pos;
}

Status expect(Cursor& c, char ch) {
  // peek gives '\0' at the end as well, so at_end is what keeps a wanted '\0' from matching there.
  if (c.peek() != ch || c.at_end()) return fail(error_at(c, fmt::format("'{}'", ch)));
  ++c.pos;
  return {};
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  return out;
}

bool accept_word(Cursor& c, std::string_view word) {
  // Clamping keeps the unsigned subtraction from wrapping when the cursor is past the end.
  if (c.text.size() - std::min(c.pos, c.text.size()) < word.size()) return false;
  if (!iequals(c.text.substr(c.pos, word.size()), word)) return false;
  std::size_t after = c.pos + word.size();
  // Without this check "NILS" would be read as NIL. The cursor moves only after it, so a caller
  // can try another form on false.
  if (after < c.text.size() && c.text[after] != ' ' && c.text[after] != ')' && c.text[after] != '\r') return false;
  c.pos = after;
  return true;
}

Result<std::string_view> atom(Cursor& c) {
  std::size_t start = c.pos;
  while (!c.at_end()) {
    char ch = c.text[c.pos];
    if (ch == '[') {
      auto close = c.text.find(']', c.pos);
      if (close == std::string_view::npos) return fail(error_at(c, "']' closing the section"));
      // The loop goes on after the bracket, so a suffix such as "<0>" joins the same atom.
      c.pos = close + 1;
      continue;
    }
    if (atom_stop(ch)) break;
    ++c.pos;
  }
  // An empty atom has to fail: atom_list would otherwise loop forever on a character such as ']'
  // that stops an atom without being consumed.
  if (c.pos == start) return fail(error_at(c, "an atom"));
  return c.text.substr(start, c.pos - start);
}

Result<std::uint32_t> number(Cursor& c) {
  std::size_t start = c.pos;
  while (!c.at_end() && c.text[c.pos] >= '0' && c.text[c.pos] <= '9') ++c.pos;
  if (c.pos == start) return fail(error_at(c, "a number"));
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(c.text.data() + start, c.text.data() + c.pos, v);
  // Only digits reach from_chars, so an error means overflow: 4294967295 is read, 4294967296 fails
  // with the cursor back on its first digit.
  if (ec != std::errc()) {
    c.pos = start;
    return fail(error_at(c, "a 32-bit number"));
  }
  return v;
}

Result<std::string> quoted(Cursor& c) {
  if (c.peek() != '"' || c.at_end()) return fail(error_at(c, "a quoted string"));
  std::size_t start = c.pos;
  ++c.pos;
  std::string out;
  while (!c.at_end()) {
    char ch = c.text[c.pos];
    if (ch == '"') {
      ++c.pos;
      return out;
    }
    if (ch == '\\') {
      if (c.pos + 1 >= c.text.size()) break;
      // The character after a backslash is taken as it is, so an escaped quote does not end the
      // string.
      out.push_back(c.text[c.pos + 1]);
      c.pos += 2;
      continue;
    }
    if (ch == '\r' || ch == '\n') break;
    out.push_back(ch);
    ++c.pos;
  }
  c.pos = start;
  return fail(error_at(c, "the end of the quoted string"));
}

Result<std::string> literal(Cursor& c) {
  std::size_t start = c.pos;
  if (c.peek() == '~') ++c.pos;  // literal8
  if (c.peek() != '{' || c.at_end()) {
    c.pos = start;
    return fail(error_at(c, "a literal"));
  }
  ++c.pos;
  auto n = number(c);
  if (!n) return fail(n.error());
  if (c.peek() == '+') ++c.pos;
  if (c.peek() != '}') return fail(error_at(c, "'}' closing the literal size"));
  ++c.pos;
  if (c.text.substr(c.pos, 2) != "\r\n") return fail(error_at(c, "CRLF after the literal size"));
  c.pos += 2;
  // The size counts bytes. In "{5}\r\nhello" the data starts at offset 5 and the cursor ends at
  // 10. Without this check substr would quietly return less and the cursor would pass the end.
  if (c.text.size() - c.pos < *n) return fail(error_at(c, fmt::format("{} literal bytes", *n)));
  std::string out(c.text.substr(c.pos, *n));
  c.pos += *n;
  return out;
}

Result<std::string> string(Cursor& c) {
  if (c.peek() == '"') return quoted(c);
  if (c.peek() == '{' || c.peek() == '~') return literal(c);
  return fail(error_at(c, "a string"));
}

Result<std::optional<std::string>> nstring(Cursor& c) {
  // The empty optional keeps NIL apart from a present but empty string.
  if (accept_word(c, "NIL")) return std::optional<std::string>{};
  auto s = string(c);
  if (!s) return fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

Result<std::string> astring(Cursor& c) {
  if (c.peek() == '"' || c.peek() == '{' || c.peek() == '~') return string(c);
  auto a = atom(c);
  if (!a) return fail(a.error());
  return std::string(*a);
}

Result<std::vector<std::string>> atom_list(Cursor& c) {
  if (auto s = expect(c, '('); !s) return fail(s.error());
  std::vector<std::string> out;
  for (;;) {
    skip_spaces(c);
    if (c.peek() == ')') {
      ++c.pos;
      return out;
    }
    if (c.at_end()) return fail(error_at(c, "')' closing the list"));
    auto a = atom(c);
    if (!a) return fail(a.error());
    out.emplace_back(*a);
  }
}

// Walks nested lists with a counter rather than recursion: a server may send a line of a
// hundred thousand "(" (well under the line cap), which would otherwise end the process
// on a stack overflow. No reply the client reads nests anywhere near the cap.
Status skip_value(Cursor& c) {
  std::size_t depth = 0;
  for (;;) {
    skip_spaces(c);
    // A ')' closes only an open list; at depth 0 it falls through to atom, which refuses it.
    if (depth > 0 && c.peek() == ')' && !c.at_end()) {
      ++c.pos;
      if (--depth == 0) return {};
      continue;
    }
    if (c.at_end()) return fail(error_at(c, depth > 0 ? "')' closing the list" : "a value"));
    char ch = c.peek();
    if (ch == '(') {
      // The test comes before the increment, so 256 open lists are accepted and the 257th "("
      // fails.
      if (depth >= kMaxSkippedListDepth)
        return fail(fmt::format("list nested deeper than {} levels at offset {}", kMaxSkippedListDepth, c.pos));
      ++c.pos;
      ++depth;
      continue;
    }
    if (ch == '"' || ch == '{' || ch == '~') {
      auto s = string(c);
      if (!s) return fail(s.error());
    } else {
      auto a = atom(c);
      if (!a) return fail(a.error());
    }
    // Outside a list one value is enough. For "(a (b))" the depth runs 1, 2, 1, 0 and the return
    // is at the last ")".
    if (depth == 0) return {};
  }
}

std::string_view rest(Cursor& c) {
  auto r = c.text.substr(std::min(c.pos, c.text.size()));
  c.pos = c.text.size();
  return r;
}

}  // namespace tovrand::imap::tok
