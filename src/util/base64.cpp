#include "util/base64.hpp"

#include <array>
#include <cstdint>

#ifdef __SSE2__
#include <immintrin.h>
#endif

#include "util/simd.hpp"

namespace tovrand::base64 {

namespace {

constexpr std::array<std::int8_t, 256> make_table(char c62, char c63) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) {
    t[static_cast<unsigned char>('A' + i)] = static_cast<std::int8_t>(i);
    t[static_cast<unsigned char>('a' + i)] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t[static_cast<unsigned char>('0' + i)] = static_cast<std::int8_t>(52 + i);
  t[static_cast<unsigned char>(c62)] = 62;
  t[static_cast<unsigned char>(c63)] = 63;
  return t;
}
constexpr auto kStd = make_table('+', '/');
constexpr auto kUrl = make_table('-', '_');
constexpr char kStdChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

enum class Fault { None, Symbol, Padding, Length, LastSymbol };

#ifdef __SSE2__
// Table lookups by the low and the high half of each byte (Muła's method): a byte belongs to
// the set when its two entries share a bit. Bits: 1 "+" and "/" (high half 2); 2 the digits
// (high half 3), and "=" where it is let in; 4 the letters of high half 4 and 6; 8 those of
// high half 5 and 7.
inline __m128i symbol_lo_table(bool pad) {
  return _mm_setr_epi8(10, 14, 14, 14, 14, 14, 14, 14, 14, 14, 12, 5, 4, pad ? 6 : 4, 4, 5);
}
inline __m128i symbol_hi_table() { return _mm_setr_epi8(0, 0, 1, 2, 4, 8, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0); }

// A bit per byte of v outside the set.
__attribute__((target("ssse3"))) int outside(__m128i v, bool pad) {
  const __m128i low = _mm_set1_epi8(0x0f);
  const __m128i lo = _mm_shuffle_epi8(symbol_lo_table(pad), _mm_and_si128(v, low));
  const __m128i hi = _mm_shuffle_epi8(symbol_hi_table(), _mm_and_si128(_mm_srli_epi16(v, 4), low));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128()));
}

// The same for thirty-two bytes (both halves of a 32-byte shuffle read the same table).
__attribute__((target("avx2"))) unsigned outside_wide(__m256i v, bool pad) {
  const __m256i low = _mm256_set1_epi8(0x0f);
  const __m256i lo_table = _mm256_broadcastsi128_si256(symbol_lo_table(pad));
  const __m256i hi_table = _mm256_broadcastsi128_si256(symbol_hi_table());
  const __m256i lo = _mm256_shuffle_epi8(lo_table, _mm256_and_si256(v, low));
  const __m256i hi = _mm256_shuffle_epi8(hi_table, _mm256_and_si256(_mm256_srli_epi16(v, 4), low));
  const __m256i none = _mm256_cmpeq_epi8(_mm256_and_si256(lo, hi), _mm256_setzero_si256());
  return static_cast<unsigned>(_mm256_movemask_epi8(none));
}

// Sixteen standard symbols at `in` decoded into twelve bytes at `w` (sixteen are stored);
// false, with nothing stored, when any byte is not a symbol.
__attribute__((target("ssse3"))) bool decode_block(const unsigned char* in, char* w) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  if (outside(v, false) != 0) return false;
  // The value of each symbol: the byte plus an offset chosen by its high half ("/" apart).
  const __m128i offsets = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0f));
  const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('/'));
  const __m128i values = _mm_add_epi8(v, _mm_shuffle_epi8(offsets, _mm_add_epi8(high, slash)));
  // Four six-bit values into 24 bits per 32-bit lane, then the lanes' three bytes in order.
  const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
  const __m128i lanes = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
  const __m128i bytes = _mm_shuffle_epi8(lanes, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), bytes);
  return true;
}

