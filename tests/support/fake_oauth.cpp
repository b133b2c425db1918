/*
 * Runs an in-process HTTP server that plays the Google or Microsoft side of an OAuth
 * authorization-code login with PKCE. The authorization endpoint stores a grant under a fresh
 * code, the token endpoint checks and spends that grant and records the tokens it issues, and the
 * identity and revocation endpoints look tokens up in those records. Grants, tokens, recorded
 * requests and the configuration are shared between the server's handlers and the test, so they
 * are accessed under one mutex. The free functions at the end play the browser: they fetch the
 * redirect and deliver it to the app.
 */
#include "support/fake_oauth.hpp"
#include "support/quick_retries.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "util/json.hpp"
#include "util/random.hpp"
#include "util/url.hpp"

namespace tovrand::test {

namespace {

// Written apart from the app's own code on purpose: the fake checks the app's challenge
// with an independent S256.
std::string s256(const std::string& verifier) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), md.data(), &len, EVP_sha256(), nullptr);
  std::array<unsigned char, 4 * EVP_MAX_MD_SIZE> b64{};
  // SHA-256 gives 32 bytes, which become 44 base64 characters ending in one '='. The returned
  // length leaves out the terminating NUL that OpenSSL also writes.
  int n = EVP_EncodeBlock(b64.data(), md.data(), static_cast<int>(len));
  std::string out(reinterpret_cast<char*>(b64.data()), static_cast<std::size_t>(n));
  // PKCE wants the URL-safe alphabet without padding, so the 44 characters end up as 43, the
  // length authorize() insists on.
  for (auto& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

FakeResponse json_answer(int status, const Json& body) { return FakeResponse::json(status, dump_json(body)); }

FakeResponse oauth_error(const std::string& error, const std::string& description) {
  return json_answer(400, Json{{"error", error}, {"error_description", description}});
}

// Gives an empty string when the header lacks the exact "Bearer " prefix. No issued token is
// empty, so identity() then answers 401.
std::string bearer_of(const FakeRequest& r) {
  std::string h = r.header("Authorization");
  const std::string prefix = "Bearer ";
  if (h.rfind(prefix, 0) != 0) return {};
  return h.substr(prefix.size());
}

}  // namespace

// When a name is repeated, emplace keeps its first value.
std::map<std::string, std::string> url_query(const std::string& url) {
  std::map<std::string, std::string> out;
  auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::string qs = url.substr(q + 1);
  for (const auto& [k, v] : parse_form(qs)) out.emplace(k, v);
  return out;
}

