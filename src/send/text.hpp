#pragma once
// Small text and calendar helpers of the sending area.
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>

namespace tovrand::send {

// Unicode White_Space (the same set as the page's String.prototype.trim, plus U+0085).
bool is_unicode_space(char32_t c);
// The text without white space at its end / at both ends; invalid UTF-8 is left as it is.
std::string trim_end_unicode(std::string_view s);
std::string trim_unicode(std::string_view s);

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};
// The proleptic Gregorian date of a day count since 1970-01-01.
CivilDate civil_from_days(std::int64_t days);

// Decodes one UTF-8 scalar at `i`; advances `i`. Invalid bytes decode as U+FFFD, one byte each.
char32_t next_scalar(std::string_view s, std::size_t& i);

// "Name: value" folded as RFC 5322 allows: a line break goes before the white space between
// two words wherever the line would pass 78 octets, so no line (CR LF excluded) passes 998.
// Without CR LF at the end. None when one word alone (with the space before it) is longer
// than 998 octets: such a header cannot be sent at all.
std::optional<std::string> fold_header(std::string_view name, std::string_view value);

}  // namespace tovrand::send
