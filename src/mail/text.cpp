#include "mail/text.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "mail/mail.hpp"

namespace tovrand::mail {

namespace detail {

// ---- UTF-8 ----------------------------------------------------------------------------

const std::array<char, 256> kAsciiLower = [] {
  std::array<char, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<char>((i >= 'A' && i <= 'Z') ? i + 32 : i);
  return t;
}();

namespace {

// Length of the valid UTF-8 sequence at i, or 0 when the bytes there are not one; on 0,
// `bad` is the length of the maximal invalid subpart (at least 1).
std::size_t utf8_seq(const unsigned char* p, std::size_t n, std::size_t i, std::size_t& bad) {
  unsigned char b = p[i];
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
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
  }
  if (k == need + 1) return need + 1;
  bad = k;
  return 0;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0, len = utf8_seq(p, n, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // Worst case: every byte becomes U+FFFD (three bytes).
  const std::size_t base = out.size();
  out.resize(base + n * 3);
  char* o = out.data() + base;
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        std::memcpy(o, p + i, 8);
        o += 8;
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      *o++ = static_cast<char>(p[i++]);
      continue;
    }
    std::size_t bad = 0, len = utf8_seq(p, n, i, bad);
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
  out.resize(static_cast<std::size_t>(o - out.data()));
}

namespace {

// The payload of a Q-encoded word: valid UTF-8 kept, every byte of an invalid sequence
// written as an "=XX" escape.
void append_q_payload(std::string& out, std::string_view payload) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  const std::size_t n = payload.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t bad = 0, len = p[i] < 0x80 ? 1 : utf8_seq(p, n, i, bad);
    if (len) {
      out.append(payload.substr(i, len));
      i += len;
      continue;
    }
    for (std::size_t k = 0; k < bad; ++k) {
      out.push_back('=');
      out.push_back(kHex[p[i + k] >> 4]);
      out.push_back(kHex[p[i + k] & 0xF]);
    }
    i += bad;
  }
}

void append_header_line(std::string& out, std::string_view line) {
  if (valid_utf8(line)) {
    out.append(line);
    return;
  }
  ForwardFind q1(line, "?"), q2(line, "?"), close(line, "?=");
  std::size_t copied = 0, i = 0;
  while ((i = line.find("=?", i)) != std::string_view::npos) {
    std::size_t p1 = q1(i + 2);
    std::size_t p2 = p1 == std::string_view::npos ? p1 : q2(p1 + 1);
    std::size_t p3 = p2 == std::string_view::npos ? p2 : close(p2 + 1);
    if (p3 == std::string_view::npos) break;
    if (p2 == p1 + 2 && (line[p1 + 1] == 'q' || line[p1 + 1] == 'Q')) {
      append_utf8_lossy(out, line.substr(copied, p2 + 1 - copied));
      append_q_payload(out, line.substr(p2 + 1, p3 - (p2 + 1)));
      copied = p3;
      i = p3 + 2;
      continue;
    }
    ++i;
  }
  append_utf8_lossy(out, line.substr(copied));
}

}  // namespace

