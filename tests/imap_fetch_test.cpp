// Message records from IMAP: the bulk fetch and its fallback, new mail by UID, mail since
// an instant, the inbox fetch, the subscription scan and the "mail:new" announcement.
#include <gtest/gtest.h>

#include <cmath>

#include "config/settings.hpp"
#include "imap/imap.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/dovecot.hpp"
#include "support/growth.hpp"
#include "support/imap_responder.hpp"
#include "support/imap_test_log.hpp"
#include "util/clock.hpp"

using namespace tovrand;
using namespace tovrand::test;

namespace {

// In seconds, to match now_s() and the delivery times passed to deliver(); fetch_since takes
// milliseconds instead.
constexpr std::int64_t kDay = 86'400;

// Whole epoch seconds from the application's clock, the unit in which deliver() is given internal
// dates.
std::int64_t now_s() { return app_clock().wall_ms() / 1000; }

// Collects the "fraction" of the named events in the order the shell lists them, so callers can
// index the first event or read the last one. Nothing is cleared here: a second fetch on the same
// shell adds to the same list.
std::vector<double> fractions(const HeadlessShell& shell, std::string_view event) {
  std::vector<double> out;
  for (const auto& e : shell.events_named(event)) out.push_back(parse_json_strict(e.payload_json)->at("fraction"));
  return out;
}

// The length check comes first because the loop indexes both vectors by the size of `got`. A fatal
// assertion leaves this helper, not the calling test. The tolerance of 1e-4 lets callers write
// 41/90 as 0.45556.
void expect_fractions(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << "event " << i;
}

// Builds the full text of a test message. `extra` takes complete header lines, such as List-Id,
// which the scan test needs; the default recipient suits the tests that log in as "test".
std::string message(std::string subject, std::vector<std::string> extra = {}, std::string from = "Alice <alice@example.com>",
                    std::string to = "test@example.com") {
  TestMessage m;
  m.subject = std::move(subject);
  m.extra_headers = std::move(extra);
  m.from = std::move(from);
  m.to = std::move(to);
  return m.text();
}

// Runs the tests against one mail server shared by the whole suite, while gtest builds a new
// fixture, and so a new shell and state, for each test. Recorded events therefore start out empty
// in each test, but UIDs carry on from one test to the next.
class ImapFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new Dovecot(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // Points the settings back at this server, since the responder tests in this program direct them
  // to their own. Expunging leaves INBOX empty, so delivered messages are numbered from sequence
  // 1, which the tests rely on. IMAP does not reuse the UIDs, so a test must read those from the
  // server. The mailbox of "test" is the one emptied here; other users' mail stays.
  void SetUp() override {
    server->use_in_settings();
    server->doveadm("expunge -u test mailbox INBOX all");
  }
  // The handle points into the fixture, so it must not outlive the running test.
  AppHandle app() { return AppHandle{&shell, &state}; }
  // Logs in as "test" and selects INBOX, handing back the open connection. Pass `status` to get
  // the mailbox's state at selection, such as uid_next. The checks are EXPECT because gtest's
  // fatal ASSERT needs a function returning void, and this one returns the connection.
  imap::ImapConnection open_inbox(imap::MailboxStatus* status = nullptr) {
    auto conn = imap::connect("test", "pass");
    EXPECT_TRUE(conn) << conn.error();
    auto st = imap::select_inbox(conn->session);
    EXPECT_TRUE(st) << st.error();
    if (status) *status = *st;
    return std::move(*conn);
  }
  static Dovecot* server;
  HeadlessShell shell;
  AppState state;
};
Dovecot* ImapFetchTest::server = nullptr;

// Asks for 365 days but gets 90: the message of 80 days ago comes back and the one of 100 days ago
// does not.
TEST_F(ImapFetchTest, InboxFetchLooksBackAtMostNinetyDays) {
  server->deliver({message("recent one")}, "INBOX", now_s() - 2 * kDay);
  server->deliver({message("recent two")}, "INBOX", now_s() - 80 * kDay);
  server->deliver({message("too old")}, "INBOX", now_s() - 100 * kDay);
  AppLogCapture log;
  // The last two arguments place this fetch within a larger progress bar: it starts at 0.25 and
  // covers 0.5 of the whole.
  auto r = imap::fetch_inbox("test", "pass", "acc-1", "icloud", 365, app(), 0.25, 0.5);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  // Compared as a set, so the test does not depend on the order in which the two messages come
  // back.
  std::set<std::string> subjects{(*r)[0].subject, (*r)[1].subject};
  EXPECT_EQ(subjects, (std::set<std::string>{"recent one", "recent two"}));
  for (const auto& m : *r) {
    EXPECT_EQ(m.account_id, "acc-1");
    EXPECT_TRUE(m.uid);
    EXPECT_TRUE(m.uid_validity);
    EXPECT_FALSE(m.is_read);
    EXPECT_GE(m.seq, 1u);
  }
  // The start line logs the 365 days asked for, while the query below it shows the 90 that were
  // used.
  EXPECT_NE(log.text().find("stage=icloud.fetch.start account_id=acc-1 email=test days=365"), std::string::npos);
  EXPECT_NE(log.text().find("query=SINCE " + mail::imap_since_date(90)), std::string::npos);
  EXPECT_NE(log.text().find("found 2 sequences in "), std::string::npos);
  // Start plus span, 0.25 + 0.5, is where the bar has to end.
  EXPECT_EQ(fractions(shell, "inbox:fetch:progress").back(), 0.75);
}

// A look-back of zero days still covers today, because IMAP's SINCE compares whole dates and
// ignores the time of day.
TEST_F(ImapFetchTest, InboxFetchOfTodayAndOfNothing) {
  auto none = imap::fetch_inbox("test", "pass", "acc-1", "icloud", 0, app(), 0.0, 1.0);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  // Must be read before the second fetch, which adds its own events to the same shell. With
  // nothing found there is just the closing event, at 0.0 + 1.0.
  expect_fractions(fractions(shell, "inbox:fetch:progress"), {1.0});

  server->save(message("today"));
  auto today = imap::fetch_inbox("test", "pass", "acc-1", "icloud", 0, app(), 0.0, 1.0);
  ASSERT_TRUE(today) << today.error();
  ASSERT_EQ(today->size(), 1u);
  EXPECT_EQ(today->front().subject, "today");
}

// When more than 500 messages match, the highest sequence numbers win. The mailbox starts empty,
// so the 750 are numbered 1 to 750 and the kept ones run from 750 - 500 + 1 = 251.
TEST_F(ImapFetchTest, InboxFetchKeepsTheNewestFiveHundred) {
  std::vector<std::string> batch;
  for (int i = 0; i < 750; ++i) batch.push_back(message(fmt::format("m{}", i)));
  server->deliver(batch, "INBOX", now_s() - kDay);
  AppLogCapture log;
  auto r = imap::fetch_inbox("test", "pass", "acc-1", "icloud", 7, app(), 0.0, 1.0);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 500u);
  EXPECT_EQ(r->front().seq, 251u);
  EXPECT_EQ(r->back().seq, 750u);
  // The search result is logged before the cut to 500, so the count is the full 750.
  EXPECT_NE(log.text().find("found 750 sequences in "), std::string::npos);
  // Progress every 20 responses, then the last, then the final event.
  auto f = fractions(shell, "inbox:fetch:progress");
  // 500 responses at one event per 20 make 25, plus the final event. The last response is itself a
  // multiple of 20 and is reported once, so f[24] is 500/500 and f[25] is the closing event.
  ASSERT_EQ(f.size(), 26u);
  EXPECT_NEAR(f[0], 20.0 / 500, 1e-9);
  EXPECT_EQ(f[24], 1.0);
  EXPECT_EQ(f[25], 1.0);
}

