#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "accounts/account.hpp"
#include "accounts/watchers.hpp"
#include "support/accounts_test_support.hpp"
#include "support/headless_app.hpp"
#include "util/clock.hpp"

using namespace tovrand;
using test::make_account;

namespace {

// What the test watchers saw: each start with the secret it was given, and each end.
struct WatchLog {
  std::mutex mu;
  std::vector<std::string> starts;  // "id:secret"
  std::map<std::string, int> ends;
  void start(std::string s) {
    std::lock_guard lk(mu);
    starts.push_back(std::move(s));
  }
  void end(const std::string& id) {
    std::lock_guard lk(mu);
    ++ends[id];
  }
  std::size_t start_count() {
    std::lock_guard lk(mu);
    return starts.size();
  }
  int end_count(const std::string& id) {
    std::lock_guard lk(mu);
    return ends[id];
  }
  void clear() {
    std::lock_guard lk(mu);
    starts.clear();
    ends.clear();
  }
};
WatchLog& watch_log() {
  static WatchLog w;
  return w;
}

// Waits on a real timer, not the app clock, so a manual clock is never moved by it.
Task<void> wait_until_aborted(std::string id) {
  struct OnEnd {
    std::string id;
    ~OnEnd() { watch_log().end(id); }
  } on_end{id};
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
}

const WatcherRegistrar test_watcher("test-watch", [](AppHandle, Account a) -> Task<void> {
  watch_log().start(a.id + ":" + a.password);
  co_await wait_until_aborted(a.id);
});
const WatcherRegistrar test_imap_watcher("test-imap", [](AppHandle, Account a, std::string app_password) -> Task<void> {
  watch_log().start(a.id + ":imap:" + app_password);
  co_await wait_until_aborted(a.id);
});
const WatcherRegistrar test_short_watcher("test-ends", [](AppHandle, Account a) -> Task<void> {
  watch_log().start(a.id + ":ends");
  co_return;
});

template <class F>
bool eventually(F pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

class Watchers : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset_account_globals();
    set_settings(test::loopback_only_settings());
    watch_log().clear();
  }
  void TearDown() override {
    for (auto& [id, h] : app.state.watchers.snapshot()) h.abort();
    set_clock(nullptr);
    set_settings(Settings{});
    test::reset_account_globals();
  }
  AppHandle h() { return app.handle(); }
  Account acct(std::string id, std::string provider = "test-watch", bool enabled = true) {
    Account a = make_account(id, std::move(provider), id + "@example.com");
    a.enabled = enabled;
    a.password = "secret-" + id;
    return a;
  }
  std::optional<TaskHandle> entry(const std::string& id) {
    return app.state.watchers.with([&](auto& t) -> std::optional<TaskHandle> {
      auto it = t.find(id);
      if (it == t.end()) return std::nullopt;
      return it->second;
    });
  }
  std::size_t table_size() { return app.state.watchers.with([](auto& t) { return t.size(); }); }
  void put_tokens(const std::string& id) {
    app.state.gmail_tokens.with([&](auto& m) { m[id] = CachedToken{"g", 1}; });
    app.state.outlook_tokens.with([&](auto& m) { m[id] = CachedToken{"o", 1}; });
  }
  bool has_tokens(const std::string& id) {
    return app.state.gmail_tokens.with([&](auto& m) { return m.count(id) > 0; }) ||
           app.state.outlook_tokens.with([&](auto& m) { return m.count(id) > 0; });
  }
  std::size_t log_lines(std::string_view s) { return test::count_log_lines(app.data_dir(), s); }
  test::HeadlessApp app;
};

TEST_F(Watchers, StartReplacesAndAbortsTheRunningWatcher) {
  start_account_watcher(h(), acct("off", "test-watch", false));
  EXPECT_EQ(table_size(), 0u);

  start_account_watcher(h(), acct("a"));
  ASSERT_TRUE(eventually([] { return watch_log().start_count() == 1; }));
  auto first = entry("a");
  ASSERT_TRUE(first);
  start_account_watcher(h(), acct("a"));
  ASSERT_TRUE(eventually([] { return watch_log().start_count() == 2; }));
  EXPECT_TRUE(eventually([] { return watch_log().end_count("a") == 1; })) << "the replaced watcher is aborted";
  EXPECT_TRUE(eventually([&] { return first->finished(); }));
  EXPECT_EQ(table_size(), 1u);
  EXPECT_FALSE(entry("a")->finished());
  EXPECT_EQ(watch_log().starts[0], "a:secret-a") << "the watcher gets the account with its secret";

  start_account_watcher(h(), acct("m", "test-imap"));
  ASSERT_TRUE(eventually([] { return watch_log().start_count() == 3; }));
  EXPECT_EQ(watch_log().starts[2], "m:imap:secret-m");
}

