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
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "util/simd.hpp"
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
// software sends "=?iso-8859-1?Q?Fr\xF6sche?=" unencoded); anywhere else a stretch that is
// not UTF-8 is read in `charset`, the message's own (bare Latin-1 "Fr\xF6sche" in a message
// whose text is iso-8859-1), or as windows-1252 when that is none, unknown or UTF-8.
void append_header_bytes(std::string& out, std::string_view bytes, std::string_view charset = {});
// The charset parameter of the Content-Type header in a header block; "" when none.
std::string declared_charset(std::string_view header_block);

// ---- ASCII ----------------------------------------------------------------------------
extern const std::array<char, 256> kAsciiLower;
inline char ascii_lower(char c) { return kAsciiLower[static_cast<unsigned char>(c)]; }
std::string ascii_lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);        // ASCII case-insensitive
bool istarts_with(std::string_view s, std::string_view prefix);  // ASCII case-insensitive
// First position >= from of needle (lower-case ASCII) in hay, ASCII case-insensitive.
std::size_t ifind(std::string_view hay, std::string_view needle, std::size_t from = 0);
bool icontains(std::string_view hay, std::string_view needle);
// A hex digit's value, or -1 for any other byte.
inline constexpr std::array<std::int8_t, 256> kHexDigit = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::int8_t>(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<std::int8_t>(10 + c);
  return t;
}();
inline int hex_val(char c) { return kHexDigit[static_cast<unsigned char>(c)]; }
inline bool is_hex(char c) { return hex_val(c) >= 0; }
inline bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// A set of lower-case ASCII phrases (four bytes or longer), each with a tag bit, found in
// one pass. The search slides a window as long as the shortest phrase over the text and
// looks only at the window's last two bytes: a table says how far the window may move
// before those two bytes could belong to some phrase (Wu-Manber), so most of the text is
// stepped over several bytes at a time. Where the table allows no move, the phrases are
// compared at the window's start through a table of hashed first-four-byte keys. Sets whose
// phrases have few distinct pairs of bytes at two chosen offsets (the rarest in text) are
// searched sixteen windows at a time instead, by a vector compare per pair. Where the
// processor has 32-byte shuffles (AVX2), sets with few distinct triples of bytes at three
// chosen offsets are searched thirty-two windows at a time by those triples: each triple is
// a bit, and a byte's bits are looked up by its two halves in 16-entry tables (two lookups
// per offset, whatever the number of triples), which passes far fewer windows than pairs do.
// When the phrases of a triple go on differently from prose further in (a long phrase whose
// first word is a common one), a fourth offset there is looked up the same way.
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
    scan(text, fold, true, [&](std::size_t, std::size_t, unsigned tag) {
      seen |= tag;
      return (seen & enough) != enough;
    });
    return seen;
  }
  // Calls f(start, length) for every position where a phrase starts, in text order.
  template <class F>
  void for_each(std::string_view text, bool fold, F&& f) const {
    scan(text, fold, false, [&](std::size_t start, std::size_t len, unsigned) {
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
  // f(start, length, tag) -> whether to go on. Every phrase starting at a position is reported,
  // in text order unless `any_order`.
  template <class F>
  void scan(std::string_view t, bool fold, bool any_order, F&& f) const {
    if (fold) scan_mapped(t, kAsciiLower.data(), shift_.data() + 65536, any_order, f);
    else scan_mapped(t, kIdentity.data(), shift_.data(), any_order, f);
  }
  template <class F>
  void scan_mapped(std::string_view t, const char* map, const std::uint8_t* shift, bool any_order, F&& f) const {
    const std::size_t n = t.size();
    if (n < shortest_) return;
    const auto* s = reinterpret_cast<const unsigned char*>(t.data());
    auto b = [&](std::size_t i) -> std::uint32_t { return static_cast<unsigned char>(map[s[i]]); };
    // The phrases starting at i, compared in full; false once f asks to stop.
    auto check = [&](std::size_t i) {
      const std::uint32_t key = b(i) | (b(i + 1) << 8) | (b(i + 2) << 16) | (b(i + 3) << 24);
      if (!filter_[hash(key)]) return true;
      for (const Key& k : keys_) {
        if (k.key != key) continue;
        const Entry& en = entries_[k.entry];
        std::string_view p = en.phrase;
        if (n - i < p.size()) continue;
        std::size_t j = 4;
        while (j < p.size() && static_cast<char>(b(i + j)) == p[j]) ++j;
        if (j == p.size() && !f(i, p.size(), en.tag)) return false;
      }
      return true;
    };
    // e: the window's last byte; the window starts at e + 1 - shortest_.
    std::size_t e = shortest_ - 1;
#if defined(__SSE2__)
    if (nibbles_ && simd::wide()) {
      std::size_t i = 0;  // the first window not yet looked at
      if (!scan_nibbles(s, n, map != kIdentity.data(), i, check)) return;
      e = i + shortest_ - 1;
    } else if (!pairs_.empty()) {
      // Sixteen windows at a time: a window is compared in full only when its bytes at the
      // two offsets are those of some phrase. Folding sets bit 0x20 on both sides, which
      // keeps every letter-case variant (and lets a few other bytes through).
      const std::size_t last = shortest_ - 1;
      const __m128i set = _mm_set1_epi8(map == kIdentity.data() ? 0 : 0x20);
      __m128i want[2 * kMaxPairs];
      for (std::size_t k = 0; k < pairs_.size(); ++k) {
        want[2 * k] = _mm_or_si128(_mm_set1_epi8(static_cast<char>(pairs_[k][0])), set);
        want[2 * k + 1] = _mm_or_si128(_mm_set1_epi8(static_cast<char>(pairs_[k][1])), set);
      }
      std::size_t i = 0;
      for (; i + last + 16 <= n; i += 16) {
        const __m128i first =
            _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + pair_at_[0])), set);
        const __m128i end =
            _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + pair_at_[1])), set);
        __m128i hit = _mm_setzero_si128();
        for (std::size_t k = 0; k < pairs_.size(); ++k)
          hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(first, want[2 * k]), _mm_cmpeq_epi8(end, want[2 * k + 1])));
        for (auto bits = static_cast<unsigned>(_mm_movemask_epi8(hit)); bits != 0; bits &= bits - 1)
          if (!check(i + static_cast<std::size_t>(__builtin_ctz(bits)))) return;
      }
      e = i + last;
    }
