// Body text, automation markers and the List-Id.
#include <cstring>

#ifdef __SSE2__
#include <immintrin.h>
#endif

#include "mail/internal.hpp"
#include "util/simd.hpp"

namespace tovrand::mail {

using namespace detail;

namespace {
constexpr std::size_t kBodyLimit = 500'000;

#ifdef __SSE2__
// Whole kilobytes from i on while even a kilobyte of single-byte characters stays within the
// limit, counting characters into `chars`. Continuation bytes (0x80-0xBF) are the signed
// bytes below -64; each lane counts its own (at most 64 per kilobyte), and one sum of
// absolute differences adds the lanes.
constexpr std::size_t kChunk = 1024;
void count_kilobytes(const char* p, std::size_t n, std::size_t& i, std::size_t& chars) {
  const __m128i below = _mm_set1_epi8(-64);
  // Plain ASCII runs 488 rounds, to 499,712 characters, and leaves the last 288 to the loops in
  // body_text_after.
  while (i + kChunk <= n && chars + kChunk <= kBodyLimit) {
    __m128i counts = _mm_setzero_si128();
    for (std::size_t k = 0; k < kChunk; k += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k));
      // A matching lane compares as -1, so subtracting the mask adds 1.
      counts = _mm_sub_epi8(counts, _mm_cmplt_epi8(v, below));
    }
    // Adds the eight lanes of each half into a 64-bit sum. A sum is at most 8 * 64 = 512, so the
    // low word of each half holds it whole.
    __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    auto cont = static_cast<std::size_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
    chars += kChunk - cont;
    i += kChunk;
  }
}
// The same, 32 bytes a step.
__attribute__((target("avx2"))) void count_kilobytes_wide(const char* p, std::size_t n, std::size_t& i,
                                                          std::size_t& chars) {
  const __m256i below = _mm256_set1_epi8(-64);
  while (i + kChunk <= n && chars + kChunk <= kBodyLimit) {
    __m256i counts = _mm256_setzero_si256();
    for (std::size_t k = 0; k < kChunk; k += 32) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + k));
      // AVX2 has no less-than for signed bytes, so the operands are swapped.
      counts = _mm256_sub_epi8(counts, _mm256_cmpgt_epi8(below, v));
    }
    const __m256i sums = _mm256_sad_epu8(counts, _mm256_setzero_si256());
    // Folds four sums into two, each at most 16 * 32 = 512, which still fits the word read below.
    const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    auto cont = static_cast<std::size_t>(_mm_cvtsi128_si32(half) + _mm_extract_epi16(half, 4));
    chars += kChunk - cont;
    i += kChunk;
  }
}
#endif
}  // namespace

std::optional<std::string> extract_body_text(std::string_view input) {
  Separator sep = body_separator(input);
  if (sep.pos == std::string_view::npos) return std::nullopt;
  std::string_view body_bytes = input.substr(sep.pos + sep.len);
  // Repairs bad bytes first, since body_text_after finds characters by their UTF-8 lead bytes. The
  // temporary lives until the call has returned its own string.
  if (!valid_utf8(body_bytes)) return body_text_after(utf8_lossy(body_bytes));
  return body_text_after(body_bytes);
}

