// Access tokens of Outlook accounts: the refresh grant and the per-account cache.
#include "accounts/access_tokens.hpp"
#include "outlook/limits.hpp"
#include "accounts/secrets.hpp"
#include "config/settings.hpp"
#include "outlook/graph_json.hpp"
#include "outlook/graph_request.hpp"
#include "outlook/outlook.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"
#include "util/url.hpp"

namespace tovrand::outlook {

namespace {

// Two margins add up: get_valid_token stores an expiry 60 s early, and cached_token wants more
// than another 60 s left. A token granted for 3600 s is stored as 3540 s and handed out during the
// first 3480 s; one granted for 120 s or less is stored but misses at the next lookup.
constexpr std::int64_t kHandOutMarginMs = 60'000;
constexpr std::uint64_t kExpiryMarginS = 60;
constexpr long kTokenTimeoutMs = 30'000;

// The adjacent literals join into one space-separated list, so the space that ends the first one
// must stay. The offline_access scope is what allows refresh tokens to be issued.
constexpr std::string_view kScopes =
    "https://graph.microsoft.com/User.Read https://graph.microsoft.com/Mail.ReadWrite "
    "https://graph.microsoft.com/Mail.Send https://graph.microsoft.com/Contacts.Read offline_access";

// Returns a copy, so the token stays usable after the entry is replaced or erased, as the watcher
// does on an expired authorization. A missing entry and one too near its expiry look the same to
// the caller.
std::optional<std::string> cached_token(AppState& st, const std::string& id, std::int64_t now_ms) {
  return st.outlook_tokens.with([&](auto& cache) -> std::optional<std::string> {
    auto it = cache.find(id);
    if (it == cache.end() || it->second.expires_at_ms <= now_ms + kHandOutMarginMs) return std::nullopt;
    return it->second.access_token;
  });
}

}  // namespace

// The account commands reach the Outlook token cache through this registration.
const AccessTokenRegistrar outlook_token_getter("outlook", get_valid_token);

std::string_view refresh_scopes() { return kScopes; }

// Gives a complete answer or the first error met. An unset refresh_token is no error:
// get_valid_token then leaves the stored secret as it is.
Result<TokenResponse> read_token_response(std::string_view body) {
  auto obj = detail::read_json_object(body);
  if (!obj) return fail(obj.error());
  TokenResponse t;
  auto access = json_string(*obj, "access_token");
  if (!access) return fail(access.error());
  auto refresh = json_opt_string(*obj, "refresh_token");
  if (!refresh) return fail(refresh.error());
  auto expires = detail::read_u64(*obj, "expires_in");
  if (!expires) return fail(expires.error());
  t.access_token = std::move(*access);
  t.refresh_token = std::move(*refresh);
  t.expires_in = *expires;
  return t;
}

// Hands back both fields without choosing between them; an error on either fails the whole read.
Result<UserProfile> read_user_profile(std::string_view body) {
  auto obj = detail::read_json_object(body);
  if (!obj) return fail(obj.error());
  auto mail = json_opt_string(*obj, "mail");
  if (!mail) return fail(mail.error());
  auto upn = json_opt_string(*obj, "userPrincipalName");
  if (!upn) return fail(upn.error());
  return UserProfile{std::move(*mail), std::move(*upn)};
}

Task<Result<TokenResponse>> refresh_access_token(std::string refresh_token) {
  HttpClient client;
  HttpRequest req;
  req.method = "POST";
  req.url = settings().ms_authority_base + "/token";
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = form_body({
      {"refresh_token", refresh_token},
      {"client_id", settings().ms_client_id},
      {"grant_type", "refresh_token"},
      {"scope", std::string(kScopes)},
  });
  detail::apply_timeouts(req, kTokenTimeoutMs);
  auto resp = co_await detail::send(client, std::move(req));
  if (!resp) co_return failf("Token refresh: {}", resp.error());
  if (!resp->ok()) {
    // The raw body is searched, so the match does not depend on its being valid JSON. The watcher
    // compares the error with kRefreshExpired to ask for re-authorization and idle for an hour;
    // the other failure texts built here lead to its growing backoff.
    if (resp->body.find("invalid_grant") != std::string::npos || resp->body.find("AADSTS70008") != std::string::npos)
      co_return fail(std::string(kRefreshExpired));
    co_return failf("Token refresh {}: {}", resp->status_line(), resp->body);
  }
  co_return read_token_response(resp->body);
}

void store_rotated_refresh_token(const AppHandle& app, const std::string& account_id, const std::string& old_token,
                                 const std::string& new_token) {
  if (replace_account_secret(app, account_id, "outlook", old_token, new_token))
    log_outlook_stage("token.rotated", "-", fmt::format("account_id={}", account_id));
}

Task<Result<std::string>> get_valid_token(AppHandle app, Account account) {
  AppState& st = app.st();
  if (auto token = cached_token(st, account.id, app_clock().wall_ms())) co_return *token;

  // The stored secret is newer than a long-lived copy of the account when Microsoft has
  // rotated the refresh token since the copy was taken.
  std::string refresh = get_account_secret(app, account.id).value_or(account.password);
  auto answer = co_await refresh_access_token(refresh);
  if (!answer) co_return fail(answer.error());

  // The comparison comes first because the subtraction is unsigned: 30 - 60 would wrap to a huge
  // lifetime instead of giving 0.
  std::uint64_t lifetime_s = answer->expires_in > kExpiryMarginS ? answer->expires_in - kExpiryMarginS : 0;
  // Read again because the refresh above may have taken seconds.
  std::int64_t now_ms = app_clock().wall_ms();
  // Up to INT64_MAX / 2000 seconds the product stays within half the range, which leaves the other
  // half for now_ms; longer lifetimes are capped.
  std::int64_t expires_at = lifetime_s > static_cast<std::uint64_t>(INT64_MAX / 2000)
                                ? INT64_MAX / 2
                                : now_ms + static_cast<std::int64_t>(lifetime_s) * 1000;
  limits::note_account_token(account.id, answer->access_token);
  st.outlook_tokens.with([&](auto& cache) { cache[account.id] = CachedToken{answer->access_token, expires_at}; });

  // The old value passed is the token that was sent, since account.password may be an older copy.
  if (answer->refresh_token) store_rotated_refresh_token(app, account.id, refresh, *answer->refresh_token);
  co_return answer->access_token;
}

}  // namespace tovrand::outlook
