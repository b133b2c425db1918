/*
 * Turns loosely written link text into a WebUrl with a normalised host, and a WebUrl back into
 * text. Input passes through prepare, which trims it, swaps backslashes and percent-encodes, then
 * through Boost's strict parser, and from_boost copies the pieces into strings of their own. The
 * host goes to normalize_web_host, where percent-decoding and IDNA come before the test for a
 * number, so an address written with escapes is still read as an address. resolve_web_url
 * serialises the base and parses it again, so serialize has to keep producing text that the parser
 * accepts.
 */
#include "unsubscribe/web_url.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <idn2.h>


namespace tovrand::unsub {

namespace {

namespace ip = boost::asio::ip;

// Changes only A to Z, whatever the locale, so bytes of 0x80 and above pass through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// 0 means that the scheme has no default port, as for "file" or an unknown scheme. The comparison
// is exact, so the scheme must already be in lower case.
std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Browsers drop leading and trailing C0 controls and spaces and every tab and newline
// inside; for the special schemes a backslash is a slash.
std::string preprocess(std::string_view in) {
  std::size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    char c = in[i];
    // A tab between "exa" and "mple" vanishes and the word closes up; left in, encode_loose would
    // turn it into "%09".
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out.push_back(c);
  }
  return out;
}

// Bytes outside what RFC 3986 allows (spaces, non-ASCII, quotes…) are percent-encoded as a
// browser would before the strict parser sees them.
std::string encode_loose(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index before the start of
  // hex.
  for (unsigned char c : s) {
    // Brackets stay because an IPv6 host needs them, and "%" stays so that an existing "%20" does
    // not become "%2520". The byte 0xE9 comes out as "%E9".
    bool keep = (c > 0x20 && c < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' && c != '`' &&
                 c != '{' && c != '|' && c != '}');
    if (c == '%') keep = true;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass: "%2541" gives "%41", not "A". A "%" without two hex digits after it is
// copied as it is, and normalize_web_host then refuses the host because "%" is in kForbiddenHost.
std::string pct_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 &&
        hexval(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One IPv4 part: decimal, "0x" hexadecimal or leading-zero octal. nullopt: not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view p) {
  if (p.empty()) return std::nullopt;
  int base = 10;
  if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p.remove_prefix(2);
  } else if (p.size() >= 2 && p[0] == '0') {
    base = 8;
    p.remove_prefix(1);
  }
  // A bare "0x" has lost all its characters here and counts as 0. A single "0" never gets this far
  // empty, since both prefixes need two characters.
  if (p.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : p) {
    int d = hexval(c);
    // hexval covers the digits of all three bases, and the base narrows them: "010" is 8, while
    // "08" is refused because 8 is no octal digit.
    if (d < 0 || d >= base) return std::nullopt;
    // v is at most 2^40 - 1 before this step, so the product stays near 2^44 and cannot wrap. The
    // cap still lies above 2^32, the largest limit in parse_ipv4, so a capped value is refused
    // there.
    v = v * base + d;
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate: anything this large is refused
  }
  return v;
}

// Returns at least one part, even for an empty string, so callers may use back() at once. "a..b"
// gives "a", "" and "b". The parts are views into s and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// A host whose last label is a number must be an IPv4 address (in one of its forms).
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is ignored, so "127.0.0.1." is judged by its "1".
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  // The empty test matters because all_of is true for an empty range; without it the host "."
  // would count as a number.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

// The last part fills all the bytes that the earlier parts leave. "0x7f.1" gives 127 and 1, which
// make 127 * 2^24 + 1, or 127.0.0.1. An empty part in the middle, as in "1..2", is an error.
Result<ip::address_v4> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("IPv4 address with too many parts");
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return failf("invalid IPv4 part \"{}\"", p);
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return fail("IPv4 part out of range");
  // With n parts the last one covers 5 - n bytes: one part may go up to 2^32 - 1, two parts leave
  // it 24 bits, and four leave it 8. nums has 1 to 4 entries here, so the shift is between 8 and
  // 32.
  std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return fail("IPv4 address out of range");
  std::uint64_t v = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return ip::address_v4(static_cast<std::uint32_t>(v));
}

constexpr std::string_view kForbiddenHost = " #%/:<>?@[\\]^|";

}  // namespace

Result<std::string> normalize_web_host(std::string_view raw, std::optional<ip::address>* out_ip) {
  // Cleared first, so the caller sees no stale address after a failure or for a domain.
  if (out_ip) out_ip->reset();
  if (raw.empty()) return fail("empty host");
  if (raw.front() == '[') {
    if (raw.size() < 2 || raw.back() != ']') return fail("unterminated IPv6 address");
    boost::system::error_code ec;
    auto a = ip::make_address_v6(std::string(raw.substr(1, raw.size() - 2)), ec);
    // An address with a zone, such as "fe80::1%1", is refused, since its meaning depends on the
    // local machine.
    if (ec || a.scope_id() != 0) return fail("invalid IPv6 address");
    if (out_ip) *out_ip = ip::address(a);
    return a.to_string();
  }
  std::string decoded = pct_decode(raw);
  std::string ascii;
  bool all_ascii = std::all_of(decoded.begin(), decoded.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (all_ascii) {
    ascii = ascii_lower(decoded);
  } else {
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(decoded.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) return failf("invalid international domain name: {}", idn2_strerror(rc));
    ascii = ascii_lower(out);
    idn2_free(out);
  }
  if (ascii.empty()) return fail("empty host");
  // Runs on the decoded ASCII form, since "a%2Fb" shows its slash only after decoding.
  for (unsigned char c : ascii)
    if (c <= 0x20 || c == 0x7f || kForbiddenHost.find(static_cast<char>(c)) != std::string_view::npos)
      return fail("forbidden character in host");
  // Once the last label is a number there is no way back to a domain: "example.09" fails as a bad
  // IPv4 address instead of passing as a name.
  if (ends_in_number(ascii)) {
    auto v4 = parse_ipv4(ascii);
    if (!v4) return std::unexpected(v4.error());
    if (out_ip) *out_ip = ip::address(*v4);
    return v4->to_string();
  }
  return ascii;
}

namespace {

// Copies every piece out of the view, so the result may outlive the text that was parsed.
Result<WebUrl> from_boost(const boost::urls::url_view& u) {
  WebUrl w;
  w.scheme = ascii_lower(std::string(u.scheme()));
  if (!u.has_authority()) return fail("missing host");
  if (u.has_userinfo()) w.userinfo = std::string(u.encoded_userinfo());
  std::string raw_host(u.encoded_host_address());
  // The brackets are put back because normalize_web_host recognises IPv6 by the leading "[".
  if (u.host_type() == boost::urls::host_type::ipv6) raw_host = "[" + std::string(u.host_address()) + "]";
  if (u.host_type() == boost::urls::host_type::ipvfuture) return fail("unsupported address form");
  if (raw_host.empty() && is_special(w.scheme)) return fail("empty host");
  if (!raw_host.empty()) {
    auto h = normalize_web_host(raw_host, &w.ip);
    if (!h) return std::unexpected(h.error());
    w.host = *h;
  }
  if (u.has_port()) {
    auto ps = u.port();
    if (!ps.empty()) {
      // The length test comes first and keeps stoul within its range; five digits can still pass
      // 65535, as 70000 does, hence the second test.
      if (ps.size() > 5 || std::stoul(std::string(ps)) > 65535) return fail("port out of range");
      auto p = static_cast<std::uint16_t>(std::stoul(std::string(ps)));
      // "https" with port 443 leaves w.port empty, so both spellings of the link serialise alike.
      if (p != default_port(w.scheme)) w.port = p;
    }
  }
  std::string rest(u.encoded_path());
  if (rest.empty() && is_special(w.scheme)) rest = "/";
  if (u.has_query()) rest += "?" + std::string(u.encoded_query());
  if (u.has_fragment()) rest += "#" + std::string(u.encoded_fragment());
  w.path_query_fragment = std::move(rest);
  return w;
}

std::string prepare(std::string_view text) {
  std::string s = preprocess(text);
  // Backslashes count as slashes in the special schemes; do it before the strict parse.
  auto colon = s.find(':');
  // Must come before encode_loose, which would turn each backslash into "%5C" and leave no slashes
  // to find the host by.
  if (colon != std::string::npos && is_special(ascii_lower(s.substr(0, colon))))
    std::replace(s.begin(), s.end(), '\\', '/');
  return encode_loose(s);
}

}  // namespace

Result<WebUrl> parse_web_url(std::string_view text) {
  std::string s = prepare(text);
  // This grammar has no fragment, so a link with "#" fails here and is tried again with parse_uri.
  // Both results are views into s, which stays alive until from_boost has copied them.
  auto r = boost::urls::parse_absolute_uri(s);
  if (!r) {
    auto r2 = boost::urls::parse_uri(s);  // a fragment is allowed in a link
    if (!r2) return fail(r.error().message());
    return from_boost(*r2);
  }
  return from_boost(*r);
}

Result<WebUrl> resolve_web_url(const WebUrl& base, std::string_view reference) {
  std::string s = prepare(reference);
  auto ref = boost::urls::parse_uri_reference(s);
  if (!ref) return fail(ref.error().message());
  const std::string base_text = base.serialize();  // the parsed view points into it
  auto base_parsed = boost::urls::parse_uri(base_text);
  if (!base_parsed) return fail(base_parsed.error().message());
  boost::urls::url out;
  auto rr = boost::urls::resolve(*base_parsed, *ref, out);
  if (!rr) return fail(rr.error().message());
  // An empty reference, or one of spaces only, gives the base without its fragment.
  if (s.empty()) out.remove_fragment();
  return from_boost(out);
}

std::uint16_t WebUrl::effective_port() const { return port ? *port : default_port(scheme); }

// Goes by ip, not by the text of host, so a WebUrl filled in by hand needs ip set for its IPv6
// host to get brackets.
std::string WebUrl::host_for_url() const {
  if (ip && ip->is_v6()) return "[" + host + "]";
  return host;
}

std::string WebUrl::serialize() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += host_for_url();
  if (port) out += ":" + std::to_string(*port);
  out += path_query_fragment;
  return out;
}

std::string WebUrl::redacted() const {
  std::string path = path_query_fragment;
  // When there is neither "?" nor "#", find_first_of returns npos and substr keeps the whole path.
  path = path.substr(0, path.find_first_of("?#"));
  std::string out = scheme + "://" + host_for_url();
  if (port) out += ":" + std::to_string(*port);
  return out + path;
}

std::string redact_url_for_log(std::string_view url) {
  auto u = parse_web_url(url);
  if (u) return u->redacted();
  std::string s(url.substr(0, url.find_first_of("?#")));
  if (s.size() > 200) s.resize(200);
  return s;
}

}  // namespace tovrand::unsub
