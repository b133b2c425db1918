// Graph listing, raw downloads, date-times and records, and the read-only mailbox
// operations built on them, against the fake Graph.
#include <gtest/gtest.h>

#include "outlook/outlook.hpp"
#include "support/fake_graph_fixture.hpp"

namespace tovrand::test {
namespace {

namespace ol = outlook;

// Parsing gives whole seconds as milliseconds, or no value for text it refuses; formatting drops
// the milliseconds. Both work in UTC from 1970 on.
TEST(OutlookDateTimes, ParseAndFormat) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> ms;
  };
  // Accepted are blanks around the text, repeated Z, a leading plus, a fraction, which is cut off,
  // and missing seconds, which count as zero. Refused are a numeric offset, a missing time or
  // minute, and a month or day out of range. The odd time 25:61 is 90,000 s + 3,660 s, hence
  // 93'660'000 ms, while an hour too large for 64 bits is refused instead of wrapping round.
  const Case cases[] = {
      {"2024-03-05T10:20:30Z", 1'709'634'030'000},
      {"2024-03-05T10:20:30.1234567Z", 1'709'634'030'000},
      {"  2024-03-05T10:20:30ZZ ", 1'709'634'030'000},
      {"2024-03-05T10:20", 1'709'634'000'000},
      {"+2024-03-05T10:20:30Z", 1'709'634'030'000},
      {"2024-03-05", std::nullopt},
      {"2024-13-05T10:20:30Z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2024-03-05T10:20:30+01:00", std::nullopt},
      {"2024-03-05T10", std::nullopt},
      {"2024-03-00T10:20:30Z", std::nullopt},
      {"2024-x-05T10:20:30Z", std::nullopt},
      // The time of day is not range-tested.
      {"1970-01-01T25:61:00Z", 93'660'000},
      {"1970-01-01T99999999999999999999:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ol::parse_graph_datetime(c.text), c.ms) << c.text;

  EXPECT_EQ(ol::format_graph_datetime(0), "1970-01-01T00:00:00Z");
  // 999 ms is still second zero, as formatting rounds down.
  EXPECT_EQ(ol::format_graph_datetime(999), "1970-01-01T00:00:00Z");
  EXPECT_EQ(ol::format_graph_datetime(1'700'000'000'123), "2023-11-14T22:13:20Z");
  EXPECT_EQ(ol::format_graph_datetime(951'782'400'000), "2000-02-29T00:00:00Z");
  // The round trip loses the part below a second: 030'999 comes back as 030'000. Code that
  // compares such times must allow for this.
  EXPECT_EQ(ol::parse_graph_datetime(ol::format_graph_datetime(1'709'634'030'999)), 1'709'634'030'000u);
}

TEST(OutlookRecords, BuildMessageFillsTheOutlookMembers) {
  std::string raw =
      "From: Ann <ann@example.com>\r\nSender: ANN <ANN@Example.com>\r\nTo: me@outlook.test\r\n"
      "Subject: =?UTF-8?Q?Caf=C3=A9?=\r\nList-Id: <news.example.com>\r\nIn-Reply-To: <p@x>\r\n\r\nBody\r\n";
  // The id, read flag, received time and account come from the caller. The raw text has no Date
  // header, so the internal date can only be the value passed in.
  auto m = ol::build_message(raw, "AAMk-1", true, 1'709'634'030'000, "acc-1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->account_id, "acc-1");
  EXPECT_EQ(m->message_id, "AAMk-1");
  EXPECT_EQ(m->seq, 0u);
  EXPECT_FALSE(m->uid);
  EXPECT_FALSE(m->thread_id);
  EXPECT_TRUE(m->is_read);
  EXPECT_EQ(m->internal_date_ms, 1'709'634'030'000u);
  EXPECT_EQ(m->subject, "Café");
  EXPECT_FALSE(m->sender) << "a Sender equal to From apart from case is dropped";
  EXPECT_FALSE(m->cc);
  EXPECT_EQ(m->in_reply_to, "<p@x>");
  // The List-Id loses its angle brackets, while In-Reply-To above keeps them.
  EXPECT_EQ(m->list_id, "news.example.com");

  // Here the Sender is another address than From, so it is kept.
  auto other = ol::build_message("From: a@x.com\r\nSender: b@x.com\r\n\r\n", "id", false, std::nullopt, "acc");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->sender, "b@x.com");
  // An error document in place of mail gives no record. This is what catches a failed download,
  // since fetch_raw_message does not look at the status.
  EXPECT_FALSE(ol::build_message(R"({"error":{"code":"ErrorItemNotFound"}})", "id", false, std::nullopt, "acc"));
}

TEST(OutlookFilters, LiteralsAndEncoding) {
  // The two helpers are used in this order: the literal is quoted and its inner quote doubled
  // first, then the finished expression is encoded. encode_filter doubles no quotes itself.
  EXPECT_EQ(ol::filter_literal("ab'c"), "'ab''c'");
  EXPECT_EQ(ol::encode_filter("receivedDateTime gt 2024-01-02T03:04:05Z"),
            "receivedDateTime%20gt%202024-01-02T03%3A04%3A05Z");
  // Hyphen, dot, underscore and tilde stay as they are; the slash and the quote are encoded.
  EXPECT_EQ(ol::encode_filter("a-b.c_d~e/f'"), "a-b.c_d~e%2Ff%27");
}

// Fixture for the listing tests. Unlike the one for changes, it lets the caller choose the
// received time, because order and cut-off dates are what is tested, and it leaves seeding a token
// to each test.
class OutlookListing : public GraphFixture {
 protected:
  // The Message-ID and the subject are made from received_ms, so two messages with the same time
  // would share both. extra holds whole header lines, each with its own CRLF.
  std::string add(std::int64_t received_ms, const std::string& from, const std::string& extra = "",
                  bool is_read = false) {
    GraphMessage m;
    m.received_ms = received_ms;
    m.is_read = is_read;
    m.from_address = from;
    m.internet_message_id = fmt::format("<m{}@example.com>", received_ms);
    m.raw = make_mime(from, "user@outlook.test", fmt::format("s{}", received_ms), m.internet_message_id, extra);
    return graph.add_message(m);
  }
};

TEST_F(OutlookListing, ListInboxSendsTheQueryAndReadsOnePage) {
  std::string token = seed_token("acc-1");
  // The first message is received at 03:04:05 exactly, which the "gt" filter leaves out, so eleven
  // match. The last is 11 s later, hence 03:04:16 at the front.
  for (int i = 0; i < 12; ++i) add(1'704'164'645'000 + i * 1000, "a@example.com");
  auto refs = run_task(ol::list_inbox(token, 5, std::string("receivedDateTime gt 2024-01-02T03:04:05Z")));
  ASSERT_TRUE(refs) << refs.error();
  ASSERT_EQ(refs->size(), 5u) << "the next link is not followed";
  EXPECT_EQ(refs->front().received_date_time, "2024-01-02T03:04:16Z") << "newest first";
  EXPECT_FALSE(refs->front().is_read);

  auto reqs = graph.requests_matching("GET", "/mailFolders/Inbox/messages");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target,
            "/v1.0/me/mailFolders/Inbox/messages?$select=id,isRead,receivedDateTime&$top=5"
            "&$orderby=receivedDateTime%20desc&$filter=receivedDateTime%20gt%202024-01-02T03%3A04%3A05Z");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + token);
}

TEST_F(OutlookListing, ListInboxErrors) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // A 401 becomes the fixed text AUTH_EXPIRED whatever its body, so callers can compare for it.
  // Other failures carry status and body, and a record without `id`, or with two, fails the whole
  // listing.
  const std::vector<Case> cases = {
      {401, R"({"error":{"code":"InvalidAuthenticationToken"}})", "AUTH_EXPIRED"},
      {401, "", "AUTH_EXPIRED"},
      {403, R"({"error":"no"})", R"(Message list 403 Forbidden: {"error":"no"})"},
      {200, R"({"value":[{"isRead":true}]})", R"(Parse message list: missing field `id`: {"value":[{"isRead":true}]})"},
      {200, R"({"value":[{"id":"a","id":"b"}]})",
       R"(Parse message list: duplicate field `id`: {"value":[{"id":"a","id":"b"}]})"},
  };
  for (const auto& c : cases) {
    graph.set_interceptor([&](const FakeRequest&) {
      return std::optional<FakeResponse>(FakeResponse{c.status, c.body});
    });
    // The token is made up, as the interceptor answers every request.
    auto r = run_task(ol::list_inbox("t", 500, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
  // A missing isRead counts as unread and a missing date stays empty. The link to another host is
  // no error here, since list_inbox reads one page and does not follow it.
  graph.set_interceptor([](const FakeRequest&) {
    return std::optional<FakeResponse>(
        FakeResponse{200, R"({"value":[{"id":"a"}],"@odata.nextLink":"http://elsewhere/x"})"});
  });
  auto ok = run_task(ol::list_inbox("t", 500, std::nullopt));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at(0), (ol::MessageRef{"a", false, std::nullopt}));
}

TEST_F(OutlookListing, RawDownloadTakesAnyBodyAndAnErrorDocumentBuildsNothing) {
  std::string token = seed_token("acc-1");
  std::string id = add(1'704'164'645'000, "a@example.com");
  HttpClient client;
  // The job travels with the download and comes back unchanged: the 5 is kept although the message
  // was received at another time.
  auto got = run_task(ol::fetch_raw_message(client, ol::FetchJob{token, id, true, 5}));
  ASSERT_TRUE(got);
  EXPECT_NE(got->raw.find("From: a@example.com"), std::string::npos);
  EXPECT_EQ(got->job.internal_date_ms, 5u);
  auto req = graph.requests_matching("GET", "/$value").at(0);
  EXPECT_EQ(req.path, "/v1.0/me/messages/" + id + "/$value");
  EXPECT_EQ(req.header("Accept"), "application/octet-stream");

  // The unknown id gives an error document as the raw text. The download still counts as a
  // success, and build_message is the step that turns it away.
  auto missing = run_task(ol::fetch_raw_message(client, ol::FetchJob{token, "nope", false, std::nullopt}));
  ASSERT_TRUE(missing) << "the status is not examined";
  EXPECT_FALSE(ol::build_message(missing->raw, "nope", false, std::nullopt, "acc-1"));
}

TEST_F(OutlookListing, FetchInboxChunksDownloadsAndReportsProgress) {
  std::string token = seed_token("acc-1");
  // 21 messages within the last day, one older than the cut-off, one without a From.
  for (int i = 0; i < 21; ++i) add(clock->wall_ms() - 1000 * (i + 1), fmt::format("s{}@example.com", i));
  // Two days old with a cut-off of one day: the listing's filter leaves it out, so it is not
  // downloaded.
  add(clock->wall_ms() - 2 * 86'400'000, "old@example.com");
  // This message is the newest, so it is listed first and downloaded, but without a From it gives
  // no record. The front record below is therefore s0.
  GraphMessage no_from;
  no_from.received_ms = clock->wall_ms() - 500;
  no_from.raw = "Subject: nobody\r\n\r\nx";
  graph.add_message(no_from);

  // The arguments after the account id are the days to go back, then the start and the width of
  // the progress range: 0.5 and 0.5 cover the second half.
  auto records = run_task(ol::fetch_inbox(app.handle(), token, "acc-1", 1, 0.5, 0.5));
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 21u);
  EXPECT_EQ(records->front().from, "s0@example.com") << "listing order, newest first";
  EXPECT_EQ(records->front().internal_date_ms, static_cast<std::uint64_t>(clock->wall_ms() - 1000));
  EXPECT_EQ(graph.requests_matching("GET", "/$value").size(), 22u);

  auto progress = app.shell.events_named("inbox:fetch:progress");
  ASSERT_EQ(progress.size(), 2u);
  // The 22 downloads run in chunks of 20 and 2, with one event after each. The first is 0.5 + 0.5
  // * 20 / 22, about 0.955. The total is the number of messages listed, not of records built, so
  // the last event reaches 1.0.
  EXPECT_DOUBLE_EQ(Json::parse(progress[0].payload_json)["fraction"].get<double>(), 0.5 + 0.5 * 20.0 / 22.0);
  EXPECT_DOUBLE_EQ(Json::parse(progress[1].payload_json)["fraction"].get<double>(), 1.0);

  auto list = graph.requests_matching("GET", "/mailFolders/Inbox/messages").at(0);
  // The expected cut-off is worked out again from the clock after the fetch, so the check needs
  // that clock to stand still during the test.
  EXPECT_EQ(list.query.at("$filter"),
            "receivedDateTime gt " + ol::format_graph_datetime(clock->wall_ms() - 86'400'000));
  EXPECT_EQ(list.query.at("$top"), "500");
}

TEST_F(OutlookListing, FetchInboxWithNothingListedReportsNoProgress) {
  std::string token = seed_token("acc-1");
  // Nothing is listed, so there is no total to take a fraction of, and no event is sent.
  auto records = run_task(ol::fetch_inbox(app.handle(), token, "acc-1", 0, 0, 1));
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->empty());
  EXPECT_TRUE(app.shell.events_named("inbox:fetch:progress").empty());
  graph.expire_access_tokens();
  // The listing's AUTH_EXPIRED is passed on unchanged, so callers of fetch_inbox can test for it
  // too.
  EXPECT_EQ(run_task(ol::fetch_inbox(app.handle(), token, "acc-1", 3, 0, 1)).error(), "AUTH_EXPIRED");
}

TEST_F(OutlookListing, ScanGroupsListMailOfTheAccount) {
  Account acc = outlook_account();
  const std::int64_t now = clock->wall_ms();
  // The two List-Ids differ just in letter case and must fall into one group, under the lower-case
  // form.
  add(now - 1000, "News <news@list.example>", "List-Id: <NEWS.example>\r\nList-Unsubscribe: <https://u.example/1>\r\n");
  add(now - 2000, "News <news@list.example>", "List-Id: <news.example>\r\nList-Unsubscribe: <https://u.example/2>\r\n");
  // Without a List-Id the group is named after the sender's address.
  add(now - 3000, "Shop <shop@store.example>", "List-Unsubscribe: <https://store.example/u>\r\n");
  add(now - 4000, "Friend <f@example.com>");  // no unsubscribe link: not counted

  auto groups = run_task(ol::scan_subscription_senders(app.handle(), acc, 7, 0, 1));
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].email, "news.example");
  EXPECT_EQ((*groups)[0].count, 2u);
  EXPECT_EQ((*groups)[0].delivery_kind, mail::DeliveryKind::List);
  // The group has two messages but keeps one link, that of the newer message.
  EXPECT_EQ((*groups)[0].unsubscribe_links, std::vector<std::string>{"https://u.example/1"});
  EXPECT_EQ((*groups)[1].email, "shop@store.example");
  EXPECT_EQ(app.shell.events_named("scan:progress").size(), 1u);

  // Both steps are needed: a cached access token would still work after the revocation, and a
  // valid refresh token could replace a cleared one.
  graph.revoke_refresh_token("rt-1");
  app.state.outlook_tokens.with([](auto& m) { m.clear(); });
  EXPECT_FALSE(run_task(ol::scan_subscription_senders(app.handle(), acc, 7, 0, 1))) << "no result without a token";
}

TEST_F(OutlookListing, SentLookupReturnsToThenCcLowerCased) {
  Account acc = outlook_account();
  seed_token("acc-1");
  GraphMessage sent;
  sent.internet_message_id = "<s1@outlook.test>";
  sent.to = {"Bob@Example.com", "carol@example.com"};
  sent.cc = {"bob@example.com"};
  graph.add_message(sent, "sentitems");
  GraphMessage bare;
  bare.internet_message_id = "<s2@outlook.test>";
  graph.add_message(bare, "sentitems");

  auto found = run_task(ol::find_sent_recipients(app.handle(), acc, "s1@outlook.test"));
  ASSERT_TRUE(found) << found.error();
  // The outer layer of the result is success or failure, the inner one whether the message was
  // found. To comes before Cc, and duplicates stay, so bob appears twice.
  EXPECT_EQ(**found, (std::vector<std::string>{"bob@example.com", "carol@example.com", "bob@example.com"}));
  auto empty = run_task(ol::find_sent_recipients(app.handle(), acc, "<s2@outlook.test>"));
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty()) << "found, without recipients";
  auto none = run_task(ol::find_sent_recipients(app.handle(), acc, "<nope@outlook.test>"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto req = graph.requests_matching("GET", "/mailFolders/SentItems/messages").at(0);
  // The id was given without brackets and is searched for with them. The query map holds decoded
  // values, hence the plain quotes and spaces.
  EXPECT_EQ(req.query.at("$filter"), "internetMessageId eq '<s1@outlook.test>'");
  EXPECT_EQ(req.query.at("$select"), "id,toRecipients,ccRecipients");

  graph.clear_requests();
  // An empty id is an error, unlike the unknown one above, which is a success without a value.
  EXPECT_FALSE(run_task(ol::find_sent_recipients(app.handle(), acc, "")));
  EXPECT_TRUE(graph.requests().empty()) << "a rejected Message-ID sends nothing";
}

TEST_F(OutlookListing, UnreadCount) {
  std::string token = seed_token("acc-1");
  add(1, "a@example.com");
  add(2, "b@example.com", "", /*is_read=*/true);
  EXPECT_EQ(run_task(ol::unread_count(token)), 1u);
  graph.set_interceptor([](const FakeRequest&) {
    // -1 does not fit the unsigned count. It must give an error, as a wrapped value would show as
    // billions of unread messages.
    return std::optional<FakeResponse>(FakeResponse{200, R"({"unreadItemCount":-1})"});
  });
  EXPECT_EQ(run_task(ol::unread_count(token)).error(),
            R"(Parse folder: invalid value for `unreadItemCount`: -1, expected u32: {"unreadItemCount":-1})");
  // The interceptor has to go first, or it would answer in place of the fake's own 401.
  graph.set_interceptor(nullptr);
  graph.expire_access_tokens();
  // Here a 401 is reported as an ordinary status error, not as the AUTH_EXPIRED of list_inbox, so
  // a caller cannot test both in the same way.
  EXPECT_TRUE(run_task(ol::unread_count(token)).error().starts_with("Folder 401 Unauthorized: {"));
}

}  // namespace
}  // namespace tovrand::test