// Progress counts the responses from the server, including those that yield no record: 45 messages
// arrive, 44 become records, and the fractions are still worked out over 45.
TEST_F(ImapFetchTest, BulkProgressCadenceAndRecordsWithoutFrom) {
  std::vector<std::string> batch;
  for (int i = 0; i < 44; ++i) batch.push_back(message(fmt::format("m{}", i)));
  // Without a From header build_message returns nothing, so this message is left out of the
  // records without failing the fetch.
  batch.push_back("To: test@example.com\r\nSubject: no sender\r\n\r\nbody\r\n");
  server->deliver(batch);
  // Selected after the delivery, so that sequence numbers 1 to 45 already exist in this session.
  auto conn = open_inbox();
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 1; i <= 45; ++i) ids.push_back(i);
  AppLogCapture log;
  auto records = imap::fetch_messages(conn.session, "acc-1", ids, imap::kFetchItems,
                                      imap::FetchProgress{app(), "scan:progress", 0.1, 0.8}, &imap::fetch_by_sequence);
  ASSERT_TRUE(records) << records.error();
  EXPECT_EQ(records->size(), 44u);
  // Start 0.1 and span 0.8: 0.1 + 0.8 * 20/45 = 0.45556, 0.1 + 0.8 * 40/45 = 0.81111, then 0.9 for
  // response 45 and 0.9 again for the closing event.
  expect_fractions(fractions(shell, "scan:progress"), {0.45556, 0.81111, 0.9, 0.9});
  EXPECT_NE(log.text().find("stage=fetch.messages.bulk.ok account_id=acc-1 email=- bulk fetch returned 45 messages in"),
            std::string::npos);
  EXPECT_NE(log.text().find(" ms with 44 parsed messages"), std::string::npos);
}

// A mailbox of hundreds of messages comes out whole and in order, and a caller whose sink
// fails part-way, or on the very last record, gets the failure and the session given up.
TEST_F(ImapFetchTest, BulkRecordsComeInOrderAndASinkFailureEndsTheFetch) {
  std::vector<std::string> batch;
  for (int i = 0; i < 300; ++i) batch.push_back(message(fmt::format("m{}", i)));
  server->deliver(batch);
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 1; i <= 300; ++i) ids.push_back(i);
  {
    // This first pass gives no progress and no failing sink: it establishes that all 300 arrive,
    // in mailbox order, before the failing rounds below.
    auto conn = open_inbox();
    auto records = imap::fetch_messages(conn.session, "acc-1", ids, imap::kFetchItems, std::nullopt,
                                        &imap::fetch_by_sequence);
    ASSERT_TRUE(records) << records.error();
    ASSERT_EQ(records->size(), 300u);
    for (std::size_t i = 0; i < records->size(); ++i) EXPECT_EQ((*records)[i].subject, fmt::format("m{}", i));
  }
  // Zero-based positions among 300 records: 100 breaks off in the middle, and 299 is the very last
  // record, where no further record would follow to reveal the failure.
  for (std::size_t fail_at : {std::size_t{100}, std::size_t{299}}) {
    SCOPED_TRACE(fail_at);
    // Each round needs its own connection, because the failure closes the session.
    auto conn = open_inbox();
    std::size_t seen = 0;
    auto done = imap::fetch_messages_each(conn.session, "acc-1", ids, imap::kFetchItems, std::nullopt,
                                          &imap::fetch_by_sequence_each, [&](mail::InboxMessage&&) {
                                            // The counter goes up before the throw, so `seen` ends
                                            // at fail_at + 1. Any later call, from the rest of the
                                            // answer or from a one-by-one retry, would push it
                                            // higher and fail the check below.
                                            if (seen++ == fail_at) throw std::runtime_error("sink broke");
                                          });
    ASSERT_FALSE(done);
    // The sink's exception does not escape to the caller; it comes back as the error text, with
    // its message kept.
    EXPECT_EQ(done.error(), "FETCH panicked: sink broke");
    EXPECT_EQ(seen, fail_at + 1);
    EXPECT_FALSE(conn.session.is_open());
  }
}

