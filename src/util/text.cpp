#include "util/text.hpp"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <immintrin.h>
#endif

#include "util/simd.hpp"

namespace tovrand::text {

// ---- UTF-8 ----------------------------------------------------------------------------

namespace {

// utf8_sequence over raw bytes, for the loops that run over whole messages.
inline std::size_t seq_at(const unsigned char* p, std::size_t n, std::size_t i, std::size_t& bad, char32_t* cp) {
  unsigned char b = p[i];
  if (b < 0x80) {
    if (cp) *cp = b;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t v;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    v = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    v = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    v = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= n) break;
    unsigned char c = p[i + k];
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) break;
    v = (v << 6) | (c & 0x3F);
  }
  if (k == need + 1) {
    if (cp) *cp = v;
    return need + 1;
  }
  bad = k;
  return 0;
}

inline bool ascii8(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ULL) == 0;
}

}  // namespace

std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_len, char32_t* cp) {
  bad_len = 1;
  return seq_at(reinterpret_cast<const unsigned char*>(s.data()), s.size(), i, bad_len, cp);
}

namespace {

// Position of the first byte at or after i that is not ASCII (n when there is none). Whole
// messages run through here: base64 attachments and most markup are long ASCII runs, so
// sixteen bytes are tested at once where the processor has the instructions for it.
inline std::size_t skip_ascii(const unsigned char* p, std::size_t n, std::size_t i) {
#ifdef __SSE2__
  while (i + 64 <= n) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
    i += 64;
  }
  while (i + 16 <= n) {
    int m = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (m != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    i += 16;
  }
#else
  while (i + 8 <= n && ascii8(p + i)) i += 8;
#endif
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

#ifdef __SSE2__
// UTF-8 checked sixteen bytes at a time with byte shuffles (Keiser and Lemire, "Validating
// UTF-8 in less than one instruction per byte"): each byte is judged with the one, two and
// three bytes before it. Three 16-entry tables, by the high and low half of the byte before
// and the high half of this one, give the faults each pair can show; their common bits are
// the faults that hold. Bits: 1 a lead or ASCII byte where a continuation byte must come;
// 2 a continuation byte after ASCII; 4 an overlong three-byte form; 8 above U+10FFFF;
// 16 a surrogate; 32 an overlong two-byte form; 64 an overlong four-byte form or above
// U+10FFFF; 128 two continuation bytes in a row, which is a fault unless the byte two or
// three back starts a three- or four-byte sequence.
struct Utf8Check {
  __m128i error = _mm_setzero_si128(), prev = _mm_setzero_si128(), incomplete = _mm_setzero_si128();
};

__attribute__((target("ssse3"))) inline void utf8_block(Utf8Check& c, __m128i input) {
  const __m128i low = _mm_set1_epi8(0x0f);
  const __m128i prev1 = _mm_alignr_epi8(input, c.prev, 15);
  const __m128i byte_1_high = _mm_shuffle_epi8(
      _mm_setr_epi8(2, 2, 2, 2, 2, 2, 2, 2, -128, -128, -128, -128, 33, 1, 21, 73),
      _mm_and_si128(_mm_srli_epi16(prev1, 4), low));
  const __m128i byte_1_low = _mm_shuffle_epi8(
      _mm_setr_epi8(-25, -93, -125, -125, -117, -53, -53, -53, -53, -53, -53, -53, -53, -37, -53, -53),
      _mm_and_si128(prev1, low));
  const __m128i byte_2_high = _mm_shuffle_epi8(_mm_setr_epi8(1, 1, 1, 1, 1, 1, 1, 1, -26, -82, -70, -70, 1, 1, 1, 1),
                                               _mm_and_si128(_mm_srli_epi16(input, 4), low));
  const __m128i special = _mm_and_si128(_mm_and_si128(byte_1_high, byte_1_low), byte_2_high);
  // Where the byte two back starts three or more bytes, or the byte three back four.
  const __m128i third = _mm_subs_epu8(_mm_alignr_epi8(input, c.prev, 14), _mm_set1_epi8(0xe0 - 0x80));
  const __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(input, c.prev, 13), _mm_set1_epi8(0xf0 - 0x80));
  const __m128i must_continue = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
  c.error = _mm_or_si128(c.error, _mm_xor_si128(must_continue, special));
  // A sequence that the block's last three bytes start and do not finish.
  c.incomplete = _mm_subs_epu8(
      input, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xf0 - 1),
                           static_cast<char>(0xe0 - 1), static_cast<char>(0xc0 - 1)));
  c.prev = input;
}

__attribute__((target("ssse3"))) bool valid_utf8_shuffled(const unsigned char* p, std::size_t n) {
  Utf8Check c;
  std::size_t i = 0;
  while (i + 16 <= n) {
    const __m128i input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(input) == 0) {
      // ASCII: a sequence left open before it is a fault; long runs are stepped over.
      c.error = _mm_or_si128(c.error, c.incomplete);
      c.incomplete = _mm_setzero_si128();
      const std::size_t next = skip_ascii(p, n, i + 16) & ~std::size_t{15};
      i = std::max(next, i + 16);
      c.prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i - 16));
      continue;
    }
    utf8_block(c, input);
    i += 16;
  }
  if (i < n) {
    // The last bytes, with ASCII spaces after them.
    alignas(16) unsigned char tail[16];
    std::memset(tail, ' ', sizeof tail);
    std::memcpy(tail, p + i, n - i);
    utf8_block(c, _mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
  }
  const __m128i error = _mm_or_si128(c.error, c.incomplete);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}
