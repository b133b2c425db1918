/*
 * Runs the account commands against a headless app and checks what they leave behind: the reply,
 * accounts.json, the events and the running watchers. Tests seed accounts with save_accounts, act
 * mostly through app.call, and read back with load_accounts or the raw file text. Settings, hooks
 * and account globals are process-wide, so the Commands fixture resets them around each test.
 * Removal builds on it with a fake revocation server and hooks that write to one shared trace,
 * which lets a test compare the order of the removal steps as a plain list.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "accounts/account.hpp"
#include "accounts/hooks.hpp"
#include "accounts/secrets.hpp"
#include "accounts/watchers.hpp"
#include "config/settings.hpp"
#include "support/accounts_test_support.hpp"
#include "support/fake_http_server.hpp"
#include "support/headless_app.hpp"
#include "support/unwritable.hpp"

using namespace tovrand;
using test::make_account;

namespace {

// A watcher for the tests' own provider: records starts and waits (on a real timer) until aborted.
std::atomic<int> g_watcher_starts{0};
// Registered during static initialization, before the tests run. The timer's hour outlasts a test,
// so a finished handle means that the watcher was aborted and did not just run out.
const WatcherRegistrar cmd_test_watcher("cmd-test", [](AppHandle, Account) -> Task<void> {
  ++g_watcher_starts;
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
});

template <class F>
bool eventually(F pred) {
  // Waits up to about five seconds (2500 sleeps of 2 ms), because a watcher starts and ends apart
  // from the command that asked for it.
  for (int i = 0; i < 2500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Asked once more, so that a condition met during the last sleep still counts. The predicate may
  // therefore run again after it was already true, and must not change anything.
  return pred();
}

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset_account_globals();
    set_settings(test::loopback_only_settings());
    g_watcher_starts = 0;
  }
  void TearDown() override {
    // Without the abort each watcher would sit on its timer for an hour.
    for (auto& [id, h] : app.state.watchers.snapshot()) h.abort();
    // Hooks set by the tests capture the fixture or local counters by reference, so none may stay
    // set once the test is over.
    set_contact_source_removal_hook(nullptr);
    set_auto_reply_state_removal_hook(nullptr);
    set_briefings_removal_hook(nullptr);
    set_refresh_tray_hook(nullptr);
    set_settings(Settings{});
    test::reset_account_globals();
  }
  AppHandle h() { return app.handle(); }
  std::string registry_text() { return test::read_text(app.data_dir() / "accounts.json"); }
  bool has_watcher(const std::string& id) {
    return app.state.watchers.with([&](auto& t) { return t.count(id) > 0; });
  }
  // GoogleTest builds a new fixture object for each test, so recorded events start empty. The
  // account globals live outside the app, which is why SetUp and TearDown reset them separately.
  test::HeadlessApp app;
};

TEST_F(Commands, GetAccountsNeverCarriesASecret) {
  Account a = make_account("a", "gmail", "a@x.co");
  a.password = "tok-a";
  a.mode = "live";
  save_accounts(h(), {a, make_account("b", "icloud", "b@x.co")});
  auto r = app.call("get_accounts");
  ASSERT_TRUE(r.ok);
  // The whole reply is compared, so an added member fails here whatever its name, not only one
  // called password. Account b has no mode, and the member is left out instead of being sent as
  // null.
  EXPECT_EQ(r.value.dump(),
            R"([{"id":"a","provider":"gmail","email":"a@x.co","status":"connected","enabled":true,"mode":"live","contactsSyncEnabled":true,"statusMessage":""},)"
            R"({"id":"b","provider":"icloud","email":"b@x.co","status":"connected","enabled":true,"contactsSyncEnabled":true,"statusMessage":""}])");
}

TEST_F(Commands, UpdatePreferencesChangesOnlyTheNamedMembers) {
  Account a = make_account("a", "cmd-test", "a@x.co");
  a.auto_unsubscribe_enabled = true;
  a.auto_reply_template = "old";
  a.password = "pw";
  save_accounts(h(), {a});
  int tray_refreshes = 0;
  set_refresh_tray_hook([&](const AppHandle&) { ++tray_refreshes; });

  auto r = app.call("update_account_preferences",
                    {{"id", "a"}, {"mode", "learning"}, {"autoReplyEnabled", true},
                     {"autoReplyCategories", {"newsletters", "receipts"}}, {"autoReplyTemplate", "  Away until Monday  "}});
  ASSERT_TRUE(r.ok) << r.value;
  Account now = load_accounts(h()).at(0);
  EXPECT_EQ(now.mode, "learning");
  // This tests whether the optional holds a value, not whether the value is true: leaving the
  // member out of the request empties it. The mode follows another rule and keeps its value when
  // absent, as the second call below shows.
  EXPECT_FALSE(now.auto_unsubscribe_enabled) << "a missing autoUnsubscribeEnabled clears the member";
  EXPECT_EQ(now.auto_reply_enabled, true);
  EXPECT_EQ(now.auto_reply_categories, (std::vector<std::string>{"newsletters", "receipts"}));
  EXPECT_EQ(now.auto_reply_template, "  Away until Monday  ");
  EXPECT_EQ(now.password, "pw");
  EXPECT_EQ(r.value, account_to_page_json(h(), now));
  auto ev = app.shell.events_named("account:updated");
  ASSERT_EQ(ev.size(), 1u);
  // Both sides are compared as parsed JSON, so the event must say the same as the reply while its
  // text layout stays open.
  EXPECT_EQ(parse_json_strict(ev[0].payload_json).value(), r.value);
  EXPECT_EQ(ev[0].payload_json.find("password"), std::string::npos);
  EXPECT_EQ(tray_refreshes, 1);

  // The template ends in U+00A0 (bytes C2 A0), so a trim that knew only ASCII white space would
  // take it for text and store it.
  ASSERT_TRUE(app.call("update_account_preferences",
                       {{"id", "a"}, {"autoUnsubscribeEnabled", false}, {"autoReplyTemplate", " \t\n\xC2\xA0"}})
                  .ok);
  now = load_accounts(h()).at(0);
  // An empty optional does not equal false, so this passes only when false was really stored, in
  // contrast to the cleared member above.
  EXPECT_EQ(now.auto_unsubscribe_enabled, false);
  EXPECT_FALSE(now.auto_reply_template) << "white space only clears the template";
  EXPECT_EQ(now.mode, "learning") << "an absent mode stays";
  EXPECT_EQ(g_watcher_starts.load(), 0) << "no change of enabled: no watcher change";
}

TEST_F(Commands, UpdatePreferencesFailuresChangeNothing) {
  Account a = make_account("a", "cmd-test", "a@x.co");
  a.auto_unsubscribe_enabled = true;
  save_accounts(h(), {a});
  const std::string before = registry_text();

  // Two valid changes travel with one bad mode, so a command that applied members as it read them
  // would leave a trace in the file. "Live" also shows that modes are case-sensitive.
  auto r = app.call("update_account_preferences", {{"id", "a"}, {"enabled", false}, {"autoUnsubscribeEnabled", false},
                                                   {"mode", "Live"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, R"(Invalid account mode: Live (must be "learning" or "live"))");
  // Both the id and the mode are wrong here, and the answer names the account: the lookup comes
  // before the mode check. Ids are case-sensitive too, since "a" exists.
  r = app.call("update_account_preferences", {{"id", "A"}, {"mode", "nope"}});
  EXPECT_EQ(r.value, "Account A not found");
  EXPECT_EQ(registry_text(), before);
  EXPECT_TRUE(app.shell.events().empty());
}

// The OS text a refused registry write carries: an immutable file, or a folder without
// write permission where the immutable attribute cannot be set.
bool is_refused_save(const std::string& text, std::string_view file) {
  std::string head = fmt::format("Could not save {}: ", file);
  return text == head + std::strerror(EPERM) || text == head + std::strerror(EACCES);
}

// With accounts.json unwritable every change is refused with the write's error, nothing is
// announced, no watcher moves, and the registry stays what the file holds.
TEST_F(Commands, ChangesThatCannotBeSavedAreRefused) {
  Account a = make_account("a", "cmd-test", "a@x.co");
  a.password = "pw";
  save_accounts(h(), {a});
  int tray_refreshes = 0;
  set_refresh_tray_hook([&](const AppHandle&) { ++tray_refreshes; });
  const std::string before = registry_text();
  {
    // The file is unwritable only until the end of this block; the last call of the test needs it
    // writable again.
    test::Unwritable frozen(app.data_dir() / "accounts.json");
    if (!frozen.active()) GTEST_SKIP() << "no way to make accounts.json unwritable here";
    // The rows go through two commands and touch different members. The one that clears enabled
    // matters most, as it would also act on the watcher if the save went through.
    const std::vector<std::pair<std::string, Json>> calls = {
        {"update_account_preferences", {{"id", "a"}, {"mode", "learning"}}},
        {"update_account_preferences", {{"id", "a"}, {"enabled", false}}},
        {"update_account_preferences", {{"id", "a"}, {"autoReplyEnabled", true}, {"autoReplyTemplate", "Away"}}},
        {"contacts_set_account_sync_enabled", {{"accountEmail", "a@x.co"}, {"enabled", false}}},
    };
    for (const auto& [cmd, args] : calls) {
      auto r = app.call(cmd, args);
      EXPECT_FALSE(r.ok) << cmd << " " << args.dump();
      EXPECT_TRUE(is_refused_save(r.value.get<std::string>(), "accounts.json")) << r.value;
    }
    // This function is called directly and not as a command, so its error arrives in a Result and
    // not in a reply.
    auto tray = set_account_mode(h(), "all", "learning");
    ASSERT_FALSE(tray);
    EXPECT_TRUE(is_refused_save(tray.error(), "accounts.json")) << tray.error();
    // Compares every member that Account's equality covers, so a change made in memory ahead of
    // the refused write would show up here.
    EXPECT_EQ(load_accounts(h()).at(0), a) << "the registry is what the file holds";
  }
  EXPECT_EQ(registry_text(), before);
  EXPECT_TRUE(app.shell.events().empty());
  EXPECT_EQ(tray_refreshes, 0);
  EXPECT_EQ(g_watcher_starts.load(), 0);
  EXPECT_FALSE(has_watcher("a"));

  // Once the file can be written again the same change lands.
  ASSERT_TRUE(app.call("update_account_preferences", {{"id", "a"}, {"mode", "learning"}}).ok);
  EXPECT_EQ(load_accounts(h()).at(0).mode, "learning");
}

TEST_F(Commands, EnabledSwitchStartsAndStopsTheWatcher) {
  Account a = make_account("a", "cmd-test", "a@x.co");
  a.enabled = false;
  a.password = "pw";
  save_accounts(h(), {a});

  ASSERT_TRUE(app.call("update_account_preferences", {{"id", "a"}, {"enabled", true}}).ok);
  ASSERT_TRUE(eventually([] { return g_watcher_starts.load() == 1; }));
  // The first watcher's handle is kept, so a restart that put another one under the same id could
  // not go unnoticed.
  auto first = app.state.watchers.snapshot().at("a");
  ASSERT_TRUE(app.call("update_account_preferences", {{"id", "a"}, {"enabled", true}, {"mode", "live"}}).ok);
  // A null enabled counts as not given: the account stays enabled and its watcher keeps running.
  ASSERT_TRUE(app.call("update_account_preferences", {{"id", "a"}, {"enabled", nullptr}}).ok);
  // A wrong second start would arrive with a delay, so it gets a moment to show itself; polling
  // with eventually() cannot prove that something does not happen.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(g_watcher_starts.load(), 1) << "already enabled: no second watcher, no restart";
  EXPECT_FALSE(first.finished());

  // The token is planted by hand under an account of another provider, so disabling must drop it
  // by id, whatever the provider is.
  app.state.gmail_tokens.with([](auto& m) { m["a"] = CachedToken{"t", 1}; });
  ASSERT_TRUE(app.call("update_account_preferences", {{"id", "a"}, {"enabled", false}}).ok);
  // The entry is gone by the time the command answers, but the coroutine behind it may still be
  // unwinding, hence the polling for the handle below.
  EXPECT_FALSE(has_watcher("a"));
  EXPECT_TRUE(eventually([&] { return first.finished(); }));
  EXPECT_FALSE(app.state.gmail_tokens.with([](auto& m) { return m.count("a") > 0; }));
}

// ---- remove_account -----------------------------------------------------------------

struct RemovalTrace {
  // The server's handler and the hooks may append from different threads, hence the lock in add().
  // The tests read steps directly, after the command has answered.
  std::mutex mu;
  std::vector<std::string> steps;
  void add(std::string s) {
    std::lock_guard lk(mu);
    steps.push_back(std::move(s));
  }
};

class Removal : public Commands {
 protected:
  void SetUp() override {
    // The base goes first because it resets the settings and globals that the lines below then
    // replace.
    Commands::SetUp();
    // The handler reads revoke_status at each request, so a test can change the answer without a
    // new server.
    google = std::make_unique<test::FakeHttpServer>([this](const test::FakeRequest& r) {
      trace.add("revoke " + r.body);
      return test::FakeResponse::json(revoke_status, "{}");
    });
    Settings s = test::loopback_only_settings();
    s.google_revoke_url = google->base_url() + "/revoke";
    set_settings(s);
    // Each hook records what the earlier steps had already done when it ran.
    set_contact_source_removal_hook([this](const AppHandle& app, const std::string& provider, const std::string& email) {
      // Secret and watcher are looked up under the fixed id "g", not the account being removed. A
      // test that removes another account can thus see that those of "g" are still there.
      trace.add(fmt::format("contacts {}:{} secret={} watcher={}", provider, email,
                            get_account_secret(app, "g").value_or("none"), has_watcher("g")));
      return Status{};
    });
    // The hook is a coroutine and takes its arguments by value, so they live in its frame and do
    // not depend on the caller's objects.
    set_auto_reply_state_removal_hook([this](AppHandle, std::string id) -> Task<Status> {
      trace.add(fmt::format("auto_reply {} watcher={}", id, has_watcher(id)));
      co_return Status{};
    });
    set_briefings_removal_hook([this](const AppHandle&, const std::string& id) {
      trace.add("briefings " + id);
      return Status{};
    });
    set_refresh_tray_hook([this](const AppHandle&) { trace.add("tray"); });
  }
  void seed() {
    Account g = make_account("g", "gmail", "g@gmail.com");
    g.password = "1//google-refresh";
    Account o = make_account("o", "outlook", "o@live.com");
    o.password = "ms-refresh";
    save_accounts(h(), {g, o});
    // The watcher runs under the Gmail account's id but with the test provider, so removing "g"
    // has a real watcher to stop and no Gmail watcher is needed.
    start_account_watcher(h(), [] {
      Account w = make_account("g", "cmd-test", "g@gmail.com");
      return w;
    }());
    app.state.gmail_tokens.with([](auto& m) { m["g"] = CachedToken{"access", 1}; });
  }
  std::unique_ptr<test::FakeHttpServer> google;
  int revoke_status = 200;
  RemovalTrace trace;
};

TEST_F(Removal, RunsEveryStepInItsFixedOrder) {
  seed();
  auto r = app.call("remove_account", {{"id", "g"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, Json(nullptr));
  // The text of each step shows the state it found. The secret is gone before the contacts step
  // while the watcher still runs, and the watcher is gone before the auto-reply step. In the form
  // body each '/' (0x2F) of the token becomes %2F.
  EXPECT_EQ(trace.steps, (std::vector<std::string>{"revoke token=1%2F%2Fgoogle-refresh",
                                                    "contacts gmail:g@gmail.com secret=none watcher=true",
                                                    "auto_reply g watcher=false", "briefings g", "tray"}));
  auto accounts = load_accounts(h());
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].id, "o");
  EXPECT_FALSE(app.state.gmail_tokens.with([](auto& m) { return m.count("g") > 0; }));
  auto removed = app.shell.events_named("account:removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].payload_json, R"({"id":"g"})");
  EXPECT_EQ(read_account_aliases(h())["g"], "g@gmail.com") << "the alias outlives the account";
  EXPECT_EQ(google->requests().at(0).header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(Removal, FailedRevocationDoesNotStopIt) {
  for (int status : {500, 400}) {
    // Both rounds share one fixture, so the globals are cleared by hand before the accounts are
    // seeded again.
    test::reset_account_globals();
    trace.steps.clear();
    revoke_status = status;
    seed();
    ASSERT_TRUE(app.call("remove_account", {{"id", "g"}}).ok);
    // One revocation, three hooks and the tray make five. A refused revocation that was tried
    // again would add a sixth entry.
    EXPECT_EQ(trace.steps.size(), 5u) << status;
  }
  // No network at all.
  Settings s = test::loopback_only_settings();
  s.google_revoke_url = "http://127.0.0.1:1/revoke";
  set_settings(s);
  trace.steps.clear();
  seed();
  ASSERT_TRUE(app.call("remove_account", {{"id", "g"}}).ok);
  // The revoke entry is written by the fake server, which is not reached this time, so only the
  // three hooks and the tray remain.
  EXPECT_EQ(trace.steps.size(), 4u);
  // The recorded events are not cleared between rounds: one each for 500, 400 and the unreachable
  // server.
  EXPECT_EQ(app.shell.events_named("account:removed").size(), 3u);
}

TEST_F(Removal, UnknownIdStillClearsWhatIsKeptUnderIt) {
  seed();
  // The secret and the watcher are stored under an id that the registry does not hold, as
  // leftovers would be.
  store_account_secret(h(), "ghost", "orphan-secret");
  start_account_watcher(h(), make_account("ghost", "cmd-test", "x@y.co"));
  const std::string before = registry_text();
  auto r = app.call("remove_account", {{"id", "ghost"}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, Json(nullptr));
  EXPECT_EQ(registry_text(), before);
  EXPECT_FALSE(get_account_secret(h(), "ghost"));
  EXPECT_FALSE(has_watcher("ghost"));
  // The revocation and contacts steps are absent, as no account record exists to give a provider
  // and an address. The steps that need just the id still run.
  EXPECT_EQ(trace.steps, (std::vector<std::string>{"auto_reply ghost watcher=false", "briefings ghost", "tray"}));
  EXPECT_EQ(app.shell.events_named("account:removed")[0].payload_json, R"({"id":"ghost"})");
  EXPECT_EQ(google->request_count(), 0u);
}

// Holds the removal to saving the registry before all else. A revoked token cannot be brought
// back, so a refused save must come before the revocation and leave the account usable.
TEST_F(Removal, ARegistryThatCannotBeWrittenKeepsTheAccountWhole) {
  seed();
  const std::string before = registry_text();
  test::Unwritable frozen(app.data_dir() / "accounts.json");
  if (!frozen.active()) GTEST_SKIP() << "no way to make accounts.json unwritable here";
  auto r = app.call("remove_account", {{"id", "g"}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(is_refused_save(r.value.get<std::string>(), "accounts.json")) << r.value;
  frozen.release();
  EXPECT_TRUE(trace.steps.empty()) << "no token revoked, no hook run";
  EXPECT_EQ(get_account_secret(h(), "g"), "1//google-refresh");
  EXPECT_TRUE(has_watcher("g"));
  EXPECT_EQ(registry_text(), before);
  EXPECT_TRUE(app.shell.events_named("account:removed").empty());
}

// Once the registry has let the account go, every step still runs; one that could not
// save is the answer, after the removal was announced.
TEST_F(Removal, AStepThatCouldNotSaveIsTheAnswer) {
  seed();
  // Replaces the fixture's hook but still writes to the trace, so the number of steps can be
  // compared with that of a normal removal.
  set_briefings_removal_hook([this](const AppHandle&, const std::string& id) -> Status {
    trace.add("briefings " + id);
    return fail("Could not save briefings.jsonl: No space left on device");
  });
  auto r = app.call("remove_account", {{"id", "g"}});
  EXPECT_FALSE(r.ok);
  // The step's own message is joined into the sentence with its first letter in lower case.
  EXPECT_EQ(r.value, "The account was removed, but could not save briefings.jsonl: No space left on device");
  // Five entries mean that the tray was still refreshed after the briefings step failed.
  EXPECT_EQ(trace.steps.size(), 5u);
  EXPECT_EQ(app.shell.events_named("account:removed").size(), 1u);
  EXPECT_EQ(load_accounts(h()).size(), 1u);
}

TEST_F(Removal, OnlyGoogleTokensAreRevoked) {
  seed();
  ASSERT_TRUE(app.call("remove_account", {{"id", "o"}}).ok);
  EXPECT_EQ(google->request_count(), 0u);
  // The trace begins with the contacts step, so no revocation came before it. The secret and
  // watcher shown belong to "g" and are untouched by the removal of "o".
  EXPECT_EQ(trace.steps.front(), "contacts outlook:o@live.com secret=1//google-refresh watcher=true");
}

// ---- model key ------------------------------------------------------------------------

TEST_F(Commands, ModelKeyCommandsUseTheirOwnEntry) {
  auto& store = app.shell.memory_store();
  // A key that was never stored reads as an empty string, not as an error.
  EXPECT_EQ(app.call("get_model_api_key").value, "");
  ASSERT_TRUE(app.call("set_model_api_key", {{"apiKey", ""}}).ok) << "nothing stored, blank key: success";
  ASSERT_TRUE(app.call("set_model_api_key", {{"apiKey", "sk-1"}}).ok);
  EXPECT_EQ(app.call("get_model_api_key").value, "sk-1");
  // value() unwraps the successful read; what must be false is the optional inside, meaning that
  // no such entry exists.
  EXPECT_FALSE(store.read(kAppIdentifier, kAccountSecretsUser).value()) << "the account entry is not touched";
  // A missing apiKey is refused, while the blank one above is accepted.
  EXPECT_FALSE(app.call("set_model_api_key", Json::object()).ok);

  // From here on the store fails, and both commands must pass its message on unchanged.
  store.set_failure("The name org.freedesktop.secrets was not provided");
  auto r = app.call("get_model_api_key");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "The name org.freedesktop.secrets was not provided");
  EXPECT_EQ(app.call("set_model_api_key", {{"apiKey", "sk-2"}}).value,
            "The name org.freedesktop.secrets was not provided");
}

// ---- secrets stay out of files, logs, events and replies ----------------------------

std::string all_files_text(const std::filesystem::path& dir) {
  std::string out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    out += test::read_text(e.path());
    // The line break keeps the end of one file and the start of the next from joining into a match
    // that neither contains.
    out += "\n";
  }
  return out;
}

TEST_F(Removal, NoSecretReachesAFileTheLogStderrAnEventOrAReply) {
  const std::vector<std::string> secrets = {"1//google-refresh", "ms-refresh", "icloud-app-pw-xyz", "sk-model-key-123"};
  ::testing::internal::CaptureStderr();
  std::string replies;
  replies += app.call("get_accounts").value.dump();
  seed();
  // A secret that an older version left in the file, next to those kept in the store.
  Json file = Json::parse(registry_text());
  // The password sits in the file in plain text, so the commands below must get it out of there.
  // The mode "odd" is not a valid one and brings about the invalid_mode log line that is looked
  // for further down.
  file.push_back(Json::parse(
      R"({"id":"i","provider":"icloud","email":"me@icloud.com","status":"connected","password":"icloud-app-pw-xyz","mode":"odd"})"));
  test::write_text(app.data_dir() / "accounts.json", file.dump(2));
  // Index 2 follows the two seeded accounts. Loading must still hand out the password, although
  // the file may no longer hold it at the end.
  Account i = load_accounts(h()).at(2);
  EXPECT_EQ(i.password, "icloud-app-pw-xyz");
  replies += app.call("update_account_preferences", {{"id", "i"}, {"enabled", false}}).value.dump();
  replies += app.call("update_account_preferences", {{"id", "o"}, {"mode", "learning"}}).value.dump();
  set_account_mode(h(), "all", "live");
  replies += app.call("set_model_api_key", {{"apiKey", "sk-model-key-123"}}).value.dump();
  replies += app.call("restart_active_watchers").value.dump();
  replies += app.call("remove_account", {{"id", "g"}}).value.dump();
  replies += app.call("get_accounts").value.dump();
  std::string err = ::testing::internal::GetCapturedStderr();

  std::string events;
  for (auto& e : app.shell.events()) events += e.name + " " + e.payload_json + "\n";
  std::string files = all_files_text(app.data_dir());
  // Guards the searches below: if no log or no event had been written, finding no secret in them
  // would prove nothing.
  ASSERT_NE(files.find("stage=invalid_mode"), std::string::npos) << "the log was written";
  ASSERT_NE(events.find("account:updated"), std::string::npos);
  for (const auto& s : secrets) {
    EXPECT_EQ(files.find(s), std::string::npos) << s << " in the data folder";
    EXPECT_EQ(err.find(s), std::string::npos) << s << " on stderr";
    EXPECT_EQ(events.find(s), std::string::npos) << s << " in an event";
    EXPECT_EQ(replies.find(s), std::string::npos) << s << " in a reply";
  }
}

}  // namespace
