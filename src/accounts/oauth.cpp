/*
 * Runs one browser sign-in from the listening socket to the stored account. oauth_connect binds
 * the loopback listener first, because its port is part of the redirect address, then sends the
 * browser out with a fresh state and the hash of a fresh verifier. The listener reads the code
 * from the redirect with oauth_callback_param, and the verifier itself is sent with the code
 * exchange. State and verifier live in the run's own coroutine, so two sign-ins do not share them.
 * connect_task wraps a run and turns its failure into an error line and a page event.
 */
#include "accounts/oauth.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

#include <fmt/format.h>

#include "accounts/oauth_exchange.hpp"
#include "accounts/oauth_listener.hpp"
#include "config/settings.hpp"
#include "util/app_log.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace tovrand {

namespace {

constexpr std::string_view kStateAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kVerifierAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
constexpr std::size_t kStateLength = 32;
// RFC 7636 allows a verifier of 43 to 128 characters, so a changed length must stay in that range.
constexpr std::size_t kVerifierLength = 64;

// Splits text at runs of white space; returns the word at `index`, if any.
std::optional<std::string_view> nth_word(std::string_view t, std::size_t index) {
  // ws_at has to set len for other characters too, since both loops step by it. In "GET /?code=a
  // HTTP/1.1" index 1 gives "/?code=a".
  std::size_t i = 0, word = 0, len = 0;
  while (i < t.size()) {
    if (text::ws_at(t, i, len)) {
      i += len;
      continue;
    }
    std::size_t start = i;
    while (i < t.size() && !text::ws_at(t, i, len)) i += len;
    if (word++ == index) return t.substr(start, i - start);
  }
  return std::nullopt;
}

// -1 marks a character that is no hex digit, which keeps it apart from the valid value 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX (either case) becomes the byte; every other character, "+" included, stays.
std::string decode_callback_value(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes "A", while a trailing "%4" and a "%zz"
    // are copied unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        // With the loop's own step this passes the whole escape, so a decoded "%" is not decoded a
        // second time: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

struct ProviderTexts {
  std::string_view standard_error_area;  // "[tovrand:gmail]"
  std::string_view failure_event;
};

ProviderTexts texts(OAuthProvider p) {
  if (p == OAuthProvider::Google) return {"[tovrand:gmail]", "gmail:error"};
  return {"[tovrand:outlook]", "outlook:error"};
}

Task<void> connect_task(AppHandle app, OAuthProvider p) {
  auto outcome = co_await oauth_connect(app, p);
  // Success needs no report here, because announce_connected_account has already emitted its
  // event.
  if (outcome) co_return;
  auto t = texts(p);
  eprintln("{} OAuth failed: {}", t.standard_error_area, outcome.error());
  (void)emit_event(app, t.failure_event, Json(outcome.error()));
}

}  // namespace

// ---- provider table --------------------------------------------------------------------

std::string_view oauth_provider_name(OAuthProvider p) { return p == OAuthProvider::Google ? "gmail" : "outlook"; }

std::string oauth_scope_text(OAuthProvider p) {
  if (p == OAuthProvider::Google) {
    return fmt::format("{0}gmail.modify {0}gmail.send {0}contacts.readonly", google_scope_prefix);
  }
  // Microsoft issues a refresh token only when offline_access is asked for, and
  // exchange_and_identify rejects an answer without one.
  return fmt::format("{0}User.Read {0}Mail.ReadWrite {0}Mail.Send {0}Contacts.Read offline_access", graph_scope_prefix);
}

std::string oauth_redirect_uri(OAuthProvider p, std::uint16_t port) {
  return fmt::format("{}{}", p == OAuthProvider::Google ? "http://127.0.0.1:" : "http://localhost:", port);
}

std::string oauth_authorization_endpoint(OAuthProvider p) {
  if (p == OAuthProvider::Google) return settings().google_auth_url;
  return settings().ms_authority_base + "/authorize";
}

std::string oauth_client_id(OAuthProvider p) {
  return p == OAuthProvider::Google ? settings().google_client_id : settings().ms_client_id;
}

std::string oauth_denial_message(OAuthProvider p, std::string_view error) {
  return fmt::format("{} denied the request: {}", p == OAuthProvider::Google ? "Google" : "Microsoft", error);
}

// ---- state and PKCE ----------------------------------------------------------------------

std::string gmail_oauth_state() { return random_string(kStateAlphabet, kStateLength); }
std::string gmail_pkce_verifier() { return random_string(kVerifierAlphabet, kVerifierLength); }

std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest.data(), &len, EVP_sha256(), nullptr);
  // The 32 digest bytes are 256 bits, which at 6 bits a character make 43. The challenge goes into
  // the URL unescaped, so "+", "/" and "=" must not occur in it.
  return base64::encode(std::string_view(reinterpret_cast<const char*>(digest.data()), len), base64::Alphabet::UrlSafe,
                        base64::Padding::None);
}

