// Gmail records, the catch-up listing, the inbox listing with its progress, the Sent
// lookup, the unread sweep and the subscription scan, against the fake Gmail API.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "config/settings.hpp"
#include "gmail/gmail.hpp"
#include "gmail/limits.hpp"
#include "support/fake_google.hpp"
#include "support/headless_app.hpp"
#include "util/clock.hpp"

namespace tovrand {
namespace {

using test::block_on;
using test::FakeGmailMessage;
using test::FakeGoogle;
using test::FakeRequest;
using test::FakeResponse;
using test::rfc822;

// The fixed present of these tests. Message dates are set relative to it, so age limits such as
// newer_than give the same result on each run.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Adds a hand-set clock to the fake server and the saved settings. Clock and settings are both
// process-wide, so TearDown undoes each of them.
class GmailFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings();
    google.install_settings();
    google.allow_access_token("tok");
    set_clock(clock);
  }
  void TearDown() override {
    set_clock(nullptr);
    set_settings(saved_);
  }

  // Messages newest first in the listing: the first added is the newest.
  std::vector<std::string> add_inbox(int n, std::int64_t newest = kNow - 1000) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      FakeGmailMessage m;
      m.raw = rfc822({fmt::format("From: Sender {} <s{}@example.com>", i, i), "To: owner@example.com",
                      fmt::format("Subject: Message {}", i)});
      // One second separates neighbours, so ids[i] is also the message at place i of the listing,
      // which the order checks rely on.
      m.internal_date_ms = newest - i * 1000;
      ids.push_back(google.add_message(m));
    }
    return ids;
  }
  // Answers matching requests with a fixed reply until the next override replaces it. The match is
  // on the end of the path: "/messages" hits the listing but not the fetch of a single message,
  // whose path ends in its id.
  void fail_with(int status, std::string body, std::string path_suffix) {
    // Status, body and suffix are captured by value because the override is still called after
    // this function has returned.
    google.set_override([=](const FakeRequest& r) -> std::optional<FakeResponse> {
      if (r.path.ends_with(path_suffix)) return FakeResponse::json(status, body);
      return std::nullopt;
    });
  }
  // Collects the progress values of one event in the order they were emitted. Events pile up over
  // a whole test, so a second listing adds to the values of the first.
  std::vector<double> fractions(std::string_view event) {
    std::vector<double> out;
    for (auto& e : app.shell.events_named(event)) out.push_back(Json::parse(e.payload_json).at("fraction").get<double>());
    return out;
  }

  Settings saved_;
  test::HeadlessApp app;
  FakeGoogle google;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
};

// ---- records --------------------------------------------------------------------------------

