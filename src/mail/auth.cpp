// Inbound authentication: whether the receiving service vouches for the From domain,
// read from the first Authentication-Results header under the provider's trust policy.
#include "config/settings.hpp"
#include "mail/internal.hpp"

namespace tovrand::mail {

using namespace detail;

namespace {

// Splits at ";" outside double-quoted strings and parenthesised comments.
std::vector<std::string_view> split_segments(std::string_view s) {
  // The pieces are views into `s`. There is at least one entry even for empty input, so element 0
  // can be read unchecked.
  std::vector<std::string_view> out;
  std::size_t start = 0, depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      // Skips the escaped character, so \" does not end the string. A quote or comment left open
      // keeps every later ";" in the same segment.
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
    } else if (depth > 0) {
      if (c == '\\') ++i;
      else if (c == '(') ++depth;
      else if (c == ')') --depth;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      depth = 1;
    } else if (c == ';') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(std::min(start, s.size())));
  return out;
}

// Splits at Unicode white space (and at ";" when asked), dropping empty tokens.
std::vector<std::string_view> split_tokens(std::string_view s, bool semicolons) {
  std::vector<std::string_view> out;
  std::size_t i = 0, len = 0, start = std::string_view::npos;
  while (i < s.size()) {
    bool sep = ws_at(s, i, len) || (semicolons && s[i] == ';');
    if (!sep) len = utf8_len(static_cast<unsigned char>(s[i]));
    if (sep) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start, std::min(i, s.size()) - start));
  return out;
}

std::string_view strip_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool is_method_name(std::string_view m) {
  return m == "spf" || m == "dkim" || m == "dmarc" || m == "compauth";
}

bool authserv_trusted(std::string_view id, const InboundAuthPolicy& policy) {
  if (const auto* p = std::get_if<TrustedAuthservId>(&policy)) return iequals(id, p->id);
  if (const auto* p = std::get_if<TrustedAuthservDomains>(&policy)) {
    std::string norm = ascii_lower(strip_trailing_dots(id));
    for (const std::string& d : p->domains) {
      std::string dn = ascii_lower(strip_trailing_dots(d));
      // Without this, an empty entry, or one made only of dots, would equal an id that is itself
      // reduced to nothing.
      if (dn.empty()) continue;
      if (norm == dn) return true;
      // The dot before the suffix marks a label boundary: with "example.com" listed,
      // "mx.example.com" matches and "badexample.com" does not.
      if (norm.size() > dn.size() && norm.ends_with(dn) && norm[norm.size() - dn.size() - 1] == '.') return true;
    }
    return false;
  }
  return true;  // Exchange: the header comes from the tenant's own servers
}

}  // namespace

// ---- inner operations ------------------------------------------------------------------

std::optional<std::string> address_domain(std::string_view address) {
  std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view d = trim(address.substr(at + 1));
  if (d.empty()) return std::nullopt;
  return std::string(d);
}