TEST_F(Watchers, StopAbortsRemovesAndDropsCachedTokens) {
  start_account_watcher(h(), acct("a"));
  ASSERT_TRUE(eventually([] { return watch_log().start_count() == 1; }));
  put_tokens("a");
  put_tokens("b");
  stop_account_watcher(app.state, "a");
  EXPECT_FALSE(entry("a"));
  EXPECT_FALSE(has_tokens("a"));
  EXPECT_TRUE(has_tokens("b"));
  EXPECT_TRUE(eventually([] { return watch_log().end_count("a") == 1; }));
  stop_account_watcher(app.state, "never-started");  // no error
}

TEST_F(Watchers, EnsureStartsOnlyMissingEnabledWatchers) {
  save_accounts(h(), {acct("a"), acct("off", "test-watch", false), acct("short", "test-ends"), acct("b")});
  EXPECT_EQ(ensure_active_watchers(h()), 3u);
  ASSERT_TRUE(eventually([&] { return entry("short") && entry("short")->finished(); }));
  EXPECT_FALSE(entry("off"));
  // The ended watcher keeps its entry, so it counts as watched.
  EXPECT_EQ(ensure_active_watchers(h()), 0u);
  // Each watcher logs its start once its task runs, which may be after the call returns.
  ASSERT_TRUE(eventually([] { return watch_log().start_count() == 3; }));

  // A restart replaces it.
  EXPECT_EQ(restart_active_watchers(h()), 3u);
  ASSERT_TRUE(eventually([] { return watch_log().start_count() == 6; }));
}

TEST_F(Watchers, RestartStopsAllThenReportsAndStartsEachInFileOrder) {
  save_accounts(h(), {acct("b"), acct("off", "test-watch", false), acct("a")});
  start_account_watcher(h(), acct("off"));  // a disabled account's watcher is never touched
  ensure_active_watchers(h());
  ASSERT_TRUE(eventually([] { return watch_log().start_count() == 3; }));
  auto off_handle = entry("off");
  put_tokens("a");
  put_tokens("off");

  EXPECT_EQ(restart_active_watchers(h()), 2u);
  auto status = app.shell.events_named("account:status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].payload_json,
            R"({"id":"b","status":"connecting","message":"Reconnecting after network restoration"})");
  EXPECT_EQ(parse_json_strict(status[1].payload_json).value()["id"], "a");
  EXPECT_FALSE(has_tokens("a"));
  EXPECT_TRUE(has_tokens("off"));
  EXPECT_TRUE(eventually([] { return watch_log().end_count("a") == 1 && watch_log().end_count("b") == 1; }));
  EXPECT_EQ(watch_log().end_count("off"), 0);
  EXPECT_FALSE(entry("off")->finished());
  ASSERT_TRUE(eventually([] { return watch_log().start_count() == 5; }));

  app.shell.clear_events();
  save_accounts(h(), {acct("off", "test-watch", false)});
  EXPECT_EQ(restart_active_watchers(h()), 0u);
  EXPECT_TRUE(app.shell.events().empty());
}

TEST_F(Watchers, FrontendReadyStartsOnceAndLogs) {
  save_accounts(h(), {acct("a"), acct("b")});
  EXPECT_EQ(app.call("frontend_ready").value, Json(nullptr));
  EXPECT_EQ(app.call("frontend_ready").value, Json(nullptr));
  EXPECT_EQ(log_lines("[tovrand:setup] stage=frontend_ready watchers_started=2"), 1u);
  EXPECT_EQ(log_lines("[tovrand:setup] stage=frontend_ready watchers_started=0"), 1u);
  EXPECT_EQ(table_size(), 2u);
  EXPECT_TRUE(app.call("ensure_active_watchers").ok);
  EXPECT_TRUE(app.call("restart_active_watchers").ok);
  EXPECT_EQ(app.shell.events_named("account:status").size(), 2u);
}