TEST(GmailRecords, DecodeRawAcceptsUnpaddedThenPadded) {
  // Both forms must decode: the URL-safe alphabet without padding and the same with it.
  EXPECT_EQ(gmail::decode_raw("aGk"), "hi");
  EXPECT_EQ(gmail::decode_raw("aGk="), "hi");  // the first decoder refuses "=", the second takes it
  // The characters - and _ stand for 62 and 63 in the URL-safe alphabet, and 8 for 60. Their bits
  // 111110 111111 1111(00) give the bytes fb and ff.
  EXPECT_EQ(gmail::decode_raw("-_8"), std::string("\xfb\xff", 2));
  EXPECT_EQ(gmail::decode_raw(""), "");
  EXPECT_EQ(gmail::decode_raw("aGk=").value(), gmail::decode_raw("aGk").value());
  // In turn: a character of the standard alphabet, a lone character with too few bits for a byte,
  // one padding sign too many, and padding in the middle.
  for (std::string bad : {"aG+k", "a", "aGk==", "a=Gk"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(gmail::decode_raw(bad));
  }
}

TEST(GmailRecords, BuildMessageMembers) {
  // The headers cover an encoded name, a Sender that differs from From by more than case, and a
  // List-Id with a description before the id. Cc and References are left out to show that they
  // come back as absent.
  std::string raw = rfc822({"From: =?UTF-8?Q?Andr=C3=A9?= <andre@example.com>", "Sender: ANDRE@example.com",
                            "To: owner@example.com", "Subject: Hi", "In-Reply-To: <a@b.c>",
                            "List-Id: Weekly <weekly.example.com>"},
                           "Body text");
  auto m = gmail::build_message("acc", "g1", std::string("t1"), std::string_view(" 42 "),
                                std::vector<std::string>{"INBOX", "UNREAD"}, raw);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->account_id, "acc");
  EXPECT_EQ(m->message_id, "g1");
  EXPECT_EQ(m->thread_id, "t1");
  EXPECT_EQ(m->seq, 0u);
  EXPECT_EQ(m->uid, std::nullopt);
  // The encoded word is decoded to UTF-8 while the address keeps its form.
  EXPECT_EQ(m->from, "André <andre@example.com>");
  EXPECT_EQ(m->sender, "ANDRE@example.com");  // differs from From beyond letter case
  EXPECT_EQ(m->to, "owner@example.com");
  EXPECT_EQ(m->cc, std::nullopt);
  EXPECT_EQ(m->subject, "Hi");
  EXPECT_EQ(m->body, "Body text");
  EXPECT_EQ(m->in_reply_to, "<a@b.c>");
  EXPECT_EQ(m->references, std::nullopt);
  // Just the part between the angle brackets is kept; the description "Weekly" is dropped.
  EXPECT_EQ(m->list_id, "weekly.example.com");
  // The read state comes from the labels: UNREAD is among them, so the message is not read.
  EXPECT_FALSE(m->is_read);
  // The date arrives as text, and the spaces around the number are ignored.
  EXPECT_EQ(m->internal_date_ms, 42u);
  EXPECT_EQ(m->list_post, std::nullopt);

  // Here Sender repeats the From address in other letter case. That says nothing new, so the
  // record leaves it out.
  std::string same_sender = rfc822({"From: Bob@Example.com", "Sender: bob@example.com"});
  EXPECT_EQ(gmail::build_message("a", "g", {}, {}, {}, same_sender)->sender, std::nullopt);
  // No To or Subject header: empty texts, not absent.
  EXPECT_EQ(gmail::build_message("a", "g", {}, {}, {}, same_sender)->to, "");
}

TEST(GmailRecords, ReadStateAndInternalDate) {
  std::string raw = rfc822({"From: a@example.com"});
  using Labels = std::optional<std::vector<std::string>>;
  struct ReadCase {
    Labels labels;
    bool read;
  };
  // A message counts as unread only when the label UNREAD is there in exactly this spelling.
  // Without a label list it is taken as read, and so is one labelled "unread".
  for (const auto& c : std::vector<ReadCase>{{std::nullopt, true},
                                            {Labels{{"INBOX", "UNREAD"}}, false},
                                            {Labels{{"INBOX"}}, true},
                                            {Labels{{"unread"}}, true}}) {
    EXPECT_EQ(gmail::build_message("a", "g", {}, {}, c.labels, raw)->is_read, c.read);
  }
  struct DateCase {
    std::optional<std::string_view> text;
    std::optional<std::uint64_t> ms;
  };
  // A leading plus is accepted, a minus is not, because the result is unsigned. A sign alone,
  // trailing letters and an empty text give no date, and 25 digits, which do not fit 64 bits, give
  // none either instead of wrapping round.
  for (const auto& c : std::vector<DateCase>{{" 42 ", 42u},
                                            {"+5", 5u},
                                            {"-5", std::nullopt},
                                            {"+", std::nullopt},
                                            {"", std::nullopt},
                                            {"12a", std::nullopt},
                                            {"1234567890123456789012345", std::nullopt},
                                            {std::nullopt, std::nullopt}}) {
    // Names the case in a failure message; an absent text needs a substitute, as it cannot be
    // printed.
    SCOPED_TRACE(std::string(c.text.value_or("<none>")));
    EXPECT_EQ(gmail::build_message("a", "g", {}, c.text, {}, raw)->internal_date_ms, c.ms);
  }
}

