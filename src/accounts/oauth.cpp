#include "accounts/oauth.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

#include <fmt/format.h>

#include "accounts/oauth_exchange.hpp"
#include "accounts/oauth_listener.hpp"
#include "config/settings.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"
#include "util/random.hpp"
#include "util/url.hpp"

namespace tovrand {

namespace {

constexpr std::string_view kStateAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kVerifierAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
constexpr std::size_t kStateLength = 32;
constexpr std::size_t kVerifierLength = 64;

std::string base64url_no_padding(const unsigned char* data, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t(data[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (n - i == 2) {
    std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// ---- UTF-8 ----------------------------------------------------------------------------

// Length of the well-formed sequence starting at `i`, or 0 with `bad_len` set to the
// length of the maximal ill-formed prefix (at least 1), which becomes one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_len, char32_t* cp = nullptr) {
  auto b = static_cast<unsigned char>(s[i]);
  bad_len = 1;
  if (b < 0x80) {
    if (cp) *cp = b;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t v;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    v = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    v = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    v = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad_len = k;
      return 0;
    }
    auto c = static_cast<unsigned char>(s[i + k]);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      bad_len = k;
      return 0;
    }
    v = (v << 6) | (c & 0x3F);
  }
  if (cp) *cp = v;
  return need + 1;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad;
    std::size_t n = utf8_sequence(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The Unicode White_Space code points.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `i` and its length; an ill-formed byte reads as U+FFFD (the request
// text is already well-formed, so this is only a guard).
std::size_t code_point_at(std::string_view text, std::size_t i, char32_t& cp) {
  std::size_t bad;
  std::size_t n = utf8_sequence(text, i, bad, &cp);
  if (n != 0) return n;
  cp = 0xFFFD;
  return bad;
}

// Splits text at runs of white space; returns the word at `index`, if any.
std::optional<std::string_view> nth_word(std::string_view text, std::size_t index) {
  std::size_t i = 0, word = 0;
  char32_t cp = 0;
  while (i < text.size()) {
    std::size_t n = code_point_at(text, i, cp);
    if (is_white_space(cp)) {
      i += n;
      continue;
    }
    std::size_t start = i;
    while (i < text.size()) {
      n = code_point_at(text, i, cp);
      if (is_white_space(cp)) break;
      i += n;
    }
    if (word++ == index) return text.substr(start, i - start);
  }
  return std::nullopt;
}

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
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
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
  return base64url_no_padding(digest.data(), len);
}

std::string oauth_authorization_url(OAuthProvider p, std::string_view redirect_uri, std::string_view code_challenge,
                                    std::string_view state) {
  std::string url = fmt::format(
      "{}?client_id={}&redirect_uri={}&response_type=code&scope={}&code_challenge={}&code_challenge_method=S256"
      "&state={}",
      oauth_authorization_endpoint(p), oauth_client_id(p), percent_encode(redirect_uri),
      percent_encode(oauth_scope_text(p)), code_challenge, percent_encode(state));
  url += p == OAuthProvider::Google ? "&access_type=offline&prompt=select_account%20consent" : "&prompt=select_account";
  return url;
}

// ---- the redirect request ------------------------------------------------------------------

std::string oauth_request_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad;
    std::size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<std::string> oauth_callback_param(std::string_view request, std::string_view name) {
  auto target = nth_word(request, 1);
  if (!target) return std::nullopt;
  auto q = target->find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target->substr(q + 1);
  query = query.substr(0, query.find('?'));
  for (std::size_t pos = 0;;) {
    std::size_t amp = query.find('&', pos);
    std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (piece.size() > name.size() && piece.substr(0, name.size()) == name && piece[name.size()] == '=') {
      std::string value = decode_callback_value(piece.substr(name.size() + 1));
      if (!valid_utf8(value)) return std::nullopt;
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
  std::string redirect_uri = oauth_redirect_uri(p, listener->port());
  std::string url = oauth_authorization_url(p, redirect_uri, challenge, state);
  if (auto opened = app.sh().open_url(url); !opened) {
    listener->close();
    co_return failf("Open browser: {}", opened.error());
  }

  // The browser's redirect.
  std::int64_t deadline = app_clock().steady_ms() + kOAuthRedirectWaitMs;
  auto callback = co_await listener->wait_for_code(state, deadline, oauth_denial_message(p, ""));
  if (!callback) co_return std::unexpected(callback.error());

  // Exchange and identity; the browser hears the outcome only once the account is stored.
  auto connected = co_await exchange_and_identify(app, p, callback->code(), redirect_uri, verifier);
  if (!connected) {
    co_await callback->answer_failure(connected.error());
    co_return std::unexpected(connected.error());
  }
  auto account = store_connected_account(app, p, *connected);
  if (!account) {
    co_await callback->answer_failure(account.error());
    co_return std::unexpected(account.error());
  }
  co_await callback->answer_success();
  announce_connected_account(app, *account);
  co_return Status{};
}

Task<Status> gmail_oauth_connect(AppHandle app) { return oauth_connect(app, OAuthProvider::Google); }
Task<Status> outlook_oauth_connect(AppHandle app) { return oauth_connect(app, OAuthProvider::Microsoft); }

Task<void> gmail_connect_task(AppHandle app) { return connect_task(app, OAuthProvider::Google); }
Task<void> outlook_connect_task(AppHandle app) { return connect_task(app, OAuthProvider::Microsoft); }

}  // namespace tovrand