// Keeps the order and the duplicates of the fields. Splitting comes before decoding, so an encoded
// '&' or '=' stays inside its value. For example, "a=1&&b" gives ("a","1") and ("b","").
std::vector<std::pair<std::string, std::string>> parse_form(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  // The bound includes size() because a trailing '&' leaves pos exactly there; substr then yields
  // an empty part, which is skipped.
  while (pos <= body.size()) {
    auto amp = body.find('&', pos);
    std::string part = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (!part.empty()) {
      auto eq = part.find('=');
      out.emplace_back(percent_decode(part.substr(0, eq), true),
                       eq == std::string::npos ? "" : percent_decode(part.substr(eq + 1), true));
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

// The handler captures this, so the object must stay at its address while the server runs.
FakeOAuthServer::FakeOAuthServer(FakeOAuthKind kind)
    : kind_(kind), server_([this](const FakeRequest& r) { return route(r); }) {
  use_quick_retry_bounds();
  if (kind_ == FakeOAuthKind::Google) {
    config_.scope = "https://www.googleapis.com/auth/gmail.modify https://www.googleapis.com/auth/gmail.send "
                    "https://www.googleapis.com/auth/contacts.readonly";
  }
}

// Touches only the settings of the provider being played. The paths must agree with those route()
// matches; for Microsoft, route() expects "/authorize" and "/token" below the authority base.
void FakeOAuthServer::apply(Settings& s) const {
  std::string base = server_.base_url();
  if (kind_ == FakeOAuthKind::Google) {
    s.google_auth_url = base + "/o/oauth2/v2/auth";
    s.google_token_url = base + "/token";
    s.google_revoke_url = base + "/revoke";
    s.gmail_api_base = base + "/gmail/v1";
    s.google_client_id = kGoogleClientId;
    s.google_client_secret = kGoogleClientSecret;
  } else {
    s.ms_authority_base = base + "/consumers/oauth2/v2.0";
    s.graph_api_base = base + "/v1.0";
    s.ms_client_id = kMicrosoftClientId;
  }
}

// Replaces the whole configuration, including the Google scope set by the constructor. To change
// one field, start from config().
void FakeOAuthServer::set_config(FakeOAuthConfig c) {
  std::lock_guard lk(mu_);
  config_ = std::move(c);
}

FakeOAuthConfig FakeOAuthServer::config() const {
  std::lock_guard lk(mu_);
  return config_;
}

// Access tokens come first, then refresh tokens. Revoked ones stay in the list, since revoke()
// removes nothing.
std::vector<std::string> FakeOAuthServer::issued_tokens() const {
  std::lock_guard lk(mu_);
  auto out = access_tokens_;
  out.insert(out.end(), refresh_tokens_.begin(), refresh_tokens_.end());
  return out;
}
std::string FakeOAuthServer::last_access_token() const {
  std::lock_guard lk(mu_);
  return access_tokens_.empty() ? "" : access_tokens_.back();
}
std::string FakeOAuthServer::last_refresh_token() const {
  std::lock_guard lk(mu_);
  return refresh_tokens_.empty() ? "" : refresh_tokens_.back();
}
std::vector<std::string> FakeOAuthServer::revoked_tokens() const {
  std::lock_guard lk(mu_);
  return revoked_;
}
// Includes requests that were refused or given a canned answer, because token() records them
// before any check.
std::vector<std::vector<std::pair<std::string, std::string>>> FakeOAuthServer::token_requests() const {
  std::lock_guard lk(mu_);
  return token_requests_;
}

// Takes no lock itself; each handler locks mu_, which must not be locked twice by one thread.
FakeResponse FakeOAuthServer::route(const FakeRequest& r) {
  const bool google = kind_ == FakeOAuthKind::Google;
  if (r.method == "GET" && r.path == (google ? "/o/oauth2/v2/auth" : "/consumers/oauth2/v2.0/authorize"))
    return authorize(r);
  if (r.method == "POST" && r.path == (google ? "/token" : "/consumers/oauth2/v2.0/token")) return token(r);
  if (google && r.method == "POST" && r.path == "/revoke") return revoke(r);
  if (r.method == "GET" && r.path == (google ? "/gmail/v1/users/me/profile" : "/v1.0/me")) return identity(r);
  return json_answer(404, Json{{"error", "not found"}});
}

FakeResponse FakeOAuthServer::authorize(const FakeRequest& r) {
  // A copy, because operator[] inserts missing names. A missing parameter thus reads as empty and
  // fails the checks below.
  auto q = r.query;
  const bool google = kind_ == FakeOAuthKind::Google;
  std::string client = google ? kGoogleClientId : kMicrosoftClientId;
  if (q["client_id"] != client) return FakeResponse{400, "unknown client", "text/plain"};
  if (q["response_type"] != "code" || q["code_challenge_method"] != "S256" || q["code_challenge"].size() != 43)
    return FakeResponse{400, "bad request", "text/plain"};
  std::string redirect = q["redirect_uri"];
  std::string location;
  std::lock_guard lk(mu_);
  // A denial stores no grant, but still returns the state so that the app can match the answer to
  // its request.
  if (config_.deny_with) {
    location = redirect + "/?error=" + percent_encode(*config_.deny_with) + "&state=" + percent_encode(q["state"]);
  } else {
    std::string code = "4/0fake-" + random_string("abcdefghijklmnopqrstuvwxyz0123456789", 24);
    // The redirect address and challenge are kept because token() must see the same address and a
    // verifier that hashes to this challenge.
    grants_[code] = Grant{client, redirect, q["code_challenge"]};
    // Google sends the state first, Microsoft the code first.
    location = google ? redirect + "/?state=" + percent_encode(q["state"]) + "&code=" + percent_encode(code) +
                            "&scope=" + percent_encode(q["scope"])
                      : redirect + "/?code=" + percent_encode(code) + "&state=" + percent_encode(q["state"]);
  }
  FakeResponse res{302, "", "text/html"};
  res.headers.emplace_back("Location", location);
  return res;
}

FakeResponse FakeOAuthServer::token(const FakeRequest& r) {
  auto fields = parse_form(r.body);
  std::map<std::string, std::string> f(fields.begin(), fields.end());
  std::lock_guard lk(mu_);
  token_requests_.push_back(fields);
  // A canned answer leaves the grant unspent and issues no tokens.
  if (config_.token_answer) return *config_.token_answer;
  const bool google = kind_ == FakeOAuthKind::Google;
  if (f["grant_type"] != "authorization_code") return oauth_error("unsupported_grant_type", "grant");
  if (google && f["client_secret"] != kGoogleClientSecret) return oauth_error("invalid_client", "secret");
  auto g = grants_.find(f["code"]);
  if (g == grants_.end() || g->second.used) return oauth_error("invalid_grant", "unknown or used code");
  if (f["client_id"] != g->second.client_id) return oauth_error("invalid_client", "client");
  if (f["redirect_uri"] != g->second.redirect_uri) return oauth_error("invalid_grant", "redirect_uri mismatch");
  // Proves that the caller of the token endpoint also started the login: only the challenge
  // travelled through the browser, and the verifier is first shown here.
  if (s256(f["code_verifier"]) != g->second.challenge) return oauth_error("invalid_grant", "code_verifier");
  // Set only after every check has passed, so a refused attempt leaves the code usable. The spent
  // grant stays in the map, and a second exchange gets invalid_grant.
  g->second.used = true;

  std::string access = (google ? "ya29.fake-" : "EwB4A8fake-") + random_string("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 40);
  std::string refresh = (google ? "1//0fake-" : "M.C5fake-") + random_string("abcdefghijklmnopqrstuvwxyz", 40);
  access_tokens_.push_back(access);
  Json answer = Json::object();
  answer["access_token"] = access;
  answer["expires_in"] = config_.expires_in;
  // A refresh token is recorded only if it is sent, so the lists hold just what the app received.
  if (config_.with_refresh_token) {
    refresh_tokens_.push_back(refresh);
    answer["refresh_token"] = refresh;
  }
  // An unset scope leaves the field out for Google; the Microsoft answer ignores the configured
  // scope.
  if (google && config_.scope) answer["scope"] = *config_.scope;
  if (!google) answer["scope"] = "https://graph.microsoft.com/Mail.ReadWrite https://graph.microsoft.com/User.Read";
  answer["token_type"] = "Bearer";
  return json_answer(200, answer);
}

FakeResponse FakeOAuthServer::revoke(const FakeRequest& r) {
  auto fields = parse_form(r.body);
  std::string token;
  // If the field is repeated, the last value wins.
  for (auto& [k, v] : fields)
    if (k == "token") token = v;
  std::lock_guard lk(mu_);
  bool known = std::find(refresh_tokens_.begin(), refresh_tokens_.end(), token) != refresh_tokens_.end() ||
               std::find(access_tokens_.begin(), access_tokens_.end(), token) != access_tokens_.end();
  bool already = std::find(revoked_.begin(), revoked_.end(), token) != revoked_.end();
  // A second revocation of the same token fails just like an unknown one.
  if (!known || already) return oauth_error("invalid_token", "Token expired or revoked");
  revoked_.push_back(token);
  return json_answer(200, Json::object());
}

FakeResponse FakeOAuthServer::identity(const FakeRequest& r) {
  std::lock_guard lk(mu_);
  // Comes before the token check, so a canned answer is given even to a request without a valid
  // token.
  if (config_.identity_answer) return *config_.identity_answer;
  std::string bearer = bearer_of(r);
  bool known = std::find(access_tokens_.begin(), access_tokens_.end(), bearer) != access_tokens_.end();
  if (!known) {
    return json_answer(401, Json{{"error", {{"code", 401}, {"message", "Request had invalid authentication credentials."}}}});
  }
  if (kind_ == FakeOAuthKind::Google) {
    return json_answer(200, Json{{"emailAddress", config_.email},
                                 {"messagesTotal", 1234},
                                 {"threadsTotal", 1000},
                                 {"historyId", "987654"}});
  }
  // The app must ask for exactly these two fields in this order.
  if (r.query.count("$select") == 0 || r.query.at("$select") != "mail,userPrincipalName")
    return json_answer(400, Json{{"error", {{"code", "BadRequest"}}}});
  Json me = Json::object();
  me["@odata.context"] = "https://graph.microsoft.com/v1.0/$metadata#users(mail,userPrincipalName)/$entity";
  // Covers three cases: no value writes a JSON null, "<absent>" leaves the key out, and other text
  // is written as it stands.
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (!v) me[key] = nullptr;
    else if (*v != "<absent>") me[key] = *v;
  };
  put("mail", config_.ms_mail);
  put("userPrincipalName", config_.ms_user_principal_name);
  return json_answer(200, me);
}

std::string authorize(const std::string& authorization_url) {
  HttpClient client;
  HttpRequest req;
  req.url = authorization_url;
  req.connect_timeout_ms = 5'000;
  req.total_timeout_ms = 10'000;
  auto resp = client.send(req);
  // An empty result means the request failed or was not answered with a redirect, as with the 400
  // for an unknown client.
  if (!resp || resp->status != 302) return {};
  return resp->header("Location");
}

Result<HttpResponse> follow_redirect(const std::string& location) {
  std::string url = location;
  const std::string local = "http://localhost:";
  if (url.rfind(local, 0) == 0) url = "http://127.0.0.1:" + url.substr(local.size());
  HttpClient client;
  HttpRequest req;
  req.url = url;
  req.connect_timeout_ms = 5'000;
  req.total_timeout_ms = 20'000;
  return client.send(req);
}

std::uint16_t redirect_port(const std::string& authorization_url) {
  std::string redirect = url_query(authorization_url)["redirect_uri"];
  auto colon = redirect.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoi(redirect.substr(colon + 1)));
}

}  // namespace tovrand::test