TEST(GmailRecords, EmptyFromIsSkippedOrKept) {
  std::string raw = rfc822({"To: owner@example.com", "Subject: No sender"});
  // By default a message without a From yields no record. A caller that needs it all the same asks
  // for Keep and gets an empty sender with the other fields filled.
  EXPECT_FALSE(gmail::build_message("a", "g", {}, {}, {}, raw));
  auto kept = gmail::build_message("a", "g", {}, {}, {}, raw, gmail::EmptyFrom::Keep);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->from, "");
  EXPECT_EQ(kept->subject, "No sender");
}

// ---- catch-up listing -------------------------------------------------------------------------

TEST_F(GmailFetchTest, CatchupQueryUsesWholeSeconds) {
  // Gmail's after: takes seconds while the caller passes milliseconds. The division drops the
  // rest, 2999 to 2 and 999 to 0, and rounding down can only widen the window, so no message is
  // lost to it.
  for (auto [since, q] : std::vector<std::pair<std::uint64_t, std::string>>{{2'999, "in:inbox after:2"},
                                                                            {999, "in:inbox after:0"}}) {
    google.clear_requests();
    auto r = block_on(gmail::fetch_since("tok", "acc", since));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->empty());
    auto reqs = google.requests();
    ASSERT_EQ(reqs.size(), 1u);  // an empty listing fetches nothing
    EXPECT_EQ(reqs[0].query.at("q"), q);
    EXPECT_EQ(reqs[0].query.at("maxResults"), "500");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  }
}

TEST_F(GmailFetchTest, CatchupFetchesInChunksOfTwentyAndKeepsListingOrder) {
  // Forty-five messages make two full chunks of 20 and a last one of 5.
  auto ids = add_inbox(45);
  std::atomic<int> in_flight{0}, max_in_flight{0};
  google.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    // Message fetches carry a format parameter and the listing does not, so only fetches are
    // counted and delayed.
    if (r.query.count("format") == 0) return std::nullopt;
    int now = ++in_flight;
    int seen = max_in_flight.load();
    // Raises the maximum without a lock. When another thread changed it first, the exchange fails
    // and reloads seen, and the loop ends once seen is at least as large as now.
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    // The first of every chunk answers last: order must still follow the listing.
    bool slow = r.path.ends_with(ids[0]) || r.path.ends_with(ids[20]) || r.path.ends_with(ids[40]);
    // The pause keeps the requests of a chunk open at the same time; with instant answers they
    // might not overlap and the maximum would stay below 20.
    std::this_thread::sleep_for(std::chrono::milliseconds(slow ? 60 : 20));
    --in_flight;
    return std::nullopt;
  });
  auto r = block_on(gmail::fetch_since("tok", "acc", kNow - 86'400'000));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 45u);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*r)[i].message_id, ids[i]);
  // Exactly 20 shows both sides: the fetches of a chunk run side by side, and no chunk starts
  // while an earlier one would push the number higher.
  EXPECT_EQ(max_in_flight.load(), 20);
  // One listing and 45 single fetches.
  EXPECT_EQ(google.requests_to("", "GET").size(), 46u);
  EXPECT_EQ((*r)[0].internal_date_ms, static_cast<std::uint64_t>(kNow - 1000));
  EXPECT_EQ((*r)[0].from, "Sender 0 <s0@example.com>");
}

TEST_F(GmailFetchTest, CatchupSkipsMessagesThatCannotBeRead) {
  auto ids = add_inbox(4);
  FakeGmailMessage no_from;
  no_from.raw = rfc822({"Subject: anonymous"});
  no_from.internal_date_ms = kNow - 10'000;
  google.add_message(no_from);
  FakeGmailMessage unpadded;
  unpadded.raw = rfc822({"From: x@example.com", "Subject: unpadded"}, "x");
  // The fake serves this body without padding, so it has to survive where the broken ones are
  // dropped.
  unpadded.pad_raw = false;
  unpadded.internal_date_ms = kNow - 20'000;
  auto unpadded_id = google.add_message(unpadded);
  google.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    // Three ways a single fetch can go wrong: the message is gone, the answer lacks its raw text,
    // or the raw text does not decode.
    if (r.path.ends_with(ids[1])) return FakeResponse::json(404, R"({"error":{"code":404}})");
    if (r.path.ends_with(ids[2])) return FakeResponse::json(200, R"({"id":"x","threadId":"x"})");
    if (r.path.ends_with(ids[3])) return FakeResponse::json(200, R"({"raw":"not*base64"})");
    return std::nullopt;
  });
  auto r = block_on(gmail::fetch_since("tok", "acc", kNow - 86'400'000));
  ASSERT_TRUE(r) << r.error();
  // Of six messages, these three and the one without a From are passed over. One unreadable
  // message must not fail the whole catch-up, and the two good ones keep their order.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].message_id, ids[0]);
  EXPECT_EQ((*r)[1].message_id, unpadded_id);
  EXPECT_EQ((*r)[1].subject, "unpadded");
}

