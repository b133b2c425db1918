// Leaving a subscription sender end to end: the model's link choice, the browser run (a
// stand-in, or a stand-in Node.js for the time limit), and the trash passes against the
// fake Gmail and Graph services and a real Dovecot; the result, the log lines, the trash
// errors and every point where a cancel takes effect.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "imap/imap.hpp"
#include "mailbox_test_fixture.hpp"
#include "support/dovecot.hpp"
#include "support/fake_model_server.hpp"
#include "unsubscribe/attempts.hpp"
#include "unsubscribe/browser_run.hpp"
#include "unsubscribe/subscription.hpp"
#include "unsubscribe/vetting.hpp"

namespace tovrand::test {
namespace {

using unsub::IpAddress;

// Polls f every 5 ms until it returns true or the limit passes, so a test can wait for work on
// another thread. It returns false on a timeout instead of failing the test, so the caller must
// assert on the result.
template <class F>
bool wait_until(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts.
  return f();
}

// Builds a raw message whose From header is the given text, in bare or display form. The id goes
// into both Subject and Message-ID, so callers pass a different one for each message.
std::string mail_from(const std::string& from, const std::string& id) {
  return rfc822({"From: " + from, "To: someone@example.com", "Subject: Issue " + id, "Message-ID: <" + id + ">"});
}

// Shared setup for the end-to-end tests: fake services, a model with a canned reply, a resolver
// that knows one host, and a browser run that records its URL. The Dovecot server is shared by the
// whole suite, while the rest is set up again for each test.
class SubscriptionUnsubscribe : public MailboxTest {
 protected:
  static void SetUpTestSuite() { dovecot = new Dovecot(); }
  static void TearDownTestSuite() {
    delete dovecot;
    dovecot = nullptr;
  }