// The same for thirty-two symbols into twenty-four bytes (thirty-two are stored): each half of
// the vector decodes its sixteen, and the halves' twelve bytes are then put side by side.
__attribute__((target("avx2"))) bool decode_block_wide(const unsigned char* in, char* w) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  if (outside_wide(v, false) != 0) return false;
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0f));
  const __m256i offsets =
      _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0));
  const __m256i slash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('/'));
  const __m256i values = _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(high, slash)));
  const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
  const __m256i lanes = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
  const __m256i bytes = _mm256_shuffle_epi8(
      lanes, _mm256_broadcastsi128_si256(_mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)));
  const __m256i packed = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), packed);
  return true;
}
#endif

// Decodes into out; on a fault, `at` is the offset it names.
Fault decode_into(std::string& out, std::string_view s, const std::array<std::int8_t, 256>& t, bool padded,
                  std::size_t& at) {
  std::string_view body = s;
  if (padded) {
    std::size_t pads = 0;
    while (pads < body.size() && pads < 2 && body[body.size() - 1 - pads] == '=') ++pads;
    body.remove_suffix(pads);
    std::size_t want = (4 - body.size() % 4) % 4;
    if (s.size() % 4 != 0 || pads != want) {
      // A stray "=" inside the text is an invalid symbol rather than bad padding.
      for (std::size_t i = 0; i < body.size(); ++i)
        if (t[static_cast<unsigned char>(body[i])] < 0) {
          at = i;
          return Fault::Symbol;
        }
      return Fault::Padding;
    }
  }
  const std::size_t n = body.size();
  std::size_t i = 0;
  const std::size_t full = n / 4 * 4;
  // The whole quads are written in place, into room that is not filled first; the string is
  // cut back to what was written.
  const std::size_t base = out.size();
  bool bad_quad = false;
  out.resize_and_overwrite(base + full / 4 * 3, [&](char* buf, std::size_t) {
    char* w = buf + base;
#ifdef __SSE2__
    // Thirty-two or sixteen symbols at a time while the bytes stored stay inside the output;
    // a block with any other byte is left to the loops below, the last of which names it.
    const auto* in = reinterpret_cast<const unsigned char*>(body.data());
    if (&t == &kStd && simd::wide())
      for (; i + 48 <= full && decode_block_wide(in + i, w); i += 32) w += 24;
    if (&t == &kStd && simd::byte_shuffle())
      for (; i + 24 <= full && decode_block(in + i, w); i += 16) w += 12;
#endif
    for (; i < full; i += 4) {
      int a = t[static_cast<unsigned char>(body[i])], b = t[static_cast<unsigned char>(body[i + 1])];
      int c = t[static_cast<unsigned char>(body[i + 2])], d = t[static_cast<unsigned char>(body[i + 3])];
      if ((a | b | c | d) < 0) {
        at = i + (a < 0 ? 0 : b < 0 ? 1 : c < 0 ? 2 : 3);
        bad_quad = true;
        break;
      }
      std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                        (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
      w[0] = static_cast<char>(v >> 16);
      w[1] = static_cast<char>((v >> 8) & 0xFF);
      w[2] = static_cast<char>(v & 0xFF);
      w += 3;
    }
    return static_cast<std::size_t>(w - buf);
  });
  if (bad_quad) return Fault::Symbol;
  const std::size_t tail = n - full;
  for (std::size_t k = 0; k < tail; ++k)
    if (t[static_cast<unsigned char>(body[i + k])] < 0) {
      at = i + k;
      return Fault::Symbol;
    }
  if (tail == 1) return Fault::Length;
  if (tail >= 2) {
    int a = t[static_cast<unsigned char>(body[i])], b = t[static_cast<unsigned char>(body[i + 1])];
    if (tail == 2) {
      if (b & 0x0F) {
        at = i + 1;
        return Fault::LastSymbol;
      }
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
    } else {
      int c = t[static_cast<unsigned char>(body[i + 2])];
      if (c & 0x03) {
        at = i + 2;
        return Fault::LastSymbol;
      }
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
      out.push_back(static_cast<char>(((b & 0x0F) << 4) | (c >> 2)));
    }
  }
  return Fault::None;
}

}  // namespace