#endif
    auto move = [&](std::size_t at) { return shift[s[at - 1] | (static_cast<std::uint32_t>(s[at]) << 8)]; };
    if (any_order && n - e >= 256) {
      // Two halves of the text stepped in turn: each step waits on the table lookup before
      // it, and the two halves' lookups do not wait on each other. Windows ending before
      // `half` belong to the first.
      const std::size_t half = e + (n - e) / 2;
      std::size_t e2 = half;
      while (e < half && e2 < n) {
        if (std::uint8_t step = move(e); step != 0) {
          e += step;
        } else {
          if (!check(e + 1 - shortest_)) return;
          ++e;
        }
        if (std::uint8_t step = move(e2); step != 0) {
          e2 += step;
        } else {
          if (!check(e2 + 1 - shortest_)) return;
          ++e2;
        }
      }
      while (e < half) {
        if (std::uint8_t step = move(e); step != 0) {
          e += step;
        } else {
          if (!check(e + 1 - shortest_)) return;
          ++e;
        }
      }
      e = e2;
    }
    while (e < n) {
      std::uint8_t step = move(e);
      if (step != 0) {
        e += step;
        continue;
      }
      if (!check(e + 1 - shortest_)) return;
      ++e;
    }
  }
#if defined(__SSE2__)
  // The triple bits of each byte: its low half's entry and its high half's.
  __attribute__((target("avx2"))) static __m256i triple_bits(__m256i v, __m256i lo, __m256i hi) {
    const __m256i low = _mm256_set1_epi8(0x0f);
    return _mm256_and_si256(_mm256_shuffle_epi8(lo, _mm256_and_si256(v, low)),
                            _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(v, 4), low)));
  }
  // From window i on, thirty-two windows at a time while whole blocks remain (both halves of
  // a 32-byte shuffle read the same table): each window whose bytes at the three offsets are
  // some triple's (and, when used, whose byte at the fourth offset is one of that triple's
  // phrases') is passed to check (false once it asks to stop). i is left on the first
  // window not looked at. The offsets and flags are kept in locals: the check may write
  // memory, which would otherwise make the loop read them again each time.
  template <class C>
  __attribute__((target("avx2"))) bool scan_nibbles(const unsigned char* s, std::size_t n, bool fold,
                                                    std::size_t& i, C& check) const {
    const NibbleTables& t = nibble_tables_[fold ? 1 : 0];
    __m256i lo[4], hi[4];
    for (int k = 0; k < 4; ++k) {
      lo[k] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.lo[k])));
      hi[k] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.hi[k])));
    }
    const __m256i zero = _mm256_setzero_si256();
    const std::size_t last = nibble_reach_;
    const unsigned char *s0 = s + triple_at_[0], *s1 = s + triple_at_[1], *s2 = s + triple_at_[2];
    const unsigned char* s3 = s + fourth_at_;
    const bool fourth = fourth_;
    for (; i + last + 32 <= n; i += 32) {
      __m256i hit = _mm256_and_si256(
          _mm256_and_si256(triple_bits(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0 + i)), lo[0], hi[0]),
                           triple_bits(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + i)), lo[1], hi[1])),
          triple_bits(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s2 + i)), lo[2], hi[2]));
      if (fourth)
        hit = _mm256_and_si256(hit, triple_bits(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s3 + i)), lo[3], hi[3]));
      for (auto bits = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hit, zero))); bits != 0;
           bits &= bits - 1)
        if (!check(i + static_cast<std::size_t>(__builtin_ctz(bits)))) return false;
    }
    return true;
  }
