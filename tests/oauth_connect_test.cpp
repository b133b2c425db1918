// The second half of the browser sign-in, end to end against the fake Google and Microsoft
// services: the code exchange, the mailbox identity, the stored account, its cached token,
// its watcher and "account:added"; and every failure's text, with nothing stored.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <regex>
#include <thread>

#include "accounts/account.hpp"
#include "accounts/hooks.hpp"
#include "accounts/oauth.hpp"
#include "accounts/oauth_exchange.hpp"
#include "accounts/oauth_listener.hpp"
#include "accounts/secrets.hpp"
#include "support/fake_oauth_app.hpp"
#include "support/unwritable.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"

using namespace tovrand;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Checks the browser sign-in from the opened authorization URL to the stored account, and the
// small functions it is built from. The first tests call the token answer parser, the expiry rule
// and the scope flags directly. In OAuthConnectTest, sign_in() starts a connect command, lets the
// fake server authorize the URL and follows the redirect back to the app's local port. The tests
// then compare the browser page, the events, the registry, the credential store, the token cache
// and the watchers. Standard error is captured once per test, so a test must read it only after
// the last output it needs.
std::vector<std::string> names_of(const Fields& f) {
  std::vector<std::string> out;
  for (auto& [k, v] : f) out.push_back(k);
  return out;
}
// Gives the first value under the name. The marker for an absent field differs from an empty
// value, so a failed comparison shows which of the two it was.
std::string field(const Fields& f, const std::string& name) {
  for (auto& [k, v] : f)
    if (k == name) return v;
  return "<missing>";
}

// Wall clock time in milliseconds since 1970. Tests take it before and after a sign-in to bound an
// expiry computed in between.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Tries a blocking connect to the IPv4 loopback address, which needs no io.run(). Any error counts
// as refused; a successful connect means something still listens there.
bool port_refuses(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  return static_cast<bool>(ec);
}

const std::string kModify = "https://www.googleapis.com/auth/gmail.modify";
const std::string kSend = "https://www.googleapis.com/auth/gmail.send";
const std::string kContacts = "https://www.googleapis.com/auth/contacts.readonly";

}  // namespace

// ---- pure pieces ------------------------------------------------------------------------------

TEST(OAuthTokenAnswer, ReadsTheMembersTheFlowUses) {
  auto full = parse_oauth_token_answer(
      R"({"access_token":"a","expires_in":3599,"refresh_token":"r","scope":"s t","token_type":"Bearer","id_token":"x"})");
  ASSERT_TRUE(full) << full.error();
  // The members stand in the order access token, refresh token, lifetime in seconds, scope.
  // token_type and id_token are read over without an error.
  EXPECT_EQ(*full, (OAuthTokenAnswer{"a", "r", 3599, "s t"}));
  auto bare = parse_oauth_token_answer(R"({"access_token":"a","expires_in":0,"refresh_token":null})");
  ASSERT_TRUE(bare) << bare.error();
  // A null refresh_token reads the same as a missing one, and a lifetime of 0 is a valid value.
  EXPECT_EQ(*bare, (OAuthTokenAnswer{"a", std::nullopt, 0, std::nullopt}));

  struct Row {
    const char* body;
    const char* error;
  };
  // The lifetime must be a non-negative JSON integer: a quoted number, -1 and 3599.5 are each
  // refused with the type that was found. A repeated member is an error too, rather than the last
  // one winning.
  for (const Row& r : std::vector<Row>{
           {R"({"expires_in":1})", "missing field `access_token`"},
           {R"({"access_token":"a"})", "missing field `expires_in`"},
           {R"({"access_token":"a","expires_in":"3599"})", "invalid type for `expires_in`: string, expected u64"},
           {R"({"access_token":"a","expires_in":-1})", "invalid type for `expires_in`: integer, expected u64"},
           {R"({"access_token":"a","expires_in":3599.5})",
            "invalid type for `expires_in`: floating point number, expected u64"},
           {R"({"access_token":7,"expires_in":1})", "invalid type for `access_token`: integer, expected a string"},
           {R"({"access_token":"a","expires_in":1,"access_token":"b"})", "duplicate field `access_token`"},
           {R"(["a"])", "invalid type: sequence, expected a token answer object"},
       }) {
    SCOPED_TRACE(r.body);
    auto a = parse_oauth_token_answer(r.body);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), r.error);
  }
  // A broken answer's message never quotes it: it may carry a token.
  auto broken = parse_oauth_token_answer(R"({"access_token":"ya29.SECRETPART)");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().find("SECRETPART"), std::string::npos) << broken.error();
}