void append_header_bytes(std::string& out, std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t nl = bytes.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
    append_header_line(out, bytes.substr(pos, end - pos));
    pos = end;
  }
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
  if (i + len > s.size()) {  // never for valid text; keeps a stray byte harmless
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// ---- Unicode --------------------------------------------------------------------------

bool is_unicode_ws(char32_t c) {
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
  if (b != 0xC2 && b != 0xE1 && b != 0xE2 && b != 0xE3) return false;
  std::size_t j = i;
  char32_t c = next_cp(s, j);
  len = j - i;
  return is_unicode_ws(c);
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
  std::size_t j = start;
  if (utf8_len(static_cast<unsigned char>(s[start])) != end - start) return false;
  char32_t c = next_cp(s, j);
  if (j != end) return false;
  len = end - start;
  return is_unicode_ws(c);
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
      for (std::size_t k = at; k < out.size(); ++k) out[k] = kAsciiLower[static_cast<unsigned char>(out[k])];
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

// ---- ASCII ----------------------------------------------------------------------------

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::size_t ifind(std::string_view hay, std::string_view needle, std::size_t from) {
  constexpr std::size_t kNone = std::string_view::npos;
  if (needle.empty()) return from <= hay.size() ? from : kNone;
  if (hay.size() < needle.size() || from > hay.size() - needle.size()) return kNone;
  const char first_lo = needle[0];
  const char first_up = (first_lo >= 'a' && first_lo <= 'z') ? static_cast<char>(first_lo - 32) : first_lo;
  const std::size_t last = hay.size() - needle.size();
  const char* base = hay.data();
  // Next position >= i of c that can start a match; each case keeps its own cursor so the
  // scan never goes over the same bytes twice.
  auto next_of = [&](char c, std::size_t i) -> std::size_t {
    if (i > last) return kNone;
    const void* p = std::memchr(base + i, c, last - i + 1);
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - base) : kNone;
  };
  std::size_t lo = next_of(first_lo, from);
  std::size_t up = first_up != first_lo ? next_of(first_up, from) : kNone;
  while (true) {
    std::size_t i = std::min(lo, up);
    if (i == kNone) return kNone;
    std::size_t k = 1;
    while (k < needle.size() && ascii_lower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
    if (i == lo) lo = next_of(first_lo, i + 1);
    else up = next_of(first_up, i + 1);
  }
}

bool icontains(std::string_view hay, std::string_view needle) { return ifind(hay, needle) != std::string_view::npos; }

PhraseMatcher::PhraseMatcher(std::initializer_list<Entry> entries) : entries_(entries) {
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    std::string_view p = entries_[k].phrase;
    std::uint32_t key = static_cast<unsigned char>(p[0]) | (static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8) |
                        (static_cast<std::uint32_t>(static_cast<unsigned char>(p[2])) << 16) |
                        (static_cast<std::uint32_t>(static_cast<unsigned char>(p[3])) << 24);
    keys_.push_back({key, k});
    filter_.set(hash(key));
  }
}

std::size_t ForwardFind::operator()(std::size_t from) {
  if (valid_ && from >= from_ && (result_ == std::string_view::npos || from <= result_)) return result_;
  from_ = from;
  result_ = fold_ ? ifind(text_, needle_, from) : text_.find(needle_, from);
  valid_ = true;
  return result_;
}

std::string strip_ws(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, len = 0;
  while (i < s.size()) {
    if (ws_at(s, i, len)) {
      i += len;
      continue;
    }
    std::size_t l = utf8_len(static_cast<unsigned char>(s[i]));
    out.append(s.substr(i, l));
    i += l;
  }
  return out;
}

// ---- base64 ---------------------------------------------------------------------------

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

// Decodes full groups of four, then a tail of `tail` symbols (2 or 3) whose unused bits must be zero.
std::optional<std::string> decode_b64(std::string_view s, const std::array<std::int8_t, 256>& t, bool padded) {
  std::size_t n = s.size();
  std::size_t data_len = n;
  if (padded) {
    if (n % 4 != 0) return std::nullopt;
    if (n >= 1 && s[n - 1] == '=') --data_len;
    if (n >= 2 && s[n - 2] == '=') --data_len;
  } else if (n % 4 == 1) {
    return std::nullopt;
  }
  std::string out;
  std::size_t i = 0;
  std::size_t full = data_len / 4 * 4;
  for (; i < full; i += 4) {
    int a = t[static_cast<unsigned char>(s[i])], b = t[static_cast<unsigned char>(s[i + 1])];
    int c = t[static_cast<unsigned char>(s[i + 2])], d = t[static_cast<unsigned char>(s[i + 3])];
    if ((a | b | c | d) < 0) return std::nullopt;
    std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (b << 12) | (c << 6) | d;
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
  }
  std::size_t tail = data_len - full;
  if (tail == 1) return std::nullopt;
  if (tail >= 2) {
    int a = t[static_cast<unsigned char>(s[i])], b = t[static_cast<unsigned char>(s[i + 1])];
    if ((a | b) < 0) return std::nullopt;
    if (tail == 2) {
      if (b & 0x0F) return std::nullopt;
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
    } else {
      int c = t[static_cast<unsigned char>(s[i + 2])];
      if (c < 0 || (c & 0x03)) return std::nullopt;
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
      out.push_back(static_cast<char>(((b & 0x0F) << 4) | (c >> 2)));
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> base64_standard(std::string_view s) { return decode_b64(s, kStd, true); }
std::optional<std::string> base64_url_nopad(std::string_view s) { return decode_b64(s, kUrl, false); }

// ---- character sets --------------------------------------------------------------------

namespace {

// The Latin-1 family: "iso-8859-1", "latin1" or "latin-1" inside the label, where the digit
// 1 ends the number (so iso-8859-15 and latin-10 are charsets of their own, decoded by iconv).
bool latin1_family(std::string_view label) {
  for (std::string_view key : {std::string_view("iso-8859-1"), std::string_view("latin1"),
                               std::string_view("latin-1")}) {
    std::size_t pos = 0;
    while ((pos = label.find(key, pos)) != std::string_view::npos) {
      std::size_t after = pos + key.size();
      if (after >= label.size() || label[after] < '0' || label[after] > '9') return true;
      pos = after;
    }
  }
  return false;
}

bool utf8_family(std::string_view label) {
  return label == "utf-8" || label == "utf8" || label == "us-ascii" || label == "ascii" || label.empty() ||
         label == "unicode-1-1-utf-8" || label == "x-unicode20utf8" || label == "ansi_x3.4-1968";
}

// Labels that mail uses for a superset or under a name iconv does not know.
std::string_view iconv_name(std::string_view label) {
  static const std::unordered_map<std::string_view, std::string_view> aliases = {
      {"gb2312", "GB18030"},   {"gbk", "GB18030"},          {"x-gbk", "GB18030"},  {"cp936", "GB18030"},
      {"euc-cn", "GB18030"},   {"ks_c_5601-1987", "CP949"}, {"euc-kr", "CP949"},   {"ks_c_5601", "CP949"},
      {"shift_jis", "CP932"},  {"shift-jis", "CP932"},      {"sjis", "CP932"},     {"x-sjis", "CP932"},
      {"ms_kanji", "CP932"},   {"windows-31j", "CP932"},    {"iso-8859-8-i", "ISO-8859-8"},
      {"x-mac-roman", "MACINTOSH"}, {"macintosh", "MACINTOSH"}, {"big5", "BIG5-HKSCS"},
      {"x-user-defined", "ISO-8859-1"}};
  auto it = aliases.find(label);
  return it != aliases.end() ? it->second : label;
}

// Names that reach iconv_open: short, and only the characters charset names use.
bool plausible_name(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  for (char c : name)
    if (!is_ascii_alnum(c) && c != '-' && c != '_' && c != '.' && c != ':' && c != '+') return false;
  return true;
}

// One converter per charset and thread; failed opens are remembered too.
class IconvCache {
 public:
  ~IconvCache() {
    for (auto& [name, cd] : map_)
      if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
  // A converter to UTF-8, or (iconv_t)-1 when iconv does not know the charset. `owned` tells
  // the caller to close it (only when the cache is full).
  iconv_t get(const std::string& name, bool& owned) {
    owned = false;
    if (auto it = map_.find(name); it != map_.end()) return it->second;
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (map_.size() < kMax) {
      map_.emplace(name, cd);
    } else {
      owned = cd != reinterpret_cast<iconv_t>(-1);
    }
    return cd;
  }

 private:
  static constexpr std::size_t kMax = 64;
  std::unordered_map<std::string, iconv_t> map_;
};

thread_local IconvCache t_iconv;

void convert(std::string& out, std::string_view bytes, iconv_t cd) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buf[4096];
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    int err = errno;
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (r != static_cast<std::size_t>(-1)) break;
    if (err == E2BIG) continue;
    if (err == EILSEQ) {
      out.append(kReplacement);
      ++in;
      --in_left;
      continue;
    }
    // EINVAL: an incomplete sequence at the end; anything else: give up on the rest.
    out.append(kReplacement);
    break;
  }
  // Flush a pending shift sequence.
  char* o = buf;
  std::size_t o_left = sizeof buf;
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf, static_cast<std::size_t>(o - buf));
}

}  // namespace

Charset::Charset(std::string_view charset) {
  std::string label = ascii_lower(trim(charset.substr(0, std::min<std::size_t>(charset.size(), 256))));
  if (charset.size() > 256) return;  // no charset has such a name: UTF-8 with replacement
  if (latin1_family(label)) {
    kind_ = Kind::Latin1;
    return;
  }
  // A language suffix (RFC 2231 "utf-8*en") is not part of the charset name.
  if (auto star = label.find('*'); star != std::string::npos) label.resize(star);
  if (utf8_family(label)) return;
  std::string_view name = iconv_name(label);
  if (!plausible_name(name)) return;
  iconv_t cd = t_iconv.get(std::string(name), owned_);
  if (cd == reinterpret_cast<iconv_t>(-1)) return;
  kind_ = Kind::Iconv;
  cd_ = cd;
}

Charset::~Charset() {
  if (owned_ && cd_) iconv_close(static_cast<iconv_t>(cd_));
}

void Charset::decode(std::string& out, std::string_view bytes) const {
  if (bytes.empty()) return;
  switch (kind_) {
    case Kind::Latin1:
      for (char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
      return;
    case Kind::Utf8:
      append_utf8_lossy(out, bytes);
      return;
    case Kind::Iconv: {
      std::size_t start = out.size();
      convert(out, bytes, static_cast<iconv_t>(cd_));
      // iconv writes UTF-8, but a broken converter must not leak invalid text.
      if (!valid_utf8(std::string_view(out).substr(start))) {
        std::string fixed;
        append_utf8_lossy(fixed, std::string_view(out).substr(start));
        out.resize(start);
        out += fixed;
      }
      return;
    }
  }
}

void append_decoded(std::string& out, std::string_view bytes, std::string_view charset) {
  Charset(charset).decode(out, bytes);
}

}  // namespace detail

// ---- public text helpers ---------------------------------------------------------------

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  detail::append_utf8_lossy(out, bytes);
  return out;
}

std::string to_lower_unicode(std::string_view text) {
  if (detail::valid_utf8(text)) return detail::lower(text);
  return detail::lower(utf8_lossy(text));
}

std::string_view trim_unicode(std::string_view text) { return detail::trim(text); }

}  // namespace tovrand::mail
