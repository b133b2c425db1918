#include "mail/text.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "mail/mail.hpp"
#include "util/base64.hpp"

namespace tovrand::mail {

namespace detail {

// ---- UTF-8 ----------------------------------------------------------------------------

const std::array<char, 256> kAsciiLower = [] {
  std::array<char, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<char>((i >= 'A' && i <= 'Z') ? i + 32 : i);
  return t;
}();

namespace {

std::size_t utf8_seq(const unsigned char* p, std::size_t n, std::size_t i, std::size_t& bad) {
  return text::utf8_sequence(std::string_view(reinterpret_cast<const char*>(p), n), i, bad);
}

}  // namespace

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

// A stretch of a header line outside Q-encoded words: UTF-8 as it stands, else read in the
// message's charset.
void append_header_run(std::string& out, std::string_view run, const Charset& charset) {
  if (valid_utf8(run)) out.append(run);
  else charset.decode(out, run);
}

void append_header_line(std::string& out, std::string_view line, const Charset& charset) {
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
      append_header_run(out, line.substr(copied, p2 + 1 - copied), charset);
      append_q_payload(out, line.substr(p2 + 1, p3 - (p2 + 1)));
      copied = p3;
      i = p3 + 2;
      continue;
    }
    ++i;
  }
  append_header_run(out, line.substr(copied), charset);
}

}  // namespace

std::string declared_charset(std::string_view header_block) {
  std::size_t pos = 0;
  while (pos < header_block.size()) {
    std::size_t nl = header_block.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? header_block.size() : nl + 1;
    if (istarts_with(header_block.substr(pos), "content-type:")) {
      // The header with its folded lines.
      while (end < header_block.size() && (header_block[end] == ' ' || header_block[end] == '\t')) {
        nl = header_block.find('\n', end);
        end = nl == std::string_view::npos ? header_block.size() : nl + 1;
      }
      std::string_view value = header_block.substr(pos + 13, end - (pos + 13));
      std::size_t p = ifind(value, "charset=");
      if (p == std::string_view::npos) return {};
      std::string_view v = value.substr(p + 8);
      std::size_t e = 0;
      if (!v.empty() && v[0] == '"') {
        v.remove_prefix(1);
        e = std::min(v.find('"'), v.size());
      } else {
        while (e < v.size() && v[e] != ';' && v[e] != ' ' && v[e] != '\t' && v[e] != '\r' && v[e] != '\n') ++e;
      }
      return std::string(v.substr(0, e));
    }
    pos = end;
  }
  return {};
}

void append_header_bytes(std::string& out, std::string_view bytes, std::string_view charset) {
  // A charset that reads as UTF-8 (or none, or an unknown one) cannot be what the 8-bit
  // bytes were written in: those are taken as windows-1252, what such mail mostly is.
  Charset declared(charset);
  Charset fallback(declared.utf8() ? std::string_view("windows-1252") : charset);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t nl = bytes.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
    append_header_line(out, bytes.substr(pos, end - pos), fallback);
    pos = end;
  }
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

const std::array<char, 256> PhraseMatcher::kIdentity = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<char>(c);
  return t;
}();

