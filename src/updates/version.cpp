// The version order: Semantic Versioning 2.0.0 with a leading "v" allowed, build metadata
// deciding last.
#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "updates/internal.hpp"
#include "updates/updates.hpp"

namespace tovrand::updates {

using detail::trim;

namespace {

// An empty pre marks a release and an empty build means no metadata; identifiers() refuses empty
// lists, so "1.2.3-" cannot pass for a release.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre, build;
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> numeric_part(std::string_view s) {
  // A lone "0" is fine, "01" is not.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number past 2^64-1 makes the whole version unreadable instead of wrapping.
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// Splits at the dots; one empty identifier, as in "a..b" or an empty text, refuses the whole list.
// The flag is set for pre-release lists only, so "-01" fails while "+01" passes.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_no_leading_zero) {
  std::vector<std::string> out;
  while (true) {
    auto dot = s.find('.');
    auto id = s.substr(0, dot);
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
        return std::nullopt;
    if (numeric_no_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

std::optional<Version> parse_version(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  Version v;
  // Build metadata is cut off first because it may hold hyphens: in "1.0.0+a-b" an earlier search
  // for "-" would split inside it.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto b = identifiers(text.substr(plus + 1), false);
    if (!b) return std::nullopt;
    v.build = *b;
    text = text.substr(0, plus);
  }
  // Only the first hyphen separates; later ones belong to the identifiers, so "1.0.0-rc-1" has the
  // single identifier "rc-1".
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto p = identifiers(text.substr(dash + 1), true);
    if (!p) return std::nullopt;
    v.pre = *p;
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = numeric_part(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return v;
}

// Identifier lists: numeric ones by value (then length), numeric before alphanumeric,
// others byte-wise; a shorter list that is a prefix comes first.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = all_digits(a[i]), bn = all_digits(b[i]);
    if (an && bn) {
      std::string_view x = a[i], y = b[i];
      // Digit strings are compared without conversion, so their length has no limit. With zeros
      // stripped the longer one is larger ("10" over "9"); equal values fall back to full length,
      // which puts "07" after "7".
      auto strip = [](std::string_view s) {
        while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
        return s;
      };
      auto sx = strip(x), sy = strip(y);
      if (sx.size() != sy.size()) return sx.size() < sy.size() ? -1 : 1;
      if (int c = sx.compare(sy)) return c < 0 ? -1 : 1;
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;
    } else if (int c = a[i].compare(b[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release comes before its release: 1.0.0-rc.1 is older than 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre, b.pre)) return c;
  // An empty list is a prefix of any other, so 1.0.0+1 counts as newer than 1.0.0.
  return compare_identifiers(a.build, b.build);
}

}  // namespace

bool is_valid_version(std::string_view text) { return parse_version(text).has_value(); }

// False also when either text is unreadable, so false does not prove that the baseline is as new;
// is_valid_version tells the cases apart.
bool is_newer_version(std::string_view candidate, std::string_view baseline) {
  auto c = parse_version(candidate), b = parse_version(baseline);
  if (!c || !b) return false;
  return compare_versions(*c, *b) > 0;
}

// Strips the same prefix as parse_version but checks nothing: the result need not be a version.
std::string strip_version(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return std::string(text);
}

}  // namespace tovrand::updates
