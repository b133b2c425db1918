// Unsubscribe candidates (List-Unsubscribe, plain-text and anchor links near an
// unsubscribe phrase) and the RFC 8058 one-click link.
//
// Every pass is linear: searches whose starting points only move forward remember their
// last answer, so hostile input (thousands of unclosed anchors, links without phrases)
// never rescans the text.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "mail/internal.hpp"
#include "util/base64.hpp"

namespace tovrand::mail {

using namespace detail;

namespace {

const PhraseMatcher kPhrases{{"unsubscribe"},         {"opt-out"},           {"opt out"},
                              {"manage preferences"},  {"email preferences"}, {"stop receiving"},
                              {"remove me"},           {"subscription preferences"},
                              {"manage subscription"}, {"update preferences"}, {"email settings"}};

constexpr std::size_t kWindow = 500;

constexpr std::size_t kLongestPhrase = 24;  // "subscription preferences"

constexpr std::size_t kAhead = 4096;

// The phrase occurrences the ±500-byte window test of each link needs. Links come in text
// order, so their windows only move forward: the text is searched once, window by window,
// and stretches no window reaches (long runs of text between links) are never searched.
class WindowPhrases {
 public:
  explicit WindowPhrases(std::string_view text) : text_(text) {}
  // Whether an occurrence lies wholly inside [from, to); `from` and `to` never decrease.
  bool within(std::size_t from, std::size_t to) {
    if (scanned_ < from) scanned_ = from;
    if (scanned_ < to) {
      // Occurrences starting before `upto`, with room for the longest to end past it. Links
      // a few dozen bytes apart would make many short searches; each search runs some way
      // ahead instead, which costs little where links are sparse.
      const std::size_t base = scanned_;
      const std::size_t upto = std::min(text_.size(), std::max(to, base + kAhead));
      const std::size_t region_end = std::min(text_.size(), upto + kLongestPhrase - 1);
      kPhrases.for_each(text_.substr(base, region_end - base), true, [&](std::size_t start, std::size_t len) {
        if (base + start < upto) found_.push_back({base + start, base + start + len});
      });
      scanned_ = upto;
    }
    while (first_ < found_.size() && found_[first_].start < from) ++first_;
    for (std::size_t k = first_; k < found_.size() && found_[k].start < to; ++k)
      if (found_[k].end <= to) return true;
    return false;
  }

 private:
  struct Occurrence {
    std::size_t start, end;
  };
  std::string_view text_;
  std::size_t scanned_ = 0, first_ = 0;
  std::vector<Occurrence> found_;
};

// By byte: 1 where a link stops (the quotes, brackets and ASCII white space), 2 at the lead
// bytes of the other White_Space characters (U+0085, U+00A0, U+1680, U+2000 on), else 0.
constexpr std::array<std::uint8_t, 256> kLinkByte = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned char c : {'"', '\'', '(', ')', '<', '>', ' ', '\t', '\n', '\v', '\f', '\r'}) t[c] = 1;
  for (unsigned char c : {0xC2, 0xE1, 0xE2, 0xE3}) t[c] = 2;
  return t;
}();

// The end of the link starting at `start`: its first quote, bracket or White_Space character.
// Runs of ASCII bytes that end no link (most of any link) are stepped over sixteen at a
// time: a block stops the step at the quotes, brackets, space and the bytes below it, and
// every byte from 0x80 up (below space when read as signed), where the byte-by-byte reading
// takes over.
std::size_t link_end(std::string_view text, std::size_t start) {
  std::size_t end = start, len = 0;
  while (end < text.size()) {
#ifdef __SSE2__
    const __m128i above_space = _mm_set1_epi8(' ' + 1), quote = _mm_set1_epi8('"'), apostrophe = _mm_set1_epi8('\'');
    const __m128i one = _mm_set1_epi8(1), two = _mm_set1_epi8(2);
    const __m128i paren = _mm_set1_epi8(')'), angle = _mm_set1_epi8('>');  // with bit 0 / bit 1 set
    while (end + 16 <= text.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + end));
      const __m128i stop = _mm_or_si128(
          _mm_or_si128(_mm_cmplt_epi8(v, above_space), _mm_cmpeq_epi8(_mm_or_si128(v, one), paren)),
          _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, two), angle),
                       _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, apostrophe))));
      if (const auto m = static_cast<unsigned>(_mm_movemask_epi8(stop)); m != 0) {
        end += static_cast<std::size_t>(__builtin_ctz(m));
        break;
      }
      end += 16;
    }
    if (end >= text.size()) break;