// `last_seen` is both input and output: fetch_new returns what lies above it and moves it up to
// the highest UID it returned.
TEST_F(ImapFetchTest, FetchNewOnlyAboveTheLastSeenUid) {
  server->deliver({message("a"), message("b")});
  imap::MailboxStatus st;
  auto conn = open_inbox(&st);
  // uid_next is the UID the next arrival is expected to get, so one less puts the mark at or above
  // everything now in the mailbox.
  std::uint32_t last_seen = *st.uid_next - 1;
  auto none = imap::fetch_new(conn.session, "acc-1", last_seen, imap::kFetchItems);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  // An empty result has to leave the mark alone, or the next round would start from the wrong
  // place.
  EXPECT_EQ(last_seen, *st.uid_next - 1);

  server->save(message("c"));
  server->save(message("d"));
  ASSERT_TRUE(conn.session.noop());  // the server reports new mail on the next command
  auto fresh = imap::fetch_new(conn.session, "acc-1", last_seen, imap::kFetchItems);
  ASSERT_TRUE(fresh) << fresh.error();
  ASSERT_EQ(fresh->size(), 2u);
  EXPECT_EQ((*fresh)[0].subject, "c");
  EXPECT_EQ((*fresh)[1].subject, "d");
  // The mark now equals the UID of "d", so a further call would not return these two again.
  EXPECT_EQ(last_seen, *(*fresh)[1].uid);

  // The edge of the 32-bit UID range: nothing can lie above this value, and adding one to it would
  // wrap to 0. The answer must be an empty success, not a fetch from the start of the mailbox.
  std::uint32_t top = UINT32_MAX;
  auto nothing = imap::fetch_new(conn.session, "acc-1", top, imap::kFetchItems);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

// A large batch of new mail comes in one command as a range, and a set with no runs goes
// out as several commands, each short enough for the server: neither falls back to one
// command per message.
TEST_F(ImapFetchTest, TwentyThousandNewMessagesInOnePass) {
  constexpr std::uint32_t kCount = 20'000;
  std::vector<std::string> batch;
  batch.reserve(kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) batch.push_back(message(fmt::format("m{}", i)));
  server->deliver(batch);
  // Read from the server instead of assumed, because earlier tests have already used up UIDs in
  // this INBOX.
  auto uids = server->uids("INBOX");
  ASSERT_EQ(uids.size(), kCount);
  AppLogCapture log;
  auto conn = open_inbox();
  // One below the first UID makes the whole batch count as new.
  std::uint32_t last_seen = uids.front() - 1;
  auto fresh = imap::fetch_new(conn.session, "acc-1", last_seen, imap::kFetchItems);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->size(), kCount);
  EXPECT_EQ(last_seen, uids.back());
  // The message count alone would not show how they were fetched; one bulk stage in the log proves
  // that a single command brought all 20,000.
  EXPECT_EQ(log.stage("fetch.messages.bulk.ok").size(), 1u);

  // Takes every second entry, whatever its parity, so no two chosen UIDs are neighbours and no
  // range can shorten the set. That leaves 10,000 separate ids to spell out.
  std::vector<std::uint32_t> odd;
  for (std::size_t i = 0; i < uids.size(); i += 2) odd.push_back(uids[i]);
  auto sparse = imap::fetch_messages(conn.session, "acc-1", odd, imap::kFetchItems, std::nullopt, &imap::fetch_by_uid);
  ASSERT_TRUE(sparse) << sparse.error();
  EXPECT_EQ(sparse->size(), odd.size());
  // The log has been captured since before the first fetch, so its one bulk command is added to
  // one per piece of the split set.
  EXPECT_EQ(log.stage("fetch.messages.bulk.ok").size(), 1 + imap::split_id_set(odd).size());
  // Guards the test itself: if the set still fitted into one piece, the check above would say
  // nothing about splitting.
  EXPECT_GT(imap::split_id_set(odd).size(), 1u);
  // A fallback would also return all the messages, only far more slowly, so its absence has to be
  // checked in the log.
  EXPECT_TRUE(log.stage("fetch.messages.bulk.fallback").empty());
  EXPECT_TRUE(log.stage("fetch.messages.single.start").empty());
}