TEST_F(GmailFetchTest, CatchupListingErrorsAreErrors) {
  // An empty expected text marks the case where only the start of the error is compared, since the
  // JSON parser's own words follow it.
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {401, R"({"error":{"code":401}})", "AUTH_EXPIRED"},
           {500, "boom", "Messages list 500 Internal Server Error: boom"},
           {200, "not json", ""},
           {200, R"({"messages":[{"threadId":"t"}]})", "Parse messages list: missing field `id`"},
       }) {
    SCOPED_TRACE(c.body);
    // The failure is in the listing itself. Unlike a failed single message it must reach the
    // caller, or an outage would look like an empty inbox.
    fail_with(c.status, c.body, "/messages");
    auto r = block_on(gmail::fetch_since("tok", "acc", 0));
    ASSERT_FALSE(r);
    if (c.expected.empty())
      EXPECT_TRUE(r.error().starts_with("Parse messages list: invalid JSON")) << r.error();
    else
      EXPECT_EQ(r.error(), c.expected);
  }
  // A listing without `messages` is an empty inbox.
  fail_with(200, R"({"resultSizeEstimate":0})", "/messages");
  EXPECT_TRUE(block_on(gmail::fetch_since("tok", "acc", 0))->empty());
}

TEST_F(GmailFetchTest, RequestsTimeOut) {
  // Both limits are below the 400 ms that the fake waits, so the request runs out of time
  // whichever of them applies.
  gmail::set_request_timeouts_for_tests(std::chrono::milliseconds(200), std::chrono::milliseconds(100));
  google.set_override([](const FakeRequest&) -> std::optional<FakeResponse> {
    FakeResponse slow = FakeResponse::json(200, "{}");
    slow.delay_ms = 400;
    return slow;
  });
  auto r = block_on(gmail::fetch_since("tok", "acc", 0));
  // The limits are reset before the first assertion, because a failing ASSERT returns at once and
  // would leave the short ones to later tests.
  gmail::set_request_timeouts_for_tests(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  ASSERT_FALSE(r);
  // Only the prefix is fixed; the rest is the transport's description of the failure.
  EXPECT_TRUE(r.error().starts_with("Messages list: ")) << r.error();
}

// ---- inbox listing ----------------------------------------------------------------------------

TEST_F(GmailFetchTest, InboxListingReportsProgressPerChunk) {
  auto ids = add_inbox(45);
  // The last two arguments place this listing inside a larger progress bar: where its share starts
  // and how wide it is. Here it has the whole bar.
  auto r = block_on(gmail::fetch_inbox(app.handle(), "tok", "acc", 7, 0.0, 1.0));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 45u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ((*r)[i].message_id, ids[i]);
    EXPECT_EQ((*r)[i].internal_date_ms, std::nullopt);  // the listing keeps no receive time
    EXPECT_FALSE((*r)[i].is_read);
  }
  // An event follows each chunk, after 20, 40 and all 45 messages. The values are compared
  // exactly, so the expected ones are written as the same divisions.
  EXPECT_EQ(fractions("inbox:fetch:progress"), (std::vector<double>{20.0 / 45, 40.0 / 45, 1.0}));
  EXPECT_EQ(google.requests_to("/messages").at(0).query.at("q"), "in:inbox newer_than:7d");
}