#endif
    const auto b = static_cast<unsigned char>(text[end]);
    const std::uint8_t kind = kLinkByte[b];
    if (kind == 1 || (kind == 2 && ws_at(text, end, len))) break;
    end += utf8_len(b);
  }
  return std::min(end, text.size());
}

// Start of the next "http://" or "https://" at or after pos. The search runs on "://",
// which is far rarer in text than the letter h.
std::size_t next_http(std::string_view text, std::size_t pos) {
  std::size_t from = pos + 4;
  while (from < text.size()) {
    std::size_t c = text.find("://", from);
    if (c == std::string_view::npos) return c;
    if (c >= pos + 5 && text.substr(c - 5, 5) == "https") return c - 5;
    if (text.substr(c - 4, 4) == "http") return c - 4;
    from = c + 1;
  }
  return std::string_view::npos;
}

// Plain-text links; with the phrase required, only links with a phrase in their window.
void plain_links(std::string_view text, LinkList& list, bool phrase_required) {
  WindowPhrases phrases(text);
  std::size_t pos = 0;
  while (true) {
    std::size_t start = next_http(text, pos);
    if (start == std::string_view::npos) return;
    const std::size_t end = link_end(text, start);
    bool take = true;
    if (phrase_required) {
      std::size_t from = start >= kWindow ? start - kWindow : 0;
      std::size_t to = std::min(text.size(), end + kWindow);
      take = phrases.within(from, to);
    }
    if (take) push_link_candidate(list, text.substr(start, end - start));
    pos = std::max(end, start + 8);
  }
}

// ifind of "list-unsubscribe", searching on its "-", which prose and base64 rarely hold.
std::size_t find_list_unsubscribe(std::string_view text, std::size_t from) {
  constexpr std::string_view kName = "list-unsubscribe";
  std::size_t p = from + 4;
  while (p < text.size()) {
    std::size_t dash = text.find('-', p);
    if (dash == std::string_view::npos || dash + 12 > text.size()) return std::string_view::npos;
    if (iequals(text.substr(dash - 4, kName.size()), kName)) return dash - 4;
    p = dash + 1;
  }
  return std::string_view::npos;
}

// Whether a run of decoded escapes (a few bytes: mostly one accented letter or a typographic
// quote) is UTF-8: two-byte sequences and three-byte ones whose second byte has no limits
// of its own are checked here, anything else from there on by the full check.
bool escapes_utf8(const char* run, std::size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(run);
  std::size_t i = 0;
  while (i < n) {
    const unsigned b = p[i];
    if (b < 0x80) {
      ++i;
    } else if (b >= 0xC2 && b <= 0xDF && i + 1 < n && is_cont(p[i + 1])) {
      i += 2;
    } else if (b >= 0xE1 && b <= 0xEF && b != 0xED && i + 2 < n && is_cont(p[i + 1]) && is_cont(p[i + 2])) {
      i += 3;
    } else {
      return valid_utf8(std::string_view(run + i, n - i));
    }
  }
  return true;
}

// Quoted-printable escapes ("=" and two hex digits) decoded run by run, as UTF-8,
// appended to out. Nothing grows on the way (an escape's three bytes become one byte, or
// U+FFFD's three where the run is not UTF-8), so the text is written straight into out:
// sixteen bytes are copied at a time up to the next "=", and a run of escapes is checked
// only when it decodes to a byte above ASCII.
void append_qp_runs(std::string& out, std::string_view d, std::string& bytes) {
  const std::size_t base = out.size();
  out.resize_and_overwrite(base + d.size(), [&](char* buf, std::size_t) {
    const char* s = d.data();
    const std::size_t n = d.size();
    char* o = buf + base;  // never further from buf + base than pos is from s
    std::size_t pos = 0;
    // Copies up to the next "=" (a block may be copied past it: what follows overwrites it);
    // false at the end of the text.
    auto copy_to_escape = [&] {
#ifdef __SSE2__
      const __m128i eq = _mm_set1_epi8('=');
      while (pos + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + pos));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
        const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, eq)));
        if (m != 0) {
          const auto k = static_cast<std::size_t>(__builtin_ctz(m));
          pos += k;
          o += k;
          return true;
        }
        pos += 16;
        o += 16;
      }