// The server's SINCE search works by date alone, so it also matches mail from earlier the same
// day. The exact comparison on the internal date then drops "morning" (09:00) and "exactly"
// (13:00:00, equal and so not later), and keeps "after" (13:00:01).
TEST_F(ImapFetchTest, FetchSinceDropsWhatIsNotStrictlyLater) {
  // Milliseconds here, whereas the deliveries below give the same instant in seconds.
  const std::uint64_t since_ms = 1'772'715'600'000;  // 2026-03-05 13:00:00 UTC
  server->deliver({message("morning")}, "INBOX", 1'772'715'600 - 4 * 3600);
  server->deliver({message("exactly")}, "INBOX", 1'772'715'600);
  server->deliver({message("after")}, "INBOX", 1'772'715'601);
  server->deliver({message("day before")}, "INBOX", 1'772'715'600 - kDay);
  auto conn = open_inbox();
  AppLogCapture log;
  auto r = imap::fetch_since(conn.session, "acc-1", "icloud", since_ms);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().subject, "after");
  EXPECT_EQ(r->front().internal_date_ms, since_ms + 1000);
  // The query carries just the date, and the log keeps the exact instant beside it.
  EXPECT_EQ(log.stage("watch.fetch_since.start"),
            std::vector<std::string>{"[tovrand:imap] stage=watch.fetch_since.start account_id=acc-1 email=- "
                                     "query=SINCE 05-Mar-2026 since_ms=1772715600000"});
}

// The same limit of 500 applies here as in the inbox fetch: of sequences 1 to 700 the highest 500
// are kept, starting at 700 - 500 + 1 = 201.
TEST_F(ImapFetchTest, FetchSinceKeepsTheHighestFiveHundred) {
  std::vector<std::string> batch;
  for (int i = 0; i < 700; ++i) batch.push_back(message(fmt::format("m{}", i)));
  server->deliver(batch, "INBOX", now_s() - 3600);
  auto conn = open_inbox();
  // All 700 were delivered one hour ago and the mark is two hours ago, so the time filter drops
  // none and the limit alone decides.
  auto r = imap::fetch_since(conn.session, "acc-1", "icloud",
                             static_cast<std::uint64_t>(now_s() - 2 * 3600) * 1000);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 500u);
  EXPECT_EQ(r->front().seq, 201u);
}

// Follows how the scan picks the key of a group: a List-Id first, then the List-Post address, then
// a To address that is not the user's own, and otherwise the sender. Eight recent messages end in
// five groups: two pairs share a key, three stand alone, and the plain note is left out.
TEST_F(ImapFetchTest, ScanGroupsListsGroupsAndSenders) {
  const std::string user = "me@example.com";
  // SetUp empties the mailbox of "test", not this user's, so the test has to do it itself.
  server->doveadm("expunge -u me@example.com mailbox INBOX all");
  const std::string unsub = "List-Unsubscribe: <https://news.example.com/unsub?u=1>";
  server->deliver({
      message("Issue 1", {"List-Id: Weekly News <News.Example.COM>", unsub}, "Weekly <news@example.com>", user),
      message("Issue 2", {"List-Id: <news.example.com>", unsub}, "Weekly <news@example.com>", user),
      message("Post", {"List-Post: <mailto:talk@lists.example.org>", unsub}, "Bob <bob@example.org>", user),
      message("Team news", {unsub}, "HR <hr@corp.example>", "all-staff@corp.example"),  // we are in Bcc
      message("Deal", {unsub}, "Shop Deals <deals@shop.example>", user),
      message("Deal again", {unsub}, "deals@shop.example", user),
      message("Plain note", {}, "Friend <friend@example.net>", user),
      message("Old", {unsub}, "Old <old@example.net>", user),
  }, "INBOX", now_s() - kDay, false, user);
  server->deliver({message("Too old", {unsub}, "Older <older@example.net>", user)}, "INBOX", now_s() - 100 * kDay,
                  false, user);
  auto scan = imap::scan_subscription_senders(user, "pass", "icloud", 120, app(), 0.0, 1.0);
  ASSERT_TRUE(scan) << scan.error();
  std::map<std::string, mail::SenderSummary> by_key;
  for (const auto& s : *scan) by_key[s.email] = s;
  // Has to come before the lookups below, since operator[] on a map adds an empty entry for a key
  // that is absent.
  ASSERT_EQ(by_key.size(), 5u);
  // The groups with the most messages come first. Two groups have a count of 2, and which of them
  // leads is left open.
  EXPECT_EQ(scan->at(0).count, 2u);
  EXPECT_EQ(scan->at(1).count, 2u);

  // One message writes the List-Id in mixed case with a phrase and the other in lower case without
  // it, yet both fall under the lower-case key. The name comes from the From header, not from the
  // phrase "Weekly News", and list_id keeps the spelling of the header.
  const auto& list = by_key["news.example.com"];
  EXPECT_EQ(list.count, 2u);
  EXPECT_EQ(list.name, "Weekly");
  EXPECT_EQ(list.domain, "");
  EXPECT_EQ(list.list_id, "News.Example.COM");
  EXPECT_TRUE(list.is_list_subscription);
  EXPECT_EQ(mail::to_string(list.delivery_kind), "list");

  // With a List-Post address and no List-Id, the posting address becomes key and name, and the
  // domain is taken from it. Bob, who wrote the message, does not appear.
  const auto& post = by_key["talk@lists.example.org"];
  EXPECT_EQ(post.name, "talk@lists.example.org");
  EXPECT_EQ(post.domain, "lists.example.org");
  EXPECT_EQ(mail::to_string(post.delivery_kind), "list");

  // An unsubscribe link alone does not make a message list mail; what sets this group apart is
  // that To names somebody other than the user.
  const auto& group = by_key["all-staff@corp.example"];
  EXPECT_EQ(mail::to_string(group.delivery_kind), "group");
  EXPECT_FALSE(group.is_list_subscription);

  // One message gives a display name and the other a bare address. They are counted together by
  // address, and the display name is the one kept.
  const auto& direct = by_key["deals@shop.example"];
  EXPECT_EQ(direct.count, 2u);
  EXPECT_EQ(direct.name, "Shop Deals");
  EXPECT_EQ(direct.sample_from, "Shop Deals <deals@shop.example>");
  EXPECT_EQ(mail::to_string(direct.delivery_kind), "direct");
  EXPECT_FALSE(by_key.count("friend@example.net"));  // no link, low score: not counted
  EXPECT_FALSE(by_key.count("older@example.net"));   // beyond the 90-day limit
}

TEST_F(ImapFetchTest, ScanOfNothingReportsFullProgress) {
  auto r = imap::scan_subscription_senders("test", "pass", "icloud", 30, app(), 0.2, 0.3);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
  // Start 0.2 plus span 0.3: an empty mailbox still moves the bar to the end of its share, or a
  // combined progress bar would stall there.
  expect_fractions(fractions(shell, "scan:progress"), {0.5});
}

// --- Records, pure ------------------------------------------------------------------

TEST(ImapRecords, BuildMessageMembers) {
  imap::FetchResponse r;
  r.seq = 4;
  r.uid = 77;
  r.flags = {"\\Seen"};
  // IMAP pads a one-digit day with a space. 15:00 at +0200 is 13:00 UTC.
  r.internal_date = " 5-Mar-2026 15:00:00 +0200";
  r.sections = {{"BODY[HEADER]",
                 "From: Ann <ann@example.com>\r\nSender: ANN <ANN@EXAMPLE.COM>\r\nTo: b@example.com\r\n"
                 "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\nMessage-ID: <m1@example.com>\r\n"
                 "List-Post: <mailto:l@example.com>\r\nAuto-Submitted: auto-generated\r\n\r\n"},
                {"BODY[TEXT]", "Hello\r\n"}};
  auto m = imap::build_message("acc", r);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->account_id, "acc");
  EXPECT_EQ(m->seq, 4u);
  EXPECT_EQ(m->uid, 77u);
  EXPECT_TRUE(m->is_read);
  EXPECT_EQ(m->internal_date_ms, 1'772'715'600'000u);  // 13:00 UTC
  EXPECT_EQ(m->from, "Ann <ann@example.com>");
  EXPECT_FALSE(m->sender);  // equal to From up to letter case
  EXPECT_EQ(m->subject, "Grüße");
  EXPECT_EQ(m->message_id, "<m1@example.com>");
  EXPECT_EQ(m->list_post, "<mailto:l@example.com>");
  EXPECT_EQ(m->body, "Hello");
  EXPECT_TRUE(m->auto_submitted);
  // A FETCH response carries no UIDVALIDITY, so build_message leaves it unset; after fetch_inbox
  // the records do have it.
  EXPECT_FALSE(m->uid_validity);
  EXPECT_FALSE(m->thread_id);

  // The replaced text, "Sender: ANN", is 11 characters long. The address still equals From apart
  // from case, but the display name now differs, and that is enough to keep the sender: the whole
  // value is compared, not just the address.
  r.sections[0].data.replace(r.sections[0].data.find("Sender: ANN"), 11, "Sender: Bob");
  EXPECT_EQ(imap::build_message("acc", r)->sender, "Bob <ANN@EXAMPLE.COM>");

  // From is the one header a record cannot do without; lacking it, there is no record at all.
  r.sections[0].data = "To: b@example.com\r\n\r\n";
  EXPECT_FALSE(imap::build_message("acc", r));
}

// When a response has an ENVELOPE, the record is built from that. The From and List-Id of the
// header section are ignored, the body stays empty although BODY[TEXT] is present, and the score
// stays 0.
TEST(ImapRecords, EnvelopeForm) {
  imap::FetchResponse r;
  r.seq = 1;
  r.uid = 2;
  imap::Envelope env;
  env.subject = "  =?utf-8?q?Hi_there?=  ";
  // The second address has all its parts missing and must vanish from the text without leaving a
  // stray comma.
  env.from = {{"Ann", std::nullopt, "ann", "example.com"}, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  // A display name that merely repeats the address is written once, and a missing name leaves the
  // bare address.
  env.to = {{"b@example.com", std::nullopt, "b", "example.com"}, {std::nullopt, std::nullopt, "c", "example.com"}};
  env.message_id = " <e@example.com> ";
  r.envelope = env;
  r.sections = {{"BODY[HEADER]", "From: ignored@example.com\r\nList-Id: <x>\r\n\r\n"}, {"BODY[TEXT]", "text"}};
  auto m = imap::build_message("acc", r);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->from, "Ann <ann@example.com>");
  EXPECT_EQ(m->subject, "Hi there");
  EXPECT_EQ(m->to, "b@example.com, c@example.com");
  EXPECT_FALSE(m->cc);
  EXPECT_EQ(m->message_id, "<e@example.com>");
  EXPECT_EQ(m->body, "");
  EXPECT_FALSE(m->list_id);
  EXPECT_EQ(m->subscription_score, 0);
  // An envelope with no From address gives no record either, even though the header section still
  // has one.
  env.from = {};
  r.envelope = env;
  EXPECT_FALSE(imap::build_message("acc", r));
}

TEST(ImapRecords, InternalDatesAndText) {
  // Three spellings of one instant: plain UTC, a lower-case month with 15:00 at +0200, and a
  // space-padded day with 08:00 at -0500.
  EXPECT_EQ(imap::parse_internal_date("05-Mar-2026 13:00:00 +0000"), 1'772'715'600'000u);
  EXPECT_EQ(imap::parse_internal_date("05-mar-2026 15:00:00 +0200"), 1'772'715'600'000u);
  EXPECT_EQ(imap::parse_internal_date(" 5-Mar-2026 08:00:00 -0500"), 1'772'715'600'000u);
  // In order: empty, unknown month, no seconds, no zone, an instant before 1970 that an unsigned
  // count cannot hold, hour 25, and a zone without its minutes.
  for (const char* bad : {"", "05-Foo-2026 13:00:00 +0000", "05-Mar-2026 13:00 +0000", "05-Mar-2026 13:00:00",
                          "31-Dec-1969 23:00:00 +0000", "05-Mar-2026 25:00:00 +0000", "05-Mar-2026 13:00:00 +02"})
    EXPECT_FALSE(imap::parse_internal_date(bad)) << bad;
  // Unicode spaces go as well as ASCII ones: no-break space, em space and ideographic space. The
  // literal is split because "d" and "e" are hex digits and would otherwise be read as part of the
  // escape before them.
  EXPECT_EQ(imap::strip_whitespace(" a\tb\r\nc\xc2\xa0" "d\xe2\x80\x83" "e\xe3\x80\x80"), "abcde");
  // Whitespace goes from the ends but stays inside, and a byte that is not valid UTF-8 becomes
  // U+FFFD.
  EXPECT_EQ(imap::trimmed_text("  x\xff y \n"), "x\xef\xbf\xbd y");
  EXPECT_EQ(imap::format_envelope_address({"Ann", {}, "ann", "ex.com"}), "Ann <ann@ex.com>");
  EXPECT_EQ(imap::format_envelope_address({"ann@ex.com", {}, "ann", "ex.com"}), "ann@ex.com");
  // Without a host there is no address to form, so the mailbox part stands by itself with no "@".
  EXPECT_EQ(imap::format_envelope_address({{}, {}, "undisclosed-recipients", {}}), "undisclosed-recipients");
}

// A record without a UID is still announced: the log shows "-" for the missing values, and the
// JSON leaves their keys out instead of sending null.
TEST(ImapRecords, EmitMailNewWithoutUid) {
  HeadlessShell shell;
  AppState state;
  AppLogCapture log;
  mail::InboxMessage m;
  m.account_id = "acc";
  m.seq = 3;
  m.from = "Ann \"A\" <ann@example.com>";
  m.subject = "Tab\there";
  // This flag and the score below are set away from their defaults so that their absence from the
  // event is a real finding.
  m.is_read = true;
  m.subscription_score = 70;
  imap::emit_mail_new(AppHandle{&shell, &state}, m, std::nullopt);
  // Quotes and the tab are escaped so that a subject cannot break up the log line; in the raw
  // string, \t is a backslash and a letter. The sender's address is masked after its first
  // character.
  EXPECT_EQ(log.stage("mail.new"),
            std::vector<std::string>{R"([tovrand:imap] stage=mail.new account_id=acc email=- seq=3 uid=- )"
                                     R"(uid_validity=- message_id=- from="Ann \"A\" <a***@example.com>" )"
                                     R"(subject="Tab\there")"});
  auto events = shell.events_named("mail:new");
  ASSERT_EQ(events.size(), 1u);
  auto j = *parse_json_strict(events[0].payload_json);
  EXPECT_FALSE(j.contains("uid"));
  EXPECT_FALSE(j.contains("uidValidity"));
  EXPECT_FALSE(j.contains("isRead"));
  EXPECT_FALSE(j.contains("subscriptionScore"));
  EXPECT_EQ(j["seq"], 3);
}

