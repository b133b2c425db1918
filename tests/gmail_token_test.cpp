// Gmail access tokens and the profile, against the fake Google token endpoint and Gmail API.
#include <gtest/gtest.h>

#include "accounts/account.hpp"
#include "accounts/secrets.hpp"
#include "config/settings.hpp"
#include "gmail/gmail.hpp"
#include "support/fake_google.hpp"
#include "support/headless_app.hpp"
#include "util/clock.hpp"

namespace tovrand {
namespace {

using test::block_on;
using test::FakeGoogle;
using test::FakeResponse;

// Fixture for the tests that go through the token cache. Settings, clock and secret state live
// outside the fixture, so SetUp swaps them and TearDown puts the settings and clock back; the app
// with its cache is a member and starts fresh for each test.
class GmailTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before install_settings(), which points the settings at the fake; saved later,
    // TearDown would restore the fake's values.
    saved_ = settings();
    reset_secret_state_for_tests();
    google.install_settings();
    set_clock(clock);
    google.add_refresh_token("1//refresh-a");
  }
  void TearDown() override {
    set_clock(nullptr);
    set_settings(saved_);
  }

  // The default secret is the one SetUp registers with the fake, so a refresh succeeds; another
  // string gets refused unless the test registers it. The id "acc-1" is also the key of the cache
  // entry.
  Account account(std::string refresh = "1//refresh-a") {
    Account a;
    a.id = "acc-1";
    a.provider = "gmail";
    a.email = "owner@example.com";
    a.password = std::move(refresh);
    return a;
  }
  // Goes through the cache in app.state, unlike refresh_access_token, which takes the bare secret
  // and needs no account.
  Result<std::string> token(const Account& a) { return block_on(gmail::get_valid_token(app.handle(), a)); }
  // Counts refused requests as well as granted ones. An unchanged count after token() shows that
  // the cache answered.
  std::size_t grants() const { return google.requests_to("/token").size(); }