  SubscriptionUnsubscribe() {
    dovecot->use_in_settings();
    // The server outlives each test, so both users' inboxes are emptied here. Otherwise mail left
    // by an earlier test would change the trashed counts and the imap_inbox() totals.
    for (auto user : {"test", "me@example.com"})
      dovecot->doveadm(std::string("expunge -u ") + user + " mailbox INBOX all");
    model.use_in_settings();
    // The reply picks index 0, yet the tests expect the https link, which args() lists second,
    // after the mailto: one. The index therefore does not refer to the list as the caller sent it.
    model.set_reply_text(R"({"selected_index":0,"reason":"The list's own page."})");
    // Only list.test resolves, and to a public address; any other host fails. No test depends on
    // real DNS.
    unsub::set_test_resolver([](const std::string& h, std::uint16_t) -> Result<std::vector<IpAddress>> {
      if (h == "list.test") return std::vector<IpAddress>{boost::asio::ip::make_address("93.184.216.34")};
      return fail("no such host");
    });
    // The hook captures this, so it must not outlive the fixture; the destructor takes it out
    // again. Tests that need the real Node.js path set it to nullptr themselves.
    unsub::set_test_browser_run([this](std::string url, std::optional<std::string> fill, unsub::CancelHandle) {
      return fake_browser(std::move(url), std::move(fill));
    });
  }
  ~SubscriptionUnsubscribe() override {
    unsub::clear_test_hooks();
    unsub::set_test_browser_run(nullptr);
    unsub::set_helper_script_for_tests("");
    unsub::set_helper_timeout_for_tests(std::chrono::seconds(60));
    ::unsetenv("TOVRAND_PUPPETEER_DIR");
    ::unsetenv("TOVRAND_NODE");
  }

  // Records the URL and answers with browser_result, which a test sets beforehand to make the run
  // fail. Left at its default it means success. The strings are taken by value so that they live
  // in the coroutine's own frame.
  Task<Status> fake_browser(std::string url, std::optional<std::string> fill) {
    browser_urls.push_back(url);
    EXPECT_FALSE(fill) << "a subscription run passes no fill address";
    co_return browser_result;
  }

  // Valid arguments for the command, with the top-level keys of extra laid over them. A nested
  // value such as modelConfig is replaced whole, not merged, and a key can't be removed this way.
  // The link carries t=secret so that a test can check that the query stays out of the log.
  static Json args(Json extra = Json::object()) {
    Json a = {{"senderEmail", "news@list.test"},
              {"sampleFrom", "News <news@list.test>"},
              {"sampleSubject", "Weekly"},
              {"unsubscribeLinks", Json::array({"mailto:off@list.test", "https://list.test/manage?t=secret"})},
              {"modelConfig", {{"provider", "openai"}, {"apiKey", "k"}, {"model", "gpt-4o-mini"}, {"ollamaModel", ""}}}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }

  // Sender mail (and one other message) in each kind of mailbox.
  std::vector<std::string> seed_gmail(int n) {
    // Returns the ids of the sender's messages only. The first one has a display name and a
    // differently cased address, so a pass that compared the header text exactly would miss it.
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      FakeGmailMessage m;
      m.raw = mail_from(i == 0 ? "News <NEWS@List.Test>" : "news@list.test", "g" + std::to_string(i) + "@list.test");
      ids.push_back(google.add_message(m));
    }
    // A message from someone else, which must survive. Its id goes to keep_gmail rather than into
    // the returned list, so loops over that list see sender mail alone.
    FakeGmailMessage other;
    other.raw = mail_from("friend@example.org", "friend@example.org");
    keep_gmail = google.add_message(other);
    return ids;
  }
  // Puts n + 1 messages in the fake Outlook mailbox: n from the sender, the first in mixed case,
  // and one from a friend that has to stay.
  void seed_graph(int n) {
    for (int i = 0; i < n; ++i) {
      GraphMessage m;
      m.from_address = i == 0 ? "News@List.test" : "news@list.test";
      graph.add_message(m);
    }
    GraphMessage other;
    other.from_address = "friend@example.org";
    graph.add_message(other);
  }
  // Delivers n sender messages plus one from a friend, so a full clean leaves exactly one message
  // in the INBOX. The user name is part of each Message-ID, which keeps the ids of the two
  // mailboxes apart.
  static void seed_imap(const std::string& user, int n) {
    std::vector<std::string> messages;
    for (int i = 0; i < n; ++i) messages.push_back(mail_from("News <news@list.test>", user + std::to_string(i) + "@x"));
    messages.push_back(mail_from("friend@example.org", user + "-friend@x"));
    dovecot->deliver(messages, "INBOX", 0, false, user);
  }
  // The search prints one line for each match, so the number of newlines is the number of messages
  // left in the INBOX.
  static std::size_t imap_inbox(const std::string& user) {
    auto out = dovecot->doveadm("search -u " + user + " mailbox INBOX all");
    return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
  }
  bool gmail_in(const std::string& id, const std::string& label) {
    auto l = google.labels_of(id);
    return std::find(l.begin(), l.end(), label) != l.end();
  }
  // The map is read through with(), because the command may be changing it on another thread, as
  // in the slot test.
  std::size_t attempts() { return app.state.unsubscribe_attempts.with([](auto& m) { return m.size(); }); }
  std::string log_text() { return read_text(app.data_dir() / "logs/tovrand.log"); }
  // Holds after every outcome, whether success, failure, timeout or cancel: the attempt is off the
  // map and both slots are free. Call it once the command has returned and any slots taken by hand
  // are back.
  void expect_idle() {
    EXPECT_EQ(attempts(), 0u);
    EXPECT_EQ(app.state.unsubscribe_slots->available(), 2u);
  }

  // Set in SetUpTestSuite before the first fixture is constructed, since the constructor already
  // uses it.
  static Dovecot* dovecot;
  FakeModelServer model;
  Status browser_result;
  std::vector<std::string> browser_urls;
  std::string keep_gmail;
};
Dovecot* SubscriptionUnsubscribe::dovecot = nullptr;

// Works on its own copy of the account, so it can wrap a factory call inside a list of accounts.
Account with_mode(Account a, const char* mode) {
  a.mode = mode;
  return a;
}

// Covers accounts in different states: one in learning mode, one registered with a trailing false,
// and one without a password. The first two are still cleaned; the last shares the mailbox of i1
// and must add nothing to the count.
TEST_F(SubscriptionUnsubscribe, EveryAccountIsCleanedWhateverItsModeAndTheCountsAddUp) {
  auto gids = seed_gmail(3);
  seed_graph(2);
  seed_imap("test", 2);
  seed_imap("me@example.com", 1);
  register_accounts({gmail_account("g1"), with_mode(outlook_account("o1"), "learning"),
                     account("i1", "icloud", "test", Dovecot::password),
                     account("i-off", "icloud", "me@example.com", Dovecot::password, false),
                     account("i-none", "icloud", "test", "")});
  // The page's copy of the address may differ in case and carry stray white space.
  auto r = app.call("unsubscribe_subscription", args({{"senderEmail", " NEWS@list.TEST\t"}}));
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value.dump(),
            R"({"unsubscribedUrl":"https://list.test/manage?t=secret","trashedCount":8,"unsubscribeOk":true,"error":null,"trashErrors":[]})");
  EXPECT_EQ(browser_urls, std::vector<std::string>{"https://list.test/manage?t=secret"});
  for (auto& id : gids) {
    EXPECT_TRUE(gmail_in(id, "TRASH")) << id;
    EXPECT_FALSE(gmail_in(id, "INBOX")) << id;
  }
  EXPECT_TRUE(gmail_in(keep_gmail, "INBOX"));
  ASSERT_EQ(graph.messages_in("inbox").size(), 1u);
  EXPECT_EQ(graph.messages_in("inbox")[0].from_address, "friend@example.org");
  EXPECT_EQ(graph.messages_in("deleteditems").size(), 2u);
  EXPECT_EQ(imap_inbox("test"), 1u);
  EXPECT_EQ(imap_inbox("me@example.com"), 1u);
  // The account without a password was skipped, not tried (a failed login would be a trash error).
  EXPECT_EQ(dovecot->log_text().find("auth failed"), std::string::npos);
  EXPECT_TRUE(events("account:metric").empty());

  auto log = log_text();
  auto start = log.find("[tovrand:unsubscribe] stage=subscription_start attempt=");
  ASSERT_NE(start, std::string::npos) << log;
  // The text searched for is 55 characters long, so the attempt id starts right after it; 36 is
  // the length of a UUID in text form. The id is used below to tie the closing line to this same
  // attempt.
  std::string attempt = log.substr(start + 55, 36);
  // The log shows the address as the caller sent it, with its white space and case, but with the
  // local part masked after its first letter. links=2 counts the mailto: link too, though it can't
  // be opened in a browser.
  EXPECT_NE(log.find(" sender= N***@list.TEST\t from=News <n***@list.test> subject=Weekly links=2"),
            std::string::npos)
      << log;
  // The logged URL stops before the query, while the result above returns it in full. Absent and
  // present values are written as None and Some("...").
  EXPECT_NE(log.find("[tovrand:unsubscribe] stage=subscription_done attempt=" + attempt +
                     " unsubscribe_ok=true trashed=8 url=Some(\"https://list.test/manage\") error=None"),
            std::string::npos)
      << log;
  // Searches the whole log, so no stage may write the link's token, not just the two lines checked
  // above.
  EXPECT_EQ(log.find("secret"), std::string::npos);
  expect_idle();
}

TEST_F(SubscriptionUnsubscribe, AFailedPassIsNamedAndTheOthersStillCount) {
  seed_gmail(2);
  seed_graph(2);
  seed_imap("test", 3);
  // Fails just the Gmail searches, meaning listings with a q parameter. Returning nullopt hands
  // any other request back to the fake's normal handling.
  google.set_override([](const FakeRequest& req) -> std::optional<FakeResponse> {
    if (req.method == "GET" && req.path.ends_with("/messages") && req.query.count("q"))
      return FakeResponse{500, R"({"error":{"code":500,"message":"Backend Error","status":"INTERNAL"}})"};
    return std::nullopt;
  });
  // Outlook fails at a later step than Gmail: its listing works and finds two messages, but each
  // move is refused. This covers a pass that knows what it should have trashed.
  graph.set_interceptor([](const FakeRequest& req) -> std::optional<FakeResponse> {
    if (req.method == "POST" && req.path.ends_with("/move"))
      return FakeResponse{403, R"({"error":{"code":"ErrorAccessDenied","message":"Access is denied."}})"};
    return std::nullopt;
  });
  register_accounts(
      {gmail_account("g1"), outlook_account("o1"), account("i1", "icloud", "test", Dovecot::password)});
  auto r = app.call("unsubscribe_subscription", args());
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["unsubscribeOk"], true);
  // Outlook's refused moves fail its pass as Gmail's refused listing does; only iCloud's
  // three count.
  EXPECT_EQ(r.value["trashedCount"], 3);
  // The errors come in the order the accounts were registered, Gmail first and then Outlook, so
  // they can be checked by index.
  ASSERT_EQ(r.value["trashErrors"].size(), 2u) << r.value;
  std::string err = r.value["trashErrors"][0];
  EXPECT_TRUE(err.starts_with("g1@gmail.test: List 500")) << err;
  EXPECT_EQ(r.value["trashErrors"][1],
            "o1@outlook.test: Trash from sender: 2 of 2 messages were not moved: Move failed (deleteditems) 403 "
            R"(Forbidden: {"error":{"code":"ErrorAccessDenied","message":"Access is denied."}})");
  // Nothing moved: the two sender messages and the friend's are all still in the inbox.
  EXPECT_EQ(graph.messages_in("inbox").size(), 3u);
  EXPECT_EQ(imap_inbox("test"), 1u);
  auto log = log_text();
  EXPECT_NE(log.find("stage=subscription_trash_error attempt="), std::string::npos) << log;
  EXPECT_NE(log.find(" account=g1 err=List 500"), std::string::npos) << log;
  EXPECT_NE(log.find("unsubscribe_ok=true trashed=3 "), std::string::npos) << log;
}

// Gmail asks the account to slow down for good: the pass that meets it is named refused, and
// a later sender of the same run that passes the account back tries no Gmail request at all,
// while the other inboxes are still cleaned.
TEST_F(SubscriptionUnsubscribe, AnAccountItsProviderKeepsRefusingIsPassedOverByTheNextSenders) {
  seed_gmail(2);
  seed_imap("test", 2);
  const std::string refusal =
      R"({"error":{"code":429,"message":"User-rate limit exceeded.","errors":[{"message":"User-rate limit )"
      R"(exceeded.","domain":"usageLimits","reason":"rateLimitExceeded"}],"status":"RESOURCE_EXHAUSTED"}})";
  // Refuses both the listing and the batch change, and stays in place for the second call as well.
  // It refers to the local refusal text, which therefore has to live as long as calls are made.
  google.set_override([&](const FakeRequest& req) -> std::optional<FakeResponse> {
    if (req.path.ends_with("/messages") || req.path.ends_with("/batchModify")) return FakeResponse::json(429, refusal);
    return std::nullopt;
  });
  register_accounts({gmail_account("g1"), account("i1", "icloud", "test", Dovecot::password)});

  auto first = app.call("unsubscribe_subscription", args());
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value["trashedCount"], 2);
  // The refused account is reported by id, apart from the readable error, so that a caller can
  // hand the list back as skipTrashAccountIds for the next sender.
  EXPECT_EQ(first.value["trashRefusedAccountIds"], Json::array({"g1"}));
  ASSERT_EQ(first.value["trashErrors"].size(), 1u) << first.value;
  EXPECT_TRUE(first.value["trashErrors"][0].get<std::string>().starts_with("g1@gmail.test: ")) << first.value;

  // Forgets the first call's requests; without this the check below that no listing was made would
  // see the earlier ones.
  google.clear_requests();
  auto next = app.call("unsubscribe_subscription", args({{"skipTrashAccountIds", Json::array({"g1"})}}));
  ASSERT_TRUE(next.ok) << next.value;
  EXPECT_EQ(next.value["trashedCount"], 0);  // iCloud's pass ran and found nothing left
  // An account that was passed over is still named in both lists. The caller thus learns that its
  // mail was not cleaned, and can go on passing the id along from one sender to the next.
  EXPECT_EQ(next.value["trashErrors"], Json::array({"g1@gmail.test: Gmail kept asking us to slow down"}));
  EXPECT_EQ(next.value["trashRefusedAccountIds"], Json::array({"g1"}));
  EXPECT_TRUE(google.requests_to("/messages", "GET").empty());
  EXPECT_EQ(imap_inbox("test"), 1u);  // the friend's message
}

