// Gmail access tokens: the refresh grant, the per-account cache and refresh-token rotation.
#include "accounts/access_tokens.hpp"
#include "config/settings.hpp"
#include "gmail/gmail.hpp"
#include "gmail/internal.hpp"
#include "gmail/limits.hpp"
#include "util/clock.hpp"
#include "util/url.hpp"

namespace tovrand::gmail {

namespace {

// Added on top of the 60 s that token_expiry_ms already takes off, so a token granted for 3600 s
// is handed out from the cache for just under 3480 s.
constexpr std::int64_t kMarginMs = 60'000;

}  // namespace

// The access token and expires_in must be present, while refresh_token and scope may be absent.
// The first member that fails ends the parse with its error, so a caller never gets a half-filled
// response.
Result<TokenResponse> parse_token_response(std::string_view body) {
  auto obj = detail::parse_object(body);
  if (!obj) return std::unexpected(obj.error());
  TokenResponse t;
  auto access = json_string(*obj, "access_token");
  if (!access) return std::unexpected(access.error());
  t.access_token = std::move(*access);
  auto refresh = json_opt_string(*obj, "refresh_token");
  if (!refresh) return std::unexpected(refresh.error());
  t.refresh_token = std::move(*refresh);
  auto it = obj->find("expires_in");
  if (it == obj->end()) return fail("missing field `expires_in`");
  auto secs = json_unsigned_in(*it, UINT64_MAX);
  if (!secs) return failf("invalid type for `expires_in`: {}, expected u64", json_kind(*it));
  t.expires_in = *secs;
  auto scope = json_opt_string(*obj, "scope");
  if (!scope) return std::unexpected(scope.error());
  t.scope = std::move(*scope);
  return t;
}

// The refresh grant, members in this fixed order. The secret goes only into the body.
HttpRequest refresh_request(std::string refresh_token) {
  const auto& s = settings();
  HttpRequest req;
  req.method = "POST";
  req.url = s.google_token_url;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = form_body({{"refresh_token", std::move(refresh_token)},
                        {"client_id", s.google_client_id},
                        {"client_secret", s.google_client_secret},
                        {"grant_type", "refresh_token"}});
  detail::apply_token_timeouts(req);
  return req;
}

Task<Result<TokenResponse>> refresh_access_token(std::string refresh_token) {
  auto resp = co_await detail::send(refresh_request(std::move(refresh_token)));
  if (!resp) co_return failf("Token refresh: {}", resp.error());
  if (!resp->ok()) {
    // The body is searched as plain text, whatever the error status. The fixed kRefreshExpired
    // value matters: the watcher compares against it to ask for a new authorization and idle for
    // an hour instead of backing off as for other errors.
    if (resp->body.find("invalid_grant") != std::string::npos) co_return fail(std::string(kRefreshExpired));
    co_return failf("Token refresh {}: {}", resp->status_line(), resp->body);
  }
  co_return parse_token_response(resp->body);
}

std::int64_t token_expiry_ms(std::int64_t now_ms, std::uint64_t lifetime_s) {
  // A lifetime too large to represent is cut to a century: the entry simply never goes stale
  // before the process ends, and no arithmetic overflows.
  constexpr std::uint64_t kMaxLifetimeS = 100ull * 365 * 24 * 3600;
  // The comparison keeps the unsigned subtraction from wrapping: 3600 gives 3540, while 60 or less
  // gives 0, an entry that is stale from the start.
  std::uint64_t usable = lifetime_s > 60 ? lifetime_s - 60 : 0;
  usable = std::min(usable, kMaxLifetimeS);
  return now_ms + static_cast<std::int64_t>(usable) * 1000;
}

// The comparison is strict: an entry that expires exactly 60,000 ms from now already counts as
// stale.
bool token_is_fresh(const CachedToken& entry, std::int64_t now_ms) { return entry.expires_at_ms > now_ms + kMarginMs; }

void cache_access_token(AppState& state, const std::string& account_id, std::string access_token,
                        std::uint64_t lifetime_s) {
  std::int64_t expires = token_expiry_ms(app_clock().wall_ms(), lifetime_s);
  // Must come before the next statement, which moves the token away.
  limits::note_account_token(account_id, access_token);
  state.gmail_tokens.with([&](auto& m) { m[account_id] = CachedToken{std::move(access_token), expires}; });
}

// Called by the watcher when Gmail rejects a token before its cached expiry. Without it
// get_valid_token would keep returning the rejected token until the entry went stale.
void evict_cached_token(AppState& state, const std::string& account_id) {
  state.gmail_tokens.with([&](auto& m) { m.erase(account_id); });
}

void replace_refresh_token(const AppHandle& app, const std::string& account_id, const std::string& old_token,
                           const std::string& new_token) {
  (void)replace_account_secret(app, account_id, "gmail", old_token, new_token);
}

// Answers from the cache while the entry is fresh, otherwise runs the refresh grant with the
// account's password member as the refresh token. A failed refresh returns its error and leaves
// the cache as it was.
Task<Result<std::string>> get_valid_token(AppHandle app, Account account) {
  std::int64_t now = app_clock().wall_ms();
  // The token is copied out inside the callback, so no iterator or reference into the shared map
  // lives on across the co_await below.
  auto cached = app.st().gmail_tokens.with([&](auto& m) -> std::optional<std::string> {
    auto it = m.find(account.id);
    if (it != m.end() && token_is_fresh(it->second, now)) return it->second.access_token;
    return std::nullopt;
  });
  if (cached) co_return std::move(*cached);

  auto refreshed = co_await refresh_access_token(account.password);
  if (!refreshed) co_return std::unexpected(refreshed.error());
  // An answer without a refresh token leaves the stored one in place. The account here is a
  // by-value copy, so a caller that holds its own must reread the secret after a rotation, as the
  // watcher does before each token request.
  if (refreshed->refresh_token) replace_refresh_token(app, account.id, account.password, *refreshed->refresh_token);
  // The expiry is counted from the moment the answer arrived.
  cache_access_token(app.st(), account.id, refreshed->access_token, refreshed->expires_in);
  // Moving is fine here because cache_access_token took its own copy by value.
  co_return std::move(refreshed->access_token);
}

namespace {
// The account commands reach the token cache through this registration.
const AccessTokenRegistrar gmail_access_tokens("gmail", AccessTokenGetter(get_valid_token));
}  // namespace

}  // namespace tovrand::gmail