TEST(OAuthTokenAnswer, ExpiryIsSixtySecondsEarlyButNeverInThePast) {
  const std::int64_t now = 1'700'000'000'000;
  // (3599 - 60) * 1000 = 3,539,000 ms. With 61 seconds one second is left, and from 60 down the
  // result stays at now instead of falling before it.
  EXPECT_EQ(oauth_token_expiry_ms(now, 3599), now + 3'539'000);
  EXPECT_EQ(oauth_token_expiry_ms(now, 61), now + 1'000);
  EXPECT_EQ(oauth_token_expiry_ms(now, 60), now);
  EXPECT_EQ(oauth_token_expiry_ms(now, 30), now);
  EXPECT_EQ(oauth_token_expiry_ms(now, 0), now);
  // The largest lifetime would overflow both the multiplication and the sum, so the result stops
  // at the largest signed value.
  EXPECT_EQ(oauth_token_expiry_ms(now, UINT64_MAX), INT64_MAX);
}

TEST(OAuthScopeFlags, OnlyExactScopesCount) {
  struct Row {
    std::optional<std::string> scope;
    OAuthScopeFlags want;
  };
  // The flags are contacts first, then send. Scopes are split at spaces or tabs and compared
  // whole: the last row has the send scope with an extra x and the contacts scope without its last
  // letter, and neither counts.
  for (const Row& r : std::vector<Row>{
           {std::nullopt, {false, false}},
           {"", {false, false}},
           {kModify + " " + kSend, {false, true}},
           {kModify + " " + kSend + " " + kContacts, {true, true}},
           {kContacts + "\t" + kModify, {true, false}},
           {kSend + "x " + kContacts.substr(0, kContacts.size() - 1) + " openid", {false, false}},
       }) {
    SCOPED_TRACE(r.scope.value_or("<none>"));
    EXPECT_EQ(oauth_scope_flags(OAuthProvider::Google, r.scope), r.want);
  }
  // For Microsoft both flags are set even when the answer names no scope.
  EXPECT_EQ(oauth_scope_flags(OAuthProvider::Microsoft, std::nullopt), (OAuthScopeFlags{true, true}));
}

// ---- end to end --------------------------------------------------------------------------------

class OAuthConnectTest : public ::testing::Test {
 protected:
  // The member t is built before SetUp runs, so what its constructor prints is not captured.
  void SetUp() override { ::testing::internal::CaptureStderr(); }
  // GoogleTest allows one stderr capture at a time, so it has to be ended even when the test never
  // read it; otherwise the next SetUp could not start its own.
  void TearDown() override { stderr_text(); }
  // The first call ends the capture and keeps the text; later calls return that same text. Output
  // written after the first call is therefore missing from it.
  std::string stderr_text() {
    if (capturing_) {
      err_ = ::testing::internal::GetCapturedStderr();
      capturing_ = false;
    }
    return err_;
  }

  struct Run {
    std::string url;       // the authorization URL the app opened
    HttpResponse browser;  // what the browser was shown after the redirect
  };
  // Plays the browser for one sign-in; `suffix` is appended to the redirect.
  Run sign_in(const std::string& command, const std::string& suffix = "") {
    Run r;
    r.url = t.start(command);
    EXPECT_FALSE(r.url.empty());
    // The fake server's answer to the authorization URL is the redirect to the app's local
    // listener, with the code in its query.
    auto location = test::authorize(r.url);
    EXPECT_FALSE(location.empty());
    auto resp = test::follow_redirect(location + suffix);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error());
    // On a failed request the response stays at its defaults and the caller's own checks go on to
    // fail. ASSERT macros cannot be used here because the function returns a value.
    if (resp) r.browser = *resp;
    return r;
  }
  // Changes a copy of the current configuration and puts it back, so settings from earlier calls
  // in the same test stay in force unless the change overwrites them.
  void configure(test::FakeOAuthServer& fake, const std::function<void(test::FakeOAuthConfig&)>& change) {
    auto c = fake.config();
    change(c);
    fake.set_config(c);
  }
  // Reads the registry anew on each call, so tests see what was saved, with the secrets filled
  // back in as password.
  std::vector<Account> accounts() { return load_accounts(t.app.handle()); }
  // The map is asked first because the fallback ends the stderr capture. The space after the id
  // makes the match cover the whole id and not just the start of a longer one.
  bool watcher_requested(const std::string& id) {
    if (t.app.state.watchers.with([&](auto& m) { return m.count(id) > 0; })) return true;
    // No watcher of that provider is built in yet: the request shows on standard error.
    return stderr_text().find("stage=watcher_start status=skipped account=" + id + " ") != std::string::npos;
  }

  test::OAuthTestApp t;
  // True from the start because SetUp begins the capture before the test body; it turns false
  // once, when the text is taken.
  bool capturing_ = true;
  std::string err_;
};