// --- Raw 8-bit header bytes in a volunteered ENVELOPE, against the scripted responder ---

// A server may volunteer ENVELOPE beside the header section asked for, handing the raw
// header bytes over as they are. They read as the full message's header does: in the
// charset the message declares, else windows-1252.
TEST(ImapFetchCharset, VolunteeredEnvelopeReadsRawBytesAsTheHeaderSectionDoes) {
  // One header in raw bytes together with the UTF-8 text it has to become. The inputs are put on
  // the wire as they stand.
  struct Case {
    std::string content_type;  // the message's Content-Type header, "" for none
    std::string subject, name;  // raw bytes
    std::string want_subject, want_from;
  };
  // The last case declares no charset. Byte 0x80 is the euro sign in windows-1252 but a control
  // character in ISO 8859-1, so it tells the two apart. Its literal is split because "5" is a hex
  // digit.
  const std::vector<Case> cases = {
      {"text/plain; charset=iso-8859-2", "Za\xBF\xF3\xB3\xE6 g\xEA\xB6l\xB1 ja\xBC\xF1", "\xA3ukasz",
       "Zażółć gęślą jaźń", "Łukasz <sender@example.com>"},
      {"text/plain; charset=\"KOI8-R\"", "\xF0\xD2\xC9\xD7\xC5\xD4, \xCD\xC9\xD2", "\xE9\xD7\xC1\xCE",
       "Привет, мир", "Иван <sender@example.com>"},
      {"", "Caf\xE9 \x80" "5", "Caf\xE9", "Café €5", "Café <sender@example.com>"},
  };
  // Writes an IMAP literal: the byte count in braces, a line break, then the bytes. Quoted strings
  // may not hold raw 8-bit bytes, so subject and name have to travel this way.
  auto literal = [](const std::string& bytes) { return fmt::format("{{{}}}\r\n{}", bytes.size(), bytes); };
  // Message 2k+1 carries the ENVELOPE, message 2k+2 the same header section without it.
  auto answer = [&](std::uint32_t seq, const Case& k, bool envelope) {
    // The header section has no Message-ID. It appears in the ENVELOPE alone, which later shows
    // which of the two forms a record was read from.
    std::string header = fmt::format("From: {} <sender@example.com>\r\nTo: b@example.com\r\nSubject: {}\r\n{}\r\n",
                                     k.name, k.subject,
                                     k.content_type.empty() ? "" : fmt::format("Content-Type: {}\r\n", k.content_type));
    std::string env;
    if (envelope)
      env = fmt::format("ENVELOPE (\"Thu, 5 Mar 2026 13:00:00 +0000\" {} (({} NIL \"sender\" \"example.com\")) NIL NIL "
                        "((NIL NIL \"b\" \"example.com\")) NIL NIL NIL \"<m{}@example.com>\") ",
                        literal(k.subject), literal(k.name), seq);
    return fmt::format("* {} FETCH (UID {} FLAGS () {}BODY[HEADER] {} BODY[TEXT] {{2}}\r\nhi)\r\n", seq, seq, env,
                       literal(header));
  };
  std::string all;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    all += answer(static_cast<std::uint32_t>(2 * i + 1), cases[i], true);
    all += answer(static_cast<std::uint32_t>(2 * i + 2), cases[i], false);
  }
  ImapResponder server([&](ResponderConn& c, int) {
    c.greet_and_login();
    // Three cases make six messages. Adding a case means widening this range and the id list
    // passed to fetch_messages below.
    auto tag = c.expect(fmt::format("FETCH 1:6 {}", imap::kFetchItems));
    c.send(all);
    c.ok(tag);
  });
  server.use_in_settings();
  auto conn = imap::connect("u", "p");
  ASSERT_TRUE(conn) << conn.error();
  auto records = imap::fetch_messages(conn->session, "acc", {1, 2, 3, 4, 5, 6}, imap::kFetchItems, std::nullopt,
                                      &imap::fetch_by_sequence);
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 2 * cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& from_envelope = (*records)[2 * i];
    const auto& from_header = (*records)[2 * i + 1];
    SCOPED_TRACE(cases[i].want_subject);
    ASSERT_EQ(from_envelope.message_id, fmt::format("<m{}@example.com>", 2 * i + 1));  // the envelope form was used
    EXPECT_EQ(from_envelope.subject, cases[i].want_subject);
    EXPECT_EQ(from_envelope.from, cases[i].want_from);
    // The same message read from its header section must give the same text, so the result does
    // not depend on whether a server volunteers the ENVELOPE.
    EXPECT_EQ(from_header.subject, from_envelope.subject);
    EXPECT_EQ(from_header.from, from_envelope.from);
  }
  // gtest evaluates the streamed part only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(server.failures().empty()) << server.failures().front();

  // Without a header section there is no charset to go by: the bytes are replaced.
  imap::FetchResponse bare;
  bare.seq = 1;
  imap::Envelope env;
  env.subject = "Caf\xE9";
  env.from = {{std::nullopt, std::nullopt, "a", "example.com"}};
  bare.envelope = env;
  EXPECT_EQ(imap::build_message("acc", bare)->subject, "Caf\xEF\xBF\xBD");
}