#endif
      while (pos < n && s[pos] != '=') *o++ = s[pos++];
      return pos < n;
    };
    while (copy_to_escape()) {
      char* run = o;
      unsigned high = 0;
      std::size_t i = pos;
      while (i + 2 < n && s[i] == '=') {
        const int hi = hex_val(s[i + 1]), lo = hex_val(s[i + 2]);
        if ((hi | lo) < 0) break;
        const auto v = static_cast<unsigned>(hi * 16 + lo);
        *o++ = static_cast<char>(v);
        high |= v;
        i += 3;
      }
      if (o == run) {  // a bare "="
        *o++ = '=';
        ++pos;
        continue;
      }
      if (high >= 0x80 && !escapes_utf8(run, static_cast<std::size_t>(o - run))) {
        bytes.assign(run, static_cast<std::size_t>(o - run));
        o = run + text::write_utf8_lossy(run, bytes);
      }
      pos = i;
    }
    return static_cast<std::size_t>(o - buf);
  });
}

std::string_view charset_param(std::string_view line) {
  std::size_t p = ifind(line, "charset=");
  if (p == std::string_view::npos) return {};
  std::string_view v = line.substr(p + 8);
  if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
    char q = v[0];
    v.remove_prefix(1);
    std::size_t e = v.find(q);
    return v.substr(0, e);
  }
  std::size_t e = 0;
  while (e < v.size() && v[e] != ';' && v[e] != ' ' && v[e] != '\t' && v[e] != '"' && v[e] != '\r') ++e;
  return v.substr(0, e);
}

// Whether the last Content-Type in the part's headers names a text type (no Content-Type
// means text/plain). Other parts (images, attachments) hold no links to look for.
bool text_part(std::string_view headers) {
  std::size_t p = 0, last = std::string_view::npos;
  while ((p = ifind(headers, "content-type:", p)) != std::string_view::npos) last = p++;
  if (last == std::string_view::npos) return true;
  return istarts_with(trim_start(headers.substr(last + 13)), "text/");
}

#ifdef __SSE2__
// Thirty-two places at a time from p while the three bytes of each stay inside the text;
// p is left on the first place not looked at, or on the opening found.
__attribute__((target("avx2"))) bool anchor_open_wide(const char* s, std::size_t n, std::size_t& p) {
  const __m256i lt = _mm256_set1_epi8('<'), a = _mm256_set1_epi8('a'), case_bit = _mm256_set1_epi8(0x20);
  const __m256i space = _mm256_set1_epi8(' '), tab = _mm256_set1_epi8('\t'), lf = _mm256_set1_epi8('\n');
  for (; p + 34 <= n; p += 32) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + p));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + p + 1));
    const __m256i third = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + p + 2));
    const __m256i gap = _mm256_or_si256(_mm256_cmpeq_epi8(third, space),
                                        _mm256_or_si256(_mm256_cmpeq_epi8(third, tab), _mm256_cmpeq_epi8(third, lf)));
    const __m256i hit = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(first, lt), gap),
                                         _mm256_cmpeq_epi8(_mm256_or_si256(second, case_bit), a));
    if (const auto m = static_cast<unsigned>(_mm256_movemask_epi8(hit)); m != 0) {
      p += static_cast<std::size_t>(__builtin_ctz(m));
      return true;
    }
  }
  return false;
}
#endif