TEST_F(OAuthConnectTest, GoogleSignInStoresCachesWatchesAndAnnouncesTheAccount) {
  configure(t.google, [](auto& c) {
    c.email = "Jane.Doe@Example.com";
    c.scope = kModify + " " + kSend;  // contacts not granted
  });
  // Atomic because the hook may run on another thread than the test's. The hook refers to this
  // local variable, so it has to be removed before the test returns.
  std::atomic<int> tray_refreshes{0};
  set_refresh_tray_hook([&](const AppHandle&) { ++tray_refreshes; });
  const auto t0 = now_ms();
  // A callback that carries a code is a code callback, whatever else it carries.
  auto run = sign_in("connect_gmail_account", "&error=ignored");
  // The success page comes only after the account is stored, so the expiry was computed between t0
  // and t1.
  const auto t1 = now_ms();

  // The browser hears of success only now that the account is stored.
  EXPECT_EQ(run.browser.status, 200);
  EXPECT_EQ(run.browser.body, oauth_success_page());
  EXPECT_EQ(run.browser.body.size(), 322u);
  EXPECT_EQ(run.browser.header("Content-Type"), "text/html");
  EXPECT_EQ(run.browser.header("Content-Length"), "322");

  auto added = t.wait_event("account:added");
  ASSERT_TRUE(added);
  const std::string id = (*added)["id"];
  // The pattern is that of a random version 4 UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  // The whole text is compared, which fixes the order of the members and shows that no password
  // goes to the page. Contact sync is on although the contacts scope was not granted; the two are
  // separate flags.
  EXPECT_EQ(dump_json(*added), R"({"id":")" + id +
                                   R"(","provider":"gmail","email":"Jane.Doe@Example.com","status":"connected",)"
                                   R"("enabled":true,"contactsSyncEnabled":true,"contactsScopeGranted":false,)"
                                   R"("sendScopeGranted":true,"statusMessage":""})");

  // The exchange: fields in order, with the client secret, the same redirect URI.
  auto requests = t.google.token_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(names_of(requests[0]), (std::vector<std::string>{"code", "client_id", "client_secret", "redirect_uri",
                                                             "code_verifier", "grant_type"}));
  EXPECT_EQ(field(requests[0], "client_id"), test::FakeOAuthServer::kGoogleClientId);
  EXPECT_EQ(field(requests[0], "client_secret"), test::FakeOAuthServer::kGoogleClientSecret);
  // OAuth requires the redirect URI of the exchange to equal the one in the authorization request,
  // including the port picked for this sign-in.
  EXPECT_EQ(field(requests[0], "redirect_uri"), test::url_query(run.url)["redirect_uri"]);
  EXPECT_EQ(field(requests[0], "grant_type"), "authorization_code");

  // Registry and credential store.
  auto stored = accounts();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, id);
  // For an OAuth account the password field holds the refresh token.
  EXPECT_EQ(stored[0].password, t.google.last_refresh_token());
  auto file = test::read_text(*accounts_path());
  // The registry file must hold neither the token nor a password member; the secret belongs in the
  // credential store checked next.
  EXPECT_EQ(file.find(t.google.last_refresh_token()), std::string::npos);
  EXPECT_EQ(file.find("password"), std::string::npos);
  auto entry = t.app.shell.memory_store().read(kAppIdentifier, kAccountSecretsUser);
  // Two layers are tested: that the read succeeded, and that it found an entry. The entry is one
  // JSON object that maps account ids to secrets.
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ(Json::parse(**entry)[id], t.google.last_refresh_token());

  // Token cache: the access token, 60 s before it runs out.
  auto cached = t.app.state.gmail_tokens.snapshot();
  // Checked before the lookups below, since operator[] on the copy would add an empty entry for a
  // missing id.
  ASSERT_EQ(cached.count(id), 1u);
  EXPECT_EQ(cached[id].access_token, t.google.last_access_token());
  EXPECT_GE(cached[id].expires_at_ms, t0 + 3'539'000);
  EXPECT_LE(cached[id].expires_at_ms, t1 + 3'539'000);
  EXPECT_TRUE(t.app.state.outlook_tokens.snapshot().empty());

  EXPECT_TRUE(watcher_requested(id));
  // The local listener is closed once the sign-in is over.
  EXPECT_TRUE(port_refuses(test::redirect_port(run.url)));
  EXPECT_TRUE(t.app.shell.events_named("gmail:error").empty());
  // The tray shows the accounts' modes: it is rebuilt once the account is there.
  for (int i = 0; i < 500 && tray_refreshes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The loop above waits at most 500 * 2 ms, one second, and stops at the first refresh. Exactly
  // one is expected.
  EXPECT_EQ(tray_refreshes, 1);
  set_refresh_tray_hook(nullptr);
}

