#pragma once
// Browser sign-in for Google ("gmail") and Microsoft ("outlook") mailboxes: the OAuth 2.0
// authorization-code flow with PKCE, finished on a one-shot listener on 127.0.0.1.
//
// The two flows are twins; `OAuthProvider` picks the few values that differ. The pure
// pieces (state and verifier, challenge, authorization URL, callback parameters) are here
// so they can be tested apart from the sockets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand {

enum class OAuthProvider { Google, Microsoft };

// Scope URI prefixes of the two providers.
inline constexpr std::string_view google_scope_prefix = "https://www.googleapis.com/auth/";
inline constexpr std::string_view graph_scope_prefix = "https://graph.microsoft.com/";

// How long a run waits for the browser's redirect.
inline constexpr std::int64_t kOAuthRedirectWaitMs = 900'000;

// "gmail" or "outlook".
std::string_view oauth_provider_name(OAuthProvider p);
// The space-separated scope text asked for.
std::string oauth_scope_text(OAuthProvider p);
// "http://127.0.0.1:{port}" (Google) or "http://localhost:{port}" (Microsoft).
std::string oauth_redirect_uri(OAuthProvider p, std::uint16_t port);
// The authorization endpoint and the client identifier, from the settings.
std::string oauth_authorization_endpoint(OAuthProvider p);
std::string oauth_client_id(OAuthProvider p);
// "Google denied the request: {}" / "Microsoft denied the request: {}".
std::string oauth_denial_message(OAuthProvider p, std::string_view error);

// 32 characters drawn uniformly from A-Z a-z 0-9 by the system's secure generator.
std::string gmail_oauth_state();
// 64 characters drawn uniformly from the 66 unreserved characters of RFC 3986.
std::string gmail_pkce_verifier();
// One generator of each kind serves both flows.
inline constexpr auto& outlook_oauth_state = gmail_oauth_state;
inline constexpr auto& outlook_pkce_verifier = gmail_pkce_verifier;

// S256: base64url without padding of SHA-256 over the verifier (43 characters).
std::string pkce_challenge(std::string_view verifier);

// The endpoint, then client_id, redirect_uri, response_type, scope, code_challenge,
// code_challenge_method and state, then the provider's tail.
std::string oauth_authorization_url(OAuthProvider p, std::string_view redirect_uri, std::string_view code_challenge,
                                    std::string_view state);

// The request bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string oauth_request_text(std::string_view bytes);

// The value of one query parameter of a callback request's first line: the first piece
// of the query that starts with "name=" decides; %XX is decoded, "+" stays "+"; a value
// that is not UTF-8 after decoding counts as absent.
std::optional<std::string> oauth_callback_param(std::string_view request, std::string_view name);

// The whole sign-in of one provider: success once "account:added" was emitted, otherwise
// one error text.
Task<Status> gmail_oauth_connect(AppHandle app);
Task<Status> outlook_oauth_connect(AppHandle app);
Task<Status> oauth_connect(AppHandle app, OAuthProvider p);

// The spawned tasks: on failure a line on standard error and "gmail:error" /
// "outlook:error" with the message.
Task<void> gmail_connect_task(AppHandle app);
Task<void> outlook_connect_task(AppHandle app);

}  // namespace tovrand
