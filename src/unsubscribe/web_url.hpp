#pragma once
// Web URLs as browsers read them: scheme and host lower-cased, hosts percent-decoded and
// turned to their ASCII (IDNA) form, numeric IPv4 forms such as "0x7f.1" read as the
// address they name, and the scheme's default port dropped. Unsubscribe links come from
// received mail, so the host the system vets must be the host a browser would contact.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "util/result.hpp"

namespace tovrand::unsub {

struct WebUrl {
  std::string scheme;                        // lower case
  std::string userinfo;                      // as written, without "@"; usually empty
  std::string host;                          // ASCII domain, or the address's canonical text (IPv6 without brackets)
  std::optional<boost::asio::ip::address> ip;  // set when the host is an address
  std::optional<std::uint16_t> port;         // only when given and not the scheme's default
  std::string path_query_fragment;           // from the path's start to the end, "/" for an empty path

  std::uint16_t effective_port() const;       // the given port or the scheme's default (0: none)
  std::string host_for_url() const;           // the host with brackets around an IPv6 address
  std::string serialize() const;
  // Scheme, host and path only: what logs and reasons show of a link (no query, no user).
  std::string redacted() const;
};

// An absolute URL. Errors carry the parser's reason.
Result<WebUrl> parse_web_url(std::string_view text);
// `reference` (absolute or relative; empty is the base itself) against `base`.
Result<WebUrl> resolve_web_url(const WebUrl& base, std::string_view reference);
// A host as a URL would hold it: a domain (IDNA, lower case), an IPv4 address in any of
// the numeric forms or a bracketed IPv6 address. Errors carry the reason.
Result<std::string> normalize_web_host(std::string_view host, std::optional<boost::asio::ip::address>* ip = nullptr);
// Scheme, host and path of a link for logs; the text itself cut short when it is not a URL.
std::string redact_url_for_log(std::string_view url);

}  // namespace tovrand::unsub