TEST_F(OAuthConnectTest, GoogleScopeFlagsAndShortLivedTokens) {
  struct Row {
    const char* email;
    std::optional<std::string> scope;
    long expires_in;
    bool contacts, send;
  };
  const std::vector<Row> rows = {
      {"all@example.com", kModify + " " + kSend + " " + kContacts, 3599, true, true},
      {"none@example.com", std::nullopt, 30, false, false},
      {"contacts@example.com", kContacts + " " + kModify, 60, true, false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(r.email);
    configure(t.google, [&](auto& c) {
      c.email = r.email;
      c.scope = r.scope;
      c.expires_in = r.expires_in;
    });
    const auto t0 = now_ms();
    auto run = sign_in("connect_gmail_account");
    const auto t1 = now_ms();
    EXPECT_EQ(run.browser.body, oauth_success_page());
    // Events add up over the rows, so row i waits for event number i + 1.
    auto added = t.wait_event("account:added", i + 1);
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["email"], r.email);
    EXPECT_EQ((*added)["contactsScopeGranted"], r.contacts);
    EXPECT_EQ((*added)["sendScopeGranted"], r.send);
    auto cached = t.app.state.gmail_tokens.snapshot()[(*added)["id"]];
    // 3599 seconds give a lead of 3,539,000 ms; the rows with 60 and 30 seconds give 0, a token
    // that already counts as run out when it is cached.
    std::int64_t lead = r.expires_in > 60 ? (r.expires_in - 60) * 1000 : 0;
    EXPECT_GE(cached.expires_at_ms, t0 + lead);
    EXPECT_LE(cached.expires_at_ms, t1 + lead);
  }
  // The rows use different addresses, so each sign-in adds an account instead of reconnecting an
  // earlier one.
  EXPECT_EQ(accounts().size(), rows.size());
}

TEST_F(OAuthConnectTest, MicrosoftSignInTakesTheAddressFromGraph) {
  struct Row {
    const char* name;
    std::optional<std::string> mail, upn;
    std::string want;
  };
  std::vector<std::string> ids;
  const std::vector<Row> rows = {
      {"mail first", std::string("Mail.One@outlook.example"), std::string("upn.one@outlook.example"),
       "Mail.One@outlook.example"},
      {"mail null", std::nullopt, std::string("upn.two@outlook.example"), "upn.two@outlook.example"},
      {"mail missing", std::string("<absent>"), std::string("upn.three@outlook.example"), "upn.three@outlook.example"},
      {"mail blank", std::string("  "), std::string("upn.four@outlook.example"), "upn.four@outlook.example"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(r.name);
    configure(t.microsoft, [&](auto& c) {
      c.ms_mail = r.mail;
      c.ms_user_principal_name = r.upn;
    });
    // Requests of earlier rows are dropped, so the /v1.0/me check below sees only this sign-in.
    t.microsoft.http().clear_requests();
    auto run = sign_in("connect_outlook_account");
    EXPECT_EQ(test::url_query(run.url)["redirect_uri"].rfind("http://localhost:", 0), 0u);
    EXPECT_EQ(run.browser.body, oauth_success_page());
    auto added = t.wait_event("account:added", i + 1);
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["provider"], "outlook");
    EXPECT_EQ((*added)["email"], r.want);
    EXPECT_EQ((*added)["contactsScopeGranted"], true);
    EXPECT_EQ((*added)["sendScopeGranted"], true);
    EXPECT_FALSE(added->contains("password"));
    const std::string id = (*added)["id"];
    EXPECT_EQ(t.app.state.outlook_tokens.snapshot()[id].access_token, t.microsoft.last_access_token());
    ids.push_back(id);

    auto token = t.microsoft.token_requests().back();
    // The same fields in the same order as for Google, but with no client_secret.
    EXPECT_EQ(names_of(token),
              (std::vector<std::string>{"code", "client_id", "redirect_uri", "code_verifier", "grant_type"}));
    EXPECT_EQ(field(token, "redirect_uri"), test::url_query(run.url)["redirect_uri"]);
    bool asked_me = false;
    for (auto& req : t.microsoft.http().requests()) {
      if (req.path != "/v1.0/me") continue;
      asked_me = true;
      EXPECT_EQ(req.target, "/v1.0/me?$select=mail,userPrincipalName");
      EXPECT_EQ(req.header("Authorization"), "Bearer " + t.microsoft.last_access_token());
    }
    // Without this flag the loop would pass even if /v1.0/me had never been asked.
    EXPECT_TRUE(asked_me);
  }
  EXPECT_TRUE(t.app.shell.events_named("outlook:error").empty());
  // Done after the last sign-in, because watcher_requested may end the stderr capture; inside the
  // loop the first call would lose the lines of later rows.
  for (const auto& id : ids) EXPECT_TRUE(watcher_requested(id)) << id;
}