// The declared charset is looked up once per message, not once per 8-bit field: an envelope
// of n addresses with 8-bit names over a header section of n lines is read in linear time.
TEST(ImapFetchCharset, AnEnvelopeOfManyEightBitNamesIsReadInLinearTime) {
  // Builds an input of size n and returns the work to be timed, so that building stays outside the
  // returned function. The shared pointer lets copies of that function use one response.
  auto prepare = [](std::size_t n) {
    auto r = std::make_shared<imap::FetchResponse>();
    r->seq = 1;
    imap::Envelope env;
    env.from = {{std::nullopt, std::nullopt, "a", "example.com"}};
    std::string header = "From: a@example.com\r\nContent-Type: text/plain; charset=iso-8859-1\r\n";
    for (std::size_t i = 0; i < n; ++i) {
      std::string name = fmt::format("Caf\xE9{}", i);
      // The section has to grow along with the address list. With 2000 names, a charset lookup per
      // name would read some 2000 * 2000 header lines, while one per message reads about 2000.
      header += fmt::format("To: {} <u{}@example.com>\r\n", name, i);
      env.to.push_back({name, std::nullopt, fmt::format("u{}", i), "example.com"});
    }
    r->sections.push_back({"BODY[HEADER]", header + "\r\n"});
    r->envelope = env;
    return std::function<void()>([r] {
      auto m = imap::build_message("acc", *r);
      // Confirms that the names really were decoded by the declared charset; skipping that step
      // would look fast and prove nothing.
      ASSERT_TRUE(m && m->to.starts_with("Caf\xC3\xA9" "0 <u0@example.com>"));
    });
  };
  EXPECT_LT(test::growth_ratio(2000, prepare), test::kLinearGrowthLimit);
}

