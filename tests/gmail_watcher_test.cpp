// The Gmail history watcher against the fake Gmail API, with an injected clock whose
// waits are recorded and pass at once: start and catch-up, history passes, every wait and
// back-off, statuses and checkpoints.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "accounts/account.hpp"
#include "accounts/catchup.hpp"
#include "accounts/secrets.hpp"
#include "config/settings.hpp"
#include "gmail/gmail.hpp"
#include "support/fake_google.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"
#include "support/unwritable.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"

namespace tovrand {
namespace {

namespace fs = std::filesystem;

using test::FakeGmailMessage;
using test::FakeGoogle;
using test::FakeRequest;
using test::FakeResponse;
using test::rfc822;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kTwelveHours = 43'200'000;

// A manual clock that records every wait and, once `hold_at` waits were asked for, parks
// the waiting task until it is aborted, so a test can look at a quiet watcher.
class StepClock : public ManualClock {
 public:
  explicit StepClock(std::size_t hold_at) : ManualClock(kNow), hold_at_(hold_at) {}

  Task<void> sleep(std::chrono::milliseconds d) override {
    bool park;
    {
      std::lock_guard lk(mu_);
      waits_.push_back(d.count());
      park = waits_.size() >= hold_at_;
      cv_.notify_all();
    }
    if (park) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await ManualClock::sleep(d);
  }

  bool wait_until_parked(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return waits_.size() >= hold_at_; });
  }
  // Waits in seconds (all of the watcher's waits are whole seconds).
  std::vector<std::int64_t> waits() const {
    std::lock_guard lk(mu_);
    std::vector<std::int64_t> out;
    for (auto ms : waits_) out.push_back(ms / 1000);
    return out;
  }

 private:
  std::size_t hold_at_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::int64_t> waits_;
};

struct StatusEvent {
  std::string status;
  Json message;
  bool operator==(const StatusEvent&) const = default;
};
std::ostream& operator<<(std::ostream& os, const StatusEvent& s) { return os << s.status << "/" << s.message.dump(); }

class GmailWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings();
    reset_secret_state_for_tests();
    forget_delivered_ids_for_tests();
    google.install_settings();
    google.add_refresh_token("1//refresh", 3599);
    account.id = "acc-1";
    account.provider = "gmail";
    account.email = "owner@example.com";
    account.password = "1//refresh";
  }
  void TearDown() override {
    if (handle_.valid()) {
      handle_.abort();
      for (int i = 0; i < 2000 && !handle_.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    gmail::set_request_timeouts_for_tests(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    set_clock(nullptr);
    set_settings(saved_);
    forget_delivered_ids_for_tests();
  }

  // Runs the watcher until it asks for its `hold_at`-th wait, then stops it.
  void run_until_wait(std::size_t hold_at, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    clock = std::make_shared<StepClock>(hold_at);
    set_clock(clock);
    save_accounts(app.handle(), {account});
    AppHandle h = app.handle();
    Account copy = account;
    handle_ = spawn_task([h, copy]() { return gmail::run_watcher(h, copy); }, "gmail watcher test");
    ASSERT_TRUE(clock->wait_until_parked(timeout)) << "waits so far: " << clock->waits().size();
    handle_.abort();
    for (int i = 0; i < 2000 && !handle_.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::string add_inbox(std::string subject, std::int64_t date) {
    FakeGmailMessage m;
    m.raw = rfc822({"From: Sender <sender@example.com>", "To: owner@example.com", "Subject: " + subject});
    m.internal_date_ms = date;
    return google.add_message(m);
  }

  std::vector<StatusEvent> statuses() const {
    std::vector<StatusEvent> out;
    for (auto& e : app.shell.events_named("account:status")) {
      auto j = Json::parse(e.payload_json);
      EXPECT_EQ(j.at("id"), "acc-1");
      out.push_back({j.at("status").get<std::string>(), j.at("message")});
    }
    return out;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (auto& e : app.shell.events()) out.push_back(e.name);
    return out;
  }
  std::vector<std::string> new_mail_subjects() const {
    std::vector<std::string> out;
    for (auto& e : app.shell.events_named("mail:new")) out.push_back(Json::parse(e.payload_json).at("subject"));
    return out;
  }
  Account stored() { return load_accounts(app.handle()).at(0); }
  std::size_t grants() const { return google.requests_to("/token").size(); }

  Settings saved_;
  test::HeadlessApp app;
  FakeGoogle google;
  Account account;
  std::shared_ptr<StepClock> clock;
  TaskHandle handle_;
};

const Json kNull = Json(nullptr);

TEST_F(GmailWatcherTest, FirstStartCatchesUpTwelveHours) {
  add_inbox("older", kNow - 7'200'000);
  add_inbox("newest", kNow - 60'000);
  add_inbox("too old", kNow - kTwelveHours - 60'000);
  testing::internal::CaptureStderr();
  run_until_wait(1);  // the pause before the first pass
  std::string err = testing::internal::GetCapturedStderr();

  // Baseline first, then the catch-up listing and its raw fetches.
  auto reqs = google.requests();
  ASSERT_GE(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].path, "/token");
  EXPECT_EQ(reqs[1].path, "/gmail/v1/users/me/profile");
  EXPECT_EQ(reqs[2].target, fmt::format("/gmail/v1/users/me/messages?q=in%3Ainbox%20after%3A{}&maxResults=500",
                                        (kNow - kTwelveHours) / 1000));
  EXPECT_EQ(reqs.size(), 5u);

  EXPECT_EQ(event_names(), (std::vector<std::string>{"mail:new", "mail:new", "account:status", "mail:catchup"}));
  EXPECT_EQ(new_mail_subjects(), (std::vector<std::string>{"newest", "older"}));
  auto first = Json::parse(app.shell.events_named("mail:new").at(0).payload_json);
  EXPECT_EQ(first.at("accountId"), "acc-1");
  EXPECT_EQ(first.at("seq"), 0);
  EXPECT_EQ(first.at("internalDateMs"), kNow - 60'000);
  EXPECT_FALSE(first.contains("uid"));
  EXPECT_FALSE(first.contains("uidValidity"));
  EXPECT_FALSE(first.contains("isRead"));
  EXPECT_FALSE(first.contains("subscriptionScore"));
  EXPECT_EQ(statuses(), (std::vector<StatusEvent>{{"connected", kNull}}));
  EXPECT_EQ(app.shell.events_named("mail:catchup").at(0).payload_json,
            R"({"accountId":"acc-1","error":null,"lookbackMs":43200000,"newCount":2,"provider":"gmail"})");
  EXPECT_NE(err.find("[tovrand:catchup] provider=gmail email=owner@example.com count=2 lookback_ms=Some(43200000)\n"),
            std::string::npos)
      << err;

  EXPECT_EQ(clock->waits(), std::vector<std::int64_t>{5});
  auto saved = stored();
  EXPECT_EQ(saved.last_polled_at, static_cast<std::uint64_t>(kNow));
  EXPECT_EQ(saved.catchup_since_ms, static_cast<std::uint64_t>(kNow - 60'000));
}

TEST_F(GmailWatcherTest, CatchupReachesBackToAnOlderCheckpoint) {
  account.catchup_since_ms = kNow - 259'200'000;  // three days
  account.last_polled_at = kNow - 1000;            // not the checkpoint while catchupSinceMs is set
  add_inbox("two days old", kNow - 172'800'000);
  run_until_wait(1);
  EXPECT_EQ(google.requests_to("/messages").at(0).query.at("q"), fmt::format("in:inbox after:{}", (kNow - 259'200'000) / 1000));
  EXPECT_EQ(app.shell.events_named("mail:catchup").at(0).payload_json,
            R"({"accountId":"acc-1","error":null,"lookbackMs":259200000,"newCount":1,"provider":"gmail"})");
  // The checkpoint follows the newest message found.
  EXPECT_EQ(stored().catchup_since_ms, static_cast<std::uint64_t>(kNow - 172'800'000));
}

TEST_F(GmailWatcherTest, EmptyCatchupStillConnectsAndSetsTheCheckpoint) {
  run_until_wait(1);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"account:status", "mail:catchup"}));
  EXPECT_EQ(app.shell.events_named("mail:catchup").at(0).payload_json,
            R"({"accountId":"acc-1","error":null,"lookbackMs":43200000,"newCount":0,"provider":"gmail"})");
  EXPECT_EQ(stored().catchup_since_ms, static_cast<std::uint64_t>(kNow));
}

TEST_F(GmailWatcherTest, HistoryPassesFetchInboxAdditions) {
  std::string a = add_inbox("a", kNow - 1000);  // in the catch-up
  std::atomic<int> history_calls{0};
  std::string added_id, outside_id, unlabelled_id;
  google.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (!r.path.ends_with("/history")) return std::nullopt;
    int n = ++history_calls;
    if (n == 1) {
      added_id = add_inbox("added", kNow);
      outside_id = add_inbox("outside", kNow);
      unlabelled_id = add_inbox("unlabelled", kNow);
      return FakeResponse::json(
          200, fmt::format(R"({{"history":[)"
                           R"({{"id":"1","messagesAdded":[{{"message":{{"id":"{0}","labelIds":["UNREAD","INBOX"]}}}},)"
                           R"({{"message":{{"id":"{1}","labelIds":["SENT"]}}}}]}},)"
                           R"({{"id":"2","messages":[{{"id":"{0}"}}]}},)"
                           R"({{"id":"3","messagesAdded":[{{"message":{{"id":"{2}"}}}},{{"message":{{"id":"{0}","labelIds":["INBOX"]}}}}]}}],)"
                           R"("historyId":"900000"}})",
                           added_id, outside_id, unlabelled_id));
    }
    if (n == 2) {
      EXPECT_EQ(r.query.at("startHistoryId"), "900000");
      return FakeResponse::json(200, R"({"historyId":"900001"})");
    }
    return std::nullopt;
  });
  run_until_wait(3);

  auto hist = google.requests_to("/history");
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[0].target, fmt::format("/gmail/v1/users/me/history?startHistoryId={}&historyTypes=messageAdded"
                                        "&labelId=INBOX",
                                        google.history_id() - 3));
  // An id met again is neither downloaded nor reported again; a message outside the inbox
  // is not fetched.
  EXPECT_EQ(new_mail_subjects(), (std::vector<std::string>{"a", "added", "unlabelled"}));
  EXPECT_EQ(google.requests_to(added_id).size(), 1u);
  EXPECT_TRUE(google.requests_to(outside_id).empty());
  auto polls = app.shell.events_named("mail:poll");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].payload_json,
            R"({"accountId":"acc-1","provider":"gmail","mode":"history","newCount":0,"error":null})");
  EXPECT_EQ(clock->waits(), (std::vector<std::int64_t>{5, 5, 5}));
  // lastPolledAt follows every good pass: two passes after the 5 s pause and one more 5 s.
  EXPECT_EQ(stored().last_polled_at, static_cast<std::uint64_t>(kNow + 10'000));
  EXPECT_EQ(stored().catchup_since_ms, static_cast<std::uint64_t>(kNow - 1000));  // passes never move it
  EXPECT_EQ(statuses(), (std::vector<StatusEvent>{{"connected", kNull}}));
}

// Mail left in the inbox is downloaded once: not by a history record that names it again,
// nor by the catch-up of a restart after an error (here a 429 of the history list).
TEST_F(GmailWatcherTest, MailHandedOverIsNotDownloadedAgainByLaterPassesOrRestarts) {
  std::string kept = add_inbox("kept", kNow - 60'000);
  std::atomic<int> history_calls{0};
  google.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (!r.path.ends_with("/history")) return std::nullopt;
    int n = ++history_calls;
    if (n == 1)
      return FakeResponse::json(
          200, fmt::format(R"({{"history":[{{"id":"1","messagesAdded":[{{"message":{{"id":"{}","labelIds":["INBOX"]}}}}]}}],)"
                           R"("historyId":"900000"}})",
                           kept));
    if (n == 2) add_inbox("arrived meanwhile", kNow);
    // Refused past the bound of its tries: the pass fails.
    if (n >= 2 && n <= 5) return FakeResponse::json(429, R"({"error":{"code":429}})");
    return std::nullopt;
  });
  run_until_wait(4);  // first pass, second pass, the back-off, the pause after the new start
  EXPECT_EQ(clock->waits(), (std::vector<std::int64_t>{5, 5, 5, 5}));
  EXPECT_EQ(google.requests_to("/messages").size(), 2u) << "both starts listed the inbox";
  EXPECT_EQ(google.requests_to(kept).size(), 1u);
  EXPECT_EQ(new_mail_subjects(), (std::vector<std::string>{"kept", "arrived meanwhile"}));
  auto catchups = app.shell.events_named("mail:catchup");
  ASSERT_EQ(catchups.size(), 2u);
  EXPECT_EQ(Json::parse(catchups[1].payload_json)["newCount"], 1);
}

// A restart of the program lists the last 12 hours again: what the page decided in an
// earlier run is not downloaded again; what was handed over but still waiting in the page's
// queue at quit is handed over again; mail that came in meanwhile is new. The account's
// removal takes the kept ids with it.
TEST_F(GmailWatcherTest, ARestartHandsOverAgainWhatThePageHadNotDecided) {
  std::string first = add_inbox("first", kNow - 60'000);
  std::string second = add_inbox("second", kNow - 30'000);
  run_until_wait(1);
  EXPECT_EQ(new_mail_subjects(), (std::vector<std::string>{"second", "first"}));  // newest first
  // The page judged "first"; "second" was still queued when the program quit.
  ASSERT_TRUE(app.call("mark_messages_decided", {{"accountId", "acc-1"}, {"messageIds", {first}}}).ok);
  ASSERT_TRUE(fs::exists(app.data_dir() / "delivered-ids/acc-1.json"));

  forget_delivered_ids_for_tests();  // a new process: nothing of the first run in memory
  std::string third = add_inbox("third", kNow - 10'000);
  run_until_wait(1);
  EXPECT_EQ(google.requests_to(first).size(), 1u);
  EXPECT_EQ(google.requests_to(second).size(), 2u);
  EXPECT_EQ(google.requests_to(third).size(), 1u);
  EXPECT_EQ(new_mail_subjects(), (std::vector<std::string>{"second", "first", "third", "second"}));

  ASSERT_TRUE(app.call("remove_account", {{"id", "acc-1"}}).ok);
  EXPECT_FALSE(fs::exists(app.data_dir() / "delivered-ids/acc-1.json"));
}

// However many messages the window holds, none the page decided is downloaded again after a
// restart: here 2,500 came in by history passes and Live archived all but the 500 oldest, so
// the restart's catch-up lists exactly those.
TEST_F(GmailWatcherTest, NoDecidedMessageOfALargeWindowIsDownloadedAgain) {
  constexpr int kCount = 2'500;
  std::vector<std::string> ids;
  std::atomic<int> history_calls{0};
  google.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path.ends_with("/history") && ++history_calls == 1)
      for (int i = 0; i < kCount; ++i) ids.push_back(add_inbox(fmt::format("m{}", i), kNow - 3'600'000 + i * 1000));
    return std::nullopt;
  });
  run_until_wait(3, std::chrono::minutes(4));  // a pass downloads its messages one by one
  ASSERT_EQ(new_mail_subjects().size(), static_cast<std::size_t>(kCount));
  ASSERT_TRUE(app.call("mark_messages_decided", {{"accountId", "acc-1"}, {"messageIds", ids}}).ok);
  for (int i = 500; i < kCount; ++i) google.set_labels(ids[i], {});

  forget_delivered_ids_for_tests();
  google.clear_requests();
  run_until_wait(1);
  EXPECT_EQ(google.requests_to("/messages").size(), 1u) << "the restart listed the inbox";
  std::size_t again = 0;
  for (const auto& id : ids) again += google.requests_to("/messages/" + id).size();
  EXPECT_EQ(again, 0u);
  EXPECT_EQ(new_mail_subjects().size(), static_cast<std::size_t>(kCount));
}

// A message a history pass lists but whose download is refused past the retries is named in
// the pass's "mail:poll" and kept: every later pass tries it again, and once Gmail answers it
// is handed over.
TEST_F(GmailWatcherTest, AMessageRefusedForGoodIsNamedAndReadOnALaterPass) {
  std::atomic<int> history_calls{0};
  std::atomic<bool> refuse{true};
  std::string stuck;
  std::mutex mu;
  google.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path.ends_with("/history")) {
      int n = ++history_calls;
      if (n == 1) {
        std::lock_guard lk(mu);
        stuck = add_inbox("stuck", kNow);
        add_inbox("fine", kNow);
      }
      if (n == 3) refuse = false;
      return std::nullopt;
    }
    std::lock_guard lk(mu);
    if (refuse && !stuck.empty() && r.path.ends_with("/messages/" + stuck))
      return FakeResponse::json(503, R"({"error":{"code":503,"message":"Backend Error"}})");
    return std::nullopt;
  });
  run_until_wait(4);  // the pause, then three passes
  auto polls = app.shell.events_named("mail:poll");
  ASSERT_EQ(polls.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    auto p = Json::parse(polls[i].payload_json);
    EXPECT_EQ(p["unreadable"], 1) << p.dump();
    EXPECT_NE(p["unreadableReason"].get<std::string>().find("Backend Error"), std::string::npos) << p.dump();
  }
  EXPECT_EQ(polls[2].payload_json,
            R"({"accountId":"acc-1","provider":"gmail","mode":"history","newCount":0,"error":null})");
  EXPECT_EQ(new_mail_subjects(), (std::vector<std::string>{"fine", "stuck"}));
}