// The address in display form is not a bare mailbox address, so there is nothing reliable to
// search for. The browser run goes ahead on the link alone, and Gmail isn't even asked for a
// listing.
TEST_F(SubscriptionUnsubscribe, ADisplayFormSenderKeepsTheUnsubscribeButTrashesNothing) {
  auto gids = seed_gmail(1);
  register_accounts({gmail_account("g1")});
  auto r = app.call("unsubscribe_subscription", args({{"senderEmail", "News <news@list.test>"}}));
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["unsubscribeOk"], true);
  EXPECT_EQ(r.value["trashedCount"], 0);
  EXPECT_TRUE(gmail_in(gids[0], "INBOX"));
  EXPECT_TRUE(google.requests_to("/messages").empty());
  EXPECT_NE(log_text().find("stage=trash_skipped attempt="), std::string::npos);
  EXPECT_NE(log_text().find(" reason=sender_not_a_mailbox_address"), std::string::npos);
}

// Separates two kinds of failure. When no link is usable or the page refuses, the call succeeds
// with unsubscribeOk false and the reason in error. When a required argument is missing, the call
// itself is rejected.
TEST_F(SubscriptionUnsubscribe, FailedUnsubscribesAreResultsAndTrashNothing) {
  auto gids = seed_gmail(1);
  register_accounts({gmail_account("g1")});
  // No process may start for a mailto-only sender: the stand-in for Node.js leaves a mark.
  unsub::set_test_browser_run(nullptr);
  TempDir dir;
  write_text(dir / "node", "#!/bin/sh\ntouch '" + (dir / "started").string() + "'\n");
  ::chmod((dir / "node").c_str(), 0755);
  ::setenv("TOVRAND_NODE", (dir / "node").c_str(), 1);
  auto none = app.call("unsubscribe_subscription",
                       args({{"unsubscribeLinks", Json::array({"mailto:off@list.test", "ftp://list.test/x"})}}));
  ASSERT_TRUE(none.ok) << none.value;
  // No link was chosen, so unsubscribedUrl is null. The model got no request either, which means
  // unusable links are dropped before it is asked.
  EXPECT_EQ(none.value.dump(),
            R"({"unsubscribedUrl":null,"trashedCount":0,"unsubscribeOk":false,"error":"No usable unsubscribe links found","trashErrors":[]})");
  EXPECT_FALSE(std::filesystem::exists(dir / "started"));
  EXPECT_TRUE(model.requests().empty());
  EXPECT_NE(log_text().find(" unsubscribe_ok=false trashed=0 url=None error=Some(\"No usable unsubscribe links "
                            "found\")"),
            std::string::npos)
      << log_text();

  unsub::set_test_browser_run([this](std::string url, std::optional<std::string> fill, unsub::CancelHandle) {
    return fake_browser(std::move(url), std::move(fill));
  });
  // The quotes in the message check the escaping, once in the JSON result and once in the log's
  // Some("...") form.
  browser_result = fail("Unable to unsubscribe: \"done\" never appeared");
  auto failed = app.call("unsubscribe_subscription", args());
  ASSERT_TRUE(failed.ok) << failed.value;
  // Unlike the case without links, the URL is reported here, because it had been chosen before the
  // run failed.
  EXPECT_EQ(failed.value.dump(),
            R"({"unsubscribedUrl":"https://list.test/manage?t=secret","trashedCount":0,"unsubscribeOk":false,"error":"Unable to unsubscribe: \"done\" never appeared","trashErrors":[]})");
  EXPECT_TRUE(gmail_in(gids[0], "INBOX"));
  EXPECT_TRUE(google.requests_to("/messages").empty());
  EXPECT_NE(log_text().find(" url=Some(\"https://list.test/manage\") error=Some(\"Unable to unsubscribe: "
                            "\\\"done\\\" never appeared\")"),
            std::string::npos)
      << log_text();

  // args() can add or replace keys but not drop them, so a lambda called on the spot erases the
  // required one.
  auto missing = app.call("unsubscribe_subscription", [] {
    Json a = args();
    a.erase("sampleSubject");
    return a;
  }());
  EXPECT_FALSE(missing.ok);
  expect_idle();
}

// A run that hits the time limit rejects the whole call, unlike a browser failure, which comes
// back as a result. The mail stays in the inbox, and the slot and the attempt are released.
TEST_F(SubscriptionUnsubscribe, AStalledHelperIsRejectedWithTheTimeLimitText) {
  auto gids = seed_gmail(1);
  register_accounts({gmail_account("g1")});
  unsub::set_test_browser_run(nullptr);
  TempDir dir;
  std::filesystem::create_directories(dir / "puppeteer");
  ::setenv("TOVRAND_PUPPETEER_DIR", (dir / "puppeteer").c_str(), 1);
  unsub::set_helper_script_for_tests("console.log('helper')");
  unsub::set_helper_timeout_for_tests(std::chrono::milliseconds(500));
  write_text(dir / "node", "#!/bin/sh\ncat >/dev/null; sleep 30\n");
  ::chmod((dir / "node").c_str(), 0755);
  ::setenv("TOVRAND_NODE", (dir / "node").c_str(), 1);
  auto r = app.call("unsubscribe_subscription", args());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Unsubscribe attempt timed out after 60 seconds");
  EXPECT_TRUE(gmail_in(gids[0], "INBOX"));
  EXPECT_NE(log_text().find(" err=Unsubscribe attempt timed out after 60 seconds"), std::string::npos);
  EXPECT_NE(log_text().find("stage=subscription_error attempt="), std::string::npos);
  expect_idle();
}

// Accounts are cleaned one after another in the order registered, here Gmail, Outlook and iCloud.
// The cancel arrives inside the second pass, which is still allowed to finish; it takes effect
// before the third begins.
TEST_F(SubscriptionUnsubscribe, ACancelDuringTheSecondPassStopsBeforeTheThird) {
  auto gids = seed_gmail(2);
  seed_graph(2);
  seed_imap("test", 2);
  register_accounts(
      {gmail_account("g1"), outlook_account("o1"), account("i1", "icloud", "test", Dovecot::password)});
  // The user cancels while Outlook is being listed.
  graph.set_interceptor([this](const FakeRequest& req) -> std::optional<FakeResponse> {
    if (req.method == "GET" && req.path.ends_with("/mailFolders/Inbox/messages")) {
      auto handles = unsub::take_unsubscribe_attempt_tokens(app.handle(), UnsubscribeAttemptKind::Subscription);
      if (handles) unsub::cancel_unsubscribe_tokens(*handles);
    }
    // The listing itself is answered as usual, so the Outlook pass has its two messages to move
    // even though the cancel is already set.
    return std::nullopt;
  });
  auto r = app.call("unsubscribe_subscription", args());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Cancelled");
  // The first two accounts' mail stays in the trash; the third was never touched.
  for (auto& id : gids) EXPECT_TRUE(gmail_in(id, "TRASH"));
  EXPECT_EQ(graph.messages_in("deleteditems").size(), 2u);
  // Two sender messages and the friend's one: the full INBOX as it was seeded.
  EXPECT_EQ(imap_inbox("test"), 3u);
  EXPECT_NE(log_text().find(" err=Cancelled"), std::string::npos);
  expect_idle();
}

TEST_F(SubscriptionUnsubscribe, CancelWhileWaitingForASlot) {
  register_accounts({gmail_account("g1")});
  // Takes both slots by hand, so the command has to queue. They must be given back before
  // expect_idle().
  ASSERT_TRUE(app.state.unsubscribe_slots->try_acquire());
  ASSERT_TRUE(app.state.unsubscribe_slots->try_acquire());
  // The call blocks until the attempt ends, so it runs on its own thread while this one sends the
  // cancels.
  auto pending = std::async(std::launch::async, [&] { return app.call("unsubscribe_subscription", args()); });
  // The attempt is on the map before it gets a slot. Cancelling earlier than this could find
  // nothing to cancel, and the call would then wait for good.
  ASSERT_TRUE(wait_until([&] { return attempts() == 1; }));
  // An automatic cancel never reaches a subscription attempt, and the wait has no time limit.
  EXPECT_TRUE(app.call("cancel_automatic_unsubscribes").ok);
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_TRUE(app.call("cancel_unsubscribe_subscription").ok);
  auto r = pending.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Cancelled");
  // The slot is awaited before the link is chosen, so an attempt cancelled in the queue has
  // reached neither the model nor the browser.
  EXPECT_TRUE(browser_urls.empty());
  EXPECT_TRUE(model.requests().empty());
  // Gives back just the two slots taken above. If the cancelled attempt had also released one that
  // it never held, the total checked next would not be 2.
  app.state.unsubscribe_slots->release();
  app.state.unsubscribe_slots->release();
  expect_idle();
}

TEST(MailboxAddress, Normalization) {
  // Pairs of input and expected result, where nullopt means the text is refused. Outer white space
  // is trimmed and case is lowered, but a space inside, a display form, a second @ or a non-ASCII
  // letter is refused. The dot has to be in the domain: news.letter@localhost fails although it
  // contains one.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  News@List.Test \t", "news@list.test"},
      {"a.b+tag_1%x-y@sub.example.co", "a.b+tag_1%x-y@sub.example.co"},
      {"News <news@list.test>", std::nullopt},
      {"<news@list.test>", std::nullopt},
      {"news @list.test", std::nullopt},
      {"news@localhost", std::nullopt},
      {"news.letter@localhost", std::nullopt},
      {"a@b@list.test", std::nullopt},
      {"nöws@list.test", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unsub::normalize_mailbox_address(in), want) << in;
  // The 244 letters plus the 10 characters of @list.test make 254, the longest length accepted;
  // one more letter tips it over.
  std::string local(244, 'a');
  EXPECT_TRUE(unsub::normalize_mailbox_address(local + "@list.test"));  // 254 bytes
  EXPECT_FALSE(unsub::normalize_mailbox_address(local + "a@list.test"));  // 255 bytes
}

}  // namespace
}  // namespace tovrand::test