// --- Fallback, against the scripted responder -------------------------------------

TEST(ImapFetchFallback, BulkFailureFetchesOneByOne) {
  // The UID is the sequence number plus 100, so the two cannot be confused in the checks. The
  // header's byte count is computed, as a wrong literal length would garble the rest of the
  // answer.
  auto fetch_answer = [](std::uint32_t seq) {
    std::string header = fmt::format("From: s{}@example.com\r\nSubject: n{}\r\n\r\n", seq, seq);
    return fmt::format("* {} FETCH (UID {} FLAGS () INTERNALDATE \"05-Mar-2026 13:00:00 +0000\" BODY[HEADER] {{{}}}\r\n{} "
                       "BODY[TEXT] {{4}}\r\nhi\r\n)\r\n",
                       seq, seq + 100, header.size(), header);
  };
  ImapResponder server([&](ResponderConn& c, int) {
    c.greet_and_login();
    auto tag = c.expect(fmt::format("FETCH 1:3 {}", imap::kFetchItems));
    // The bulk command is refused before any record has arrived, so all three ids are asked for
    // singly.
    c.send(tag + " NO [SERVERBUG] Internal error\r\n");
    tag = c.expect(fmt::format("FETCH 1 {}", imap::kFetchItems));
    c.send(fetch_answer(1));
    c.ok(tag);
    tag = c.expect(fmt::format("FETCH 2 {}", imap::kFetchItems));
    // Followed by a normal OK: the damage is confined to this one answer, and the client is
    // expected to record the error and go on to message 3 over the same connection.
    c.send("* 2 FETCH (UID 102 BODY[HEADER] \"unterminated)\r\n");  // garbled: fails to parse
    c.ok(tag);
    tag = c.expect(fmt::format("FETCH 3 {}", imap::kFetchItems));
    c.send(fetch_answer(3));
    c.ok(tag);
  });
  server.use_in_settings();
  HeadlessShell shell;
  AppState state;
  AppLogCapture log;
  auto conn = imap::connect("u", "p");
  ASSERT_TRUE(conn) << conn.error();
  auto records = imap::fetch_messages(conn->session, "acc", {1, 2, 3}, imap::kFetchItems,
                                      imap::FetchProgress{AppHandle{&shell, &state}, "inbox:fetch:progress", 0.0, 0.9},
                                      &imap::fetch_by_sequence);
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].uid, 101u);
  EXPECT_EQ((*records)[1].uid, 103u);
  // Span 0.9 over three ids: 0.3 after the first, nothing for the failed second (0.6 is missing),
  // 0.9 after the third, and the closing event.
  expect_fractions(fractions(shell, "inbox:fetch:progress"), {0.3, 0.9, 0.9});
  EXPECT_EQ(log.stage("fetch.messages.bulk.err"),
            std::vector<std::string>{"[tovrand:imap] stage=fetch.messages.bulk.err account_id=acc email=- bulk fetch "
                                     "error: FETCH failed: No(\"[SERVERBUG] Internal error\")"});
  EXPECT_EQ(log.stage("fetch.messages.single.done").size(), 2u);
  ASSERT_EQ(log.stage("fetch.messages.single.err").size(), 1u);
  EXPECT_NE(log.stage("fetch.messages.single.err")[0].find("id=2 error=FETCH failed: Parse("), std::string::npos);
  // Counts records, not ids: after id 3 there are two, because id 2 gave none.
  EXPECT_NE(log.text().find("id=3 parsed=1 so far=2"), std::string::npos);
  EXPECT_TRUE(server.failures().empty()) << server.failures().front();
}