TEST_F(OAuthConnectTest, FailuresReachThePageAndTheBrowserAndStoreNothing) {
  struct Row {
    const char* name;
    bool google;
    std::function<void(test::FakeOAuthConfig&)> setup;
    std::string message;    // exact, unless `prefix` is set
    // Set where the text goes on with the JSON parser's own words, which the test does not fix.
    bool prefix = false;
  };
  // One lambda in the rows holds this by reference, so it has to outlive them. The same text is
  // expected back at the end of that row's message.
  const std::string ms401 = R"({"error":{"code":"InvalidAuthenticationToken"}})";
  const std::vector<Row> rows = {
      {"token refused", true,
       [](auto& c) { c.token_answer = test::FakeResponse::json(400, R"({"error":"invalid_grant"})"); },
       R"(Token exchange 400 Bad Request: {"error":"invalid_grant"})"},
      {"token answer not JSON", true,
       [](auto& c) { c.token_answer = test::FakeResponse::json(200, "<html>oops</html>"); },
       "Parse token response: invalid JSON", true},
      {"token answer of the wrong shape", true,
       [](auto& c) { c.token_answer = test::FakeResponse::json(200, R"({"access_token":"a","expires_in":"1"})"); },
       "Parse token response: invalid type for `expires_in`: string, expected u64"},
      {"Google without refresh token", true, [](auto& c) { c.with_refresh_token = false; },
       "No refresh_token. Re-authorize with access_type=offline&prompt=consent"},
      {"Microsoft without refresh token", false, [](auto& c) { c.with_refresh_token = false; },
       "No refresh_token. Ensure offline_access scope is requested"},
      {"Gmail profile refuses the token", true,
       [](auto& c) { c.identity_answer = test::FakeResponse::json(401, R"({"error":{"code":401}})"); },
       "AUTH_EXPIRED"},
      {"Gmail profile without address", true,
       [](auto& c) { c.identity_answer = test::FakeResponse::json(200, R"({"emailAddress":"","historyId":"1"})"); },
       "No email in profile"},
      {"Graph refuses the token", false, [&](auto& c) { c.identity_answer = test::FakeResponse::json(401, ms401); },
       "Microsoft rejected the access token (401). Ensure User.Read and Mail.ReadWrite permissions are granted in "
       "the Azure app registration. Body: " +
           ms401},
      {"Graph unavailable", false, [](auto& c) { c.identity_answer = test::FakeResponse::json(503, "busy"); },
       "Profile 503 Service Unavailable: busy"},
      {"Graph answer not a user", false, [](auto& c) { c.identity_answer = test::FakeResponse::json(200, "[1]"); },
       "Parse profile: invalid type: sequence, expected a Graph user object: [1]"},
      {"Graph user without address", false,
       [](auto& c) { c.identity_answer = test::FakeResponse::json(200, R"({"mail":null,"userPrincipalName":""})"); },
       R"(No email in profile: {"mail":null,"userPrincipalName":""})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto& fake = r.google ? t.google : t.microsoft;
    const char* event = r.google ? "gmail:error" : "outlook:error";
    // Kept and put back at the end of the row, so that a forced answer does not reach the next row
    // that uses the same server.
    const auto saved = fake.config();
    configure(fake, r.setup);
    // Several rows share one event name; the sign-in must add one event to those already there.
    std::size_t before = t.app.shell.events_named(event).size();

    auto run = sign_in(r.google ? "connect_gmail_account" : "connect_outlook_account");
    auto ev = t.wait_event(event, before + 1);
    ASSERT_TRUE(ev);
    const std::string message = *ev;
    if (r.prefix) EXPECT_EQ(message.rfind(r.message, 0), 0u) << message;
    else EXPECT_EQ(message, r.message);
    // The browser shows the reason instead of a success page.
    EXPECT_EQ(run.browser.status, 200);
    // The page is built from the text of the event, so the browser and the app must give the same
    // reason.
    EXPECT_EQ(run.browser.body, oauth_failure_page(message));
    EXPECT_EQ(run.browser.header("Content-Type"), "text/html; charset=utf-8");

    // Holds after each row because no sign-in in this test succeeds, so one stray account or token
    // would also show up in the rows that follow.
    EXPECT_TRUE(accounts().empty());
    EXPECT_TRUE(t.app.state.gmail_tokens.snapshot().empty());
    EXPECT_TRUE(t.app.state.outlook_tokens.snapshot().empty());
    EXPECT_TRUE(t.app.state.watchers.snapshot().empty());
    fake.set_config(saved);
  }
  EXPECT_TRUE(t.app.shell.events_named("account:added").empty());
  // Read only here: the first read ends the capture, and the two messages come from different
  // rows.
  auto err = stderr_text();
  EXPECT_NE(err.find("[tovrand:gmail] OAuth failed: AUTH_EXPIRED\n"), std::string::npos);
  EXPECT_NE(err.find("[tovrand:outlook] OAuth failed: Profile 503 Service Unavailable: busy\n"), std::string::npos);
}

TEST_F(OAuthConnectTest, ReconnectKeepsTheIdAndSettingsAndReplacesWatcherTokenAndSecret) {
  Account old;
  old.id = "5b0c1f1e-8d4a-4c43-9d6e-0a1b2c3d4e5f";
  old.provider = "gmail";
  // Written in other letter case than the address the fake returns, so the account must be matched
  // without regard to case.
  old.email = "JANE.DOE@example.com";
  old.status = "needs_reauth";
  // A disabled account that needs a new sign-in must come back enabled and connected.
  old.enabled = false;
  old.password = "1//old-refresh-token";
  old.auto_unsubscribe_enabled = true;
  old.mode = "learning";
  old.last_polled_at = 1'699'000'000'000;
  old.catchup_since_ms = 1'698'000'000'000;
  old.contacts_sync_enabled = false;
  old.contacts_scope_granted = false;
  old.send_scope_granted = false;
  old.auto_reply_enabled = true;
  old.auto_reply_categories = std::vector<std::string>{"newsletters", "receipts"};
  old.auto_reply_template = "Away until Monday";
  save_accounts(t.app.handle(), {old});
  // A watcher still running for it, and its cached token.
  auto old_watcher = spawn_task([]() -> Task<void> { co_await app_clock().sleep(std::chrono::hours(1)); }, "old");
  t.app.state.watchers.with([&](auto& m) { m[old.id] = old_watcher; });
  // The expiry of 1 ms after 1970 is long past; the reconnect must replace the whole entry.
  t.app.state.gmail_tokens.with([&](auto& m) { m[old.id] = CachedToken{"ya29.old-access", 1}; });

  configure(t.google, [](auto& c) { c.email = "jane.doe@example.com"; });
  auto run = sign_in("connect_gmail_account");
  EXPECT_EQ(run.browser.body, oauth_success_page());
  auto added = t.wait_event("account:added");
  ASSERT_TRUE(added);
  // The id, mode, polling times, contact sync choice and auto-reply settings survive. The address
  // takes the new spelling, and the status, the enabled flag and the scope flags come from the new
  // sign-in.
  EXPECT_EQ(dump_json(*added),
            R"({"id":"5b0c1f1e-8d4a-4c43-9d6e-0a1b2c3d4e5f","provider":"gmail","email":"jane.doe@example.com",)"
            R"("status":"connected","enabled":true,"autoUnsubscribeEnabled":true,"mode":"learning",)"
            R"("lastPolledAt":1699000000000,"catchupSinceMs":1698000000000,"contactsSyncEnabled":false,)"
            R"("contactsScopeGranted":true,"sendScopeGranted":true,"autoReplyEnabled":true,)"
            R"("autoReplyCategories":["newsletters","receipts"],"autoReplyTemplate":"Away until Monday","statusMessage":""})");

  // An abort does not have to end the task at once, so the test polls for up to one second.
  for (int i = 0; i < 500 && !old_watcher.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(old_watcher.finished());
  auto stored = accounts();
  // Still one account: the new sign-in took the old one's place instead of adding a second.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, old.id);
  EXPECT_TRUE(stored[0].enabled);
  EXPECT_EQ(stored[0].password, t.google.last_refresh_token());
  auto cached = t.app.state.gmail_tokens.snapshot();
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[old.id].access_token, t.google.last_access_token());
  EXPECT_TRUE(watcher_requested(old.id));
}

// A sign-in whose registry write fails connects nothing: the browser and the page are told
// the write's error, and the account's old watcher and token stay as they were.
TEST_F(OAuthConnectTest, AReconnectThatCannotBeSavedLeavesTheOldAccountRunning) {
  Account old;
  old.id = "5b0c1f1e-8d4a-4c43-9d6e-0a1b2c3d4e5f";
  old.provider = "gmail";
  old.email = "jane.doe@example.com";
  old.status = "connected";
  old.password = "1//old-refresh-token";
  save_accounts(t.app.handle(), {old});
  auto old_watcher = spawn_task([]() -> Task<void> { co_await app_clock().sleep(std::chrono::hours(1)); }, "old");
  t.app.state.watchers.with([&](auto& m) { m[old.id] = old_watcher; });
  t.app.state.gmail_tokens.with([&](auto& m) { m[old.id] = CachedToken{"ya29.old-access", 1}; });
  // The exact text is kept so that the check at the end also notices a partial or reordered write.
  const std::string before = test::read_text(*accounts_path());
  test::Unwritable frozen(*accounts_path());
  // If the file stays writable the save would succeed and the test would check the wrong path, so
  // it is skipped.
  if (!frozen.active()) GTEST_SKIP() << "no way to make accounts.json unwritable here";

  configure(t.google, [](auto& c) { c.email = "jane.doe@example.com"; });
  auto run = sign_in("connect_gmail_account");
  auto ev = t.wait_event("gmail:error");
  ASSERT_TRUE(ev);
  ASSERT_TRUE(ev->is_string());
  // Only the start is compared, since the rest is the reason for the failed write and can differ
  // between systems.
  EXPECT_TRUE(ev->get<std::string>().starts_with("Could not save accounts.json: ")) << *ev;
  EXPECT_EQ(run.browser.body, oauth_failure_page(ev->get<std::string>()));
  frozen.release();
  EXPECT_EQ(test::read_text(*accounts_path()), before);
  // A running task and the unchanged cached token show that the old account's state is replaced
  // only after a successful save.
  EXPECT_FALSE(old_watcher.finished());
  EXPECT_EQ(t.app.state.gmail_tokens.snapshot()[old.id].access_token, "ya29.old-access");
  EXPECT_TRUE(t.app.shell.events_named("account:added").empty());
  // The sleeping task would otherwise last for its full hour.
  old_watcher.abort();
}

TEST_F(OAuthConnectTest, AddressConnectedWithTheOtherProviderIsRefused) {
  Account outlook;
  outlook.id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  outlook.provider = "outlook";
  // The letter case differs from the address Google returns, so the check across providers must
  // ignore case as well.
  outlook.email = "Jane.Doe@Example.com";
  outlook.status = "connected";
  outlook.password = "M.C5-outlook-refresh";
  save_accounts(t.app.handle(), {outlook});
  const std::string before = test::read_text(*accounts_path());

  configure(t.google, [](auto& c) { c.email = "jane.doe@example.com"; });
  auto run = sign_in("connect_gmail_account");
  auto ev = t.wait_event("gmail:error");
  ASSERT_TRUE(ev);
  const std::string want =
      "jane.doe@example.com is already connected as Outlook. Remove that account first if you want to reconnect it "
      "as Gmail.";
  EXPECT_EQ(*ev, Json(want));
  EXPECT_EQ(run.browser.body, oauth_failure_page(want));
  // The refusal must not touch the file at all, not even to write the same accounts again.
  EXPECT_EQ(test::read_text(*accounts_path()), before);
  EXPECT_TRUE(t.app.state.gmail_tokens.snapshot().empty());
  EXPECT_TRUE(t.app.state.watchers.snapshot().empty());
  EXPECT_TRUE(t.app.shell.events_named("account:added").empty());
}

// The default installation has no OAuth clients: connecting must say so at once instead of
// opening the browser with an empty client and waiting for a redirect that never comes.
TEST_F(OAuthConnectTest, SignInWithoutAConfiguredClientIsRefusedAtOnce) {
  struct Row {
    const char* command;
    std::function<void(Settings&)> unset;
    const char* message;
  };
  const Row rows[] = {
      {"connect_gmail_account", [](Settings& s) { s.google_client_id.clear(); },
       "Google sign-in is not configured: set googleClientId in config.json"},
      {"connect_gmail_account", [](Settings& s) { s.google_client_secret.clear(); },
       "Google sign-in is not configured: set googleClientSecret in config.json"},
      {"connect_outlook_account", [](Settings& s) { s.ms_client_id.clear(); },
       "Microsoft sign-in is not configured: set msClientId in config.json"},
  };
  // Each row starts from this full configuration, so exactly one setting is missing at a time and
  // the message must name that one.
  const Settings configured = settings();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    Settings s = configured;
    row.unset(s);
    set_settings(s);
    auto reply = t.app.call(row.command);
    // The refusal is the reply of the command itself, not a later error event, which the checks at
    // the end confirm.
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, Json(row.message));
  }
  set_settings(configured);
  // Gives a wrongly started sign-in time to open a URL or send an error, since the checks below
  // look for things that must not happen.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(t.app.shell.opened_urls().empty());
  EXPECT_TRUE(t.app.shell.events_named("gmail:error").empty());
  EXPECT_TRUE(t.app.shell.events_named("outlook:error").empty());
}

