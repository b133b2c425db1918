#pragma once
// Low-level reading of IMAP response text: pure functions over a cursor into one whole
// response (its line with any literals already inline as "{N}\r\n" followed by N bytes).
// No socket, clock or tag counter here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tovrand::imap::tok {

struct Cursor {
  std::string_view text;
  std::size_t pos = 0;
  bool at_end() const { return pos >= text.size(); }
  char peek() const { return at_end() ? '\0' : text[pos]; }
};

// A parse error naming what was expected, the offset and a short slice of the text.
std::string error_at(const Cursor& c, std::string_view expected);

void skip_spaces(Cursor& c);
// Consumes `ch` or fails.
Status expect(Cursor& c, char ch);
// Consumes a case-insensitive word followed by a space, end or ')'; false when absent.
bool accept_word(Cursor& c, std::string_view word);

// An atom, read leniently: everything up to a space, parenthesis, quote, brace, CR or LF
// (or a ']' outside brackets); a "[...]" part is taken whole with its spaces and
// parentheses, as in BODY[HEADER.FIELDS (TO CC)]<0>.
Result<std::string_view> atom(Cursor& c);
Result<std::uint32_t> number(Cursor& c);
Result<std::string> quoted(Cursor& c);
Result<std::string> literal(Cursor& c);
// A quoted string or a literal.
Result<std::string> string(Cursor& c);
// NIL, a quoted string or a literal.
Result<std::optional<std::string>> nstring(Cursor& c);
// An atom, a quoted string or a literal.
Result<std::string> astring(Cursor& c);
// A parenthesised list of atoms such as a flag list: "(\Seen \Answered)".
Result<std::vector<std::string>> atom_list(Cursor& c);
// The deepest list nesting skip_value walks; deeper fails with a clear error.
inline constexpr std::size_t kMaxSkippedListDepth = 256;
// Skips one value of any kind (atom, number, string, literal, NIL, nested list).
Status skip_value(Cursor& c);
// The rest of the text from the cursor (the cursor moves to the end).
std::string_view rest(Cursor& c);

bool iequals(std::string_view a, std::string_view b);
std::string to_upper(std::string_view s);

}  // namespace tovrand::imap::tok
