// The Outlook watcher against the fake Graph, with a clock that records every wait and
// holds the watcher at a chosen one.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <algorithm>
#include <thread>
#include <atomic>

#include "accounts/watchers.hpp"
#include "outlook/outlook.hpp"
#include "support/fake_graph_fixture.hpp"

namespace tovrand::test {
namespace {

using namespace std::chrono_literals;
namespace ol = outlook;

// A manual clock whose sleeps are recorded and pass only while the test allows: once the
// allowance is used up the sleeping task is held (cancellable) until `allow` is called.
class StepClock : public ManualClock {
 public:
  Task<void> sleep(std::chrono::milliseconds d) override {
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d.count());
    }
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (allowance_ > 0) {
          --allowance_;
          held_ = false;
          break;
        }
        held_ = true;
      }
      cv_.notify_all();
      asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await ManualClock::sleep(d);
  }
  void allow(std::size_t n) {
    std::lock_guard lk(mu_);
    allowance_ += n;
    held_ = false;
  }
  // Waits until the task is held at its `count`-th sleep.
  bool wait_held_at(std::size_t count) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return held_ && sleeps_.size() == count; });
  }
  std::vector<std::int64_t> sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::int64_t> sleeps_;
  std::size_t allowance_ = 0;
  bool held_ = false;
};

class OutlookWatcher : public GraphFixture {
 protected:
  OutlookWatcher() {
    set_clock(step);
    forget_delivered_ids_for_tests();
  }
  ~OutlookWatcher() override {
    stop();
    forget_delivered_ids_for_tests();
  }

