/*
 * Turns an authorization code into a stored, watched account. exchange_and_identify does the slow
 * network part and changes no stored state; store_connected_account then does the whole change
 * under the registry lock without awaiting; announce_connected_account runs last, after that lock
 * is released. ConnectedMailbox carries the tokens, expiry, scopes and address from the first step
 * to the second. The refresh token ends up in the account record, while the access token goes into
 * the provider's in-memory cache under the account's id.
 */
#include "accounts/oauth_exchange.hpp"

#include <limits>

#include "accounts/hooks.hpp"
#include "accounts/text.hpp"
#include "accounts/watchers.hpp"
#include "config/settings.hpp"
#include "gmail/gmail.hpp"
#include "outlook/graph_me.hpp"
#include "util/clock.hpp"
#include "util/http.hpp"
#include "util/json_object.hpp"
#include "util/random.hpp"
#include "util/url.hpp"

namespace tovrand {

namespace {

// The JSON reader's message names where the text went wrong and may quote what it read
// last; in a token answer that could be part of a token, so the quote is cut off.
std::string without_quoted_input(std::string message) {
  // Cuts from the marker to the end, so "bad value; last read: abc" becomes "bad value". A message
  // without the marker passes unchanged, so this depends on the JSON reader's exact wording.
  auto cut = message.find("; last read:");
  if (cut != std::string::npos) message.erase(cut);
  return message;
}

// Returns a reference into the app state, keyed by account id. Entries must be erased and written
// through the same provider's map, or a stale token would stay behind.
Guarded<std::map<std::string, CachedToken>>& token_cache(AppState& st, OAuthProvider p) {
  return p == OAuthProvider::Google ? st.gmail_tokens : st.outlook_tokens;
}

Task<Result<std::string>> mailbox_email(OAuthProvider p, std::string access_token) {
  HttpClient client;
  if (p == OAuthProvider::Microsoft) co_return co_await outlook::get_me_email(client, std::move(access_token));
  auto profile = co_await gmail::get_profile(client, std::move(access_token));
  if (!profile) co_return std::unexpected(profile.error());
  // An account is never created with an empty address.
  if (is_blank(profile->email_address)) co_return fail("No email in profile");
  co_return std::move(profile->email_address);
}

}  // namespace

Result<OAuthTokenAnswer> parse_oauth_token_answer(std::string_view body) {
  auto json = parse_json_object(body, "a token answer object");
  if (!json) return fail(without_quoted_input(json.error()));
  OAuthTokenAnswer out;
  auto access = json_string(*json, "access_token");
  if (!access) return std::unexpected(access.error());
  out.access_token = std::move(*access);
  // A missing refresh token is no parse error; exchange_and_identify refuses it later with advice
  // that fits the provider.
  auto refresh = json_opt_string(*json, "refresh_token");
  if (!refresh) return std::unexpected(refresh.error());
  out.refresh_token = std::move(*refresh);
  auto it = json->find("expires_in");
  if (it == json->end()) return fail("missing field `expires_in`");
  auto expires = json_unsigned_in(*it, std::numeric_limits<std::uint64_t>::max());
  // Names just the kind of the value, in keeping with the rule that errors do not quote the
  // answer.
  if (!expires) return failf("invalid type for `expires_in`: {}, expected u64", json_kind(*it));
  out.expires_in = *expires;
  auto scope = json_opt_string(*json, "scope");
  if (!scope) return std::unexpected(scope.error());
  out.scope = std::move(*scope);
  return out;
}

std::string oauth_token_endpoint(OAuthProvider p) {
  if (p == OAuthProvider::Google) return settings().google_token_url;
  return settings().ms_authority_base + "/token";
}

// The redirect address and verifier must be those of the run that requested the code, since the
// provider checks both against the authorization request.
std::vector<std::pair<std::string, std::string>> oauth_token_request_fields(OAuthProvider p, std::string_view code,
                                                                            std::string_view redirect_uri,
                                                                            std::string_view verifier) {
  std::vector<std::pair<std::string, std::string>> f;
  f.emplace_back("code", std::string(code));
  f.emplace_back("client_id", oauth_client_id(p));
  // Google's desktop client has a secret; Microsoft's public client has none.
  if (p == OAuthProvider::Google) f.emplace_back("client_secret", settings().google_client_secret);
  f.emplace_back("redirect_uri", std::string(redirect_uri));
  f.emplace_back("code_verifier", std::string(verifier));
  f.emplace_back("grant_type", "authorization_code");
  return f;
}

Task<Result<OAuthTokenAnswer>> exchange_authorization_code(OAuthProvider p, std::string code, std::string redirect_uri,
                                                           std::string verifier) {
  HttpRequest req;
  req.method = "POST";
  req.url = oauth_token_endpoint(p);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = form_body(oauth_token_request_fields(p, code, redirect_uri, verifier));
  req.connect_timeout_ms = kOAuthConnectTimeoutMs;
  req.total_timeout_ms = kOAuthTotalTimeoutMs;
  HttpClient client;
  auto resp = co_await client.send_async(std::move(req));
  if (!resp) co_return failf("Token exchange: {}", resp.error());
  // The status is checked before parsing, so a refusal is reported with its status line and not as
  // a missing access_token.
  if (!resp->ok()) co_return failf("Token exchange {}: {}", resp->status_line(), resp->body);
  auto answer = parse_oauth_token_answer(resp->body);
  if (!answer) co_return failf("Parse token response: {}", answer.error());
  co_return std::move(*answer);
}

std::int64_t oauth_token_expiry_ms(std::int64_t now_ms, std::uint64_t expires_in) {
  // With 60 seconds or less the margin would put the expiry in the past, and the unsigned
  // subtraction below would wrap.
  if (expires_in <= 60) return now_ms;
  std::uint64_t seconds = expires_in - 60;
  // The room is compared in whole seconds before multiplying, so a huge expires_in gives the
  // largest time instead of overflowing. An ordinary 3600 gives now plus 3,540,000 ms. now_ms must
  // not be negative, or this subtraction itself would overflow.
  const std::int64_t room = std::numeric_limits<std::int64_t>::max() - now_ms;
  if (seconds > static_cast<std::uint64_t>(room / 1000)) return std::numeric_limits<std::int64_t>::max();
  return now_ms + static_cast<std::int64_t>(seconds) * 1000;
}

OAuthScopeFlags oauth_scope_flags(OAuthProvider p, const std::optional<std::string>& scope) {
  if (p == OAuthProvider::Microsoft) return {true, true};
  OAuthScopeFlags flags;
  // Without a scope member nothing is assumed, so both flags stay false.
  if (!scope) return flags;
  const std::string contacts = std::string(google_scope_prefix) + "contacts.readonly";
  const std::string send = std::string(google_scope_prefix) + "gmail.send";
  std::string_view s = *scope;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  for (std::size_t i = 0; i < s.size();) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    // Whole words are compared, so a longer scope that merely starts with a wanted one does not
    // count. Trailing white space gives an empty word, which matches neither. A grant of
    // gmail.modify and gmail.send sets send and leaves contacts false.
    std::string_view word = s.substr(start, i - start);
    if (word == contacts) flags.contacts = true;
    if (word == send) flags.send = true;
  }
  return flags;
}