std::optional<std::string> body_text_after(std::string_view body_bytes) {
  std::string_view body = trim(body_bytes);
  if (body.empty()) return std::nullopt;
  // A character takes at least one byte, so a body of at most 500,000 bytes is within the limit
  // without counting.
  if (body.size() > kBodyLimit) {
    // Keep the first 500,000 characters (not bytes): the cut goes before the lead byte of
    // the next character. Characters are counted sixteen, then eight bytes at a time (every
    // byte but a continuation byte starts one).
    std::size_t i = 0, chars = 0;
#ifdef __SSE2__
    // The wide version holds AVX2 instructions and must run only on a processor that has them.
    // Either one leaves `i` and `chars` where the loops below go on.
    if (simd::wide()) count_kilobytes_wide(body.data(), body.size(), i, chars);
    else count_kilobytes(body.data(), body.size(), i, chars);
#endif
    while (i + 8 <= body.size()) {
      std::uint64_t w;
      std::memcpy(&w, body.data() + i, 8);
      // The shift puts bit 6 of each byte under bit 7, so what stays is a 1 followed by a 0: 0xA9
      // (10101001) is kept, 0xC3 (11000011) is not.
      std::uint64_t cont = (w & ~(w << 1) & 0x8080808080808080ULL) >> 7;  // one bit per continuation byte
      // The multiplication adds the eight 0-or-1 bytes into the top byte. For four two-byte
      // characters that is 4, giving 8 - 4 = 4 leads.
      std::size_t leads = 8 - static_cast<std::size_t>((cont * 0x0101010101010101ULL) >> 56);
      if (chars + leads > kBodyLimit) break;
      chars += leads;
      i += 8;
    }
    while (i < body.size()) {
      if (!is_cont(static_cast<unsigned char>(body[i]))) {
        // Stops only at a lead byte, so the continuation bytes of the 500,000th character are kept
        // and it is not cut in half.
        if (chars == kBodyLimit) break;
        ++chars;
      }
      ++i;
    }
    body = body.substr(0, i);
  }
  return std::string(body);
}

AutomationMarkers detect_auto_submitted(const ParsedMessage& msg) {
  AutomationMarkers m;
  std::string as = msg.decoded_header("auto-submitted");
  std::string_view v = trim(as);
  if (!v.empty() && !iequals(v, "no")) {
    m.auto_submitted = true;
  } else {
    // Reached when Auto-Submitted is absent, blank or "no"; a non-blank value of this header then
    // sets the same marker.
    std::string own = msg.decoded_header("x-tovrand-auto");
    m.auto_submitted = !trim(own).empty();
  }
  std::string prec = ascii_lower(trim(msg.decoded_header("precedence")));
  m.bulk = prec == "bulk" || prec == "list" || prec == "junk";
  return m;
}

AutomationMarkers detect_auto_submitted(std::string_view raw) {
  // Only the header block matters.
  return detect_auto_submitted(ParsedMessage(raw.substr(0, header_block_end(raw))));
}

namespace {

// Nullopt means the line is not a List-Id; an empty string means it is one without a value.
// extract_list_id needs the difference.
std::optional<std::string> list_id_of_line(std::string_view line) {
  std::size_t consumed = 0;
  if (!lower_starts_with(line, "list-id:", consumed)) return std::nullopt;
  std::string_view value = trim(line.substr(consumed));
  // Takes the text from the first "<" to the last ">": "Dev list <dev.example.org>" gives
  // "dev.example.org". Without such a pair the whole value is kept.
  std::size_t lt = value.find('<');
  std::size_t gt = value.rfind('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt)
    value = trim(value.substr(lt + 1, gt - lt - 1));
  return std::string(value);
}

}  // namespace

std::optional<std::string> extract_list_id(const ParsedMessage& msg) {
  for (std::size_t k = 0; k < msg.header_line_count(); ++k) {
    std::string_view line = msg.header_line(k);
    if (line.empty() || (line[0] != 'l' && line[0] != 'L' && static_cast<unsigned char>(line[0]) < 0x80)) continue;
    if (auto v = list_id_of_line(line)) {
      // The first List-Id line decides: if it is empty, later ones are not tried.
      if (v->empty()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

std::optional<std::string> extract_list_id(std::string_view input) {
  std::string_view block = input.substr(0, header_block_end(input));
  std::string owned;
  if (!valid_utf8(block)) {
    owned = utf8_lossy(block);
    block = owned;
  }
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t nl = block.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? block.size() : nl;
    std::size_t ce = end;
    if (nl != std::string_view::npos && ce > pos && block[ce - 1] == '\r') --ce;
    std::string_view line = block.substr(pos, ce - pos);
    std::size_t consumed = 0;
    if (lower_starts_with(line, "list-id:", consumed)) {
      std::string_view value = trim(line.substr(consumed));
      std::size_t lt = value.find('<');
      std::size_t gt = value.rfind('>');
      if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt)
        value = trim(value.substr(lt + 1, gt - lt - 1));
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
    // Must come before the step to the next line: npos + 1 wraps to 0, and the scan would start
    // again without end.
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

}  // namespace tovrand::mail