TEST_F(GmailWatcherTest, NetworkFailuresWaitLongerAndReportOnce) {
  gmail::set_request_timeouts_for_tests(std::chrono::milliseconds(1000), std::chrono::milliseconds(150));
  std::atomic<int> history_calls{0};
  google.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (!r.path.ends_with("/history")) return std::nullopt;
    if (++history_calls <= 12) {
      FakeResponse slow = FakeResponse::json(200, "{}");
      slow.delay_ms = 500;  // past the total time-out: a transport failure
      return slow;
    }
    return std::nullopt;
  });
  run_until_wait(14);
  EXPECT_EQ(clock->waits(),
            (std::vector<std::int64_t>{5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 5}));
  EXPECT_EQ(statuses(), (std::vector<StatusEvent>{{"connected", kNull},
                                             {"error", "Having trouble reaching Gmail"},
                                             {"connected", kNull}}));
  EXPECT_EQ(app.shell.events_named("mail:poll").size(), 1u);  // failed passes are not polls
}

TEST_F(GmailWatcherTest, RejectedTokenInAPassIsDroppedQuietly) {
  std::atomic<int> history_calls{0};
  google.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path.ends_with("/history") && ++history_calls == 1) return FakeResponse::json(401, R"({"error":{}})");
    return std::nullopt;
  });
  run_until_wait(3);
  EXPECT_EQ(clock->waits(), (std::vector<std::int64_t>{5, 5, 5}));
  EXPECT_EQ(grants(), 2u);  // the second pass refreshed
  EXPECT_EQ(statuses(), (std::vector<StatusEvent>{{"connected", kNull}}));
  EXPECT_EQ(app.shell.events_named("mail:poll").size(), 1u);
}