// The earliest "<a " / "<a\t" / "<a\n" at or after pos. Markup holds a "<" every few
// dozen bytes: rather than stopping at each, the three bytes are compared sixteen (with AVX2
// thirty-two) places at a time.
std::size_t next_anchor_open(std::string_view q, std::size_t pos) {
  const char* s = q.data();
  const std::size_t n = q.size();
  std::size_t p = pos;
  auto at = [&](std::size_t i) {
    return s[i] == '<' && (s[i + 1] | 0x20) == 'a' && (s[i + 2] == ' ' || s[i + 2] == '\t' || s[i + 2] == '\n');
  };
#ifdef __SSE2__
  if (simd::wide() && anchor_open_wide(s, n, p)) return p;
  auto load = [&](std::size_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)); };
  const __m128i lt = _mm_set1_epi8('<'), a = _mm_set1_epi8('a'), case_bit = _mm_set1_epi8(0x20);
  const __m128i space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n');
  for (; p + 18 <= n; p += 16) {
    const __m128i third = load(p + 2);
    const __m128i gap = _mm_or_si128(_mm_cmpeq_epi8(third, space),
                                     _mm_or_si128(_mm_cmpeq_epi8(third, tab), _mm_cmpeq_epi8(third, lf)));
    const __m128i hit = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(load(p), lt), gap),
                                      _mm_cmpeq_epi8(_mm_or_si128(load(p + 1), case_bit), a));
    if (const auto m = static_cast<unsigned>(_mm_movemask_epi8(hit)); m != 0)
      return p + static_cast<std::size_t>(__builtin_ctz(m));
  }
#endif
  for (; p + 2 < n; ++p)
    if (at(p)) return p;
  return std::string_view::npos;
}

// Anchor links whose text holds an unsubscribe phrase. The searches are ASCII
// case-insensitive, which finds what a search of the lower-cased text finds (no phrase or
// tag name has a letter that another character lower-cases to) while keeping positions
// aligned with the text, whose letter case the link keeps.
void anchor_links(std::string_view q, LinkList& list) {
  ForwardFind find_gt(q, ">"), find_close(q, "</a", true);
  std::size_t pos = 0;
  while (pos < q.size()) {
    const std::size_t open = next_anchor_open(q, pos);
    if (open == std::string_view::npos) return;
    std::size_t tag_start = open + 2;
    std::size_t gt = find_gt(tag_start);
    if (gt == std::string_view::npos) {
      pos = tag_start;
      continue;
    }
    std::string_view tag = q.substr(tag_start, gt - tag_start);
    std::size_t close = find_close(gt + 1);
    if (close == std::string_view::npos) {
      pos = gt + 1;
      continue;
    }
    std::string_view inner = q.substr(gt + 1, close - (gt + 1));
    if (kPhrases.any_in(inner, true)) {
      std::size_t h = ifind(tag, "href");
      if (h != std::string_view::npos) {
        std::size_t i = h + 4;
        while (i < tag.size() && tag[i] == ' ') ++i;
        if (i < tag.size() && tag[i] == '=') {
          ++i;
          while (i < tag.size() && tag[i] == ' ') ++i;
          std::string_view value;
          if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
            char quote = tag[i];
            std::size_t e = tag.find(quote, i + 1);
            if (e == std::string_view::npos) e = tag.size();
            value = tag.substr(i + 1, e - (i + 1));
          } else {
            std::size_t e = i, len = 0;
            while (e < tag.size() && tag[e] != '"' && tag[e] != '\'' && tag[e] != '>' && !ws_at(tag, e, len))
              e += utf8_len(static_cast<unsigned char>(tag[e]));
            value = tag.substr(i, std::min(e, tag.size()) - i);
          }
          push_link_candidate(list, value);
        }
      }
    }
    pos = close + 1;
  }
}

}  // namespace

// ---- inner operations ------------------------------------------------------------------

bool unsubscribe_phrases(std::string_view lowered) { return kPhrases.any_in(lowered, false); }

void push_link_candidate(LinkList& list, std::string_view candidate) {
  std::string_view c = trim(candidate);
  auto junk = [](char ch) {
    return ch == '<' || ch == '>' || ch == '"' || ch == '\'' || ch == '(' || ch == ')' || ch == ',' || ch == ';';
  };
  while (!c.empty() && junk(c.front())) c.remove_prefix(1);
  while (!c.empty() && junk(c.back())) c.remove_suffix(1);
  std::size_t scheme;
  if (c.starts_with("http://")) scheme = 7;
  else if (c.starts_with("https://")) scheme = 8;
  else return;
  std::string_view rest = c.substr(scheme);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.empty() || host.find('.') == std::string_view::npos) return;
  for (char ch : host)
    if (!is_ascii_alnum(ch) && ch != '.' && ch != '-' && ch != ':') return;
  std::string link(c);
  if (list.seen.insert(link).second) list.links.push_back(std::move(link));
}