TEST_F(GmailFetchTest, InboxListingDaysAndEdges) {
  // The number of days is capped at 90, so 365 becomes 90, while 0 is passed on as it is.
  for (auto [days, q] : std::vector<std::pair<std::uint32_t, std::string>>{{365, "in:inbox newer_than:90d"},
                                                                           {0, "in:inbox newer_than:0d"}}) {
    google.clear_requests();
    auto r = block_on(gmail::fetch_inbox(app.handle(), "tok", "acc", days, 0.0, 1.0));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(google.requests().at(0).query.at("q"), q);
  }
  // An empty listing has no chunk to finish and so reports no progress.
  EXPECT_TRUE(app.shell.events_named("inbox:fetch:progress").empty());

  FakeGmailMessage read;
  read.raw = rfc822({"From: r@example.com"});
  read.labels = {"INBOX"};
  read.internal_date_ms = kNow - 5000;
  google.add_message(read);
  auto one = block_on(gmail::fetch_inbox(app.handle(), "tok", "acc", 1, 0.5, 0.25));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_TRUE(one->at(0).is_read);
  // The share starts at 0.5 and is 0.25 wide. One message of one is done, so the value is 0.5 +
  // 0.25 = 0.75.
  EXPECT_EQ(fractions("inbox:fetch:progress"), std::vector<double>{0.75});

  fail_with(403, R"({"error":"no"})", "/messages");
  auto refused = block_on(gmail::fetch_inbox(app.handle(), "tok", "acc", 1, 0.0, 1.0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(Messages list 403 Forbidden: {"error":"no"})");
}

// ---- Sent lookup ------------------------------------------------------------------------------

TEST_F(GmailFetchTest, SentLookupFindsRecipients) {
  FakeGmailMessage sent;
  // Header names are written in odd case on purpose, as they must be matched without regard to it.
  sent.raw = rfc822({"From: owner@example.com", "Message-ID: <abc.1@example.com>", "TO: Ann <ann@example.com>",
                     "cc: ann@example.com, Bob <bob@example.com>"});
  sent.labels = {"SENT"};
  auto sent_id = google.add_message(sent);

  // The id may come with or without angle brackets, and both forms have to produce the same query.
  for (std::string id : {"<abc.1@example.com>", "abc.1@example.com"}) {
    google.clear_requests();
    auto r = block_on(gmail::find_sent_recipients("tok", id));
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->has_value());
    // Only the addresses are returned, To before Cc. Ann is in both headers but is listed once.
    EXPECT_EQ(**r, (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
    auto reqs = google.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].query.at("q"), "in:sent rfc822msgid:\"abc.1@example.com\"");
    // A single hit is enough, and the second request then asks for the two recipient headers
    // instead of the full message.
    EXPECT_EQ(reqs[0].query.at("maxResults"), "1");
    EXPECT_EQ(reqs[1].target, "/gmail/v1/users/me/messages/" + sent_id +
                                  "?format=metadata&metadataHeaders=To&metadataHeaders=Cc");
  }

  // The result has three outcomes to keep apart. A message that is not in Sent is a success
  // without a value; one that was found but names no recipients, as below, is a success with an
  // empty list; a failed search is an error.
  auto missing = block_on(gmail::find_sent_recipients("tok", "<nothing@example.com>"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  FakeGmailMessage bare;
  bare.raw = rfc822({"From: owner@example.com", "Message-ID: <bare@example.com>"});
  bare.labels = {"SENT"};
  google.add_message(bare);
  auto empty = block_on(gmail::find_sent_recipients("tok", "bare@example.com"));
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  google.clear_requests();
  // A text that is no Message-ID is refused before any request goes out.
  auto invalid = block_on(gmail::find_sent_recipients("tok", "no at sign"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), mail::normalize_message_id("no at sign").error());
  EXPECT_TRUE(google.requests().empty());

  fail_with(500, "down", "/messages");
  auto down = block_on(gmail::find_sent_recipients("tok", "abc.1@example.com"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "Gmail sent search 500 Internal Server Error: down");
}

// ---- unread sweep -----------------------------------------------------------------------------

TEST_F(GmailFetchTest, SweepMarksEveryUnreadMessageInBatchesOfAHundred) {
  std::vector<std::string> unread;
  for (int i = 0; i < 250; ++i) {
    FakeGmailMessage m;
    m.raw = rfc822({"From: s@example.com"});
    // 200 messages go to the inbox, 30 to spam and 20 to the trash, so a sweep that left out a
    // folder would miss the total of 250.
    m.labels = i < 200 ? std::vector<std::string>{"INBOX", "UNREAD"}
                       : std::vector<std::string>{i < 230 ? "SPAM" : "TRASH", "UNREAD"};
    unread.push_back(google.add_message(m));
  }
  FakeGmailMessage archived;  // unread but in no swept folder
  archived.raw = rfc822({"From: s@example.com"});
  archived.labels = {"UNREAD"};
  auto archived_id = google.add_message(archived);

  auto r = block_on(gmail::sweep_unread("tok"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 250u);
  // Page by page: each page is listed from the start and marked before the next is listed,
  // until a page is the last.
  auto lists = google.requests_to("/messages", "GET");
  // 250 messages at 100 a page make three listings. The third page is the last, so no fourth
  // request is needed to find out that nothing is left.
  ASSERT_EQ(lists.size(), 3u);
  // None of the targets has a page token. Marked messages leave the search, so a token from the
  // page before would skip some that are still unread. Spam and trash need includeSpamTrash
  // besides the query.
  for (auto& l : lists)
    EXPECT_EQ(l.target,
              "/gmail/v1/users/me/messages?q=%28in%3Ainbox%20OR%20in%3Aspam%20OR%20in%3Atrash%29%20is%3Aunread"
              "&includeSpamTrash=true&maxResults=100");
  auto batches = google.requests_to("/messages/batchModify", "POST");
  ASSERT_EQ(batches.size(), 3u);
  std::vector<std::size_t> sizes;
  for (auto& b : batches) {
    auto body = Json::parse(b.body);
    sizes.push_back(body.at("ids").size());
    EXPECT_EQ(body.at("removeLabelIds"), Json::array({"UNREAD"}));
    // The sweep only takes a label away; it must not move or relabel anything.
    EXPECT_FALSE(body.contains("addLabelIds"));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  // Each message had its folder and UNREAD, so the one label left is the folder, spam and trash
  // included.
  for (auto& id : unread) EXPECT_EQ(google.labels_of(id).size(), 1u) << id;
  EXPECT_EQ(google.labels_of(archived_id), std::vector<std::string>{"UNREAD"});
}

TEST_F(GmailFetchTest, SweepStopsAtAFailedBatch) {
  // One and a half pages: the first batch of 100 succeeds, the second of 50 is refused.
  for (int i = 0; i < 150; ++i) {
    FakeGmailMessage m;
    m.raw = rfc822({"From: s@example.com"});
    google.add_message(m);
  }
  std::atomic<int> batches{0};
  google.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    // From the second batch on, for good: a batch is retried (it only sets labels), then fails.
    if (r.path.ends_with("/batchModify") && ++batches >= 2) return FakeResponse::json(500, "nope");
    return std::nullopt;
  });
  auto r = block_on(gmail::sweep_unread("tok"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Batch mark unread inbox read failed: nope");
  auto still_unread = block_on(gmail::fetch_inbox(app.handle(), "tok", "acc", 1, 0, 1));
  ASSERT_TRUE(still_unread);
  // The first 100 stay marked although the sweep failed, and only the 50 of the refused batch are
  // still unread. The override remains in place here, but it does not concern listings or fetches.
  EXPECT_EQ(std::count_if(still_unread->begin(), still_unread->end(), [](auto& m) { return !m.is_read; }), 50);

  fail_with(401, R"({"error":{"code":401}})", "/messages");
  auto refused = block_on(gmail::sweep_unread("tok"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "AUTH_EXPIRED");
  fail_with(503, "later", "/messages");
  EXPECT_EQ(block_on(gmail::sweep_unread("tok")).error(), "Unread inbox list 503 Service Unavailable: later");
}

// Far past what one listing holds: the sweep marks each page before it lists the next, so it
// never holds more than a page of ids, marks every message once and ends where the listing
// ends. Told through what the fake saw: at each listing request, how much was still unread.
TEST_F(GmailFetchTest, SweepOfAHundredAndFiftyThousandGoesPageByPage) {
  constexpr std::size_t kUnread = 150'000;
  google.add_messages(kUnread, FakeGmailMessage{});  // no bodies: the sweep reads none
  // About 82,500 quota units: five and a half minutes at the published rate.
  gmail::limits::set_unmetered_for_tests(true);
  // The destructor turns metering on again on each way out, also when an ASSERT ends the test
  // early.
  struct Metered {
    ~Metered() { gmail::limits::set_unmetered_for_tests(false); }
  } metered;

  struct Seen {
    bool listing;
    std::size_t ids;  // a listing: the most its page could serve; a batch: the ids it names
  };
  // Guards the records below, which are written by the fake's request handling and read by the
  // test.
  std::mutex mu;
  std::vector<Seen> seen;
  std::unordered_set<std::string> marked;
  std::size_t marked_twice = 0, listed_when_none_left = 0;
  google.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    std::lock_guard lk(mu);
    if (r.path.ends_with("/messages") && r.method == "GET") {
      // The override runs before the fake handles the request, so this is the number still unread
      // at the moment the page is asked for.
      std::size_t max = std::stoul(r.query.at("maxResults")), unread = google.count_labelled("UNREAD");
      if (unread == 0) ++listed_when_none_left;
      // A listing from the start cannot return more than is still unread. With a page token the
      // offset is unknown here, so the full page size is taken as the upper limit.
      seen.push_back({true, r.query.contains("pageToken") ? max : std::min(max, unread)});
    } else if (r.path.ends_with("/batchModify")) {
      auto ids = Json::parse(r.body).at("ids");
      // Inserting an id that is already in the set reports false, which counts it as marked a
      // second time.
      for (auto& id : ids) marked_twice += marked.insert(id.get<std::string>()).second ? 0 : 1;
      seen.push_back({false, ids.size()});
    }
    return std::nullopt;
  });

  auto r = block_on(gmail::sweep_unread("tok"));
  // The override refers to local variables, while the fake outlives this function, so it is
  // removed before they go out of scope.
  google.set_override(nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, kUnread);
  EXPECT_EQ(google.count_labelled("UNREAD"), 0u);
  EXPECT_EQ(marked.size(), kUnread);
  EXPECT_EQ(marked_twice, 0u);
  // It stops at the page without a next page token: nothing is listed once all are read.
  EXPECT_EQ(listed_when_none_left, 0u);
  // Listed but not yet marked: never more than one of Gmail's pages (500) at a time. Holding
  // every id first would reach the whole mailbox before the first batch.
  std::size_t held = 0, most_held = 0;
  for (auto& s : seen) {
    // A listing adds its ids to what is held and a batch takes its own away: a page of 100
    // followed by a batch of 100 goes from 0 to 100 and back. The min keeps the unsigned value
    // from wrapping below zero.
    held = s.listing ? held + s.ids : held - std::min(held, s.ids);
    most_held = std::max(most_held, held);
  }
  EXPECT_LE(most_held, 500u);
  // What was listed was also marked; nothing is left in hand at the end.
  EXPECT_EQ(held, 0u);
}

// ---- subscription scan ----------------------------------------------------------------------------

TEST_F(GmailFetchTest, ScanGroupsSendersWithUnsubscribeLinks) {
  // Takes the age of a message instead of its date, measured back from the fixed present.
  auto add = [&](std::initializer_list<std::string_view> headers, std::int64_t age_ms) {
    FakeGmailMessage m;
    m.raw = rfc822(headers);
    m.internal_date_ms = kNow - age_ms;
    return google.add_message(m);
  };
  const std::string_view unsub = "List-Unsubscribe: <https://lists.example.com/unsubscribe?u=1>";
  // The three newsletters write their List-Id in different letter case and must still be counted
  // as one sender.
  add({"From: News <news@example.com>", "To: owner@example.com", "Subject: First", "List-Id: <Weekly.Example.com>",
       unsub},
      1000);
  add({"From: News <news@example.com>", "To: owner@example.com", "Subject: Second", "List-Id: <weekly.example.com>",
       unsub},
      2000);
  add({"From: News <news@example.com>", "To: owner@example.com", "Subject: Third", "List-Id: <WEEKLY.example.com>",
       unsub},
      3000);
  // There is no List-Id here, so the address in List-Post identifies the list in place of the
  // poster.
  add({"From: poster@example.com", "To: owner@example.com", "Subject: Post", "List-Post: <mailto:group@lists.example.com>",
       unsub},
      4000);
  // Besides the owner this one is addressed to a second address, which makes it group mail counted
  // under that address and not under the sender.
  add({"From: Team <team@example.com>", "To: Owner@Example.com, all@corp.example.com", "Subject: Team", unsub}, 5000);
  // The display name only repeats the address, so the sample shows the address once.
  add({"From: shop@example.com <shop@example.com>", "To: owner@example.com", "Subject: Deal", unsub}, 6000);
  add({"From: friend@example.com", "To: owner@example.com", "Subject: No links"}, 7000);
  // One day past the longest window, so the search itself leaves it out.
  add({"From: old@example.com", "To: owner@example.com", "Subject: Too old", unsub}, 91ll * 86'400'000);

  auto r = block_on(gmail::scan_subscription_senders(app.handle(), "tok", "Owner@Example.com", 120, 0.0, 1.0));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(google.requests_to("/messages").at(0).query.at("q"), "newer_than:90d");
  // Four senders from eight messages: the three newsletters are one, the message without an
  // unsubscribe link is not counted and the old one is not listed.
  ASSERT_EQ(r->size(), 4u);
  // The list with three messages comes first, and its sample is taken from the newest of them.
  const auto& list = r->at(0);
  EXPECT_EQ(list.email, "weekly.example.com");
  EXPECT_EQ(list.count, 3u);
  EXPECT_EQ(list.delivery_kind, mail::DeliveryKind::List);
  EXPECT_TRUE(list.is_list_subscription);
  EXPECT_EQ(list.sample_subject, "First");
  EXPECT_EQ(list.sample_from, "News <news@example.com>");
  EXPECT_EQ(list.list_id, "weekly.example.com");
  // The others have one message each, so they are looked up by address and no order among them is
  // demanded.
  std::map<std::string, mail::SenderSummary> rest;
  for (std::size_t i = 1; i < r->size(); ++i) rest[r->at(i).email] = r->at(i);
  EXPECT_EQ(rest.at("group@lists.example.com").delivery_kind, mail::DeliveryKind::List);
  EXPECT_EQ(rest.at("all@corp.example.com").delivery_kind, mail::DeliveryKind::Group);
  EXPECT_EQ(rest.at("shop@example.com").delivery_kind, mail::DeliveryKind::Direct);
  EXPECT_EQ(rest.at("shop@example.com").sample_from, "shop@example.com");
  // The seven messages found fit into one chunk, hence a single event.
  EXPECT_EQ(fractions("scan:progress"), std::vector<double>{1.0});
}

TEST_F(GmailFetchTest, ScanProgressAndListingErrors) {
  // One message more than a chunk holds, which forces a second chunk and with it a second event.
  for (int i = 0; i < 21; ++i) {
    FakeGmailMessage m;
    m.raw = rfc822({"From: s@example.com", "List-Unsubscribe: <https://example.com/u>"});
    m.internal_date_ms = kNow - 1000 - i;
    google.add_message(m);
  }
  auto r = block_on(gmail::scan_subscription_senders(app.handle(), "tok", "owner@example.com", 30, 0.5, 0.5));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at(0).count, 21u);
  // The first event stands at 0.5 + 0.5 * 20 / 21, about 0.976, and the second at the end of the
  // share, 1.0.
  EXPECT_EQ(fractions("scan:progress"), (std::vector<double>{0.5 + 0.5 * 20 / 21, 1.0}));

  fail_with(401, R"({"error":{"code":401}})", "/messages");
  EXPECT_EQ(block_on(gmail::scan_subscription_senders(app.handle(), "tok", "o@e.com", 30, 0, 1)).error(),
            "AUTH_EXPIRED");
  // A page of HTML with status 200 is an error as well: the status alone does not make an answer a
  // listing.
  fail_with(200, "<html>", "/messages");
  auto bad = block_on(gmail::scan_subscription_senders(app.handle(), "tok", "o@e.com", 30, 0, 1));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Parse messages list: invalid JSON")) << bad.error();
}

}  // namespace
}  // namespace tovrand
