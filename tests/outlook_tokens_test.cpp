// Outlook access tokens against the fake identity platform: the cache rule, the refresh
// grant's form, the error texts and rotated refresh tokens.
#include <gtest/gtest.h>

#include "outlook/outlook.hpp"
#include "support/fake_graph_fixture.hpp"
#include "util/url.hpp"

namespace tovrand::test {
namespace {

using outlook::get_valid_token;
using outlook::refresh_access_token;

// The fixture adds nothing of its own. gtest builds a new object for each test, and the tests
// reach `graph`, `app` and `clock` through the base class.
class OutlookTokens : public GraphFixture {};

// Returns a copy of the cache entry, so a test can read it after `with` has returned; an id with
// no entry gives nullopt.
std::optional<CachedToken> cached(AppState& st, const std::string& id) {
  return st.outlook_tokens.with([&](auto& m) -> std::optional<CachedToken> {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

// The grant is refused, yet the fake still records the request, and that is what the test
// inspects. Comparing the complete list of names means an extra field, such as a client secret,
// fails as surely as a changed order.
TEST_F(OutlookTokens, RefreshGrantIsAPublicClientFormInFixedOrder) {
  auto r = run_task(refresh_access_token("rt-x"));  // unknown to the fake: refused
  ASSERT_FALSE(r);
  auto reqs = graph.requests_matching("POST", "/consumers/oauth2/v2.0/token");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& body = reqs[0].body;
  std::vector<std::string> names;
  // Walks the form one `&` at a time. For "a=1&b=2" the first pass takes "a=1" and moves pos to 4,
  // the second finds no `&`, takes "b=2" and sets pos to the size. The last field needs that
  // separate case because npos + 1 wraps to 0 and the loop would start over.
  for (std::size_t pos = 0; pos < body.size();) {
    auto amp = body.find('&', pos);
    auto part = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    names.push_back(part.substr(0, part.find('=')));
    pos = amp == std::string::npos ? body.size() : amp + 1;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"refresh_token", "client_id", "grant_type", "scope"}));
  EXPECT_NE(body.find("client_id=fake-client-id&grant_type=refresh_token&scope="), std::string::npos);
  // The substring runs to the end of the body, which is the scope value only because scope is the
  // last field.
  auto scope = body.substr(body.find("scope=") + 6);
  EXPECT_EQ(percent_decode(scope, true),
            "https://graph.microsoft.com/User.Read https://graph.microsoft.com/Mail.ReadWrite "
            "https://graph.microsoft.com/Mail.Send https://graph.microsoft.com/Contacts.Read offline_access");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].header("Authorization"), "");
}

TEST_F(OutlookTokens, RefusalsAndUnreadableAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // REFRESH_EXPIRED is not tied to `invalid_grant` alone: the second row reaches it without that
  // code. Other refusals keep their status line and body in the text, and a 200 answer still fails
  // when a field is missing, negative or repeated.
  const std::vector<Case> cases = {
      {400, R"({"error":"invalid_grant","error_description":"AADSTS70000"})", "REFRESH_EXPIRED"},
      {400, R"({"error":"interaction_required","error_description":"AADSTS70008: expired"})", "REFRESH_EXPIRED"},
      {400, R"({"error":"invalid_request"})", R"(Token refresh 400 Bad Request: {"error":"invalid_request"})"},
      {503, "busy", "Token refresh 503 Service Unavailable: busy"},
      // "invalid_grant" counts only in a refusal, and only in this exact spelling.
      {400, R"({"error":"Invalid_Grant"})", R"(Token refresh 400 Bad Request: {"error":"Invalid_Grant"})"},
      {200, R"({"token_type":"Bearer","expires_in":3600})", "missing field `access_token`"},
      {200, R"({"access_token":"a"})", "missing field `expires_in`"},
      {200, R"({"access_token":"a","expires_in":-5})", "invalid value for `expires_in`: -5, expected u64"},
      {200, R"({"access_token":"a","access_token":"b","expires_in":1})", "duplicate field `access_token`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Captures the row by reference, which holds because each request finishes within its own pass
    // and the handler is replaced before the next request.
    graph.set_interceptor([&](const FakeRequest&) {
      return std::optional<FakeResponse>(FakeResponse{c.status, c.body});
    });
    auto r = run_task(refresh_access_token("rt-1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
  graph.set_interceptor([](const FakeRequest&) {
    return std::optional<FakeResponse>(FakeResponse{200, R"({"access_token":"a","expires_in":3600,"extra":1})"});
  });
  // An unknown field is ignored, and an answer without `refresh_token` is a success that leaves
  // the optional empty.
  auto ok = run_task(refresh_access_token("rt-1"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->access_token, "a");
  EXPECT_FALSE(ok->refresh_token);
}

TEST_F(OutlookTokens, UnreachableEndpointIsATransportError) {
  Settings s = settings();
  s.ms_authority_base = "http://127.0.0.1:1/consumers/oauth2/v2.0";
  set_settings(s);
  auto r = run_task(refresh_access_token("rt-1"));
  ASSERT_FALSE(r);
  // Only the prefix is compared, since the rest of the text depends on how the connection failed.
  EXPECT_TRUE(r.error().starts_with("Token refresh: ")) << r.error();
}

TEST_F(OutlookTokens, CacheHandsOutOnlyTokensValidForMoreThanAMinute) {
  Account acc = outlook_account();
  const std::int64_t now = clock->wall_ms();

  // Expiring exactly at now + 60 s: refreshed.
  app.state.outlook_tokens.with([&](auto& m) { m["acc-1"] = CachedToken{"old", now + 60'000}; });
  auto t1 = run_task(get_valid_token(app.handle(), acc));
  ASSERT_TRUE(t1) << t1.error();
  EXPECT_NE(*t1, "old");
  EXPECT_EQ(graph.token_requests(), 1u);
  // The stored expiry is already 60 s short of a one-hour lifetime: 3,600,000 - 60,000 = 3,540,000
  // ms.
  EXPECT_EQ(cached(app.state, "acc-1")->expires_at_ms, now + 3'540'000);

  // Handed out while the expiry lies more than 60 s ahead, refreshed after.
  clock->advance(std::chrono::milliseconds(3'479'999));
  EXPECT_EQ(*run_task(get_valid_token(app.handle(), acc)), *t1);
  EXPECT_EQ(graph.token_requests(), 1u);
  clock->advance(std::chrono::milliseconds(1));
  auto t2 = run_task(get_valid_token(app.handle(), acc));
  EXPECT_NE(*t2, *t1);
  EXPECT_EQ(graph.token_requests(), 2u);
}

// Taking 60 s off a 30 s lifetime would give an expiry in the past, so it is held at the current
// time. The new token goes to its caller without passing the cache rule; otherwise such an account
// would never get one.
TEST_F(OutlookTokens, ShortLifetimeIsUsedOnceAndRefreshedNextTime) {
  Account acc = outlook_account();
  graph.set_expires_in(30);
  auto t1 = run_task(get_valid_token(app.handle(), acc));
  ASSERT_TRUE(t1);
  EXPECT_EQ(cached(app.state, "acc-1")->expires_at_ms, clock->wall_ms());
  auto t2 = run_task(get_valid_token(app.handle(), acc));
  ASSERT_TRUE(t2);
  EXPECT_NE(*t1, *t2);
  EXPECT_EQ(graph.token_requests(), 2u);
}

TEST_F(OutlookTokens, FailedRefreshKeepsTheStaleEntry) {
  Account acc = outlook_account();
  graph.revoke_refresh_token("rt-1");
  app.state.outlook_tokens.with([&](auto& m) { m["acc-1"] = CachedToken{"stale", clock->wall_ms() - 1}; });
  auto r = run_task(get_valid_token(app.handle(), acc));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "REFRESH_EXPIRED");
  EXPECT_EQ(cached(app.state, "acc-1")->access_token, "stale");
  // The result is ignored because only the request count matters: a failure is not remembered, so
  // the next call asks the endpoint again.
  run_task(get_valid_token(app.handle(), acc));
  EXPECT_EQ(graph.token_requests(), 2u);
}

// Microsoft rotates refresh tokens; keeping the first one would lose the account once it
// stops being accepted.
TEST_F(OutlookTokens, RotatedRefreshTokenReplacesTheStoredOne) {
  Account acc = outlook_account("acc-1", "rt-1", /*rotate=*/true);
  // The account has to be registered, since a rotated token is stored only for an account that
  // still exists.
  register_accounts({acc});

  ASSERT_TRUE(run_task(get_valid_token(app.handle(), acc)));
  // A single live token shows that the rotation retired "rt-1" in the fake.
  auto live = graph.live_refresh_tokens();
  ASSERT_EQ(live.size(), 1u);
  const std::string rotated = *live.begin();
  EXPECT_NE(rotated, "rt-1");
  EXPECT_EQ(get_account_secret(app.handle(), "acc-1"), rotated);
  EXPECT_EQ(registry().at(0).password, rotated);
  // accounts.json never holds the secret.
  EXPECT_EQ(read_text(*accounts_path()).find(rotated), std::string::npos);

  // A long-lived copy of the account (the watcher's) still holds "rt-1": the next refresh
  // uses the stored token and succeeds.
  app.state.outlook_tokens.with([](auto& m) { m.clear(); });
  // With the cache still filled, this call would return the first access token and send no grant,
  // proving nothing about the stored refresh token.
  auto again = run_task(get_valid_token(app.handle(), acc));
  ASSERT_TRUE(again) << again.error();
}

// The caller still gets its access token; only the write of the rotated one is skipped, so a late
// answer cannot bring back a deleted account.
TEST_F(OutlookTokens, RotatedTokenOfARemovedAccountIsNotStored) {
  Account acc = outlook_account("acc-1", "rt-1", /*rotate=*/true);
  register_accounts({});
  ASSERT_TRUE(run_task(get_valid_token(app.handle(), acc)));
  EXPECT_FALSE(get_account_secret(app.handle(), "acc-1"));
  EXPECT_TRUE(registry().empty());
}

// The user reconnects the account while a refresh is under way: the token the reconnect
// stored is the account's now, and the rotated answer to the older token must not replace it.
TEST_F(OutlookTokens, RotationDuringAReconnectKeepsTheReconnectedToken) {
  Account acc = outlook_account("acc-1", "rt-1", /*rotate=*/true);
  register_accounts({acc});
  AppHandle h = app.handle();
  // Saves the reconnected account after the grant with "rt-1" was sent but before its answer
  // exists, then returns nullopt so the fake answers as usual with a rotated token.
  graph.set_interceptor([h, acc](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.method == "POST" && r.path.find("/token") != std::string::npos) {
      Account reconnected = acc;
      reconnected.password = "rt-reconnected";
      save_accounts(h, {reconnected});
    }
    return std::nullopt;
  });
  ASSERT_TRUE(run_task(get_valid_token(app.handle(), acc)));
  graph.set_interceptor(nullptr);
  EXPECT_EQ(get_account_secret(app.handle(), "acc-1"), "rt-reconnected");
  EXPECT_EQ(registry().at(0).password, "rt-reconnected");
}

// Calls the parsers directly, with no fake server. A null `mail` reads as absent and unknown keys
// are skipped, but a repeated key or a missing `id` is an error.
TEST(OutlookTokenAnswers, ProfileAndDraftShapes) {
  auto p = outlook::read_user_profile(R"({"@odata.context":"x","mail":null,"userPrincipalName":"u@live.test"})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->mail);
  EXPECT_EQ(p->user_principal_name, "u@live.test");
  EXPECT_FALSE(outlook::read_user_profile(R"({"mail":"a","mail":"b"})"));
  EXPECT_EQ(outlook::read_draft(R"({"id":"d1","subject":"RE: x"})")->id, "d1");
  EXPECT_EQ(outlook::read_draft("{}").error(), "missing field `id`");
}

}  // namespace
}  // namespace tovrand::test