void extract_plain_text_links(std::string_view text, LinkList& list, bool phrase_required) {
  plain_links(text, list, phrase_required);
}

std::string unfold_headers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    bool crlf = nl > pos && text[nl - 1] == '\r';
    std::size_t line_end = crlf ? nl - 1 : nl;
    out.append(text.substr(pos, line_end - pos));
    if (nl + 1 < text.size() && (text[nl + 1] == ' ' || text[nl + 1] == '\t')) {
      out.push_back(' ');
      pos = nl + 2;
    } else {
      out.push_back('\n');
      pos = nl + 1;
    }
  }
  out.append(text.substr(pos));
  return out;
}

namespace {

// Whether the eight bytes before `eq` spell "boundary" in any letter case: read as one word,
// every letter lower-cased by its case bit (only a letter's two cases give a letter so).
bool boundary_before(const char* eq) {
  constexpr auto name = std::bit_cast<std::uint64_t>(std::array<char, 8>{'b', 'o', 'u', 'n', 'd', 'a', 'r', 'y'});
  std::uint64_t w;
  std::memcpy(&w, eq - 8, 8);
  return (w | 0x2020202020202020ULL) == name;
}

// Whether some "=" on the line follows "boundary" (any letter case): cheaper than a
// case-insensitive search of every line.
bool names_boundary(std::string_view line) {
  std::size_t eq = 8;
  while ((eq = line.find('=', eq)) != std::string_view::npos) {
    if (boundary_before(line.data() + eq)) return true;
    ++eq;
  }
  return false;
}

// "--" and the boundary named by a boundary parameter on the line, when it has one.
std::optional<std::string> boundary_param(std::string_view line) {
  std::size_t p = ifind(line, "boundary=");
  if (p == std::string_view::npos) return std::nullopt;
  std::string_view v = line.substr(p + 9);
  if (!v.empty() && v[0] == '"') {
    v.remove_prefix(1);
    v = v.substr(0, v.find('"'));
  } else {
    std::size_t e = 0;
    while (e < v.size() && v[e] != ';' && v[e] != ' ' && v[e] != '\t' && v[e] != '\r') ++e;
    v = v.substr(0, e);
  }
  if (v.empty()) return std::nullopt;
  return "--" + std::string(v);
}

// Lines the reading below would only copy: whole lines (LF-ended) that start with an ASCII
// byte other than "c", "C", "-" and white space (no header that could name a transfer
// encoding, no boundary line) and name no boundary parameter. They are copied many at a
// time, sixteen bytes a step, each one's CR before its LF dropped. Returns the start of the
// first line the reading must see (or of a last line with no LF).
std::size_t copy_plain_lines(std::string_view s, std::size_t pos, std::string& d) {
  const char* p = s.data();
  const std::size_t n = s.size();
  const std::size_t base = d.size();
  std::size_t done = pos;
  d.resize_and_overwrite(base + (n - pos), [&](char* buf, std::size_t) {
    char* o = buf + base;  // never further from buf + base than i is from pos
    std::size_t i = pos;
    while (i < n) {
      const auto first = static_cast<unsigned char>(p[i]);
      if (first >= 0x80 || first == 'c' || first == 'C' || first == '-' || first == ' ' ||
          (first >= 0x09 && first <= 0x0D && first != '\n'))
        break;
      const std::size_t line_in = i;
      char* const line_out = o;
      bool plain = false;  // the line ended by its LF, and names no boundary
      while (i < n) {
#ifdef __SSE2__
        if (i + 16 <= n) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
          const auto m = static_cast<unsigned>(
              _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('=')))));
          if (m == 0) {
            i += 16;
            o += 16;
            continue;
          }
          const auto k = static_cast<std::size_t>(__builtin_ctz(m));
          i += k;
          o += k;
        }
#endif
        const char c = p[i];
        if (c == '=') {
          if (i - line_in >= 8 && boundary_before(p + i)) break;
          *o++ = c;
          ++i;
        } else if (c == '\n') {
          if (o > line_out && p[i - 1] == '\r') --o;
          *o++ = '\n';
          ++i;
          plain = true;
          break;
        } else {
          *o++ = c;
          ++i;
        }
      }
      if (!plain) {
        o = line_out;
        break;
      }
      done = i;
    }
    return static_cast<std::size_t>(o - buf);
  });
  return done;
}

}  // namespace