#endif

}  // namespace

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
#ifdef __SSE2__
  // Short texts (the runs of escapes a quoted-printable line decodes to) are quicker byte
  // by byte than through a padded block.
  if (n >= 16 && simd::byte_shuffle()) return valid_utf8_shuffled(p, n);
#endif
  std::size_t i = skip_ascii(p, n, 0);
  while (i < n) {
    std::size_t bad = 0, len = seq_at(p, n, i, bad, nullptr);
    if (len == 0) return false;
    i += len;
    // Text in most languages mixes letters of one or two bytes with ASCII between words.
    if (i < n && p[i] < 0x80) i = skip_ascii(p, n, i);
  }
  return true;
}

std::size_t write_utf8_lossy(char* out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  char* o = out;
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n && ascii8(p + i)) {
      std::memcpy(o, p + i, 8);
      o += 8;
      i += 8;
      continue;
    }
    if (p[i] < 0x80) {
      *o++ = static_cast<char>(p[i++]);
      continue;
    }
    std::size_t bad = 0, len = seq_at(p, n, i, bad, nullptr);
    if (len) {
      std::memcpy(o, p + i, len);
      o += len;
      i += len;
      continue;
    }
    std::memcpy(o, kReplacement.data(), 3);
    o += 3;
    i += bad;
  }
  return static_cast<std::size_t>(o - out);
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  // Worst case: every byte becomes U+FFFD (three bytes). The room is not filled first: the
  // string is cut back to what was written.
  const std::size_t base = out.size();
  out.resize_and_overwrite(base + bytes.size() * 3,
                           [&](char* buf, std::size_t) { return base + write_utf8_lossy(buf + base, bytes); });
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t next_cp(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  std::size_t len = utf8_len(b);
  if (i + len > s.size()) {  // never for well-formed text; keeps a stray byte harmless
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// ---- White space ----------------------------------------------------------------------

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool ws_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b == ' ' || (b >= 0x09 && b <= 0x0D);
  }
  // Only these lead bytes start a White_Space character.
  if (b != 0xC2 && b != 0xE1 && b != 0xE2 && b != 0xE3) {
    len = 1;
    return false;
  }
  std::size_t bad = 1;
  char32_t c = 0;
  std::size_t n = utf8_sequence(s, i, bad, &c);
  if (n == 0) {
    len = bad;
    return false;
  }
  len = n;
  return is_white_space(c);
}

bool ws_before(std::string_view s, std::size_t end, std::size_t& len) {
  if (end == 0) return false;
  auto b = static_cast<unsigned char>(s[end - 1]);
  if (b < 0x80) {
    len = 1;
    return b == ' ' || (b >= 0x09 && b <= 0x0D);
  }
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && is_cont(static_cast<unsigned char>(s[start]))) --start;
  std::size_t bad = 1;
  char32_t c = 0;
  if (utf8_sequence(s, start, bad, &c) != end - start) return false;
  len = end - start;
  return is_white_space(c);
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0, len = 0;
  while (i < s.size() && ws_at(s, i, len)) i += len;
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t e = s.size(), len = 0;
  while (e > 0 && ws_before(s, e, len)) e -= len;
  return s.substr(0, e);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// ---- Lower case -----------------------------------------------------------------------

namespace {
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

char32_t lower_cp(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c == 0x130) return 'i';
  const LowerPair* b = kLowerTable;
  const LowerPair* e = kLowerTable + kLowerTableSize;
  const LowerPair* it = std::lower_bound(b, e, c, [](const LowerPair& p, char32_t v) { return p.from < v; });
  return (it != e && it->from == c) ? it->to : c;
}

void append_lower(std::string& out, char32_t c) {
  if (c == 0x130) {
    out.append("i\xCC\x87");
    return;
  }
  append_utf8(out, lower_cp(c));
}

std::string lower(std::string_view s) {
  std::string out;
  append_lower_text(out, s, std::string::npos);
  return out;
}

std::string to_lower(std::string_view bytes) {
  if (valid_utf8(bytes)) return lower(bytes);
  return lower(utf8_lossy(bytes));
}

std::size_t append_lower_text(std::string& out, std::string_view s, std::size_t limit) {
  std::size_t i = 0;
  const std::size_t start = out.size();
  while (i < s.size() && out.size() - start < limit) {
    // A run of ASCII bytes, lower-cased in place after one copy.
    std::size_t j = i;
    std::size_t room = limit == std::string::npos ? s.size() : limit - (out.size() - start);
    std::size_t stop = std::min(s.size(), i + room);
    while (j < stop && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    if (j > i) {
      std::size_t at = out.size();
      out.append(s.substr(i, j - i));
      for (std::size_t k = at; k < out.size(); ++k) out[k] = ascii_lower(out[k]);
      i = j;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) break;  // limit reached inside an ASCII run
    append_lower(out, next_cp(s, i));
  }
  return i;
}

bool lower_starts_with(std::string_view s, std::string_view prefix, std::size_t& consumed) {
  std::size_t i = 0, k = 0;
  std::string buf;
  while (k < prefix.size()) {
    if (i >= s.size()) return false;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (ascii_lower(static_cast<char>(b)) != prefix[k]) return false;
      ++i;
      ++k;
      continue;
    }
    buf.clear();
    append_lower(buf, next_cp(s, i));
    if (prefix.substr(k, buf.size()) != buf) return false;  // a split character cannot match ':'
    k += buf.size();
  }
  consumed = i;
  return true;
}

}  // namespace tovrand::text