Result<std::string> decode(std::string_view text, Alphabet alphabet, Padding padding) {
  std::string out;
  std::size_t at = 0;
  const auto& table = alphabet == Alphabet::Standard ? kStd : kUrl;
  switch (decode_into(out, text, table, padding == Padding::Required, at)) {
    case Fault::None: return out;
    case Fault::Symbol:
      return failf("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(text[at])), at);
    case Fault::Padding: return fail("Invalid padding");
    case Fault::Length: return fail("Invalid input length.");
    case Fault::LastSymbol:
      return failf("Invalid last symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(text[at])),
                   at);
  }
  return fail("Invalid padding");
}

std::optional<std::string> try_decode(std::string_view text, Alphabet alphabet, Padding padding) {
  std::string out;
  std::size_t at = 0;
  const auto& table = alphabet == Alphabet::Standard ? kStd : kUrl;
  if (decode_into(out, text, table, padding == Padding::Required, at) != Fault::None) return std::nullopt;
  return out;
}

bool append_decoded(std::string& out, std::string_view text, Alphabet alphabet, Padding padding) {
  std::size_t at = 0;
  const auto& table = alphabet == Alphabet::Standard ? kStd : kUrl;
  return decode_into(out, text, table, padding == Padding::Required, at) == Fault::None;
}

std::string encode(std::string_view bytes, Alphabet alphabet, Padding padding) {
  const char* a = alphabet == Alphabet::Standard ? kStdChars : kUrlChars;
  const auto* d = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t(d[i]) << 16) | (std::uint32_t(d[i + 1]) << 8) | d[i + 2];
    out += {a[(v >> 18) & 63], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t(d[i]) << 16;
    out += {a[(v >> 18) & 63], a[(v >> 12) & 63]};
    if (padding == Padding::Required) out += "==";
  } else if (n - i == 2) {
    std::uint32_t v = (std::uint32_t(d[i]) << 16) | (std::uint32_t(d[i + 1]) << 8);
    out += {a[(v >> 18) & 63], a[(v >> 12) & 63], a[(v >> 6) & 63]};
    if (padding == Padding::Required) out += "=";
  }
  return out;
}

namespace {

bool symbol(unsigned char c) { return c == '=' || kStd[c] >= 0; }

#ifdef __SSE2__
// A bit per byte of the sixteen at `at`: set for the standard alphabet and "=". Signed
// compares: bytes from 0x80 up are negative and fall outside every range.
int symbol_bits(const unsigned char* at) {
  const __m128i case_bit = _mm_set1_epi8(0x20);
  auto within = [](__m128i v, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
  };
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  __m128i ok = _mm_or_si128(within(_mm_or_si128(v, case_bit), 'a', 'z'), within(v, '/', '9'));
  ok = _mm_or_si128(ok, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('+')), _mm_cmpeq_epi8(v, _mm_set1_epi8('='))));
  return _mm_movemask_epi8(ok);
}

__attribute__((target("ssse3"))) int symbol_bits_shuffled(const unsigned char* at) {
  return ~outside(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), true) & 0xFFFF;
}

// The length of the run of symbols at the start of a text of sixteen bytes or more, sixteen
// bytes at a time; the last bytes in one block that overlaps the one before (base64 lines are
// 76 long). The same loop twice, so that each form's block test is inlined into it.
#define TOVRAND_SYMBOLS_SPAN(bits_of)                                 \
  std::size_t i = 0;                                                  \
  for (; i + 16 <= n; i += 16)                                        \
    if (const int bits = bits_of(p + i); bits != 0xFFFF)              \
      return i + static_cast<std::size_t>(__builtin_ctz(~bits));      \
  if (i == n) return n;                                               \
  const int bits = bits_of(p + n - 16);                               \
  return bits == 0xFFFF ? n : n - 16 + static_cast<std::size_t>(__builtin_ctz(~bits));
std::size_t long_span(const unsigned char* p, std::size_t n) { TOVRAND_SYMBOLS_SPAN(symbol_bits) }
__attribute__((target("ssse3"))) std::size_t long_span_shuffled(const unsigned char* p, std::size_t n) {
  TOVRAND_SYMBOLS_SPAN(symbol_bits_shuffled)
}
#undef TOVRAND_SYMBOLS_SPAN