// The text as the link search reads it: lines ending in LF, base64 parts decoded, and
// quoted-printable decoded (soft line breaks joined, "=XX" escapes turned into bytes) only
// inside parts that declare that encoding. Decoding escapes anywhere else would corrupt
// links whose query holds "=" and two hex digits ("?u=ab12cd", "?id=42").
namespace {

// Buffers of one thread, kept from message to message.
struct LinkBuffers {
  std::string d, collected, bytes, joined;
  // A buffer that grew for one huge message is given back rather than kept for the next.
  static void settle(std::string& b) {
    if (b.capacity() > (std::size_t{8} << 20)) std::string().swap(b);
    else b.clear();
  }
  void settle() {
    settle(d);
    settle(collected);
    settle(bytes);
    settle(joined);
  }
};
thread_local LinkBuffers t_buffers;

}  // namespace

std::string decode_body_for_links(std::string_view s) {
  LinkBuffers b;
  decode_body_into(s, b.d, b.collected, b.bytes, b.joined);
  return std::move(b.d);
}

void decode_body_into(std::string_view s, std::string& d, std::string& collected, std::string& bytes,
                      std::string& joined) {
  d.clear();
  d.reserve(s.size() + 16);
  // The charset of a base64 part is the last charset parameter since the last boundary
  // line; each stretch of the output is searched for it once.
  std::string charset;
  std::size_t searched_to = 0;
  // Boundary lines ("--" and a boundary declared so far) end a quoted-printable body.
  std::vector<std::string> boundaries;
  std::size_t pos = 0;
  // One physical line, CR before LF dropped; `terminated` tells whether an LF ended it.
  auto physical = [&](std::string_view& line, bool& terminated) {
    if (pos >= s.size()) return false;
    std::size_t nl = s.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? s.size() : nl;
    std::size_t ce = end;
    if (nl != std::string_view::npos && ce > pos && s[ce - 1] == '\r') --ce;
    line = s.substr(pos, ce - pos);
    terminated = nl != std::string_view::npos;
    pos = terminated ? nl + 1 : s.size();
    return true;
  };
  auto append_line = [&](std::string_view line) {
    if (line.starts_with("--")) {
      charset.clear();
      searched_to = d.size();
    }
    if (boundaries.size() < 64 && names_boundary(line))
      if (auto b = boundary_param(line)) boundaries.push_back(std::move(*b));
    d.append(line);
    d.push_back('\n');
  };
  auto is_boundary = [&](std::string_view line) {
    if (!line.starts_with("--")) return false;
    for (const std::string& b : boundaries)
      if (line.starts_with(b)) return true;
    return false;
  };
  auto part_charset = [&]() {
    std::string_view region = std::string_view(d).substr(searched_to);
    std::size_t p = 0, last = std::string_view::npos;
    while ((p = ifind(region, "charset=", p)) != std::string_view::npos) last = p++;
    if (last != std::string_view::npos) {
      std::size_t le = region.find('\n', last);
      charset = std::string(charset_param(region.substr(last, le == std::string_view::npos ? le : le - last)));
    }
    searched_to = d.size();
  };
  std::string_view line;
  bool terminated = false;
  while (true) {
    pos = copy_plain_lines(s, pos, d);
    if (!physical(line, terminated)) break;
    append_line(line);
    // Most lines start with a letter other than "c": no white space to trim, no match.
    if (!line.empty() && static_cast<unsigned char>(line[0]) < 0x80 && line[0] != 'c' && line[0] != 'C' &&
        line[0] != ' ' && (line[0] < 0x09 || line[0] > 0x0D))
      continue;
    std::string_view lead = trim_start(line);
    if (!istarts_with(lead, "content-transfer-encoding:")) continue;
    bool base64 = icontains(line, "base64");
    if (!base64 && !icontains(line, "quoted-printable")) continue;
    // The rest of the part's headers, through the first blank line.
    while (physical(line, terminated)) {
      append_line(line);
      if (trim(line).empty()) break;
    }
    if (!base64) {
      // The quoted-printable body, up to the next boundary line (which is read again as an
      // ordinary line): soft line breaks joined, escapes decoded line by line.
      while (true) {
        std::size_t before = pos;
        if (!physical(line, terminated)) break;
        if (is_boundary(line)) {
          pos = before;
          break;
        }
        if (terminated && line.ends_with('=')) {
          joined.assign(line.substr(0, line.size() - 1));
          while (true) {
            std::size_t at = pos;
            if (!physical(line, terminated)) break;
            if (is_boundary(line)) {
              pos = at;
              break;
            }
            if (terminated && line.ends_with('=')) {
              joined.append(line.substr(0, line.size() - 1));
              continue;
            }
            joined.append(line);
            break;
          }
          line = joined;
        }
        append_qp_runs(d, line, bytes);
        d.push_back('\n');
      }
      searched_to = d.size();
      continue;
    }
    const bool decode = text_part(std::string_view(d).substr(searched_to));
    part_charset();
    // The base64 lines, as they stand. The line that ends the run is read again as an
    // ordinary line.
    collected.clear();
    while (true) {
      // Bodies are cut into lines of one length: runs of those are measured at once, and
      // a part that is not decoded (an image) is only stepped over.
      if (const std::size_t even = base64::standard_even_lines(s.substr(pos)); even != 0) {
        if (decode) {
          for (std::string_view run = s.substr(pos, even); !run.empty();) {
            const std::size_t nl = run.find('\n');
            collected.append(run.substr(0, nl - (run[nl - 1] == '\r')));
            run.remove_prefix(nl + 1);
          }
        }
        pos += even;
      }
      // Other lines one at a time; most are symbols up to their line break: no white space
      // to trim, no boundary.
      const std::size_t span = base64::standard_symbols_span(s.substr(pos));
      if (span != 0) {
        const std::size_t after = pos + span;
        std::size_t next = std::string_view::npos;
        if (after == s.size()) next = after;
        else if (s[after] == '\n') next = after + 1;
        else if (s[after] == '\r' && after + 1 < s.size() && s[after + 1] == '\n') next = after + 2;
        if (next != std::string_view::npos) {
          if (decode) collected.append(s.substr(pos, span));
          pos = next;
          continue;
        }
      }
      std::size_t before = pos;
      if (!physical(line, terminated)) break;
      std::string_view t = trim(line);
      if (t.empty() || t.starts_with("--") || !base64::standard_symbols_only(t)) {
        pos = before;
        break;
      }
      if (decode) collected.append(t);
    }
    if (!collected.empty()) {
      const Charset cs(charset);
      // UTF-8 text (the usual case) is decoded straight onto the end of the output and
      // checked there; other charsets go through a buffer first.
      std::string& into = cs.utf8() ? d : bytes;
      const std::size_t base = cs.utf8() ? d.size() : 0;
      into.resize(base);
      bool ok = base64::append_decoded(into, collected, base64::Alphabet::Standard, base64::Padding::Required);
      if (!ok) {
        into.resize(base);
        ok = base64::append_decoded(into, collected, base64::Alphabet::UrlSafe, base64::Padding::None);
      }
      if (!ok) {
        into.resize(base);
      } else {
        if (!cs.utf8()) {
          cs.decode(d, bytes);
        } else if (!valid_utf8(std::string_view(d).substr(base))) {
          bytes.assign(d, base);
          d.resize(base);
          append_utf8_lossy(d, bytes);
        }
        d.push_back('\n');
      }
    }
    searched_to = d.size();  // decoded text is not a header
  }
}

