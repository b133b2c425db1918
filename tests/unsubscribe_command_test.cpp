// The automatic unsubscribe command end to end against the fake Gmail, model and one-click
// servers: results, metrics, the move afterwards, the failure action, the browser slots and
// every point where a cancel takes effect.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "mailbox_test_fixture.hpp"
#include "support/fake_model_server.hpp"
#include "unsubscribe/attempts.hpp"
#include "unsubscribe/auto_unsubscribe.hpp"
#include "unsubscribe/browser_run.hpp"
#include "unsubscribe/vetting.hpp"
#include "util/http.hpp"

namespace tovrand::test {
namespace {

using unsub::IpAddress;

IpAddress ip(const char* s) { return boost::asio::ip::make_address(s); }

// Polls every 5 ms on the test's own thread while the command under test runs on another one. The
// condition may therefore read only state that can be shared between threads.
template <class F>
bool wait_until(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, for a condition that came true during the final sleep.
  return f();
}

// Every test starts with account g1, one message from the list, a model that answers with index 0
// and a list server that accepts one-click requests. The browser is replaced by fake_browser(), so
// only the one-click request goes to the list server.
class AutoUnsubscribe : public MailboxTest {
 protected:
  AutoUnsubscribe() {
    register_accounts({gmail_account("g1")});
    FakeGmailMessage m;
    m.raw = rfc822({"From: News <news@list.test>", "To: g1@gmail.test", "Subject: Weekly", "Message-ID: <w@list.test>"});
    gid = google.add_message(m);
    model.use_in_settings();
    model.set_reply_text(R"({"selected_index":0,"reason":"The list's own page."})");
    // The list server speaks TLS with a certificate from the test CA, which the HTTP client has to
    // be told to accept.
    set_http_extra_ca_file(FakeHttpServer::ca_file());
    // list.test resolves to a public address, which the map below turns into the loopback server's
    // port. Any other name fails instead of reaching real DNS.
    unsub::set_test_resolver([](const std::string& h, std::uint16_t) -> Result<std::vector<IpAddress>> {
      if (h == "list.test") return std::vector<IpAddress>{ip("93.184.216.34")};
      return fail("no such host");
    });
    // The status is read anew for each request, so a test can change it after the fixture is
    // built.
    list = std::make_unique<FakeHttpServer>([this](const FakeRequest&) { return FakeResponse{one_click_status, ""}; },
                                            FakeHttpServer::Tls{{"list.test"}});
    unsub::set_test_address_map({{{ip("93.184.216.34"), 443}, list->port()}});
    unsub::set_test_browser_run([this](std::string url, std::optional<std::string> fill, unsub::CancelHandle token) {
      return fake_browser(std::move(url), std::move(fill), std::move(token));
    });
  }
  // These hooks are global and two of them work on the fixture, so they must be gone before its
  // members are destroyed. The wait limit and the clock are put back for later tests.
  ~AutoUnsubscribe() override {
    unsub::clear_test_hooks();
    unsub::set_test_browser_run(nullptr);
    unsub::set_slot_wait_seconds_for_tests(30);
    set_clock(nullptr);
  }

  Task<Status> fake_browser(std::string url, std::optional<std::string> fill, unsub::CancelHandle token) {
    // The call is recorded before its outcome is decided, so an empty browser_urls means the
    // browser step was never reached. A missing fill address is recorded as "-".
    browser_urls.push_back(url);
    fills.push_back(fill.value_or("-"));
    if (browser_waits_for_cancel) {
      auto sig = token.cancel_signal;
      // The callback and the blocking wait refer to these locals by reference. They stay valid
      // because the coroutine's frame lives until the wait below has finished.
      std::promise<void> woke;
      auto fut = woke.get_future();
      sig->subscribe([&woke] { woke.set_value(); });
      auto waiting = run_blocking([&fut] { fut.wait(); });
      co_await std::move(waiting);
      co_return fail("Cancelled");
    }
    co_return browser_result;
  }

  Json args(Json extra = Json::object()) {
    Json a = {{"accountId", "g1"},
              {"seq", 0},
              {"messageId", gid},
              {"from", "News <news@list.test>"},
              {"subject", "Weekly"},
              {"unsubscribeLinks", Json::array({"mailto:off@list.test", "https://list.test/manage"})},
              {"markAsRead", true},
              {"to", "G1 <G1+news@gmail.test>"},
              {"modelConfig", {{"provider", "openai"}, {"apiKey", "k"}, {"model", "gpt-4o-mini"}, {"ollamaModel", ""}}}};
    // Each key given by a test replaces the whole default value, lists included; nothing is
    // merged. Passing "unsubscribeLinks" therefore drops both default links.
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  std::vector<std::string> metrics() {
    std::vector<std::string> out;
    for (auto& e : events("account:metric")) out.push_back(e.at("kind"));
    return out;
  }
  // Asks the fake Gmail for the labels each time, so it sees the move the command has just made.
  bool in(const std::string& label) {
    auto l = google.labels_of(gid);
    return std::find(l.begin(), l.end(), label) != l.end();
  }
  // Attempts currently registered. Back at 0 after a command means that it took its own entry out.
  std::size_t attempts() { return app.state.unsubscribe_attempts.with([](auto& m) { return m.size(); }); }

  FakeModelServer model;
  std::unique_ptr<FakeHttpServer> list;
  std::atomic<int> one_click_status{200};
  // The default value counts as success; a test that wants a failed run assigns fail(...).
  Status browser_result;
  // A plain bool read on the command's thread, so it must be set before the command starts.
  bool browser_waits_for_cancel = false;
  std::vector<std::string> browser_urls, fills;
  std::string gid;
};

TEST_F(AutoUnsubscribe, NoWebLinkLeavesTheMessage) {
  auto r = app.call("auto_unsubscribe", args({{"unsubscribeLinks", Json::array({"mailto:off@list.test"})}}));
  ASSERT_TRUE(r.ok) << r.value;
  // "success" says that the command ran to an end, not that the unsubscribe worked; that is told
  // by "finalAction". Comparing the dumped text pins the order of the keys as well.
  EXPECT_EQ(r.value.dump(),
            R"({"success":true,"finalAction":"left","selectedUrl":null,"reason":"Automated unsubscribe failed: No usable unsubscribe links found. The message was left in place."})");
  EXPECT_EQ(metrics(), std::vector<std::string>{"unsubscribe_tried"});
  EXPECT_TRUE(in("INBOX"));
  EXPECT_TRUE(in("UNREAD"));
  EXPECT_TRUE(model.requests().empty());
  EXPECT_EQ(attempts(), 0u);
}

TEST_F(AutoUnsubscribe, RejectionsBeforeTheRun) {
  // The value is matched with its case, so "Trash" is refused where "trash" would do.
  auto bad = app.call("auto_unsubscribe", args({{"onFailure", "Trash"}}));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, R"(Invalid on_failure value Trash: expected "trash" or "leave")");
  auto bad_post = app.call("auto_unsubscribe", args({{"postAction", "delete"}}));
  EXPECT_FALSE(bad_post.ok);
  auto missing = app.call("auto_unsubscribe", args({{"accountId", "nope"}}));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "Account nope not found");
  EXPECT_TRUE(metrics().empty());
  // Two is the full number of slots: a rejected call holds none, and it leaves no metric or
  // attempt either.
  EXPECT_EQ(app.state.unsubscribe_slots->available(), 2u);
  EXPECT_EQ(attempts(), 0u);
}

TEST_F(AutoUnsubscribe, OneClickThenTrash) {
  auto r = app.call("auto_unsubscribe", args({{"oneClickUnsubscribeUrl", "https://list.test/one?t=1"}}));
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value.dump(),
            R"({"success":true,"finalAction":"unsubscribed","selectedUrl":"https://list.test/one?t=1","reason":"Used one-click unsubscribe (RFC 8058). The email was deleted afterward."})");
  EXPECT_EQ(metrics(), (std::vector<std::string>{"unsubscribe_tried", "unsubscribe_one_click_tried",
                                                 "unsubscribe_one_click_succeeded", "unsubscribe_completed"}));
  EXPECT_TRUE(in("TRASH"));
  EXPECT_FALSE(in("UNREAD"));  // markAsRead from the call
  EXPECT_TRUE(browser_urls.empty());
}

TEST_F(AutoUnsubscribe, OneClickFailsBrowserSucceeds) {
  one_click_status = 500;
  auto r = app.call("auto_unsubscribe", args({{"oneClickUnsubscribeUrl", "https://list.test/one"}}));
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["finalAction"], "unsubscribed");
  // After the one-click request got a 500 the command goes on to the model's link, so the result
  // names that page and not the one-click URL.
  EXPECT_EQ(r.value["selectedUrl"], "https://list.test/manage");
  EXPECT_EQ(r.value["reason"], "The list's own page. The email was deleted afterward.");
  EXPECT_EQ(metrics(), (std::vector<std::string>{"unsubscribe_tried", "unsubscribe_one_click_tried",
                                                 "unsubscribe_one_click_failed", "unsubscribe_completed"}));
  EXPECT_EQ(fills, std::vector<std::string>{"g1+news@gmail.test"});
  EXPECT_TRUE(in("TRASH"));
}

TEST_F(AutoUnsubscribe, BrowserFailureTrashesUnreadAsAsked) {
  browser_result = fail("Unable to unsubscribe");
  auto r = app.call("auto_unsubscribe", args({{"onFailure", "trash"}}));
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value.dump(),
            R"({"success":true,"finalAction":"trashed","selectedUrl":"https://list.test/manage","reason":"Automated unsubscribe failed: Unable to unsubscribe. The message was trashed instead."})");
  // A browser failure has no metric of its own; the missing "unsubscribe_completed" is the only
  // trace of it here.
  EXPECT_EQ(metrics(), std::vector<std::string>{"unsubscribe_tried"});
  EXPECT_TRUE(in("TRASH"));
  EXPECT_TRUE(in("UNREAD"));  // a failure's move never marks read
}

TEST_F(AutoUnsubscribe, PostActionReplacesTheTrash) {
  auto r = app.call("auto_unsubscribe", args({{"oneClickUnsubscribeUrl", "https://list.test/one"},
                                             {"postAction", "archive"},
                                             {"markAsRead", false}}));
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["reason"], "Used one-click unsubscribe (RFC 8058). The email was archived afterward.");
  EXPECT_FALSE(in("INBOX"));
  EXPECT_FALSE(in("TRASH"));
  // Archiving is expected to clear UNREAD even though this call passes markAsRead as false.
  EXPECT_FALSE(in("UNREAD"));

