#pragma once
// The signed-in Microsoft user's own record in Graph (GET /me): the connect flow reads the
// mailbox address from it.
#include <optional>
#include <string>
#include <string_view>

#include "util/http.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand::outlook {

struct GraphMe {
  std::optional<std::string> mail;
  std::optional<std::string> user_principal_name;
  bool operator==(const GraphMe&) const = default;
};
// mail and userPrincipalName, each text, null or missing; other members are ignored.
Result<GraphMe> parse_graph_me(std::string_view body);

// The address to use: mail, else userPrincipalName; a blank text counts as missing.
std::optional<std::string> graph_me_email(const GraphMe& me);

// GET {graph base}/me?$select=mail,userPrincipalName with the bearer token. Errors:
// "Profile request: {}", "Microsoft rejected the access token (401). ... Body: {}",
// "Profile {status}: {body}", "Parse profile: {}: {}", "No email in profile: {}".
Task<Result<std::string>> get_me_email(HttpClient& client, std::string access_token);

}  // namespace tovrand::outlook