namespace {

bool fold_after(std::string_view t, std::size_t nl) {
  return nl + 1 < t.size() && (t[nl + 1] == ' ' || t[nl + 1] == '\t');
}

// Every line of the unfolded text that names List-Unsubscribe, found in the text itself:
// only the lines that hold the name are unfolded, never the whole message.
void list_unsubscribe_lines(std::string_view t, LinkList& list) {
  std::size_t pos = 0;
  while ((pos = find_list_unsubscribe(t, pos)) != std::string_view::npos) {
    // The logical line: back over folds to its first physical line, on over folds to its end.
    std::size_t ls = pos;
    while (true) {
      std::size_t nl = ls == 0 ? std::string_view::npos : t.rfind('\n', ls - 1);
      if (nl == std::string_view::npos) {
        ls = 0;
        break;
      }
      if (!fold_after(t, nl)) {
        ls = nl + 1;
        break;
      }
      ls = nl;
    }
    std::size_t le = pos;
    while (true) {
      std::size_t nl = t.find('\n', le);
      if (nl == std::string_view::npos) {
        le = t.size();
        break;
      }
      if (!fold_after(t, nl)) {
        le = nl;
        break;
      }
      le = nl + 1;
    }
    std::size_t content_end = le;
    if (le < t.size() && content_end > ls && t[content_end - 1] == '\r') --content_end;
    plain_links(unfold_headers(t.substr(ls, content_end - ls)), list, false);
    pos = le;
  }
}

// The header block of the unfolded text (up to its first empty line), unfolded.
std::string unfolded_header_block(std::string_view t) {
  std::size_t nl = 0;
  while ((nl = t.find('\n', nl)) != std::string_view::npos) {
    std::size_t next = nl + 1;
    if (next < t.size() && (t[next] == '\n' || (t[next] == '\r' && next + 1 < t.size() && t[next + 1] == '\n'))) {
      std::size_t end = nl > 0 && t[nl - 1] == '\r' ? nl - 1 : nl;
      return unfold_headers(t.substr(0, end));
    }
    nl = next;
  }
  return unfold_headers(t);
}

}  // namespace