  // Runs on the same message, already archived. Without a one-click URL it takes the browser path,
  // and with no move to report the reason is the model's sentence alone.
  auto none = app.call("auto_unsubscribe", args({{"postAction", "none"}, {"markAsRead", false}}));
  ASSERT_TRUE(none.ok) << none.value;
  EXPECT_EQ(none.value["reason"], "The list's own page.");
  EXPECT_FALSE(none.value.contains("postActionError"));
}

TEST_F(AutoUnsubscribe, BacklogTimesOutAfterThirtySecondsOnTheAppClock) {
  // The 30 seconds pass on this clock, so the test does not really wait for them.
  auto clock = std::make_shared<ManualClock>();
  set_clock(clock);
  // Taking both slots forces the command to queue.
  ASSERT_TRUE(app.state.unsubscribe_slots->try_acquire());
  ASSERT_TRUE(app.state.unsubscribe_slots->try_acquire());
  auto r = app.call("auto_unsubscribe", args());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Unsubscribe backlog full: timed out after 30s waiting for a browser slot");
  EXPECT_GE(clock->total_slept_ms(), 30'000);
  EXPECT_EQ(attempts(), 0u);
  // The "unsubscribe_tried" metric is counted only once a slot is held, so a timed-out wait leaves
  // none.
  EXPECT_TRUE(metrics().empty());
  // The abandoned waiter left the queue: released permits are free again.
  app.state.unsubscribe_slots->release();
  // Had the waiter stayed queued, one of these two permits would have gone to it and the count
  // below would be 1.
  app.state.unsubscribe_slots->release();
  EXPECT_EQ(app.state.unsubscribe_slots->available(), 2u);
}

TEST_F(AutoUnsubscribe, CancelWhileWaitingForASlot) {
  ASSERT_TRUE(app.state.unsubscribe_slots->try_acquire());
  ASSERT_TRUE(app.state.unsubscribe_slots->try_acquire());
  auto pending = std::async(std::launch::async, [&] { return app.call("auto_unsubscribe", args()); });
  // The cancel acts on registered attempts, so the test must see this one before it sends any.
  ASSERT_TRUE(wait_until([&] { return attempts() == 1; }));
  // A subscription cancel never reaches an automatic attempt.
  EXPECT_TRUE(app.call("cancel_unsubscribe_subscription").ok);
  // Still pending after 200 ms: the wait was not ended by the other kind of cancel.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(app.call("cancel_automatic_unsubscribes").ok);
  auto r = pending.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Cancelled");
  EXPECT_EQ(attempts(), 0u);
  // These are the test's own two permits. The cancelled command never held one, so exactly two
  // must be free afterwards.
  app.state.unsubscribe_slots->release();
  app.state.unsubscribe_slots->release();
  EXPECT_EQ(app.state.unsubscribe_slots->available(), 2u);
}

TEST_F(AutoUnsubscribe, CancelDuringTheLinkChoiceStopsBeforeTheBrowser) {
  ScriptedAnswer slow;
  slow.text = R"({"selected_index":0})";
  // Holds the answer back long enough for the cancel to land while the command is waiting for the
  // model.
  slow.delay_ms = 800;
  model.script("openai", slow);
  auto pending =
      std::async(std::launch::async, [&] { return app.call("auto_unsubscribe", args({{"onFailure", "trash"}})); });
  ASSERT_TRUE(wait_until([&] { return model.requests().size() == 1; }));
  EXPECT_TRUE(app.call("cancel_automatic_unsubscribes").ok);
  auto r = pending.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Cancelled");
  EXPECT_TRUE(browser_urls.empty());
  // A cancel is not a failure, so the "trash" asked for on failure is not applied.
  EXPECT_TRUE(in("INBOX"));
  EXPECT_FALSE(in("TRASH"));
  EXPECT_EQ(metrics(), std::vector<std::string>{"unsubscribe_tried"});
  EXPECT_EQ(app.state.unsubscribe_slots->available(), 2u);
}

TEST_F(AutoUnsubscribe, CancelDuringTheBrowserRunAppliesNoFailureAction) {
  browser_waits_for_cancel = true;
  auto pending =
      std::async(std::launch::async, [&] { return app.call("auto_unsubscribe", args({{"onFailure", "trash"}})); });
  // One free slot means the command holds the other, and a recorded request means the model has
  // been asked. browser_urls has no lock, so it is not polled here.
  ASSERT_TRUE(wait_until([&] { return app.state.unsubscribe_slots->available() == 1 && !model.requests().empty(); }));
  // Gives the model's answer time to come back and the fake browser time to start waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(app.call("cancel_automatic_unsubscribes").ok);
  auto r = pending.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Cancelled");
  EXPECT_FALSE(in("TRASH"));
  EXPECT_EQ(attempts(), 0u);
  EXPECT_EQ(app.state.unsubscribe_slots->available(), 2u);
}

TEST(UnsubscribeSlotWait, LatchedCancelAndAbandonedWaiter) {
  auto sem = std::make_shared<AsyncSemaphore>(1);
  // The only permit is taken, so the wait below cannot end by getting a slot.
  ASSERT_TRUE(sem->try_acquire());
  // A cancel that landed before the wait was armed still ends it.
  unsub::CancelHandle token{std::make_shared<std::atomic<bool>>(true), std::make_shared<WakeSignal>()};
  // Nobody is subscribed yet, so this wake-up reaches no one; the wait has to notice the flag that
  // is already set.
  token.cancel_signal->notify_all();
  auto r = block_on(unsub::wait_for_unsubscribe_slot(sem, token, std::nullopt));
  EXPECT_EQ(r, unsub::SlotWaitOutcome::Cancelled);
  // A waiting task that is dropped leaves the queue; the next permit is not lost to it.
  unsub::CancelHandle quiet{std::make_shared<std::atomic<bool>>(false), std::make_shared<WakeSignal>()};
  std::atomic<bool> finished{false};
  // The task holds the semaphore and the token by value but "finished" by reference, so the test
  // must see the task end before it returns.
  auto task = spawn_task(
      [sem, quiet, &finished]() -> Task<void> {
        auto w = unsub::wait_for_unsubscribe_slot(sem, quiet, std::nullopt);
        co_await std::move(w);
        finished = true;
      },
      "slot wait");
  // Lets the task get into the queue first; an abort before that would not test leaving it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  task.abort();
  ASSERT_TRUE(wait_until([&] { return task.finished(); }));
  EXPECT_FALSE(finished.load());
  sem->release();
  // The permit is free again, not handed to the dropped waiter.
  EXPECT_EQ(sem->available(), 1u);
}

}  // namespace
}  // namespace tovrand::test