TEST_F(GmailWatcherTest, ForgottenHistoryIdCatchesUpFromTheCheckpoint) {
  add_inbox("before", kNow - 1000);
  std::atomic<int> history_calls{0};
  google.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path.ends_with("/history") && ++history_calls == 1) {
      add_inbox("during", kNow + 2000);
      google.expire_history();
    }
    return std::nullopt;
  });
  run_until_wait(3);
  auto lists = google.requests_to("/messages");
  ASSERT_EQ(lists.size(), 2u);
  // No twelve-hour minimum here: from the checkpoint the start set (the newest message).
  EXPECT_EQ(lists[1].query.at("q"), fmt::format("in:inbox after:{}", (kNow - 1000) / 1000));
  // What the start reported is not downloaded again by the new catch-up.
  EXPECT_EQ(new_mail_subjects(), (std::vector<std::string>{"before", "during"}));
  EXPECT_EQ(app.shell.events_named("mail:catchup").size(), 1u);
  auto hist = google.requests_to("/history");
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[1].query.at("startHistoryId"), std::to_string(google.history_id()));
  EXPECT_EQ(google.requests_to("/profile").size(), 2u);
  EXPECT_EQ(stored().catchup_since_ms, static_cast<std::uint64_t>(kNow + 2000));
  EXPECT_EQ(statuses(), (std::vector<StatusEvent>{{"connected", kNull}}));
}

