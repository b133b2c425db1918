#pragma once
// The second half of the browser sign-in: the authorization code is exchanged for tokens,
// the mailbox's address is looked up, and the account is stored, cached, watched and
// announced to the page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/account.hpp"
#include "accounts/oauth.hpp"
#include "app/app.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand {

// Time-outs of the token and identity requests.
inline constexpr long kOAuthConnectTimeoutMs = 15'000;
inline constexpr long kOAuthTotalTimeoutMs = 30'000;

// The token endpoint's answer; unknown members are ignored.
struct OAuthTokenAnswer {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_in = 0;  // seconds
  std::optional<std::string> scope;  // granted scopes, space-separated (Google)
  bool operator==(const OAuthTokenAnswer&) const = default;
};
// The error never quotes the answer: it may hold tokens.
Result<OAuthTokenAnswer> parse_oauth_token_answer(std::string_view body);

std::string oauth_token_endpoint(OAuthProvider p);
// The form fields of the code exchange, in the order they are sent.
std::vector<std::pair<std::string, std::string>> oauth_token_request_fields(OAuthProvider p, std::string_view code,
                                                                            std::string_view redirect_uri,
                                                                            std::string_view verifier);
// POSTs the exchange. Errors: "Token exchange: {}", "Token exchange {status}: {body}",
// "Parse token response: {}".
Task<Result<OAuthTokenAnswer>> exchange_authorization_code(OAuthProvider p, std::string code, std::string redirect_uri,
                                                           std::string verifier);

// Wall-clock expiry of a fresh access token: now + expires_in - 60 s, never before now.
std::int64_t oauth_token_expiry_ms(std::int64_t now_ms, std::uint64_t expires_in);

struct OAuthScopeFlags {
  bool contacts = false;
  bool send = false;
  bool operator==(const OAuthScopeFlags&) const = default;
};
// Google: exact matches of the contacts and send scopes among the granted ones (none
// without a scope member). Microsoft: both granted.
OAuthScopeFlags oauth_scope_flags(OAuthProvider p, const std::optional<std::string>& scope);

// What the exchange and the identity lookup gave.
struct ConnectedMailbox {
  std::string email;
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at_ms = 0;
  OAuthScopeFlags scopes;
};

// Exchange, refresh-token check, expiry and scopes, the mailbox address and the check
// that it is not connected under the other provider. Changes nothing.
Task<Result<ConnectedMailbox>> exchange_and_identify(AppHandle app, OAuthProvider p, std::string code,
                                                     std::string redirect_uri, std::string verifier);

// The new record (carrying over a reconnected account's id and settings), the replaced
// accounts' watchers and cached tokens, the new cached token, and the saved registry.
// Returns the record with its secret. Fails, changing nothing, when the address was
// registered under the other provider since `exchange_and_identify` looked.
Result<Account> store_connected_account(const AppHandle& app, OAuthProvider p, const ConnectedMailbox& mailbox);

// Starts the account's watcher, emits "account:added" without the secret and refreshes the tray.
void announce_connected_account(const AppHandle& app, const Account& account);

}  // namespace tovrand