  Settings saved_;
  test::HeadlessApp app;
  FakeGoogle google;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(GmailTokenTest, CachedTokenIsHandedOutUntilSixtySecondsBeforeExpiry) {
  // expires_in 3,600: the entry expires 3,540 s after the answer and is used until 3,480 s.
  google.add_refresh_token("1//refresh-a", 3600);
  auto first = token(account());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(grants(), 1u);
  // The lambda returns the entry by value, so it can be read after with() has ended. at() throws
  // if the refresh cached nothing.
  auto entry = app.state.gmail_tokens.with([](auto& m) { return m.at("acc-1"); });
  EXPECT_EQ(entry.access_token, *first);
  EXPECT_EQ(entry.expires_at_ms, clock->wall_ms() + 3'540'000);

  // Leaves 3,540,000 - 3,479,999 = 60,001 ms on the entry, one millisecond more than the margin,
  // so no request goes out.
  clock->advance(std::chrono::milliseconds(3'479'999));
  EXPECT_EQ(token(account()), *first);
  EXPECT_EQ(grants(), 1u);

  clock->advance(std::chrono::milliseconds(1));  // exactly now + 60 s: no longer handed out
  auto second = token(account());
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(grants(), 2u);
}

TEST_F(GmailTokenTest, ShortLifetimesExpireAtOnce) {
  // Sixty seconds are taken off the lifetime and the result stops at zero, so 0, 30 and 60 all
  // expire at the moment of the answer. A plain unsigned subtraction would wrap for 0 and 30 and
  // give a huge expiry.
  for (std::uint64_t lifetime : {0u, 30u, 60u}) {
    SCOPED_TRACE(lifetime);
    EXPECT_EQ(gmail::token_expiry_ms(5'000, lifetime), 5'000);
  }
  // 61 - 60 leaves one second: 5,000 + 1,000 = 6,000 ms.
  EXPECT_EQ(gmail::token_expiry_ms(5'000, 61), 6'000);
  // Absurd lifetimes stay representable.
  EXPECT_GT(gmail::token_expiry_ms(5'000, UINT64_MAX), 5'000);

  // Registering the same secret again changes its lifetime. With 60 s the entry is already expired
  // when stored, so the second call refreshes although the clock has not moved.
  google.add_refresh_token("1//refresh-a", 60);
  ASSERT_TRUE(token(account()));
  ASSERT_TRUE(token(account()));
  EXPECT_EQ(grants(), 2u);
}

TEST_F(GmailTokenTest, RefreshSendsTheFormInItsFixedOrder) {
  ASSERT_TRUE(token(account()));
  auto reqs = google.requests_to("/token", "POST");
  ASSERT_EQ(reqs.size(), 1u);
  // The whole body is compared as text, so a reordered field fails here. The slashes of the secret
  // must arrive percent-encoded: "1//" becomes "1%2F%2F".
  EXPECT_EQ(reqs[0].body,
            "refresh_token=1%2F%2Frefresh-a&client_id=fake-client-id.apps.example&client_secret=fake-client-secret"
            "&grant_type=refresh_token");
  // The client id and secret travel in the form, not in an Authorization header.
  EXPECT_EQ(reqs[0].header("Authorization"), "");
  // A token request gives up after 30 s, as the sign-in and the docs say.
  auto req = gmail::refresh_request("1//refresh-a");
  EXPECT_EQ(req.connect_timeout_ms, 15'000);
  EXPECT_EQ(req.total_timeout_ms, 30'000);
}

// An error status whose body contains the exact text invalid_grant gives REFRESH_EXPIRED, whatever
// the status or body format. Other error statuses give the status line and the body, and a 200
// that cannot be read names the offending field.
TEST_F(GmailTokenTest, RefreshFailuresHaveTheirTexts) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"invalid_grant in a 400", 400, R"({"error":"invalid_grant","error_description":"Bad"})", "REFRESH_EXPIRED"},
      {"invalid_grant anywhere", 403, "plain text mentioning invalid_grant here", "REFRESH_EXPIRED"},
      {"case matters", 400, R"({"error":"INVALID_GRANT"})", R"(Token refresh 400 Bad Request: {"error":"INVALID_GRANT"})"},
      {"401 without it", 401, R"({"error":"invalid_client"})",
       R"(Token refresh 401 Unauthorized: {"error":"invalid_client"})"},
      {"unregistered status", 599, "busy", "Token refresh 599 <unknown status code>: busy"},
      {"no expires_in", 200, R"({"access_token":"t"})", "missing field `expires_in`"},
      {"no access_token", 200, R"({"expires_in":3600})", "missing field `access_token`"},
      {"negative expires_in", 200, R"({"access_token":"t","expires_in":-1})",
       "invalid type for `expires_in`: integer, expected u64"},
      {"string expires_in", 200, R"({"access_token":"t","expires_in":"3600"})",
       "invalid type for `expires_in`: string, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures the loop's case by reference, so it is good for this iteration only; the next
    // set_override replaces it before another request is made.
    google.set_override([&](const test::FakeRequest& r) -> std::optional<FakeResponse> {
      if (r.path == "/token") return FakeResponse::json(c.status, c.body);
      return std::nullopt;
    });
    auto r = token(account());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
    // Also keeps the cases independent: a cached token would answer the next case without asking
    // the endpoint.
    EXPECT_TRUE(app.state.gmail_tokens.snapshot().empty());
  }

  // A member given twice makes the whole answer unreadable.
  google.set_override([](const test::FakeRequest&) -> std::optional<FakeResponse> {
    return FakeResponse::json(200, R"({"access_token":"a","access_token":"b","expires_in":3600})");
  });
  auto dup = token(account());
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("duplicate field `access_token`"), std::string::npos) << dup.error();

  // A 2xx answer is never searched for "invalid_grant".
  google.set_override([](const test::FakeRequest&) -> std::optional<FakeResponse> {
    return FakeResponse::json(200, R"({"access_token":"ok","expires_in":3600,"note":"invalid_grant"})");
  });
  EXPECT_EQ(token(account()), "ok");
}

TEST_F(GmailTokenTest, DeadRefreshTokenIsRefreshExpiredAndLeavesStaleEntry) {
  // With 30 s left the entry has not expired but is inside the 60 s margin, so it forces a
  // refresh. The refusal must neither hand it out nor erase it.
  app.state.gmail_tokens.with([&](auto& m) { m["acc-1"] = CachedToken{"stale", clock->wall_ms() + 30'000}; });
  auto r = token(account("1//revoked"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "REFRESH_EXPIRED");
  EXPECT_EQ(app.state.gmail_tokens.snapshot().at("acc-1").access_token, "stale");
  // The next call tries again (and an empty secret is sent as it is, for the endpoint to judge).
  auto empty = token(account(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "REFRESH_EXPIRED");
  // One request per call: a refusal is not remembered, so a later call can succeed once the user
  // has signed in again.
  EXPECT_EQ(grants(), 2u);
}

TEST_F(GmailTokenTest, UnreachableTokenEndpointIsATransportError) {
  Settings s = settings();
  s.google_token_url = "http://127.0.0.1:1/token";
  set_settings(s);
  auto r = token(account());
  ASSERT_FALSE(r);
  // Only the prefix is checked, because the rest is the transport's own wording.
  EXPECT_TRUE(r.error().starts_with("Token refresh: ")) << r.error();
}

TEST_F(GmailTokenTest, RotatedRefreshTokenReplacesTheStoredSecret) {
  google.add_refresh_token("1//refresh-a", 3599, /*rotate=*/true);
  google.add_refresh_token("1//other", 3599, /*rotate=*/true);
  // The account has to be stored before the refresh, since a rotated secret is written back only
  // to an account that is still in the list.
  save_accounts(app.handle(), {account()});

  // refresh_access_token hands the new refresh token back and stores nothing itself.
  auto direct = block_on(gmail::refresh_access_token("1//other"));
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->refresh_token.has_value());
  EXPECT_EQ(direct->scope.value_or(""),
            "https://www.googleapis.com/auth/gmail.modify openid https://www.googleapis.com/auth/userinfo.email");
  EXPECT_EQ(load_accounts(app.handle()).at(0).password, "1//refresh-a");

  // Unlike the direct call above, get_valid_token stores the rotated secret itself.
  ASSERT_TRUE(token(account()));
  auto stored = load_accounts(app.handle());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0].password, "1//refresh-a");
  EXPECT_TRUE(stored[0].password.starts_with("1//fake-refresh-"));
  EXPECT_EQ(get_account_secret(app.handle(), "acc-1"), stored[0].password);
  // accounts.json itself never holds the secret.
  EXPECT_EQ(test::read_text(*accounts_path()).find("1//"), std::string::npos);
  // The rotated secret works for the next refresh.
  app.state.gmail_tokens.with([](auto& m) { m.clear(); });
  EXPECT_TRUE(token(stored[0]));
}

// No account is saved first, as if it had been removed while the refresh was out. The caller still
// gets its token, but storing the new secret must not create the account again.
TEST_F(GmailTokenTest, RotationNeverBringsBackARemovedAccount) {
  google.add_refresh_token("1//refresh-a", 3599, /*rotate=*/true);
  ASSERT_TRUE(token(account()));
  EXPECT_TRUE(load_accounts(app.handle()).empty());
}

// ---- profile and small answers ----------------------------------------------------------

TEST_F(GmailTokenTest, ProfileAnswersAndFailures) {
  // get_profile takes the token as an argument and bypasses the cache, so the fake has to be told
  // to accept this one.
  google.allow_access_token("tok");
  google.set_email("someone@example.com");
  auto ok = block_on(gmail::get_profile("tok"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->email_address, "someone@example.com");
  EXPECT_EQ(ok->history_id, std::to_string(google.history_id()));
  auto reqs = google.requests_to("/gmail/v1/users/me/profile", "GET");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");

  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // A 401 is decided by the status alone, hence the body that is not JSON. The other failures
  // carry the body in their text, and historyId must be a JSON string: the number 12 is refused,
  // not converted.
  std::vector<Case> cases = {
      {401, "not json at all", "AUTH_EXPIRED"},
      {403, R"({"error":"forbidden"})", R"(Profile 403 Forbidden: {"error":"forbidden"})"},
      {200, R"({"emailAddress":"a@b.c"})", R"(Parse profile: missing field `historyId`: {"emailAddress":"a@b.c"})"},
      {200, R"({"emailAddress":"a@b.c","historyId":12})",
       R"(Parse profile: invalid type for `historyId`: integer, expected a string: {"emailAddress":"a@b.c","historyId":12})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    google.set_override([&](const test::FakeRequest&) -> std::optional<FakeResponse> {
      return FakeResponse::json(c.status, c.body);
    });
    auto r = block_on(gmail::get_profile("tok"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }

  Settings s = settings();
  s.gmail_api_base = "http://127.0.0.1:1/gmail/v1";
  set_settings(s);
  auto down = block_on(gmail::get_profile("tok"));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("Profile request: ")) << down.error();
}

// A missing field and an explicit null both read as no value, not as an error, while a negative
// estimate fails the whole parse because the field is unsigned.
TEST(GmailAnswers, SendRespAndResp) {
  EXPECT_EQ(gmail::parse_send_resp(R"({"id":"abc","threadId":"t"})")->id, "abc");
  EXPECT_EQ(gmail::parse_send_resp("{}")->id, std::nullopt);
  EXPECT_EQ(gmail::parse_resp(R"({"resultSizeEstimate":7})")->result_size_estimate, 7u);
  EXPECT_EQ(gmail::parse_resp(R"({"resultSizeEstimate":null})")->result_size_estimate, std::nullopt);
  EXPECT_EQ(gmail::parse_resp("{}")->result_size_estimate, std::nullopt);
  EXPECT_FALSE(gmail::parse_resp(R"({"resultSizeEstimate":-1})"));
}

}  // namespace
}  // namespace tovrand
