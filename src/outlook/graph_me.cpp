/*
 * Asks Graph for the signed-in user's record and picks one usable address from it. get_me_email
 * sends the request, sorts out failures by status, then passes the body to parse_graph_me and the
 * parsed record to graph_me_email. The request is built here and not by graph_request, so it has
 * its own timeouts and no id preference header.
 */
#include "outlook/graph_me.hpp"

#include "accounts/text.hpp"
#include "config/settings.hpp"
#include "util/json_object.hpp"

namespace tovrand::outlook {

namespace {
constexpr long kConnectTimeoutMs = 15'000;
constexpr long kTotalTimeoutMs = 30'000;
}  // namespace

Result<GraphMe> parse_graph_me(std::string_view body) {
  auto json = parse_json_object(body, "a Graph user object");
  if (!json) return std::unexpected(json.error());
  auto mail = json_opt_string(*json, "mail");
  if (!mail) return std::unexpected(mail.error());
  auto upn = json_opt_string(*json, "userPrincipalName");
  if (!upn) return std::unexpected(upn.error());
  return GraphMe{std::move(*mail), std::move(*upn)};
}

std::optional<std::string> graph_me_email(const GraphMe& me) {
  // An account is never created with an empty address: blank counts as missing.
  if (me.mail && !is_blank(*me.mail)) return me.mail;
  // Reached when mail is absent or blank: a mail of two spaces with a filled userPrincipalName
  // gives the latter.
  if (me.user_principal_name && !is_blank(*me.user_principal_name)) return me.user_principal_name;
  return std::nullopt;
}

Task<Result<std::string>> get_me_email(HttpClient& client, std::string access_token) {
  HttpRequest req;
  req.method = "GET";
  req.url = settings().graph_api_base + "/me?$select=mail,userPrincipalName";
  req.headers = {{"Authorization", "Bearer " + access_token}};
  req.connect_timeout_ms = kConnectTimeoutMs;
  req.total_timeout_ms = kTotalTimeoutMs;
  auto resp = co_await client.send_async(std::move(req));
  if (!resp) co_return failf("Profile request: {}", resp.error());
  // Must stand before the general status test, which would catch a 401 too and lose the hint about
  // permissions.
  if (resp->status == 401) {
    co_return failf(
        "Microsoft rejected the access token (401). Ensure User.Read and Mail.ReadWrite permissions are granted in "
        "the Azure app registration. Body: {}",
        resp->body);
  }
  if (!resp->ok()) co_return failf("Profile {}: {}", resp->status_line(), resp->body);
  auto me = parse_graph_me(resp->body);
  if (!me) co_return failf("Parse profile: {}: {}", me.error(), resp->body);
  auto email = graph_me_email(*me);
  // A well-formed record can still end here, when both members are absent or blank.
  if (!email) co_return failf("No email in profile: {}", resp->body);
  co_return std::move(*email);
}

}  // namespace tovrand::outlook