Task<Result<ConnectedMailbox>> exchange_and_identify(AppHandle app, OAuthProvider p, std::string code,
                                                     std::string redirect_uri, std::string verifier) {
  auto tokens = co_await exchange_authorization_code(p, std::move(code), std::move(redirect_uri), std::move(verifier));
  if (!tokens) co_return std::unexpected(tokens.error());
  // The refresh token is what the account record keeps as its secret, so a sign-in without one
  // stops before the mailbox is looked up.
  if (!tokens->refresh_token) {
    co_return fail(p == OAuthProvider::Google
                       ? "No refresh_token. Re-authorize with access_type=offline&prompt=consent"
                       : "No refresh_token. Ensure offline_access scope is requested");
  }
  ConnectedMailbox m;
  m.access_token = tokens->access_token;
  m.refresh_token = *tokens->refresh_token;
  // The clock is read after the answer has arrived, up to 30 seconds after the request began; the
  // 60 seconds taken off cover that delay.
  m.expires_at_ms = oauth_token_expiry_ms(app_clock().wall_ms(), tokens->expires_in);
  m.scopes = oauth_scope_flags(p, tokens->scope);

  // The token is copied here, because m still needs it for the cache.
  auto email = co_await mailbox_email(p, m.access_token);
  if (!email) co_return std::unexpected(email.error());
  m.email = std::move(*email);

  // This early check takes no registry lock, so its result can go stale; store_connected_account
  // repeats it under the lock.
  if (auto other = check_not_connected_as_other_provider(app, m.email, oauth_provider_name(p)); !other)
    co_return std::unexpected(other.error());
  co_return m;
}

