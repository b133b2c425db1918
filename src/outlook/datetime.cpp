// Graph's date-time texts and milliseconds since 1970.
#include <limits>

#include "mail/mail.hpp"
#include "outlook/outlook.hpp"

namespace tovrand::outlook {

namespace {

// An unsigned decimal number as Graph's readers accept it: an optional "+", then digits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  // Both a sign alone and empty text give nothing, so an empty piece from first_pieces is refused,
  // not read as zero.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // The test comes before the multiplication, because an unsigned overflow would wrap without
    // notice. For a last digit of 6 the limit is 1844674407370955160, so 1844674407370955161
    // followed by 6 is refused, while followed by 5 it is exactly the largest value and passes.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The first `n` pieces of `s` split at `sep` (fewer when there are fewer).
std::vector<std::string_view> first_pieces(std::string_view s, char sep, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() < n) {
    auto at = s.find(sep);
    // With no separator left, `at` is npos and substr takes all the remaining text as the last
    // piece.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

// Sets acc to acc * mul + add, or returns false when that does not fit. After a false, acc may
// already hold the product, so the caller must drop it.
bool checked_mul_add(std::uint64_t& acc, std::uint64_t mul, std::uint64_t add) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (mul != 0 && acc > kMax / mul) return false;
  acc *= mul;
  if (acc > kMax - add) return false;
  acc += add;
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string format_graph_datetime(std::uint64_t unix_ms) {
  std::uint64_t secs = unix_ms / 1000;
  std::uint64_t days = secs / 86'400;
  // For 1,700,000,000,000 ms there are 19,675 whole days and 80,000 seconds left over, which print
  // as 22:13:20.
  std::uint64_t rest = secs % 86'400;
  mail::CivilDate d = mail::civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", d.year, d.month, d.day, rest / 3600, (rest % 3600) / 60,
                     rest % 60);
}

std::optional<std::uint64_t> parse_graph_datetime(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  while (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  // Fractions of a second are dropped, not rounded. Without a dot, find gives npos and the whole
  // text stays.
  text = text.substr(0, text.find('.'));
  auto t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto date = first_pieces(text.substr(0, t), '-', 3);
  auto time = first_pieces(text.substr(t + 1), ':', 3);
  if (date.size() < 3 || time.size() < 2) return std::nullopt;
  auto year = parse_unsigned(date[0]);
  auto month = parse_unsigned(date[1]);
  auto day = parse_unsigned(date[2]);
  auto hours = parse_unsigned(time[0]);
  auto minutes = parse_unsigned(time[1]);
  // Starts at zero so that a time of only hours and minutes is accepted; a seconds piece that is
  // present but unreadable still makes the whole text fail.
  std::optional<std::uint64_t> seconds = 0;
  if (time.size() == 3) seconds = parse_unsigned(time[2]);
  if (!year || !month || !day || !hours || !minutes || !seconds) return std::nullopt;
  auto days = mail::days_from_civil(*year, *month, *day);
  if (!days) return std::nullopt;
  // Hours and minutes are not range-tested; absurd values that overflow give nothing.
  std::uint64_t total = 0;
  // Each step scales the total to the next smaller unit and adds that unit's count; the first,
  // with a factor of 0, just loads the days. One day and 01:01:01 runs 1, 24, 25, 1501, 90061 and
  // ends as 90,061,000 ms.
  if (!checked_mul_add(total, 0, *days) || !checked_mul_add(total, 24, 0) || !checked_mul_add(total, 1, *hours) ||
      !checked_mul_add(total, 60, *minutes) || !checked_mul_add(total, 60, *seconds) ||
      !checked_mul_add(total, 1000, 0))
    return std::nullopt;
  return total;
}

}  // namespace tovrand::outlook
