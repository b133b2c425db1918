/*
 * Runs the `connect_icloud_account` and `check_account` commands through a headless app, with
 * Dovecot answering IMAP and a fake HTTP server standing in for the Gmail and Graph endpoints. The
 * fixture resets the account globals and points the settings at the local servers before each
 * test. The tests then compare a command's answer with what it left behind: accounts.json, the
 * stored secret, the emitted events and the watcher table.
 */
#include <gtest/gtest.h>

#include "accounts/account.hpp"
#include "accounts/hooks.hpp"
#include "accounts/secrets.hpp"
#include "config/settings.hpp"
#include "support/accounts_test_support.hpp"
#include "support/dovecot.hpp"
#include "support/fake_http_server.hpp"
#include "support/headless_app.hpp"
#include "util/clock.hpp"

using namespace tovrand;
using test::make_account;

namespace {

// Waits for work done on another thread: up to 2500 polls 2 ms apart, so about 5 seconds before it
// gives up. The predicate is asked once more after the loop, so a condition that turns true during
// the last sleep still counts.
template <class F>
bool eventually(F pred) {
  for (int i = 0; i < 2500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return pred();
}

// iCloud connect and the account check against a real IMAP server on loopback.
class ConnectIcloud : public ::testing::Test {
 protected:
  // The order matters: `set_settings` replaces the settings as a whole, so Dovecot's own entries
  // have to go in after it.
  void SetUp() override {
    test::reset_account_globals();
    set_settings(test::loopback_only_settings());
    dovecot.use_in_settings();
  }
  // Watchers a test started are aborted first, while the settings they run with are still in
  // force.
  void TearDown() override {
    for (auto& [id, h] : app.state.watchers.snapshot()) h.abort();
    set_settings(Settings{});
    test::reset_account_globals();
  }
  AppHandle h() { return app.handle(); }
  // Copies the handle out inside `with`, so no iterator into the table outlives the call; nullopt
  // means the id has no watcher.
  std::optional<TaskHandle> watcher(const std::string& id) {
    return app.state.watchers.with([&](auto& t) -> std::optional<TaskHandle> {
      auto it = t.find(id);
      if (it == t.end()) return std::nullopt;
      return it->second;
    });
  }
  // Declared before the app, so destroyed after it: the server is still there while the app shuts
  // down.
  test::Dovecot dovecot;
  test::HeadlessApp app;
};

TEST_F(ConnectIcloud, StoresTheAccountAndItsPasswordAndStartsItsWatcher) {
  int tray_refreshes = 0;
  set_refresh_tray_hook([&](const AppHandle&) { ++tray_refreshes; });
  auto r = app.call("connect_icloud_account", {{"email", "me@example.com"}, {"password", "pass"}});
  // The hook captures a local by reference. It is cleared before the first ASSERT, whose early
  // return would otherwise leave it pointing at a dead counter.
  set_refresh_tray_hook(nullptr);
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(tray_refreshes, 1) << "the tray shows the accounts' modes";
  const std::string id = r.value["id"];
  EXPECT_EQ(id.size(), 36u);
  // The whole object is compared, so an added field, such as the password, fails too. The id is
  // new on each run and is spliced in; the doubled braces are fmt's escape for single ones.
  EXPECT_EQ(r.value, Json::parse(fmt::format(
                         R"({{"id":"{}","provider":"icloud","email":"me@example.com","status":"connected","enabled":true,)"
                         R"("contactsSyncEnabled":true,"contactsScopeGranted":true,"sendScopeGranted":true,"statusMessage":""}})",
                         id)));
  auto added = app.shell.events_named("account:added");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(parse_json_strict(added[0].payload_json).value(), r.value);
  auto stored = load_accounts(h());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].password, "pass");
  // Searched with both quotes, so a key such as "password" would not match, only the bare value.
  EXPECT_EQ(test::read_text(app.data_dir() / "accounts.json").find("\"pass\""), std::string::npos);
  ASSERT_TRUE(watcher(id));

  // The same address again, in other letter case: same id, settings kept, watcher replaced.
  ASSERT_TRUE(app.call("update_account_preferences", {{"id", id}, {"mode", "learning"}}).ok);
  // The lookup ignores letter case, but the address is then stored as typed this time.
  auto again = app.call("connect_icloud_account", {{"email", "ME@Example.com"}, {"password", "pass"}});
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value["id"], id);
  EXPECT_EQ(again.value["mode"], "learning");
  stored = load_accounts(h());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].email, "ME@Example.com");
  // The replacement watcher connects on its own (the first was aborted by the swap).
  auto connecting = [&] {
    std::size_t n = 0;
    for (auto& e : app.shell.events_named("account:status"))
      if (parse_json_strict(e.payload_json).value() == Json{{"id", id}, {"status", "connecting"}, {"message", nullptr}}) ++n;
    return n;
  };
  // Events pile up over the test, so a count of one could still be the first watcher's.
  EXPECT_TRUE(eventually([&] { return connecting() >= 2; }));
  EXPECT_EQ(app.state.watchers.snapshot().size(), 1u);
}

