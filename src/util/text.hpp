#pragma once
// UTF-8 and Unicode text primitives every area shares: well-formedness and the lossy
// reading of bytes (each maximal ill-formed subpart becomes one U+FFFD), the White_Space
// property (tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000), trimming, and full Unicode lower case.
//
// Functions that take a position inside text read ill-formed bytes as non-space
// characters, so trimming never eats into bytes that are not text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrand::text {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// ---- UTF-8 ----------------------------------------------------------------------------

// Length of the well-formed sequence at i (its code point in *cp when given), or 0 with
// `bad_len` the length of the maximal ill-formed subpart there (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_len, char32_t* cp = nullptr);
bool valid_utf8(std::string_view s);
// Appends the bytes read as UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);
// The same, written at out, which has room for three bytes per input byte; returns the
// number of bytes written.
std::size_t write_utf8_lossy(char* out, std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);
void append_utf8(std::string& out, char32_t cp);
// Decodes the character at i of well-formed text and moves i past it (a stray byte reads
// as U+FFFD and moves one byte).
char32_t next_cp(std::string_view s, std::size_t& i);
// Length in bytes of the UTF-8 character whose lead byte is b (1 for stray bytes).
inline std::size_t utf8_len(unsigned char b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }
inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// ---- White space ----------------------------------------------------------------------

bool is_white_space(char32_t c);
// Whether the text has a White_Space character at i; its length goes to len.
bool ws_at(std::string_view s, std::size_t i, std::size_t& len);
// Whether a White_Space character ends exactly at `end`; its length goes to len.
bool ws_before(std::string_view s, std::size_t end, std::size_t& len);
std::string_view trim(std::string_view s);  // both ends
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// ---- Lower case -----------------------------------------------------------------------

struct LowerPair {
  char32_t from;
  char32_t to;
};
extern const LowerPair kLowerTable[];
extern const std::size_t kLowerTableSize;

char32_t lower_cp(char32_t c);                    // single-character mapping (U+0130 gives 'i')
void append_lower(std::string& out, char32_t c);  // full mapping (U+0130 gives "i\u0307")
// Full Unicode lower case of well-formed text.
std::string lower(std::string_view s);
// The same for any bytes: ill-formed ones are first read as U+FFFD.
std::string to_lower(std::string_view bytes);
// Appends the lower case of well-formed s until at least `limit` bytes were appended (npos:
// all of s); returns how many bytes of s were read.
std::size_t append_lower_text(std::string& out, std::string_view s, std::size_t limit);
// Whether the lower case of well-formed s starts with the (lower-case ASCII) prefix; on
// success `consumed` is the number of bytes of s that produced it.
bool lower_starts_with(std::string_view s, std::string_view prefix, std::size_t& consumed);

}  // namespace tovrand::text