// The first token of the form name=value wins. A present but empty value comes back as an empty
// string, not nullopt, so the property still counts as found.
std::optional<std::string> authentication_property(std::span<const std::string_view> tokens, std::string_view name) {
  for (std::string_view t : tokens) {
    // The "=" must follow at once, so "header.d" does not match "header.domain=x".
    if (t.size() > name.size() && t.starts_with(name) && t[name.size()] == '=') {
      std::string_view v = t.substr(name.size() + 1);
      auto junk = [](char c) { return c == '"' || c == ',' || c == ';'; };
      while (!v.empty() && junk(v.front())) v.remove_prefix(1);
      while (!v.empty() && junk(v.back())) v.remove_suffix(1);
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::optional<std::string> normalize_domain(std::string_view text) {
  std::string_view s = trim(text);
  if (s.starts_with('@')) s.remove_prefix(1);
  if (auto at = s.rfind('@'); at != std::string_view::npos) s = s.substr(at + 1);
  s = strip_trailing_dots(trim(s));
  if (s.empty()) return std::nullopt;
  return ascii_lower(s);
}

bool domains_aligned(std::string_view a_in, std::string_view b_in) {
  std::string a = ascii_lower(strip_trailing_dots(trim(a_in)));
  std::string b = ascii_lower(strip_trailing_dots(trim(b_in)));
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  auto sub = [](const std::string& x, const std::string& y) {
    return x.size() > y.size() && x.ends_with(y) && x[x.size() - y.size() - 1] == '.';
  };
  return sub(a, b) || sub(b, a);
}

// ---- evaluation ------------------------------------------------------------------------

std::optional<bool> evaluate_authentication_results(std::string_view header_in, std::string_view from_domain,
                                                    const InboundAuthPolicy& policy) {
  // Holds the repaired copy. `header` and the segments cut from it may point into this string, so
  // it must outlive them.
  std::string owned;
  std::string_view header = header_in;
  if (!valid_utf8(header)) {
    owned = utf8_lossy(header);
    header = owned;
  }
  header = trim(header);
  if (header.empty()) return std::nullopt;
  const bool exchange = std::holds_alternative<ExchangeCompositeAuth>(policy);
  std::vector<std::string_view> segments = split_segments(header);
  std::string_view seg0 = trim(segments[0]);
  std::size_t first_method = 1;
  bool check_id = true;
  if (seg0.empty()) {
    // A header with no service id cannot be matched against a trusted one, so only the Exchange
    // policy goes on.
    if (!exchange) return false;
    check_id = false;
  } else if (auto eq = seg0.find('='); eq != std::string_view::npos && is_method_name(ascii_lower(trim(seg0.substr(0, eq))))) {
    if (!exchange) return false;
    // The header starts straight with a method, as in "spf=pass ...; dkim=...", so segment 0 is
    // itself a result and must be evaluated.
    first_method = 0;
    check_id = false;
  } else if (iequals(seg0, "none")) {
    return false;
  }
  if (check_id && !authserv_trusted(seg0, policy)) return false;

  // Under the Exchange policy a token starting with the configured method and "=" must be present.
  // True still needs an aligned pass in the loop below.
  if (const auto* ex = std::get_if<ExchangeCompositeAuth>(&policy)) {
    std::string prefix = ascii_lower(ex->method) + "=";
    bool found = false;
    for (std::string_view t : split_tokens(header, true)) {
      if (to_lower_unicode(t).starts_with(prefix)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }

  // Separates the two ways of finding no aligned pass: false when an spf, dkim or dmarc result was
  // seen, nullopt when there was none. It is set before the "pass" test, so "spf=fail" counts as
  // seen.
  bool recognised = false;
  for (std::size_t k = first_method; k < segments.size(); ++k) {
    std::string_view seg = trim(segments[k]);
    if (seg.empty()) continue;
    std::vector<std::string_view> tokens = split_tokens(seg, false);
    if (tokens.empty()) continue;
    std::size_t eq = tokens[0].find('=');
    if (eq == std::string_view::npos) continue;
    std::string method = ascii_lower(trim(tokens[0].substr(0, eq)));
    std::string result = ascii_lower(trim(tokens[0].substr(eq + 1)));
    if (method == "spf" || method == "dkim" || method == "dmarc") recognised = true;
    if (result != "pass") continue;
    std::optional<std::string> identity;
    if (method == "spf") {
      identity = authentication_property(tokens, "smtp.mailfrom");
    } else if (method == "dkim") {
      identity = authentication_property(tokens, "header.d");
      // header.i is read only when header.d is absent. It may look like "@example.com", which
      // normalize_domain reduces to the domain.
      if (!identity) identity = authentication_property(tokens, "header.i");
    } else if (method == "dmarc") {
      identity = authentication_property(tokens, "header.from");
    } else {
      continue;
    }
    if (!identity) continue;
    std::optional<std::string> domain = normalize_domain(*identity);
    if (domain && domains_aligned(*domain, from_domain)) return true;
  }
  if (recognised) return false;
  return std::nullopt;
}

std::optional<bool> check_inbound_authentication(const ParsedMessage& msg, std::string_view from,
                                                 const InboundAuthPolicy& policy) {
  std::string results = msg.decoded_header("authentication-results");
  if (trim(results).empty()) return std::nullopt;
  if (const auto* ex = std::get_if<ExchangeCompositeAuth>(&policy)) {
    // The Exchange policy also names a header that must be present and not blank; without it the
    // answer is false before From is looked at.
    if (trim(msg.decoded_header(ascii_lower(ex->required_header))).empty()) return false;
  }
  std::vector<std::string> a = split_address_list(from);
  // From is split both as received and after normalisation; a difference in the count or in the
  // address gives false.
  std::vector<std::string> b = split_address_list(normalize_text_chars(from));
  // Comes before the empty test, so a From that yields an address only after normalisation gives
  // false, not nullopt. Equal sizes also make b[0] valid below.
  if (a.size() > 1 || a.size() != b.size()) return false;
  if (a.empty()) return std::nullopt;
  if (a[0] != b[0]) return false;
  std::optional<std::string> domain = address_domain(a[0]);
  if (!domain) return std::nullopt;
  return evaluate_authentication_results(results, *domain, policy);
}

std::optional<bool> check_inbound_authentication(std::string_view raw, std::string_view from,
                                                 const InboundAuthPolicy& policy) {
  // Parses only the header block, so lines in the body cannot be taken for headers.
  return check_inbound_authentication(ParsedMessage(raw.substr(0, header_block_end(raw))), from, policy);
}

std::optional<InboundAuthPolicy> auth_policy_for_provider(std::string_view provider) {
  if (provider == "gmail") return gmail_auth_policy();
  if (provider == "outlook") return outlook_auth_policy();
  if (provider == "icloud") return icloud_auth_policy();
  return std::nullopt;
}

std::optional<bool> inbound_authentication_of(std::string_view raw, const InboundAuthPolicy& policy) {
  ParsedMessage msg(raw.substr(0, header_block_end(raw)));
  return check_inbound_authentication(msg, msg.decoded_header("from"), policy);
}

InboundAuthPolicy gmail_auth_policy() { return TrustedAuthservId{settings().gmail_authserv_id}; }
InboundAuthPolicy icloud_auth_policy() { return TrustedAuthservDomains{settings().icloud_authserv_domains}; }
// The defaults of ExchangeCompositeAuth supply the method and the required header that the checks
// above read.
InboundAuthPolicy outlook_auth_policy() { return ExchangeCompositeAuth{}; }

}  // namespace tovrand::mail
