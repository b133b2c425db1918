#include "send/text.hpp"

namespace tovrand::send {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

char32_t next_scalar(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xfffd;
  }
  char32_t c = len == 1 ? b : b & (0x7f >> len);
  for (int k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xc0) != 0x80) {
      ++i;
      return 0xfffd;
    }
    c = (c << 6) | (cb & 0x3f);
  }
  i += len;
  return c;
}

namespace {
// Byte offsets [begin, end) of the text without white space at the chosen ends.
std::pair<std::size_t, std::size_t> trimmed_span(std::string_view s, bool front) {
  std::size_t begin = s.size(), end = 0, i = 0;
  bool seen = false;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = next_scalar(s, i);
    if (!is_unicode_space(c)) {
      if (!seen) begin = at;
      seen = true;
      end = i;
    }
  }
  if (!seen) return {0, 0};
  return {front ? begin : 0, end};
}
}  // namespace

std::string trim_end_unicode(std::string_view s) {
  auto [b, e] = trimmed_span(s, false);
  return std::string(s.substr(b, e - b));
}

std::string trim_unicode(std::string_view s) {
  auto [b, e] = trimmed_span(s, true);
  return std::string(s.substr(b, e - b));
}

CivilDate civil_from_days(std::int64_t z) {
  // Howard Hinnant's days_from_civil inverse.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

std::optional<std::string> fold_header(std::string_view name, std::string_view value) {
  constexpr std::size_t kSoft = 78, kHard = 998;
  std::string out(name);
  out += ':';
  std::size_t line_start = 0;
  bool first = true;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i == value.size()) break;
    std::size_t end = i;
    while (end < value.size() && value[end] != ' ' && value[end] != '\t') ++end;
    std::string_view word = value.substr(i, end - i);
    if (1 + word.size() > kHard) return std::nullopt;
    if (!first && out.size() - line_start + 1 + word.size() > kSoft) {
      out += "\r\n";
      line_start = out.size();
    } else if (first && out.size() + 1 + word.size() > kHard) {
      out += "\r\n";  // the name alone on its line, the long word on the next
      line_start = out.size();
    }
    out += ' ';
    out += word;
    first = false;
    i = end;
  }
  return out;
}

}  // namespace tovrand::send
