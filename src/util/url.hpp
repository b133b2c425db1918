#pragma once
// Percent and form encoding shared by the providers and the OAuth flows.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tovrand {

// RFC 3986: every byte except ALPHA DIGIT "-" "." "_" "~" becomes %XX (upper-case hex).
std::string percent_encode(std::string_view s);
// application/x-www-form-urlencoded: like percent_encode but space becomes "+".
std::string form_encode(std::string_view s);
// "k1=v1&k2=v2" with form encoding, in the given order.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);
// Decodes %XX (and "+" as space when `plus_is_space`); invalid escapes stay literal.
std::string percent_decode(std::string_view s, bool plus_is_space = false);

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case
  int port = 0;        // explicit or the scheme's default
};
Result<UrlParts> parse_url_origin(std::string_view url);
// True when both URLs have the same scheme, host and port.
bool same_origin(std::string_view a, std::string_view b);

}  // namespace tovrand
