#pragma once
// Unicode white space at the ends of UTF-8 text (the White_Space property: tab to carriage
// return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
#include <string_view>

namespace tovrand {

std::string_view trim_unicode_whitespace(std::string_view text);
inline bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

}  // namespace tovrand
