#pragma once
// Fake Google and Microsoft sign-in services on 127.0.0.1, answering like the real ones
// for what the connect flows use: the authorization endpoint (a 302 back to the redirect
// URI with a code), the token endpoint (checks client, redirect URI and the PKCE S256
// verifier), Google's revocation endpoint, the Gmail profile and Graph's /me.
//
// A test plays the browser: `authorize(url)` visits the authorization URL the app opened
// and returns the redirect location; `follow_redirect(location)` sends it to the app's
// loopback listener.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "support/fake_http_server.hpp"
#include "util/http.hpp"

namespace tovrand::test {

enum class FakeOAuthKind { Google, Microsoft };

struct FakeOAuthConfig {
  // Identity of the mailbox that signs in.
  std::string email = "jane.doe@example.com";
  // Microsoft only: the /me members; nullopt writes null, the text "<absent>" leaves it out.
  std::optional<std::string> ms_mail = std::string("jane.doe@example.com");
  std::optional<std::string> ms_user_principal_name = std::string("jane.doe@example.com");
  // Token answer.
  std::optional<std::string> scope;  // Google: granted scopes; nullopt leaves the member out
  bool with_refresh_token = true;
  long expires_in = 3599;
  // Replace whole answers (status and body) of one endpoint.
  std::optional<FakeResponse> token_answer;
  std::optional<FakeResponse> identity_answer;
  // The authorization endpoint redirects with ?error=... instead of a code.
  std::optional<std::string> deny_with;
};

class FakeOAuthServer {
 public:
  explicit FakeOAuthServer(FakeOAuthKind kind);
  FakeOAuthServer(const FakeOAuthServer&) = delete;

  static constexpr const char* kGoogleClientId =
      "123456789012-abcdefghijklmnopqrstuvwxyzabcdef.apps.googleusercontent.example";
  static constexpr const char* kGoogleClientSecret = "GOCSPX-fakeSecretForTests0123456789ab";
  static constexpr const char* kMicrosoftClientId = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";

  // Points this provider's endpoints and client values in `s` at the fake.
  void apply(Settings& s) const;
  void set_config(FakeOAuthConfig c);
  FakeOAuthConfig config() const;

  // Every token the fake issued (access and refresh), for leak checks.
  std::vector<std::string> issued_tokens() const;
  std::string last_access_token() const;
  std::string last_refresh_token() const;
  std::vector<std::string> revoked_tokens() const;
  // The form fields of the token requests, in the order sent.
  std::vector<std::vector<std::pair<std::string, std::string>>> token_requests() const;

  std::string base_url() const { return server_.base_url(); }
  FakeHttpServer& http() { return server_; }

 private:
  FakeResponse route(const FakeRequest& r);
  FakeResponse authorize(const FakeRequest& r);
  FakeResponse token(const FakeRequest& r);
  FakeResponse revoke(const FakeRequest& r);
  FakeResponse identity(const FakeRequest& r);

  struct Grant {
    std::string client_id, redirect_uri, challenge;
    bool used = false;
  };
  FakeOAuthKind kind_;
  mutable std::mutex mu_;
  FakeOAuthConfig config_;
  std::map<std::string, Grant> grants_;  // by code
  std::vector<std::string> access_tokens_, refresh_tokens_, revoked_;
  std::vector<std::vector<std::pair<std::string, std::string>>> token_requests_;
  FakeHttpServer server_;
};

// The query of a URL, decoded ("+" as space), first value of each key.
std::map<std::string, std::string> url_query(const std::string& url);
// Form fields in order, decoded.
std::vector<std::pair<std::string, std::string>> parse_form(const std::string& body);

// The browser's visit to the authorization URL: the Location of the fake's 302.
std::string authorize(const std::string& authorization_url);
// Sends the redirect to the listener (a "localhost" host is sent to 127.0.0.1).
Result<HttpResponse> follow_redirect(const std::string& location);
// The listener's port, read from the redirect_uri of an authorization URL.
std::uint16_t redirect_port(const std::string& authorization_url);

}  // namespace tovrand::test