// Another connect (an iCloud login takes seconds) may register the address between the
// first check and the store: the store checks again under the registry lock.
TEST_F(OAuthConnectTest, StoreRefusesAnAddressRegisteredMeanwhileUnderTheOtherProvider) {
  ConnectedMailbox mailbox;
  mailbox.email = "jane.doe@example.com";
  mailbox.access_token = "ya29.access";
  mailbox.refresh_token = "1//refresh";
  mailbox.expires_at_ms = now_ms() + 3'600'000;
  Account icloud;
  icloud.id = "icloud-1";
  icloud.provider = "icloud";
  icloud.email = "Jane.Doe@example.com";
  icloud.status = "connected";
  save_accounts(t.app.handle(), {icloud});
  const std::string before = test::read_text(*accounts_path());

  // Called directly, past the earlier check of the flow, so only the check inside the store can
  // refuse the address.
  auto stored = store_connected_account(t.app.handle(), OAuthProvider::Google, mailbox);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(),
            "jane.doe@example.com is already connected as iCloud. Remove that account first if you want to reconnect "
            "it as Gmail.");
  EXPECT_EQ(test::read_text(*accounts_path()), before);
  // The access token must not be cached for an account that was not stored.
  EXPECT_TRUE(t.app.state.gmail_tokens.snapshot().empty());
}