TEST_F(GmailWatcherTest, FailedMessageFetchesAreCountedAndGoneOnesDropped) {
  std::atomic<int> history_calls{0};
  std::vector<std::string> ids;
  std::mutex ids_mu;
  std::set<std::string> failed_once;
  google.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path.ends_with("/history") && ++history_calls == 1) {
      std::string added;
      for (int i = 0; i < 6; ++i) {
        std::string id = add_inbox(fmt::format("m{}", i), kNow + i);
        std::lock_guard lk(ids_mu);
        ids.push_back(id);
        added += fmt::format(R"({}{{"message":{{"id":"{}","labelIds":["INBOX"]}}}})", i ? "," : "", id);
      }
      return FakeResponse::json(200, fmt::format(R"({{"history":[{{"id":"9","messagesAdded":[{}]}}],"historyId":"900000"}})",
                                                 added));
    }
    std::lock_guard lk(ids_mu);
    for (int i = 0; i < 5 && i < static_cast<int>(ids.size()); ++i) {
      if (r.path.ends_with(ids[i]) && failed_once.insert(ids[i]).second)
        return FakeResponse::json(404, R"({"error":{"code":404}})");
    }
    return std::nullopt;
  });
  testing::internal::CaptureStderr();
  run_until_wait(3);
  std::string err = testing::internal::GetCapturedStderr();
  for (int n = 1; n <= 5; ++n)
    EXPECT_NE(err.find(fmt::format("[tovrand:gmail] get headers (#{}): Parse message: missing field `raw`: ", n)),
              std::string::npos)
        << err;
  EXPECT_EQ(err.find("get headers (#6)"), std::string::npos);
  EXPECT_EQ(statuses(),
            (std::vector<StatusEvent>{{"connected", kNull},
                                 {"error", R"(Failed to fetch messages: Parse message: missing field `raw`: {"error":{"code":404}})"}}));
  // The five answered 404 are gone: only m5 is handed over, and nothing is kept for the next
  // pass nor named as unreadable.
  EXPECT_EQ(new_mail_subjects(), (std::vector<std::string>{"m5"}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(google.requests_to(ids[i]).size(), 1u) << i;
  for (auto& e : app.shell.events_named("mail:poll")) EXPECT_FALSE(Json::parse(e.payload_json).contains("unreadable"));
}

TEST_F(GmailWatcherTest, ErrorsBackOffAndADeadRefreshTokenIdlesAnHour) {
  // Every token is used once (60 s lifetime), so each start asks the token endpoint.
  google.add_refresh_token("1//refresh", 60);
  std::atomic<int> token_calls{0};
  google.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path == "/token" && ++token_calls == 9)
      return FakeResponse::json(400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})");
    if (r.path.ends_with("/profile")) return FakeResponse::json(500, "down");
    return std::nullopt;
  });
  testing::internal::CaptureStderr();
  run_until_wait(10);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(clock->waits(), (std::vector<std::int64_t>{5, 10, 20, 40, 80, 160, 300, 300, 3600, 5}));
  std::vector<StatusEvent> want(8, StatusEvent{"error", "Profile 500 Internal Server Error: down"});
  want.push_back({"needs_reauth", "Re-authorization required"});
  want.push_back({"error", "Profile 500 Internal Server Error: down"});
  EXPECT_EQ(statuses(), want);
  EXPECT_NE(err.find("[tovrand:gmail] poll error for owner@example.com: Profile 500 Internal Server Error: down\n"),
            std::string::npos);
  EXPECT_NE(err.find("[tovrand:gmail] refresh token expired for owner@example.com. user must re-authorize\n"),
            std::string::npos);
}