  void start(const Account& acc) {
    register_accounts({acc});
    start_account_watcher(app.handle(), acc);
    handle = app.state.watchers.with([&](auto& m) { return m.at(acc.id); });
  }
  void stop() {
    if (!handle.valid()) return;
    stop_account_watcher(app.state, "acc-1");
    for (int i = 0; i < 5000 && !handle.finished(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(handle.finished());
    handle = TaskHandle();
  }
  std::int64_t now() const { return step->wall_ms(); }
  std::string add_at(std::int64_t received_ms) {
    GraphMessage m;
    m.received_ms = received_ms;
    m.from_address = "news@example.com";
    m.internet_message_id = fmt::format("<w{}@example.com>", received_ms);
    m.raw = make_mime("News <news@example.com>", "user@outlook.test", "hello", m.internet_message_id);
    return graph.add_message(m);
  }
  std::vector<std::string> listing_filters() {
    std::vector<std::string> out;
    for (auto& r : graph.requests_matching("GET", "/mailFolders/Inbox/messages")) out.push_back(r.query.at("$filter"));
    return out;
  }
  std::vector<std::string> new_mail_ids() {
    std::vector<std::string> out;
    for (auto& e : app.shell.events_named("mail:new")) out.push_back(Json::parse(e.payload_json)["messageId"]);
    return out;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (auto& e : app.shell.events_named("account:status")) {
      auto j = Json::parse(e.payload_json);
      out.push_back(j["status"].get<std::string>() +
                    (j["message"].is_null() ? "" : ": " + j["message"].get<std::string>()));
    }
    return out;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (auto& e : app.shell.events()) out.push_back(e.name);
    return out;
  }
  Account stored() { return registry().at(0); }

  std::shared_ptr<StepClock> step = std::make_shared<StepClock>();
  TaskHandle handle;
};

std::string since_filter(std::int64_t ms) {
  return "receivedDateTime gt " + ol::format_graph_datetime(static_cast<std::uint64_t>(ms));
}

TEST_F(OutlookWatcher, FirstCatchUpReachesTwelveHoursAndSetsTheCheckpoint) {
  const std::int64_t t0 = now();
  std::string recent = add_at(t0 - 3'600'000);
  std::string older = add_at(t0 - 7'200'000);
  add_at(t0 - 13 * 3'600'000);  // outside the window

  start(outlook_account());
  ASSERT_TRUE(step->wait_held_at(1));
  EXPECT_EQ(step->sleeps(), std::vector<std::int64_t>{5000});
  EXPECT_EQ(listing_filters(), std::vector<std::string>{since_filter(t0 - 43'200'000)});
  EXPECT_EQ(new_mail_ids(), (std::vector<std::string>{recent, older})) << "newest first";
  EXPECT_EQ(event_names(), (std::vector<std::string>{"mail:new", "mail:new", "account:status", "mail:catchup"}));
  EXPECT_EQ(statuses(), std::vector<std::string>{"connected"});
  EXPECT_EQ(app.shell.events_named("mail:catchup").at(0).payload_json,
            R"({"accountId":"acc-1","error":null,"lookbackMs":43200000,"newCount":2,"provider":"outlook"})");

  auto inbound = Json::parse(app.shell.events_named("mail:new").at(0).payload_json);
  EXPECT_EQ(inbound["internalDateMs"], t0 - 3'600'000);
  EXPECT_EQ(inbound["seq"], 0);
  EXPECT_FALSE(inbound.contains("uid"));
  EXPECT_FALSE(inbound.contains("isRead"));

  Account acc = stored();
  EXPECT_EQ(acc.last_polled_at, static_cast<std::uint64_t>(t0));
  EXPECT_EQ(acc.catchup_since_ms, static_cast<std::uint64_t>(t0 - 3'600'000)) << "the newest receive time";
}

// The mailbox's one gate holds every path: a catch-up that runs while a Cleaner apply sends
// its moves stays, with it, within Graph's 4 requests in flight, and neither loses anything.
TEST_F(OutlookWatcher, ACatchUpDuringACleanerApplyStaysWithinTheMailboxConcurrency) {
  const std::int64_t t0 = now();
  std::vector<std::string> arriving, to_archive;
  for (int i = 0; i < 24; ++i) arriving.push_back(add_at(t0 - 3'600'000 - i));
  for (int i = 0; i < 24; ++i) to_archive.push_back(add_at(t0 - 13 * 3'600'000 - i));
  graph.enforce_limits(true);
  graph.set_latency(20ms);

  Account acc = outlook_account();
  register_accounts({acc});
  std::atomic<int> applied{0};
  std::vector<std::thread> apply;
  // The page applies four at a time; two such runs at once press harder still.
  for (int w = 0; w < 8; ++w) {
    apply.emplace_back([&, w] {
      for (std::size_t i = w; i < to_archive.size(); i += 8) {
        auto r = app.call("apply_mail_action", {{"accountId", "acc-1"}, {"seq", 0}, {"messageId", to_archive[i]},
                                                {"action", "archive"}, {"markAsRead", false}});
        if (r.ok) ++applied;
        else ADD_FAILURE() << r.value;
      }
    });
  }
  start(acc);
  ASSERT_TRUE(step->wait_held_at(1));
  for (auto& t : apply) t.join();

  EXPECT_EQ(graph.throttled(), 0u);
  EXPECT_LE(graph.peak_in_flight(), 4u);
  EXPECT_EQ(applied.load(), 24);
  for (auto& id : to_archive) EXPECT_EQ(graph.message(id)->folder, graph.folder_id("archive"));
  auto got = new_mail_ids();
  std::sort(got.begin(), got.end());
  std::sort(arriving.begin(), arriving.end());
  EXPECT_EQ(got, arriving);
}

TEST_F(OutlookWatcher, CatchUpWindowFollowsTheCheckpoint) {
  struct Case {
    std::optional<std::int64_t> catchup_ago;
    std::optional<std::int64_t> polled_ago;
    std::int64_t lookback;
    std::int64_t checkpoint_ago;  // after the catch-up
  };
  const std::int64_t day = 86'400'000;
  const Case cases[] = {
      {3 * day, std::nullopt, 3 * day, 3 * day},     // an old checkpoint reaches back to it
      {600'000, std::nullopt, 43'200'000, 600'000},  // a recent one still reaches 12 hours
      {std::nullopt, 2 * day, 2 * day, 0},           // lastPolledAt when catchupSinceMs is unset
      {std::nullopt, std::nullopt, 43'200'000, 0},   // nothing found: the checkpoint becomes now
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lookback);
    const std::int64_t t0 = now();
    Account acc = outlook_account();
    if (c.catchup_ago) acc.catchup_since_ms = t0 - *c.catchup_ago;
    if (c.polled_ago) acc.last_polled_at = t0 - *c.polled_ago;
    graph.clear_requests();
    app.shell.clear_events();
    start(acc);
    std::size_t held = step->sleeps().size() + 1;
    ASSERT_TRUE(step->wait_held_at(held));
    EXPECT_EQ(listing_filters().at(0), since_filter(t0 - c.lookback));
    EXPECT_EQ(Json::parse(app.shell.events_named("mail:catchup").at(0).payload_json)["lookbackMs"], c.lookback);
    EXPECT_EQ(stored().catchup_since_ms, static_cast<std::uint64_t>(t0 - c.checkpoint_ago));
    stop();
  }
}

// The poll asks from a little before its checkpoint, so mail that Graph lists late is
// still found, and reports each Graph id once.
TEST_F(OutlookWatcher, PollsOverlapTheirCheckpointAndSkipReportedIds) {
  const std::int64_t t0 = now();
  std::string seen = add_at(t0 - 60'000);
  start(outlook_account());
  ASSERT_TRUE(step->wait_held_at(1));
  const std::int64_t checkpoint = t0 - 60'000;
  EXPECT_EQ(stored().catchup_since_ms, static_cast<std::uint64_t>(checkpoint));

  // First pass: the message of the catch-up comes again and is skipped; a new one is reported.
  std::string fresh = add_at(t0 + 1000);
  step->allow(1);
  ASSERT_TRUE(step->wait_held_at(2));
  EXPECT_EQ(listing_filters().at(1), since_filter(checkpoint - 300'000));
  EXPECT_EQ(new_mail_ids(), (std::vector<std::string>{seen, fresh}));
  auto poll = app.shell.events_named("mail:poll");
  ASSERT_EQ(poll.size(), 1u);
  EXPECT_EQ(poll[0].payload_json,
            R"({"accountId":"acc-1","provider":"outlook","mode":"poll","newCount":1,"error":null})");
  const std::int64_t pass1 = t0 + 5000;
  EXPECT_EQ(stored().catchup_since_ms, static_cast<std::uint64_t>(pass1));
  EXPECT_EQ(stored().last_polled_at, static_cast<std::uint64_t>(pass1));

  // A message dated before the last checkpoint that Graph lists only now is still reported.
  std::string late = add_at(pass1 - 30'000);
  step->allow(1);
  ASSERT_TRUE(step->wait_held_at(3));
  EXPECT_EQ(listing_filters().at(2), since_filter(pass1 - 300'000));
  EXPECT_EQ(new_mail_ids(), (std::vector<std::string>{seen, fresh, late}));
  EXPECT_EQ(Json::parse(app.shell.events_named("mail:poll").at(1).payload_json)["newCount"], 1);

  // Nothing new: "mail:poll" with 0, and the checkpoint moves on.
  step->allow(1);
  ASSERT_TRUE(step->wait_held_at(4));
  EXPECT_EQ(new_mail_ids().size(), 3u);
  EXPECT_EQ(Json::parse(app.shell.events_named("mail:poll").at(2).payload_json)["newCount"], 0);
  EXPECT_EQ(stored().catchup_since_ms, static_cast<std::uint64_t>(t0 + 15'000));
}

// A message left in the Inbox is listed by every poll of the overlap window and by the
// catch-up of every new cycle; its MIME source is downloaded once.
TEST_F(OutlookWatcher, MailLeftInTheInboxIsDownloadedOnce) {
  const std::int64_t t0 = now();
  std::string kept = add_at(t0 - 60'000);
  auto downloads = [&] { return graph.requests_matching("GET", kept + "/$value").size(); };
  start(outlook_account());
  ASSERT_TRUE(step->wait_held_at(1));
  EXPECT_EQ(downloads(), 1u);

  step->allow(2);
  ASSERT_TRUE(step->wait_held_at(3));
  EXPECT_EQ(listing_filters().size(), 3u);

  // The next pass cannot get a token: the cycle ends, and the new one catches up again.
  std::atomic<int> token_answers{0};
  graph.set_interceptor([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path == "/consumers/oauth2/v2.0/token" && ++token_answers == 1) return FakeResponse{500, "oops"};
    return std::nullopt;
  });
  app.state.outlook_tokens.with([](auto& m) { m.erase("acc-1"); });
  std::string fresh = add_at(t0 + 12'000);
  step->allow(2);
  ASSERT_TRUE(step->wait_held_at(5));
  EXPECT_EQ(step->sleeps(), (std::vector<std::int64_t>{5000, 5000, 5000, 5000, 5000}));
  EXPECT_EQ(app.shell.events_named("mail:catchup").size(), 2u);
  EXPECT_EQ(listing_filters().size(), 4u);
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(new_mail_ids(), (std::vector<std::string>{kept, fresh}));
  EXPECT_EQ(Json::parse(app.shell.events_named("mail:catchup").at(1).payload_json)["newCount"], 1);
}

// A message the catch-up listed but could not download (refused past the retries) is said
// in its event, with the server's words, not left out as if the inbox held no more.
TEST_F(OutlookWatcher, CatchUpSaysWhatItCouldNotRead) {
  const std::int64_t t0 = now();
  std::string readable = add_at(t0 - 60'000);
  std::string refused = add_at(t0 - 120'000);
  graph.set_interceptor([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.method == "GET" && r.path.find(refused + "/$value") != std::string::npos) return FakeResponse{503, "The mailbox is busy"};
    return std::nullopt;
  });
  start(outlook_account());
  ASSERT_TRUE(step->wait_held_at(1));
  EXPECT_EQ(new_mail_ids(), std::vector<std::string>{readable});
  auto payload = Json::parse(app.shell.events_named("mail:catchup").at(0).payload_json);
  EXPECT_EQ(payload["newCount"], 1);
  EXPECT_EQ(payload["unreadable"], 1);
  EXPECT_NE(payload["unreadableReason"].get<std::string>().find("The mailbox is busy"), std::string::npos) << payload.dump();
}

// A restart of the program catches up on the last 12 hours again: an id the page decided in
// an earlier run is not downloaded again, one still waiting in the page's queue at quit is
// handed over again, mail that came in meanwhile is new. A restart of the watcher alone (the
// page still holds its queue) hands nothing over twice.
TEST_F(OutlookWatcher, ARestartHandsOverAgainWhatThePageHadNotDecided) {
  const std::int64_t t0 = now();
  std::vector<std::string> ids = {add_at(t0 - 60'000), add_at(t0 - 30'000)};
  auto downloads = [&](const std::string& id) { return graph.requests_matching("GET", id + "/$value").size(); };
  start(outlook_account());
  ASSERT_TRUE(step->wait_held_at(1));
  stop();
  start(outlook_account());
  ASSERT_TRUE(step->wait_held_at(2));
  EXPECT_EQ(downloads(ids[0]), 1u);
  EXPECT_EQ(downloads(ids[1]), 1u);
  ASSERT_TRUE(app.call("mark_messages_decided", {{"accountId", "acc-1"}, {"messageIds", {ids[0]}}}).ok);
  stop();

  forget_delivered_ids_for_tests();  // a new process
  ids.push_back(add_at(t0 - 10'000));
  start(outlook_account());
  ASSERT_TRUE(step->wait_held_at(3));
  EXPECT_EQ(app.shell.events_named("mail:catchup").size(), 3u);
  EXPECT_EQ(downloads(ids[0]), 1u);
  EXPECT_EQ(downloads(ids[1]), 2u);
  EXPECT_EQ(downloads(ids[2]), 1u);
  EXPECT_EQ(new_mail_ids(), (std::vector<std::string>{ids[1], ids[0], ids[2], ids[1]}));  // each catch-up newest first
}

// A message a poll lists but whose download is refused past the retries is named in that
// pass's "mail:poll" and kept: later passes try it again, also once the poll's overlap has
// moved past it, and once Graph answers it is handed over.
TEST_F(OutlookWatcher, AMessageRefusedForGoodIsNamedAndReadOnALaterPass) {
  const std::int64_t t0 = now();
  start(outlook_account());
  ASSERT_TRUE(step->wait_held_at(1));
  std::string stuck = add_at(t0 + 1000);
  std::atomic<bool> refuse{true};
  graph.set_interceptor([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (refuse && r.method == "GET" && r.path.find(stuck + "/$value") != std::string::npos)
      return FakeResponse{503, "The mailbox is busy"};
    return std::nullopt;
  });
  step->allow(1);
  ASSERT_TRUE(step->wait_held_at(2));
  // Ten minutes on: the next pass still lists it, the one after (its overlap now past it)
  // no longer does.
  step->advance(std::chrono::minutes(10));
  step->allow(2);
  ASSERT_TRUE(step->wait_held_at(4));
  EXPECT_EQ(graph.requests_matching("GET", "/mailFolders/Inbox/messages").back().query.at("$filter"),
            since_filter(t0 + 610'000 - 300'000));
  auto polls = app.shell.events_named("mail:poll");
  ASSERT_EQ(polls.size(), 3u);
  for (auto& e : polls) {
    auto p = Json::parse(e.payload_json);
    EXPECT_EQ(p["unreadable"], 1) << p.dump();
    EXPECT_NE(p["unreadableReason"].get<std::string>().find("The mailbox is busy"), std::string::npos) << p.dump();
  }
  EXPECT_TRUE(new_mail_ids().empty());

  refuse = false;
  step->allow(1);
  ASSERT_TRUE(step->wait_held_at(5));
  EXPECT_EQ(new_mail_ids(), std::vector<std::string>{stuck});
  EXPECT_EQ(app.shell.events_named("mail:poll").at(3).payload_json,
            R"({"accountId":"acc-1","provider":"outlook","mode":"poll","newCount":1,"error":null})");
}

TEST_F(OutlookWatcher, FailedPollsWaitLongerAndReportTroubleAtTheThird) {
  std::atomic<int> listings{0};
  graph.set_interceptor([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path != "/v1.0/me/mailFolders/Inbox/messages") return std::nullopt;
    // Three polls refused past their four tries each.
    int n = ++listings;
    if (n >= 2 && n <= 13) return FakeResponse{503, "unavailable"};
    return std::nullopt;
  });
  start(outlook_account());
  step->allow(7);
  ASSERT_TRUE(step->wait_held_at(8));
  EXPECT_EQ(step->sleeps(), (std::vector<std::int64_t>{5000, 5000, 5000, 10000, 5000, 15000, 5000, 5000}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"connected", "error: Having trouble reaching Outlook", "connected"}));
  EXPECT_EQ(app.shell.events_named("mail:poll").size(), 1u) << "only the successful pass";
  EXPECT_EQ(app.shell.events_named("mail:catchup").size(), 1u) << "pass failures do not restart the cycle";
}

TEST_F(OutlookWatcher, RejectedTokenDuringPollingIsDroppedSilently) {
  std::atomic<int> listings{0};
  graph.set_interceptor([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path == "/v1.0/me/mailFolders/Inbox/messages" && ++listings == 2)
      return FakeResponse{401, R"({"error":{"code":"InvalidAuthenticationToken"}})"};
    return std::nullopt;
  });
  start(outlook_account());
  step->allow(2);
  ASSERT_TRUE(step->wait_held_at(3));
  EXPECT_EQ(step->sleeps(), (std::vector<std::int64_t>{5000, 5000, 5000}));
  EXPECT_EQ(statuses(), std::vector<std::string>{"connected"});
  EXPECT_EQ(graph.token_requests(), 2u) << "the next pass refreshed the token";
  EXPECT_EQ(app.shell.events_named("mail:poll").size(), 1u);
}

TEST_F(OutlookWatcher, RejectedTokenDuringCatchUpRetriesAfterTwoSeconds) {
  Account acc = outlook_account();
  app.state.outlook_tokens.with([&](auto& m) { m["acc-1"] = CachedToken{"revoked", now() + 3'600'000}; });
  start(acc);
  ASSERT_TRUE(step->wait_held_at(1));
  EXPECT_EQ(step->sleeps(), std::vector<std::int64_t>{2000});
  EXPECT_EQ(statuses(), std::vector<std::string>{"connecting"});
  step->allow(1);
  ASSERT_TRUE(step->wait_held_at(2));
  EXPECT_EQ(step->sleeps(), (std::vector<std::int64_t>{2000, 5000}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"connecting", "connected"}));
  EXPECT_EQ(listing_filters().size(), 2u) << "a new cycle catches up again";
}

TEST_F(OutlookWatcher, DeadRefreshTokenIdlesAnHourAndResetsTheBackOff) {
  // Token answers: three server errors, one refusal of the grant, then server errors again.
  std::atomic<int> answers{0};
  graph.set_interceptor([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path != "/consumers/oauth2/v2.0/token") return std::nullopt;
    int n = ++answers;
    if (n == 4) return FakeResponse{400, R"({"error":"invalid_grant"})"};
    return FakeResponse{500, "oops"};
  });
  start(outlook_account());
  step->allow(6);
  ASSERT_TRUE(step->wait_held_at(7));
  EXPECT_EQ(step->sleeps(), (std::vector<std::int64_t>{5000, 10000, 20000, 3'600'000, 5000, 10000, 20000}));
  auto s = statuses();
  ASSERT_EQ(s.size(), 7u);
  EXPECT_EQ(s[0], "error: Token refresh 500 Internal Server Error: oops");
  EXPECT_EQ(s[3], "needs_reauth: Re-authorization required");
  EXPECT_TRUE(graph.requests_matching("GET", "/v1.0/me").empty()) << "no Graph request without a token";
}

TEST_F(OutlookWatcher, BackOffDoublesUpToFiveMinutes) {
  graph.set_interceptor([](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path == "/v1.0/me/mailFolders/Inbox/messages") return FakeResponse{500, "down"};
    return std::nullopt;
  });
  start(outlook_account());
  step->allow(8);
  ASSERT_TRUE(step->wait_held_at(9));
  EXPECT_EQ(step->sleeps(),
            (std::vector<std::int64_t>{5000, 10000, 20000, 40000, 80000, 160000, 300000, 300000, 300000}));
  EXPECT_EQ(statuses().at(0), "error: Message list 500 Internal Server Error: down");
  EXPECT_TRUE(app.shell.events_named("mail:catchup").empty());
}

}  // namespace
}  // namespace tovrand::test
