#pragma once
// Text primitives of the message parser: UTF-8, Unicode white space and lower case,
// ASCII case helpers, base64 and character-set decoding. Internal to src/mail.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrand::mail::detail {

struct LowerPair {
  char32_t from;
  char32_t to;
};
extern const LowerPair kLowerTable[];
extern const std::size_t kLowerTableSize;

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// ---- UTF-8 ----------------------------------------------------------------------------
bool valid_utf8(std::string_view s);
// Appends the bytes read as UTF-8, each maximal invalid subpart replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);
void append_utf8(std::string& out, char32_t cp);
// Decodes the character at i of valid UTF-8 text and moves i past it.
char32_t next_cp(std::string_view s, std::size_t& i);
// Length in bytes of the UTF-8 character whose lead byte is b (1 for stray bytes).
inline std::size_t utf8_len(unsigned char b) {
  return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}
inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// ---- Unicode --------------------------------------------------------------------------
bool is_unicode_ws(char32_t c);
// Whether the valid UTF-8 text has a White_Space character at i; its length goes to len.
bool ws_at(std::string_view s, std::size_t i, std::size_t& len);
// White_Space character ending exactly at `end`; its length goes to len.
bool ws_before(std::string_view s, std::size_t end, std::size_t& len);
std::string_view trim(std::string_view s);  // Unicode White_Space, both ends
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
char32_t lower_cp(char32_t c);  // single-character mapping (U+0130 gives 'i')
void append_lower(std::string& out, char32_t c);  // full mapping (U+0130 gives "i\u0307")
std::string lower(std::string_view s);
// Whether the Unicode lower case of s starts with the (lower-case ASCII) prefix; on success
// `consumed` is the number of bytes of s that produced it.
bool lower_starts_with(std::string_view s, std::string_view prefix, std::size_t& consumed);

// ---- ASCII ----------------------------------------------------------------------------
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string ascii_lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);        // ASCII case-insensitive
bool istarts_with(std::string_view s, std::string_view prefix);  // ASCII case-insensitive
// First position >= from of needle (lower-case ASCII) in hay, ASCII case-insensitive.
std::size_t ifind(std::string_view hay, std::string_view needle, std::size_t from = 0);
bool icontains(std::string_view hay, std::string_view needle);
inline bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int hex_val(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}
inline bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Unicode-White_Space-free copy.
std::string strip_ws(std::string_view s);

// ---- base64 ---------------------------------------------------------------------------
// Standard alphabet, "=" padding required and canonical (zero unused bits). Stops at the
// first character that cannot belong to a valid encoding.
std::optional<std::string> base64_standard(std::string_view s);
// URL-safe alphabet ("-", "_"), no padding allowed, zero unused bits.
std::optional<std::string> base64_url_nopad(std::string_view s);

// ---- character sets --------------------------------------------------------------------
// A charset label resolved once: the Latin-1 family byte for byte, UTF-8 and ASCII with
// replacement, anything iconv knows through iconv (invalid input gives U+FFFD), and an
// unknown charset as UTF-8 with replacement.
class Charset {
 public:
  explicit Charset(std::string_view label);
  Charset(const Charset&) = delete;
  Charset& operator=(const Charset&) = delete;
  ~Charset();
  // Appends the bytes decoded to UTF-8.
  void decode(std::string& out, std::string_view bytes) const;

 private:
  enum class Kind { Latin1, Utf8, Iconv } kind_ = Kind::Utf8;
  void* cd_ = nullptr;  // iconv_t
  bool owned_ = false;
};
// Bytes in the named charset to UTF-8 (a Charset used once).
void append_decoded(std::string& out, std::string_view bytes, std::string_view charset);

}  // namespace tovrand::mail::detail