TEST_F(GmailWatcherTest, RejectedTokenAtTheStartRetriesAfterTwoSeconds) {
  std::atomic<int> profile_calls{0}, list_calls{0};
  google.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path.ends_with("/profile") && ++profile_calls == 1) return FakeResponse::json(401, "expired");
    if (r.path.ends_with("/messages") && ++list_calls == 1) return FakeResponse::json(401, R"({"error":{}})");
    return std::nullopt;
  });
  run_until_wait(3);
  EXPECT_EQ(clock->waits(), (std::vector<std::int64_t>{2, 2, 5}));
  EXPECT_EQ(statuses(), (std::vector<StatusEvent>{{"connecting", kNull}, {"connecting", kNull}, {"connected", kNull}}));
  EXPECT_EQ(grants(), 3u);  // each rejection dropped the cached token
  EXPECT_EQ(app.shell.events_named("mail:catchup").size(), 1u);
}

// A watcher stopped while a request is out (the user turned the account off) says nothing
// more: no "mail:new" for what the request brought back, no "account:status".
TEST_F(GmailWatcherTest, StoppedWatcherReportsNothingFromARequestInFlight) {
  add_inbox("arrives after stop", kNow - 1000);
  std::promise<void> in_flight_promise, release_promise;
  auto in_flight = in_flight_promise.get_future();
  std::shared_future<void> release = release_promise.get_future().share();
  std::atomic<bool> held{false};
  google.set_override([&, release](const FakeRequest& r) -> std::optional<FakeResponse> {
    // The raw download behind the catch-up listing.
    if (r.query.count("format") && r.query.at("format") == "raw" && !held.exchange(true)) {
      in_flight_promise.set_value();
      release.wait_for(std::chrono::seconds(10));
    }
    return std::nullopt;
  });
  clock = std::make_shared<StepClock>(100);
  set_clock(clock);
  save_accounts(app.handle(), {account});
  AppHandle h = app.handle();
  Account copy = account;
  handle_ = spawn_task([h, copy]() { return gmail::run_watcher(h, copy); }, "gmail watcher stop test");
  ASSERT_EQ(in_flight.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  handle_.abort();
  release_promise.set_value();
  for (int i = 0; i < 2000 && !handle_.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  google.set_override(nullptr);
  ASSERT_TRUE(handle_.finished());
  EXPECT_TRUE(app.shell.events_named("mail:new").empty());
  EXPECT_TRUE(app.shell.events_named("account:status").empty());
  EXPECT_TRUE(app.shell.events_named("mail:catchup").empty());
}

// The watchers' memory of ids handed over and not decided yet is bounded; an id a listing
// still returns stays, the one listed least recently goes first.
TEST(DeliveredIdsBound, TheLeastRecentlyListedIdGoesFirst) {
  DeliveredIds ids(3);
  for (const char* id : {"a", "b", "c"}) ids.add(id);
  EXPECT_TRUE(ids.contains("a"));  // listed again: now the most recent
  ids.add("d");
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_FALSE(ids.contains("b"));
  for (const char* id : {"a", "c", "d"}) EXPECT_TRUE(ids.contains(id)) << id;
  ids.add("d");
  EXPECT_EQ(ids.size(), 3u);
}

// A reload keeps what was decided (or settled) and nothing merely handed over; the ids of
// the earlier file form (ids alone) still read; decided ids received before a catch-up's
// window (less a day's slack) are let go, the others stay whatever their number.
TEST(DeliveredIdsKept, AReloadKeepsDecidedIdsUntilTheWindowHasPassedThem) {
  test::ScopedAppDataDir data;
  set_clock(std::make_shared<ManualClock>(kNow));
  forget_delivered_ids_for_tests();
  fs::create_directories(data.path() / "delivered-ids");
  test::write_text(data.path() / "delivered-ids/acc-9.json", R"(["old-a","old-b"])");
  {
    auto ids = DeliveredIds::kept_for("acc-9");
    EXPECT_TRUE(ids->contains("old-a"));
    ids->add("queued", kNow - 1000);
    ids->add("judged", kNow - 3 * 86'400'000LL);
    ASSERT_TRUE(ids->decide({"judged"}));
    ids->settle("no-record", kNow - 2000);
    ids->save_if_added();
  }
  forget_delivered_ids_for_tests();
  auto ids = DeliveredIds::kept_for("acc-9");
  for (const char* id : {"old-a", "old-b", "judged", "no-record"}) EXPECT_TRUE(ids->contains(id)) << id;
  EXPECT_FALSE(ids->contains("queued"));
  ids->forget_received_before(kNow - kCatchupMinimumMs);
  EXPECT_FALSE(ids->contains("judged"));
  for (const char* id : {"old-a", "old-b", "no-record"}) EXPECT_TRUE(ids->contains(id)) << id;
  forget_delivered_ids_for_tests();
  set_clock(nullptr);
}

// A `delivered-ids` folder that is a symbolic link is neither read nor written through: the
// page's decision fails with the reason, and the link's target stays as it was.
TEST(DeliveredIdsKept, ALinkedFolderIsRefused) {
  test::ScopedAppDataDir data;
  forget_delivered_ids_for_tests();
  test::TempDir elsewhere;
  test::write_text(elsewhere.path() / "acc-5.json", R"(["planted"])");
  fs::create_directory_symlink(elsewhere.path(), data.path() / "delivered-ids");
  auto ids = DeliveredIds::kept_for("acc-5");
  EXPECT_FALSE(ids->contains("planted"));
  auto st = ids->decide({"m1"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("is a symbolic link, not a folder"), std::string::npos) << st.error();
  EXPECT_EQ(test::read_text(elsewhere.path() / "acc-5.json"), R"(["planted"])");
  EXPECT_EQ(fs::directory_iterator(elsewhere.path())->path().filename(), "acc-5.json");
  EXPECT_FALSE(remove_delivered_ids("acc-5"));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "acc-5.json"));
  forget_delivered_ids_for_tests();
}

// A set that cannot be written is logged once for the streak, not at every pass, and is
// written by the first pass after the folder takes files again.
TEST(DeliveredIdsBound, AFailedWriteIsLoggedOncePerStreakAndTriedAgain) {
  test::ScopedAppDataDir data;
  reset_app_log_for_tests();
  init_app_log_at(data.path());
  fs::create_directories(data.path() / "delivered-ids");
  forget_delivered_ids_for_tests();
  auto ids = DeliveredIds::kept_for("acc-7");
  {
    test::Unwritable lock(data.path() / "delivered-ids");
    if (!lock.active()) GTEST_SKIP() << "no way to make a folder unwritable here";
    std::uint64_t at = 1;
    for (const char* id : {"a", "b", "c"}) {
      ids->settle(id, at++);
      ids->save_if_added();
    }
  }
  auto log = test::read_text(data.path() / "logs/tovrand.log");
  reset_app_log_for_tests();
  EXPECT_EQ(log.find("stage=delivered_ids status=error account_id=acc-7"),
            log.rfind("stage=delivered_ids status=error account_id=acc-7"))
      << log;
  EXPECT_NE(log.find("stage=delivered_ids status=error"), std::string::npos) << log;
  ids->save_if_added();  // nothing new was added, but the last write did not land
  EXPECT_EQ(test::read_text(data.path() / "delivered-ids/acc-7.json"), R"([["a",1],["b",2],["c",3]])");
  forget_delivered_ids_for_tests();
}

TEST(GmailWatcherMath, WaitsAndCatchupStart) {
  using std::chrono::seconds;
  std::vector<std::int64_t> backoff;
  for (seconds b{5}; backoff.size() < 9; b = gmail::next_backoff(b)) backoff.push_back(b.count());
  EXPECT_EQ(backoff, (std::vector<std::int64_t>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
  EXPECT_EQ(gmail::network_failure_wait(1), seconds(10));
  EXPECT_EQ(gmail::network_failure_wait(11), seconds(60));
  EXPECT_EQ(gmail::network_failure_wait(12), seconds(65));
  EXPECT_EQ(gmail::network_failure_wait(400), seconds(65));
  EXPECT_EQ(catchup_start_ms(kNow, std::nullopt), static_cast<std::uint64_t>(kNow - kTwelveHours));
  EXPECT_EQ(catchup_start_ms(kNow, kNow - 1), static_cast<std::uint64_t>(kNow - kTwelveHours));
  EXPECT_EQ(catchup_start_ms(kNow, 5), 5u);
  EXPECT_EQ(catchup_start_ms(1000, std::nullopt), 0u);
  // The checkpoint only moves forward; a first one is the newest message, never past the poll.
  EXPECT_EQ(next_catchup_checkpoint(std::nullopt, std::nullopt, 100u), 100u);
  EXPECT_EQ(next_catchup_checkpoint(std::nullopt, 90u, 100u), 90u);
  EXPECT_EQ(next_catchup_checkpoint(std::nullopt, 120u, 100u), 100u);
  EXPECT_EQ(next_catchup_checkpoint(50u, 40u, 100u), 50u);
  EXPECT_EQ(next_catchup_checkpoint(50u, 120u, 100u), 120u);
  EXPECT_EQ(next_catchup_checkpoint(50u, std::nullopt, 100u), 50u);
}

}  // namespace
}  // namespace tovrand