TEST_F(ConnectIcloud, AnAddressOfAnotherProviderIsRefusedBeforeAnyLogin) {
  // Stored with capitals and asked for without: the clash is found regardless of case, and the
  // refusal quotes the address as typed.
  save_accounts(h(), {make_account("g", "gmail", "Me@Example.com")});
  const std::string before = test::read_text(app.data_dir() / "accounts.json");
  auto r = app.call("connect_icloud_account", {{"email", "me@example.com"}, {"password", "pass"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value,
            "me@example.com is already connected as Gmail. Remove that account first if you want to reconnect it as "
            "iCloud.");
  EXPECT_EQ(test::read_text(app.data_dir() / "accounts.json"), before);
  EXPECT_TRUE(app.shell.events_named("account:added").empty());
}

TEST_F(ConnectIcloud, CheckAccountAnswersTheInboxTotal) {
  // Two messages delivered with one flag value and one with the other: 2 + 1 gives the 3 expected
  // below.
  dovecot.deliver({test::TestMessage{}.text(), test::TestMessage{}.text()}, "INBOX", 0, true, "me@example.com");
  dovecot.deliver({test::TestMessage{}.text()}, "INBOX", 0, false, "me@example.com");
  auto r = app.call("connect_icloud_account", {{"email", "me@example.com"}, {"password", "pass"}});
  ASSERT_TRUE(r.ok) << r.value;
  auto n = app.call("check_account", {{"accountId", r.value["id"]}});
  ASSERT_TRUE(n.ok) << n.value;
  EXPECT_EQ(n.value, 3) << "read and unread together";

  save_accounts(h(), {make_account("nopw", "icloud", "x@icloud.com")});
  EXPECT_EQ(app.call("check_account", {{"accountId", "nopw"}}).value,
            "No password stored. Please remove and re-add the account");
  // Unlike addresses, ids are matched by exact case.
  EXPECT_EQ(app.call("check_account", {{"accountId", "Nopw"}}).value, "Account Nopw not found");
}

TEST_F(ConnectIcloud, CheckAccountOfOAuthAccountsUsesTheProviderToken) {
  // Each token opens only its own mailbox path, and the two counts differ (4 and 9), so an answer
  // shows which provider was asked. Anything else falls through to the 401.
  test::FakeHttpServer api([](const test::FakeRequest& r) {
    if (r.path == "/token") return test::FakeResponse::json(400, R"({"error":"invalid_grant"})");
    if (r.path == "/gmail/v1/users/me/messages" && r.header("Authorization") == "Bearer access-g")
      return test::FakeResponse::json(200, R"({"resultSizeEstimate":4})");
    if (r.path == "/v1.0/me/mailFolders/Inbox" && r.header("Authorization") == "Bearer access-o")
      return test::FakeResponse::json(200, R"({"unreadItemCount":9})");
    return test::FakeResponse::json(401, R"({"error":"unauthorized"})");
  });
  // Starts from a copy of the current settings, so the fixture's other values stay as they are.
  Settings s = settings();
  s.gmail_api_base = api.base_url() + "/gmail/v1";
  s.graph_api_base = api.base_url() + "/v1.0";
  s.google_token_url = api.base_url() + "/token";
  set_settings(s);
  Account g = make_account("g", "gmail", "g@gmail.com");
  g.password = "refresh-g";
  Account g2 = make_account("g2", "gmail", "g2@gmail.com");
  g2.password = "revoked-refresh";
  Account o = make_account("o", "outlook", "o@live.com");
  o.password = "refresh-o";
  save_accounts(h(), {g, g2, o});
  // One hour ahead on the app's own clock, so the cached tokens of g and o are still valid.
  // Account g2 gets no cached token and has to go to `/token`, which refuses it.
  const std::int64_t later = app_clock().wall_ms() + 3'600'000;
  app.state.gmail_tokens.with([&](auto& m) { m["g"] = CachedToken{"access-g", later}; });
  app.state.outlook_tokens.with([&](auto& m) { m["o"] = CachedToken{"access-o", later}; });

  EXPECT_EQ(app.call("check_account", {{"accountId", "g"}}).value, 4);
  EXPECT_EQ(app.call("check_account", {{"accountId", "o"}}).value, 9);
  auto refused = app.call("check_account", {{"accountId", "g2"}});
  EXPECT_FALSE(refused.ok) << "no access token: the getter's failure, never a count";
  // The refused token request is the last one made: no mailbox call follows it.
  EXPECT_EQ(api.requests().back().path, "/token");
}

// Last: a failed login makes Dovecot slow down the logins that follow.
TEST_F(ConnectIcloud, AWrongPasswordFailsWithTheServersMessageAndStoresNothing) {
  auto r = app.call("connect_icloud_account", {{"email", "me@example.com"}, {"password", "wrong"}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.value.get<std::string>().find("AUTHENTICATIONFAILED"), std::string::npos) << r.value;
  // The data directory starts without the file, so a failed login must not even create an empty
  // list.
  EXPECT_FALSE(std::filesystem::exists(app.data_dir() / "accounts.json"));
  EXPECT_FALSE(get_account_secret(h(), "any"));
  EXPECT_TRUE(app.shell.events_named("account:added").empty());
  EXPECT_EQ(app.state.watchers.snapshot().size(), 0u);
}

}  // namespace