TEST_F(OAuthConnectTest, NoSecretOrTokenReachesTheLogOrStandardError) {
  write_app_log("[tovrand:test] stage=start");  // the log exists whatever the flows write
  sign_in("connect_gmail_account");
  ASSERT_TRUE(t.wait_event("account:added", 1));
  configure(t.microsoft, [](auto& c) { c.ms_mail = "someone@outlook.example"; });
  sign_in("connect_outlook_account");
  ASSERT_TRUE(t.wait_event("account:added", 2));
  configure(t.google, [](auto& c) {
    c.email = "second@example.com";
    // The exchange succeeds and the profile request then fails, so tokens have been issued
    // although no account is stored.
    c.identity_answer = test::FakeResponse::json(500, "backend error");
  });
  sign_in("connect_gmail_account");
  ASSERT_TRUE(t.wait_event("gmail:error"));
  configure(t.microsoft, [](auto& c) {
    // The answer breaks off inside the access token, so a parser message that quoted its input
    // would give the token away.
    c.token_answer = test::FakeResponse::json(200, R"({"access_token":"EwB.truncated-SECRET-TOKEN)");
  });
  sign_in("connect_outlook_account");
  ASSERT_TRUE(t.wait_event("outlook:error"));
  // Stopped before the output is collected, so that running watchers do not add to it.
  t.stop_watchers();

  std::vector<std::string> secrets = {test::FakeOAuthServer::kGoogleClientSecret, "truncated-SECRET-TOKEN"};
  for (auto* fake : {&t.google, &t.microsoft}) {
    for (auto& tok : fake->issued_tokens()) secrets.push_back(tok);
    for (auto& req : fake->token_requests()) {
      secrets.push_back(field(req, "code"));
      secrets.push_back(field(req, "code_verifier"));
    }
  }
  // Two fixed texts, six tokens from three successful exchanges with an access and a refresh token
  // each, and eight values from four token requests with a code and a verifier each. If the
  // collecting loops found less, the searches below would prove nothing.
  ASSERT_GE(secrets.size(), 2u + 6u + 8u);
  // This ends the stderr capture, so it comes after all four sign-ins.
  const std::string err = stderr_text();
  const std::string log = test::read_text(*app_log_path());
  std::string events;
  for (auto& e : t.app.shell.events()) events += e.payload_json + "\n";
  const std::string file = test::read_text(*accounts_path());
  // Shows that the failures were captured; with an empty text the searches below would pass
  // without meaning.
  EXPECT_NE(err.find("OAuth failed"), std::string::npos);
  // Each value is searched for in four places: standard error, the app log, the payloads of the
  // events sent, and the accounts file.
  for (const auto& s : secrets) {
    SCOPED_TRACE(s);
    EXPECT_EQ(err.find(s), std::string::npos);
    EXPECT_EQ(log.find(s), std::string::npos);
    EXPECT_EQ(events.find(s), std::string::npos);
    EXPECT_EQ(file.find(s), std::string::npos);
  }
}