TEST_F(Watchers, FallbackStartsTheWatchersWhenThePageNeverSaysReady) {
  auto clock = std::make_shared<ManualClock>();
  set_clock(clock);
  save_accounts(h(), {acct("a"), acct("b")});
  spawn_watchers_fallback_task(h());
  ASSERT_TRUE(eventually([&] { return log_lines("stage=watchers_fallback_start") == 1; }));
  EXPECT_EQ(log_lines("[tovrand:setup] stage=watchers_fallback_start count=2"), 1u);
  EXPECT_EQ(clock->total_slept_ms(), 20'000);
  EXPECT_EQ(table_size(), 2u);

  // With every watcher in place (as after frontend_ready) the fallback starts and logs nothing.
  spawn_watchers_fallback_task(h());
  ASSERT_TRUE(eventually([&] { return clock->total_slept_ms() == 40'000; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log_lines("stage=watchers_fallback_start"), 1u);
}

struct WakeCase {
  const char* name;
  std::int64_t wall_step_ms;
  std::int64_t steady_step_ms;
  std::optional<std::uint64_t> skew;
};

class WakeDetectorTicks : public ::testing::TestWithParam<WakeCase> {};

TEST_P(WakeDetectorTicks, FiresOnlyAboveThreeHundredSeconds) {
  WakeDetector d(1'700'000'000'000, 5'000);
  auto& c = GetParam();
  EXPECT_EQ(d.tick(1'700'000'000'000 + c.wall_step_ms, 5'000 + c.steady_step_ms), c.skew);
}

INSTANTIATE_TEST_SUITE_P(Cases, WakeDetectorTicks,
                         ::testing::Values(WakeCase{"normal_tick", 30'000, 30'000, std::nullopt},
                                           WakeCase{"exactly_300s", 330'000, 30'000, std::nullopt},
                                           WakeCase{"just_over", 330'001, 30'000, 300'001},
                                           WakeCase{"slept_301_5s", 331'500, 30'000, 301'500},
                                           WakeCase{"wall_behind_steady", 10'000, 400'000, std::nullopt},
                                           WakeCase{"wall_set_back", -3'600'000, 30'000, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WakeDetectorSequence, ComparesAgainstTheNewReadingAfterTheClockWentBack) {
  WakeDetector d(10'000'000, 0);
  EXPECT_FALSE(d.tick(10'000'000 - 3'600'000, 30'000));
  EXPECT_FALSE(d.tick(10'000'000 - 3'600'000 + 30'000, 60'000));
  EXPECT_EQ(d.tick(10'000'000 - 3'600'000 + 30'000 + 331'500, 90'000), 301'500u);
}

TEST_F(Watchers, WakeDetectorTaskEmitsLogsAndRestarts) {
  auto clock = std::make_shared<ManualClock>();
  set_clock(clock);
  save_accounts(h(), {acct("a")});
  TaskHandle task = spawn_task([app = h()] { return wake_detector_task(app); }, "wake test");
  ASSERT_TRUE(eventually([&] { return clock->total_slept_ms() >= 90'000; }));
  EXPECT_TRUE(app.shell.events_named("app:resumed").empty()) << "ticks without a jump do nothing";

  clock->advance_wall(std::chrono::milliseconds(300'000));
  auto slept = clock->total_slept_ms();
  ASSERT_TRUE(eventually([&] { return clock->total_slept_ms() >= slept + 90'000; }));
  EXPECT_TRUE(app.shell.events_named("app:resumed").empty()) << "a skew of exactly 300 s is not enough";

  clock->advance_wall(std::chrono::milliseconds(301'500));
  ASSERT_TRUE(app.shell.wait_for_events("app:resumed", 1, std::chrono::seconds(5)));
  task.abort();
  EXPECT_EQ(app.shell.events_named("app:resumed")[0].payload_json, R"({"source":"wallclock_skew","skewMs":301500})");
  ASSERT_TRUE(eventually([&] { return log_lines("stage=restart_watchers") == 1; }));
  EXPECT_EQ(log_lines("[tovrand:wake] stage=detect source=wallclock_skew skew_ms=301500"), 1u);
  EXPECT_EQ(log_lines("[tovrand:wake] stage=restart_watchers count=1"), 1u);
  EXPECT_EQ(app.shell.events_named("account:status").size(), 1u);
  EXPECT_TRUE(eventually([] { return watch_log().start_count() == 1; }));
}

TEST_F(Watchers, ResumeEventIsThrottledButTheRestartIsNot) {
  auto clock = std::make_shared<ManualClock>();
  set_clock(clock);
  save_accounts(h(), {acct("a")});

  handle_os_resumed(h());
  clock->advance(std::chrono::milliseconds(4'999));
  handle_os_resumed(h());
  auto resumed = app.shell.events_named("app:resumed");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].payload_json, R"({"source":"run_event_resumed","skewMs":null})");
  EXPECT_EQ(app.shell.events_named("account:status").size(), 2u) << "both signals restart the watchers";

  clock->advance(std::chrono::milliseconds(1));  // 5,000 ms after the emitted one
  emit_app_resumed(h(), "stale_resume", std::nullopt);
  EXPECT_EQ(app.shell.events_named("app:resumed").size(), 2u);
  EXPECT_EQ(app.state.last_resume_emit_ms.load(), static_cast<std::uint64_t>(clock->wall_ms()));

  // A stored time ahead of now counts as no time elapsed.
  app.state.last_resume_emit_ms = static_cast<std::uint64_t>(clock->wall_ms()) + 60'000;
  clock->advance(std::chrono::milliseconds(10'000));
  emit_app_resumed(h(), "wallclock_skew", 400'000);
  EXPECT_EQ(app.shell.events_named("app:resumed").size(), 2u);
}

TEST_F(Watchers, PollAndStatusPayloads) {
  emit_mail_poll(h(), "a", "gmail", "history", 3, std::nullopt);
  emit_mail_poll(h(), "b", "icloud", "idle", 0, std::string("SELECT failed: NO"));
  emit_account_status(h(), "a", "connected", std::nullopt);
  auto poll = app.shell.events_named("mail:poll");
  ASSERT_EQ(poll.size(), 2u);
  EXPECT_EQ(poll[0].payload_json, R"({"accountId":"a","provider":"gmail","mode":"history","newCount":3,"error":null})");
  EXPECT_EQ(poll[1].payload_json,
            R"({"accountId":"b","provider":"icloud","mode":"idle","newCount":0,"error":"SELECT failed: NO"})");
  EXPECT_EQ(app.shell.events_named("account:status")[0].payload_json,
            R"({"id":"a","status":"connected","message":null})");
}

}  // namespace

namespace {

// After a tab switch the page reads the accounts again: that read must show what the watcher
// last said, not the "connected" stored at connect time.
TEST_F(Watchers, AccountsCarryTheWatchersCurrentStatusAndMessage) {
  save_accounts(h(), {acct("a"), acct("b")});
  start_account_watcher(h(), acct("a"));
  emit_account_status(h(), mail::AccountStatusEvent{"a", mail::AccountStatus::Error, "Having trouble reaching Gmail"});

  auto read = [&] { return app.call("get_accounts").value; };
  Json accounts = read();
  EXPECT_EQ(accounts[0]["status"], "error");
  EXPECT_EQ(accounts[0]["statusMessage"], "Having trouble reaching Gmail");
  EXPECT_EQ(accounts[1]["status"], "connected");
  EXPECT_EQ(accounts[1]["statusMessage"], "");
  // The live status is the page's view only: the registry keeps its own.
  std::string file = test::read_text(*accounts_path());
  EXPECT_EQ(file.find("statusMessage"), std::string::npos);
  EXPECT_EQ(file.find("error"), std::string::npos);

  // The account events carry it too.
  set_account_mode(h(), "a", "learning");
  auto updated = Json::parse(app.shell.events_named("account:updated").at(0).payload_json);
  EXPECT_EQ(updated["status"], "error");
  EXPECT_EQ(updated["statusMessage"], "Having trouble reaching Gmail");

  emit_account_status(h(), "a", "connected", std::nullopt);
  EXPECT_EQ(read()[0]["status"], "connected");
  EXPECT_EQ(read()[0]["statusMessage"], "");
  emit_account_status(h(), "a", "needs_reauth", std::string("Re-authorization required"));
  EXPECT_EQ(read()[0]["status"], "needs_reauth");

  // A stopped watcher says nothing any more: the stored status is the account's again.
  stop_account_watcher(app.state, "a");
  EXPECT_EQ(read()[0]["status"], "connected");
  EXPECT_EQ(read()[0]["statusMessage"], "");
}

}  // namespace
