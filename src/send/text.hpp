#pragma once
// Small text helpers of the sending area (on util/text) and header folding.
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>

#include "util/date.hpp"
#include "util/text.hpp"

namespace tovrand::send {

// Unicode White_Space (the same set as the page's String.prototype.trim, plus U+0085).
inline bool is_unicode_space(char32_t c) { return text::is_white_space(c); }
// The text without white space at its end / at both ends; invalid UTF-8 is left as it is.
inline std::string trim_end_unicode(std::string_view s) { return std::string(text::trim_end(s)); }
inline std::string trim_unicode(std::string_view s) { return std::string(text::trim(s)); }

// Decodes one UTF-8 scalar at `i`; advances `i`. Invalid bytes decode as U+FFFD.
inline char32_t next_scalar(std::string_view s, std::size_t& i) { return text::next_cp(s, i); }

// "Name: value" folded as RFC 5322 allows: a line break goes before the white space between
// two words wherever the line would pass 78 octets, so no line (CR LF excluded) passes 998.
// Without CR LF at the end. None when one word alone (with the space before it) is longer
// than 998 octets: such a header cannot be sent at all.
std::optional<std::string> fold_header(std::string_view name, std::string_view value);

}  // namespace tovrand::send