std::string oauth_authorization_url(OAuthProvider p, std::string_view redirect_uri, std::string_view code_challenge,
                                    std::string_view state) {
  std::string url = fmt::format(
      "{}?client_id={}&redirect_uri={}&response_type=code&scope={}&code_challenge={}&code_challenge_method=S256"
      "&state={}",
      oauth_authorization_endpoint(p), oauth_client_id(p), percent_encode(redirect_uri),
      percent_encode(oauth_scope_text(p)), code_challenge, percent_encode(state));
  // The tail is appended as it stands, so its space is already written as %20. Google gives a
  // refresh token for offline access, and the consent prompt makes it give one again to a user who
  // agreed before.
  url += p == OAuthProvider::Google ? "&access_type=offline&prompt=select_account%20consent" : "&prompt=select_account";
  return url;
}

// ---- the redirect request ------------------------------------------------------------------

std::string oauth_request_text(std::string_view bytes) { return text::utf8_lossy(bytes); }

std::optional<std::string> oauth_callback_param(std::string_view request, std::string_view name) {
  // Word 0 is the HTTP method and word 1 the request target that carries the query.
  auto target = nth_word(request, 1);
  if (!target) return std::nullopt;
  auto q = target->find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target->substr(q + 1);
  // Anything from a second "?" on is ignored: "/?code=a?b" yields "a".
  query = query.substr(0, query.find('?'));
  for (std::size_t pos = 0;;) {
    std::size_t amp = query.find('&', pos);
    std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    // The "=" must directly follow the name, so "code" does not match "code_x=1". A bare "code="
    // does match and has an empty value.
    if (piece.size() > name.size() && piece.substr(0, name.size()) == name && piece[name.size()] == '=') {
      std::string value = decode_callback_value(piece.substr(name.size() + 1));
      if (!text::valid_utf8(value)) return std::nullopt;
      return value;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    pos = amp + 1;
  }
}

// ---- the flow ------------------------------------------------------------------------------

Task<Status> oauth_connect(AppHandle app, OAuthProvider p) {
  // Steps up to the browser.
  auto listener = OAuthListener::bind();
  if (!listener) co_return std::unexpected(listener.error());
  std::string verifier = gmail_pkce_verifier();
  std::string challenge = pkce_challenge(verifier);
  std::string state = gmail_oauth_state();
  // Built once and used twice: the token endpoint refuses a code whose redirect address differs
  // from the one in the authorization URL.
  std::string redirect_uri = oauth_redirect_uri(p, listener->port());
  std::string url = oauth_authorization_url(p, redirect_uri, challenge, state);
  if (auto opened = app.sh().open_url(url); !opened) {
    // The accept loop that normally closes the socket starts in wait_for_code, which this path
    // does not reach.
    listener->close();
    co_return failf("Open browser: {}", opened.error());
  }

  // The browser's redirect.
  std::int64_t deadline = app_clock().steady_ms() + kOAuthRedirectWaitMs;
  // The empty error text leaves just the prefix, such as "Google denied the request: ", to which
  // the listener appends the provider's error value.
  auto callback = co_await listener->wait_for_code(state, deadline, oauth_denial_message(p, ""));
  if (!callback) co_return std::unexpected(callback.error());

  // Exchange and identity; the browser hears the outcome only once the account is stored.
  auto connected = co_await exchange_and_identify(app, p, callback->code(), redirect_uri, verifier);
  if (!connected) {
    // The callback still holds the browser's connection open, so the user sees the reason in the
    // tab as well as in the app.
    co_await callback->answer_failure(connected.error());
    co_return std::unexpected(connected.error());
  }
  auto account = store_connected_account(app, p, *connected);
  if (!account) {
    co_await callback->answer_failure(account.error());
    co_return std::unexpected(account.error());
  }
  // A failed write to the browser is ignored, so a tab closed early does not keep the stored
  // account from being announced.
  co_await callback->answer_success();
  announce_connected_account(app, *account);
  co_return Status{};
}

Task<Status> gmail_oauth_connect(AppHandle app) { return oauth_connect(app, OAuthProvider::Google); }
Task<Status> outlook_oauth_connect(AppHandle app) { return oauth_connect(app, OAuthProvider::Microsoft); }

Task<void> gmail_connect_task(AppHandle app) { return connect_task(app, OAuthProvider::Google); }
Task<void> outlook_connect_task(AppHandle app) { return connect_task(app, OAuthProvider::Microsoft); }

}  // namespace tovrand
