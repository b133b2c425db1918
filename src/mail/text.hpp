#pragma once
// Text primitives of the message parser: the shared UTF-8 and Unicode helpers, ASCII case
// helpers, phrase search, base64 and character-set decoding. Internal to src/mail.
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.hpp"

namespace tovrand::mail::detail {

// The shared UTF-8 and Unicode primitives, under the names this folder uses.
using text::append_lower;
using text::append_lower_text;
using text::append_utf8;
using text::append_utf8_lossy;
using text::is_cont;
using text::kReplacement;
using text::lower;
using text::lower_cp;
using text::lower_starts_with;
using text::next_cp;
using text::trim;
using text::trim_end;
using text::trim_start;
using text::utf8_len;
using text::valid_utf8;
using text::ws_at;
using text::ws_before;
inline bool is_unicode_ws(char32_t c) { return text::is_white_space(c); }

// Appends header bytes as UTF-8 text, line by line: a byte that is not UTF-8 inside a
// Q-encoded word becomes an "=XX" escape, so the word's own charset decodes it (mail
// software sends "=?iso-8859-1?Q?Fr\xF6sche?=" unencoded); anywhere else it becomes U+FFFD.
void append_header_bytes(std::string& out, std::string_view bytes);

// ---- ASCII ----------------------------------------------------------------------------
extern const std::array<char, 256> kAsciiLower;
inline char ascii_lower(char c) { return kAsciiLower[static_cast<unsigned char>(c)]; }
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
// A set of lower-case ASCII phrases (four bytes or longer), each with a tag bit, found in
// one pass. The search slides a window as long as the shortest phrase over the text and
// looks only at the window's last two bytes: a table says how far the window may move
// before those two bytes could belong to some phrase (Wu-Manber), so most of the text is
// stepped over several bytes at a time. Where the table allows no move, the phrases are
// compared at the window's start through a table of hashed first-four-byte keys.
class PhraseMatcher {
 public:
  struct Entry {
    std::string_view phrase;
    unsigned tag = 1;
  };
  PhraseMatcher(std::initializer_list<Entry> entries);
  bool any_in(std::string_view text, bool fold) const { return tags_in(text, fold, ~0u) != 0; }
  // The tags of the phrases found; stops once every tag of `enough` was seen.
  unsigned tags_in(std::string_view text, bool fold, unsigned enough) const {
    unsigned seen = 0;
    scan(text, fold, [&](std::size_t, std::size_t, unsigned tag) {
      seen |= tag;
      return (seen & enough) != enough;
    });
    return seen;
  }
  // Calls f(start, length) for every position where a phrase starts, in text order.
  template <class F>
  void for_each(std::string_view text, bool fold, F&& f) const {
    scan(text, fold, [&](std::size_t start, std::size_t len, unsigned) {
      f(start, len);
      return true;
    });
  }

 private:
  struct Key {
    std::uint32_t key;
    std::size_t entry;
  };
  static std::uint32_t hash(std::uint32_t key) { return (key * 2654435761u) >> 16; }
  // f(start, length, tag) -> whether to go on. Every phrase starting at a position is reported.
  template <class F>
  void scan(std::string_view t, bool fold, F&& f) const {
    if (fold) scan_mapped(t, kAsciiLower.data(), f);
    else scan_mapped(t, kIdentity.data(), f);
  }
  template <class F>
  void scan_mapped(std::string_view t, const char* map, F&& f) const {
    const std::size_t n = t.size();
    if (n < shortest_) return;
    const auto* s = reinterpret_cast<const unsigned char*>(t.data());
    auto b = [&](std::size_t i) -> std::uint32_t { return static_cast<unsigned char>(map[s[i]]); };
    // e: the window's last byte; the window starts at e + 1 - shortest_.
    for (std::size_t e = shortest_ - 1; e < n;) {
      std::uint8_t step = shift_[b(e - 1) | (b(e) << 8)];
      if (step != 0) {
        e += step;
        continue;
      }
      const std::size_t i = e + 1 - shortest_;
      const std::uint32_t key = b(i) | (b(i + 1) << 8) | (b(i + 2) << 16) | (b(i + 3) << 24);
      if (filter_[hash(key)]) {
        for (const Key& k : keys_) {
          if (k.key != key) continue;
          const Entry& en = entries_[k.entry];
          std::string_view p = en.phrase;
          if (n - i < p.size()) continue;
          std::size_t j = 4;
          while (j < p.size() && static_cast<char>(b(i + j)) == p[j]) ++j;
          if (j == p.size() && !f(i, p.size(), en.tag)) return;
        }
      }
      ++e;
    }
  }
  static const std::array<char, 256> kIdentity;
  std::size_t shortest_ = 4;
  std::vector<std::uint8_t> shift_;  // by the window's last two bytes
  std::bitset<65536> filter_;
  std::vector<Entry> entries_;
  std::vector<Key> keys_;
};

// A forward search that remembers its last answer: when the starting points of successive
// calls only move forward, every byte is scanned at most once (linear time on hostile input
// such as thousands of unterminated encoded words or unclosed anchors).
class ForwardFind {
 public:
  ForwardFind(std::string_view text, std::string_view needle, bool fold = false)
      : text_(text), needle_(needle), fold_(fold) {}
  std::size_t operator()(std::size_t from);

 private:
  std::string_view text_, needle_;
  bool fold_;
  std::size_t from_ = 0, result_ = 0;
  bool valid_ = false;
};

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