Result<Account> store_connected_account(const AppHandle& app, OAuthProvider p, const ConnectedMailbox& mailbox) {
  Account a;
  // A provisional id: for a reconnected address carry_over_existing_account puts the existing one
  // in its place, so code before that call must not use it as a key.
  a.id = uuid_v4();
  a.provider = std::string(oauth_provider_name(p));
  a.email = mailbox.email;
  a.status = "connected";
  a.enabled = true;
  a.password = mailbox.refresh_token;
  a.contacts_sync_enabled = true;
  a.contacts_scope_granted = mailbox.scopes.contacts;
  a.send_scope_granted = mailbox.scopes.send;

  // Read, change and write the registry under its lock, so a change another command makes
  // meanwhile is not overwritten. No await happens while it is held.
  auto registry = lock_registry();
  // Checked again under the lock: the exchange and the identity lookup take seconds, and
  // another connect may have registered the address under the other provider meanwhile.
  if (auto other = check_not_connected_as_other_provider(app, a.email, a.provider); !other)
    return std::unexpected(other.error());
  // Loaded only once the lock is held, since an earlier copy could miss another command's change
  // and saving it would undo that change.
  auto accounts = load_accounts(app);
  carry_over_existing_account(a, accounts);

  // Saved first: a registry that cannot be written leaves the old record's watcher and
  // tokens as they were, and the connect fails with the save's error.
  std::vector<Account> before = accounts;
  // The list gets a clone because the record itself is still needed below and is returned to the
  // caller.
  upsert_account(accounts, clone_account(a));
  if (auto st = save_accounts(app, accounts); !st) return std::unexpected(st.error());

  auto& cache = token_cache(app.st(), p);
  // Walks the list as it was before the upsert, where the replaced records can still be found.
  for (const auto& old : before) {
    if (!emails_match(old.email, a.email)) continue;
    // The handle is taken out of the table inside the callback and aborted after it returns, so
    // the abort does not run while the table is in use.
    auto replaced = app.st().watchers.with([&](auto& table) {
      std::optional<TaskHandle> h;
      auto it = table.find(old.id);
      if (it != table.end()) {
        h = it->second;
        table.erase(it);
      }
      return h;
    });
    if (replaced) replaced->abort();
    forget_account_status(app.st(), old.id);
    cache.with([&](auto& m) { m.erase(old.id); });
  }
  // Must come after the loop: a reconnected account keeps its id, so the erase there would
  // otherwise remove the new token.
  cache.with([&](auto& m) { m[a.id] = CachedToken{mailbox.access_token, mailbox.expires_at_ms}; });
  return a;
}

// Expects a record that is already saved and a token already cached, as store_connected_account
// leaves them, because the watcher starts here.
void announce_connected_account(const AppHandle& app, const Account& account) {
  // The payload is taken before the new watcher can report a status of its own.
  Json added = account_to_page_json(app, account);
  start_account_watcher(app, account);
  (void)emit_event(app, "account:added", added);
  // The tray shows the accounts' modes.
  refresh_tray_if_set(app);
}

}  // namespace tovrand
