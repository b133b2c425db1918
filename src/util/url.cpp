/*
 * Escapes and unescapes bytes for URLs and form bodies, and compares URLs by scheme, host and
 * port. The encoders go byte by byte and share one set of characters that stay as they are, so a
 * multi-byte UTF-8 character becomes several %XX groups. The origin comparison rests on a
 * Boost.URL parse, and text that does not parse equals nothing, not even itself.
 */
#include "util/url.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace tovrand {

namespace {
bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
constexpr char kHex[] = "0123456789ABCDEF";
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_encode(std::string_view s) {
  std::string out;
  // Three output bytes per input byte is the most an escape can take, so the loop does not
  // reallocate.
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string form_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) out.push_back(static_cast<char>(c));
    else if (c == ' ') out.push_back('+');
    else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += form_encode(k);
    out.push_back('=');
    out += form_encode(v);
  }
  return out;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A missing digit gives -1 just like a wrong one, so "%4" at the end stays literal, while
      // "%41" gives 4 * 16 + 1 = 65, 'A'.
      int h = i + 1 < s.size() ? hexval(s[i + 1]) : -1;
      int l = i + 2 < s.size() ? hexval(s[i + 2]) : -1;
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    // Reached only by unescaped characters: "%2B" was decoded above and stays a plus.
    if (c == '+' && plus_is_space) c = ' ';
    out.push_back(c);
  }
  return out;
}

Result<UrlParts> parse_url_origin(std::string_view url) {
  auto r = boost::urls::parse_absolute_uri(url);
  if (!r) return failf("invalid URL: {}", url);
  UrlParts p;
  p.scheme = std::string(r->scheme());
  std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), ::tolower);
  p.host = std::string(r->encoded_host());
  std::transform(p.host.begin(), p.host.end(), p.host.begin(), ::tolower);
  // An explicit 443 equals https without a port; other schemes without one keep 0.
  if (r->has_port()) p.port = r->port_number();
  else if (p.scheme == "https") p.port = 443;
  else if (p.scheme == "http") p.port = 80;
  return p;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto x = parse_url_origin(a), y = parse_url_origin(b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

}  // namespace tovrand