#endif
  // By offset, the triple bits of each byte's low half and of its high half: a byte passes
  // for a triple when both halves carry that triple's bit. Exact bytes, then every letter case.
  // The fourth table, when used, is for one more offset (it may lie past the shortest
  // phrase: where a phrase has no byte there, its triple lets any byte pass).
  struct NibbleTables {
    alignas(16) std::uint8_t lo[4][16]{};
    alignas(16) std::uint8_t hi[4][16]{};
  };
  std::array<NibbleTables, 2> nibble_tables_{};
  std::array<std::size_t, 3> triple_at_{0, 1, 2};  // the three offsets, below shortest_
  std::size_t fourth_at_ = 0;
  bool fourth_ = false;
  std::size_t nibble_reach_ = 3;  // the last byte after a window's start the filter reads
  bool nibbles_ = false;  // at most eight triples: one bit each
  // The vector search is used for sets with at most this many byte pairs.
  static constexpr std::size_t kMaxPairs = 12;
  std::array<std::size_t, 2> pair_at_{0, 0};  // the two offsets, both below shortest_
  std::vector<std::array<unsigned char, 2>> pairs_;
  static const std::array<char, 256> kIdentity;
  std::size_t shortest_ = 4;
  std::vector<std::uint8_t> shift_;  // by the window's last two bytes: exact, then folded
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
  // Whether the bytes are read as UTF-8 as they stand (ill-formed parts replaced).
  bool utf8() const { return kind_ == Kind::Utf8; }

 private:
  enum class Kind { Latin1, Utf8, Iconv } kind_ = Kind::Utf8;
  void* cd_ = nullptr;  // iconv_t
  bool owned_ = false;
};
// Bytes in the named charset to UTF-8 (a Charset used once).
void append_decoded(std::string& out, std::string_view bytes, std::string_view charset);

}  // namespace tovrand::mail::detail