PhraseMatcher::PhraseMatcher(std::initializer_list<Entry> entries) : entries_(entries) {
  shortest_ = SIZE_MAX;
  for (const Entry& e : entries_) shortest_ = std::min(shortest_, e.phrase.size());
  if (entries_.empty()) shortest_ = 4;
  // A window may move by `shortest_ - 1` when its last two bytes occur in no phrase's first
  // `shortest_` bytes, and otherwise only as far as puts the nearest such occurrence under
  // them. The second table, for the case-folding search, holds every letter-case variant of
  // each pair, so the text's bytes index it as they stand.
  shift_.assign(2 * 65536, static_cast<std::uint8_t>(std::min<std::size_t>(shortest_ - 1, 255)));
  auto lower_upper = [](unsigned char c) {
    return std::array<std::uint32_t, 2>{c, c >= 'a' && c <= 'z' ? c - 32u : c};
  };
  for (const Entry& e : entries_) {
    for (std::size_t q = 1; q < shortest_; ++q) {
      auto step = static_cast<std::uint8_t>(shortest_ - 1 - q);
      auto a = lower_upper(static_cast<unsigned char>(e.phrase[q - 1]));
      auto b = lower_upper(static_cast<unsigned char>(e.phrase[q]));
      std::uint8_t& exact = shift_[a[0] | (b[0] << 8)];
      exact = std::min(exact, step);
      for (std::uint32_t x : a)
        for (std::uint32_t y : b) {
          std::uint8_t& folded = shift_[65536 + (x | (y << 8))];
          folded = std::min(folded, step);
        }
    }
  }
  // The two offsets whose byte pairs pass the fewest windows of ordinary text: each byte is
  // weighed by how often it occurs in English prose, and a set of pairs by the sum of their
  // products.
  auto weight = [](unsigned char c) -> double {
    static constexpr std::string_view kByFrequency = " etaoinsrhldcumfpgwybvkxjqz";
    std::size_t rank = kByFrequency.find(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return rank == std::string_view::npos ? 0.3 : 18.0 / static_cast<double>(rank + 1);
  };
  double best = -1;
  for (std::size_t a = 0; a < shortest_; ++a) {
    for (std::size_t b = a + 1; b < shortest_; ++b) {
      std::vector<std::array<unsigned char, 2>> pairs;
      for (const Entry& e : entries_) {
        std::array<unsigned char, 2> pair{static_cast<unsigned char>(e.phrase[a]),
                                          static_cast<unsigned char>(e.phrase[b])};
        if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) pairs.push_back(pair);
      }
      double cost = 0;
      for (const auto& pair : pairs) cost += weight(pair[0]) * weight(pair[1]);
      if (best < 0 || cost < best) {
        best = cost;
        pair_at_ = {a, b};
        pairs_ = std::move(pairs);
      }
    }
  }
  if (pairs_.size() > kMaxPairs) pairs_.clear();
  // The same choice for three offsets, among the sets of at most eight distinct triples.
  std::vector<std::array<unsigned char, 3>> triples;
  best = -1;
  for (std::size_t a = 0; a < shortest_; ++a) {
    for (std::size_t b = a + 1; b < shortest_; ++b) {
      for (std::size_t c = b + 1; c < shortest_; ++c) {
        std::vector<std::array<unsigned char, 3>> these;
        for (const Entry& e : entries_) {
          std::array<unsigned char, 3> triple{static_cast<unsigned char>(e.phrase[a]),
                                              static_cast<unsigned char>(e.phrase[b]),
                                              static_cast<unsigned char>(e.phrase[c])};
          if (std::find(these.begin(), these.end(), triple) == these.end()) these.push_back(triple);
        }
        if (these.size() > 8) continue;
        double cost = 0;
        for (const auto& t : these) cost += weight(t[0]) * weight(t[1]) * weight(t[2]);
        if (best < 0 || cost < best) {
          best = cost;
          triple_at_ = {a, b, c};
          triples = std::move(these);
        }
      }
    }
  }
  nibbles_ = !triples.empty();
  // Lets byte c pass for the triple `bit` at table `at`, as it stands and, in the folding
  // table, in either letter case.
  auto let_pass = [&](std::size_t at, unsigned char c, std::uint8_t bit) {
    const bool letter = c >= 'a' && c <= 'z';
    for (std::size_t folded = 0; folded < 2; ++folded) {
      NibbleTables& t = nibble_tables_[folded];
      for (unsigned char v : {c, static_cast<unsigned char>(folded && letter ? c - 32 : c)}) {
        t.lo[at][v & 15] |= bit;
        t.hi[at][v >> 4] |= bit;
      }
    }
  };
  for (std::size_t k = 0; k < triples.size(); ++k)
    for (std::size_t at = 0; at < 3; ++at) let_pass(at, triples[k][at], static_cast<std::uint8_t>(1u << k));
  // A fourth offset where the phrases of each triple go on differently from prose: the
  // triples only see a phrase's first word when it is long ("update " starts both "update
  // preferences" and a sentence). Taken when it halves the weighed chance of a window
  // passing, or more; a phrase with no byte at the offset lets its triple pass any byte there.
  nibble_reach_ = shortest_ - 1;
  if (nibbles_) {
    std::vector<std::size_t> triple_of;  // by entry, its triple
    std::size_t longest = 0;
    for (const Entry& e : entries_) {
      const std::array<unsigned char, 3> mine{static_cast<unsigned char>(e.phrase[triple_at_[0]]),
                                              static_cast<unsigned char>(e.phrase[triple_at_[1]]),
                                              static_cast<unsigned char>(e.phrase[triple_at_[2]])};
      triple_of.push_back(static_cast<std::size_t>(std::find(triples.begin(), triples.end(), mine) - triples.begin()));
      longest = std::max(longest, e.phrase.size());
    }
    double base = 0;
    for (const auto& t : triples) base += weight(t[0]) * weight(t[1]) * weight(t[2]);
    double best_fourth = base / 2;
    // Per triple, the bytes its phrases have at the chosen offset; an empty set lets any byte
    // pass (a phrase of the triple has none there).
    std::vector<std::vector<unsigned char>> chosen;
    // Bytes right after the triple's are mostly told by it (the rest of a word); the fourth
    // is looked for at least two bytes further on.
    for (std::size_t o = triple_at_[2] + 3; o < std::min<std::size_t>(longest, 16); ++o) {
      std::vector<std::vector<unsigned char>> at_o(triples.size());
      std::vector<bool> any(triples.size(), false);
      for (std::size_t e = 0; e < entries_.size(); ++e) {
        const std::string_view phrase = entries_[e].phrase;
        std::vector<unsigned char>& set = at_o[triple_of[e]];
        if (o >= phrase.size()) any[triple_of[e]] = true;
        else if (std::find(set.begin(), set.end(), static_cast<unsigned char>(phrase[o])) == set.end())
          set.push_back(static_cast<unsigned char>(phrase[o]));
      }
      double cost = 0;
      for (std::size_t k = 0; k < triples.size(); ++k) {
        double pass = 0;
        for (unsigned char c : at_o[k]) pass += weight(c);
        if (any[k] || pass > 18) pass = 18;  // no byte lets more through than any byte
        if (any[k]) at_o[k].clear();
        cost += weight(triples[k][0]) * weight(triples[k][1]) * weight(triples[k][2]) * pass / 18;
      }
      if (cost < best_fourth) {
        best_fourth = cost;
        fourth_at_ = o;
        chosen = std::move(at_o);
      }
    }
    fourth_ = !chosen.empty();
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      const auto bit = static_cast<std::uint8_t>(1u << k);
      for (unsigned char c : chosen[k]) let_pass(3, c, bit);
      if (chosen[k].empty())
        for (auto& t : nibble_tables_)
          for (std::size_t v = 0; v < 16; ++v) {
            t.lo[3][v] |= bit;
            t.hi[3][v] |= bit;
          }
    }
    if (fourth_) nibble_reach_ = std::max(nibble_reach_, fourth_at_);
  }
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

std::optional<std::string> base64_standard(std::string_view s) {
  return base64::try_decode(s, base64::Alphabet::Standard, base64::Padding::Required);
}
std::optional<std::string> base64_url_nopad(std::string_view s) {
  return base64::try_decode(s, base64::Alphabet::UrlSafe, base64::Padding::None);
}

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
      // Well-formed text (the usual case) is copied as it stands, without the worst-case
      // room the replacing copy sets aside.
      if (valid_utf8(bytes)) out.append(bytes);
      else append_utf8_lossy(out, bytes);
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

std::string utf8_lossy(std::string_view bytes) { return text::utf8_lossy(bytes); }

std::string to_lower_unicode(std::string_view t) { return text::to_lower(t); }

std::string_view trim_unicode(std::string_view t) { return text::trim(t); }

}  // namespace tovrand::mail