UnsubscribeInfo analyze_unsubscribe(std::string_view text) {
  UnsubscribeInfo info;
  LinkList list;
  // List-Unsubscribe lines (and any other line naming the header), no phrase needed.
  // Headers are never quoted-printable: they are read as they stand, only unfolded.
  list_unsubscribe_lines(text, list);

  LinkBuffers& b = t_buffers;
  decode_body_into(text, b.d, b.collected, b.bytes, b.joined);
  extract_plain_text_links(b.d, list, true);
  anchor_links(b.d, list);
  b.settle();
  info.links = std::move(list.links);

  // One-click: the header block of the unfolded text.
  std::string unfolded = unfolded_header_block(text);
  std::string_view block = unfolded;
  std::optional<std::string_view> unsub;
  bool one_click = false;
  std::size_t pos = 0;
  while (pos <= block.size()) {
    std::size_t nl = block.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? block.size() : nl;
    std::string_view line = block.substr(pos, end - pos);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view raw_name = trim(line.substr(0, colon));
      // Only these two names matter, and only ASCII letters lower-case into them.
      if (raw_name.size() == 16 && iequals(raw_name, "list-unsubscribe")) {
        unsub = trim(line.substr(colon + 1));
      } else if (raw_name.size() == 21 && iequals(raw_name, "list-unsubscribe-post")) {
        if (iequals(strip_ws(line.substr(colon + 1)), "List-Unsubscribe=One-Click")) one_click = true;
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (one_click && unsub) {
    std::string_view v = *unsub;
    std::size_t start = 0;
    while (start <= v.size()) {
      std::size_t comma = v.find(',', start);
      std::size_t end = comma == std::string_view::npos ? v.size() : comma;
      std::string_view entry = trim(v.substr(start, end - start));
      if (entry.size() >= 2 && entry.front() == '<' && entry.back() == '>') entry = trim(entry.substr(1, entry.size() - 2));
      if (istarts_with(entry, "https://")) {
        info.one_click = std::string(entry);
        break;
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return info;
}

std::vector<std::string> extract_unsubscribe_links(std::string_view text) {
  if (!valid_utf8(text)) return analyze_unsubscribe(utf8_lossy(text)).links;
  return analyze_unsubscribe(text).links;
}

std::optional<std::string> one_click_unsubscribe_url(std::string_view text) {
  if (!valid_utf8(text)) return analyze_unsubscribe(utf8_lossy(text)).one_click;
  return analyze_unsubscribe(text).one_click;
}

}  // namespace tovrand::mail