// Records arrive while the bulk answer is read; when that command then fails, the ids
// already answered are not asked for again.
TEST(ImapFetchFallback, BulkFailureAfterSomeAnswersAsksOnlyForTheRest) {
  // Here the UID is given and the sequence number is the UID less 100. The empty BODY[TEXT] is a
  // literal of zero bytes.
  auto fetch_answer = [](std::uint32_t uid) {
    std::string header = fmt::format("From: s{}@example.com\r\nSubject: n{}\r\n\r\n", uid, uid);
    return fmt::format("* {} FETCH (UID {} FLAGS () BODY[HEADER] {{{}}}\r\n{} BODY[TEXT] {{0}}\r\n)\r\n", uid - 100,
                       uid, header.size(), header);
  };
  ImapResponder server([&](ResponderConn& c, int) {
    c.greet_and_login();
    auto tag = c.expect(fmt::format("UID FETCH 101:103 {}", imap::kFetchItems));
    // Leaves out 102, so the gap is in the middle: the client has to remember which ids were
    // answered, not just how many or how far it got.
    c.send(fetch_answer(101) + fetch_answer(103));
    c.send(tag + " NO [SERVERBUG] Internal error\r\n");
    tag = c.expect(fmt::format("UID FETCH 102 {}", imap::kFetchItems));
    c.send(fetch_answer(102));
    c.ok(tag);
  });
  server.use_in_settings();
  auto conn = imap::connect("u", "p");
  ASSERT_TRUE(conn) << conn.error();
  auto records = imap::fetch_messages(conn->session, "acc", {101, 102, 103}, imap::kFetchItems, std::nullopt,
                                      &imap::fetch_by_uid);
  ASSERT_TRUE(records) << records.error();
  std::vector<std::optional<std::uint32_t>> uids;
  for (const auto& m : *records) uids.push_back(m.uid);
  // Records stand in the order they arrived, not in id order: 102 comes last because it was
  // fetched after the bulk command failed.
  EXPECT_EQ(uids, (std::vector<std::optional<std::uint32_t>>{101, 103, 102}));
  // Lets the responder finish its script first, so that the list of failures is complete when it
  // is read.
  ASSERT_TRUE(server.wait_finished(1));
  EXPECT_TRUE(server.failures().empty()) << server.failures().front();
}

TEST(ImapFetchFallback, NoIdsSendsNothing) {
  HeadlessShell shell;
  AppState state;
  imap::ImapSession closed;  // never used: nothing is sent for no ids
  auto none = imap::fetch_messages(closed, "acc", {}, imap::kFetchItems, std::nullopt, &imap::fetch_by_uid);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // No progress target was passed in the first call, so there is no event to see.
  EXPECT_TRUE(shell.events().empty());
  (void)imap::fetch_messages(closed, "acc", {}, imap::kFetchItems,
                       imap::FetchProgress{AppHandle{&shell, &state}, "scan:progress", 0.5, 0.25}, &imap::fetch_by_uid);
  // The second call does name one: with no ids the closing event is still sent, at 0.5 + 0.25.
  expect_fractions(fractions(shell, "scan:progress"), {0.75});
}

}  // namespace