__attribute__((target("avx2"))) unsigned outside_at(const unsigned char* at) {
  return outside_wide(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), true);
}
// Texts of thirty-two bytes or more, thirty-two at a time, the last bytes in one overlapping
// block.
__attribute__((target("avx2"))) std::size_t long_span_wide(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32)
    if (const unsigned bits = outside_at(p + i); bits != 0) return i + static_cast<std::size_t>(__builtin_ctz(bits));
  if (i == n) return n;
  const unsigned bits = outside_at(p + n - 32);
  return bits == 0 ? n : n - 32 + static_cast<std::size_t>(__builtin_ctz(bits));
}

// Lines of one length at the start of a text, each that many symbols and then the line
// break the first line ends with (LF or CR LF): base64 bodies are cut so, and checking a line
// against the first one's shape takes a few blocks and two byte compares, not a search. Lines
// shorter than a block, and the first line of another shape, are left to the caller.
#define TOVRAND_EVEN_LINES(W, foreign)                                             \
  if (n < W) return 0;                                                             \
  std::size_t len = 0;                                                             \
  while (len + W <= n && foreign(p + len) == 0) len += W;                          \
  while (len < n && symbol(p[len])) ++len;                                         \
  if (len < W) return 0;                                                           \
  const bool crlf = len + 1 < n && p[len] == '\r' && p[len + 1] == '\n';           \
  if (!crlf && (len == n || p[len] != '\n')) return 0;                             \
  const std::size_t step = len + (crlf ? 2 : 1);                                   \
  std::size_t whole = step;                                                        \
  while (whole + step <= n) {                                                      \
    const unsigned char* line = p + whole;                                         \
    if (crlf ? line[len] != '\r' || line[len + 1] != '\n' : line[len] != '\n') break; \
    unsigned bad = foreign(line + len - W);                                        \
    for (std::size_t k = 0; k + W < len; k += W) bad |= foreign(line + k);         \
    if (bad != 0) break;                                                           \
    whole += step;                                                                 \
  }                                                                                \
  return whole;
// A bit per byte of the block that is not a symbol.
unsigned foreign16(const unsigned char* at) { return ~static_cast<unsigned>(symbol_bits(at)) & 0xFFFF; }
std::size_t even_lines(const unsigned char* p, std::size_t n) { TOVRAND_EVEN_LINES(16, foreign16) }
__attribute__((target("ssse3"))) unsigned foreign16_shuffled(const unsigned char* at) {
  return ~static_cast<unsigned>(symbol_bits_shuffled(at)) & 0xFFFF;
}
__attribute__((target("ssse3"))) std::size_t even_lines_shuffled(const unsigned char* p, std::size_t n) {
  TOVRAND_EVEN_LINES(16, foreign16_shuffled)
}
__attribute__((target("avx2"))) unsigned foreign32(const unsigned char* at) { return outside_at(at); }
__attribute__((target("avx2"))) std::size_t even_lines_wide(const unsigned char* p, std::size_t n) {
  TOVRAND_EVEN_LINES(32, foreign32)
}
#undef TOVRAND_EVEN_LINES
#endif

}  // namespace

std::size_t standard_even_lines(std::string_view text) {
#ifdef __SSE2__
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  if (simd::wide()) return even_lines_wide(p, text.size());
  return simd::byte_shuffle() ? even_lines_shuffled(p, text.size()) : even_lines(p, text.size());
#else
  (void)text;
  return 0;
#endif
}

std::size_t standard_symbols_span(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
#ifdef __SSE2__
  if (n >= 32 && simd::wide()) return long_span_wide(p, n);
  if (n >= 16) return simd::byte_shuffle() ? long_span_shuffled(p, n) : long_span(p, n);
#endif
  std::size_t i = 0;
  while (i < n && symbol(p[i])) ++i;
  return i;
}

bool standard_symbols_only(std::string_view text) { return standard_symbols_span(text) == text.size(); }

}  // namespace tovrand::base64
