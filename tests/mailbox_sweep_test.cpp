// The unread sweep through the command: batches, one metric per message, one "mail:sweep"
// per account, failures reported per account, against the fake Gmail and Graph services.
#include <gtest/gtest.h>

#include <atomic>

#include "mailbox_test_fixture.hpp"

namespace tovrand::test {
namespace {

// Checks mark_unread_inboxes_as_read, which marks the unread mail of the accounts as read and
// returns how many messages it marked. The helpers add unread messages to the fake services and
// count the mark_read metrics of one account. Each test compares three views of one sweep that
// have to agree: the returned total, the metric events and the count in the mail:sweep event. The
// command itself succeeds even when an account fails, so the failure tests read the reason from
// that event. Tests that sweep more than once clear the event log in between.
class Sweep : public MailboxTest {
 protected:
  void add_unread_gmail(int n) {
    for (int i = 0; i < n; ++i) {
      FakeGmailMessage m;
      m.raw = rfc822({fmt::format("From: s{}@example.com", i), "Subject: unread"});
      google.add_message(m);
    }
  }
  std::string add_unread_graph(const std::string& folder) {
    GraphMessage m;
    m.received_ms = app_clock().wall_ms();
    m.raw = make_mime("s@example.com", "user@outlook.test", "unread", "<u@example.com>");
    return graph.add_message(m, folder);
  }
  std::size_t metrics_of(const std::string& account_id) {
    std::size_t n = 0;
    for (auto& e : events("account:metric"))
      if (e.at("accountId") == account_id && e.at("kind") == "mark_read") ++n;
    return n;
  }
};

TEST_F(Sweep, GmailMarksInBatchesOfAHundredWithOneMetricPerMessage) {
  // The disabled account and the iCloud account must leave no trace: the exact event list below
  // holds g1 alone.
  register_accounts({gmail_account("g1"), gmail_account("off", false), account("i1", "icloud", "me@icloud.test", "")});
  add_unread_gmail(250);
  auto r = app.call("mark_unread_inboxes_as_read");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, 250);
  auto batches = google.requests_to("/messages/batchModify", "POST");
  ASSERT_EQ(batches.size(), 3u);
  std::vector<std::size_t> sizes;
  // Sizes are gathered in request order, so 250 ids have to go out as two full batches and then
  // the remaining 50.
  for (auto& b : batches) sizes.push_back(Json::parse(b.body).at("ids").size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(metrics_of("g1"), 250u);
  EXPECT_EQ(event_texts("mail:sweep"),
            (std::vector<std::string>{
                R"({"accountId":"g1","provider":"gmail","kind":"mark_unread_read","count":250,"error":null})"}));
  // The sweep event comes after the account's metrics.
  EXPECT_TRUE(event_log().back().starts_with("mail:sweep"));
}

TEST_F(Sweep, GmailFailuresReportCountZero) {
  register_accounts({gmail_account("g1")});
  // 150 messages make a batch of 100 and one of 50. In the first row the first batch goes through,
  // yet the count and the metrics must still be zero.
  add_unread_gmail(150);
  struct Row {
    std::string name;
    test::FakeGoogle::Override override;
    std::string error;
  };
  // The rows are copied out of their initializer list, and the shared pointer keeps one counter
  // behind the copies of the lambda.
  auto batches = std::make_shared<std::atomic<int>>(0);
  std::vector<Row> rows = {
      // From the second batch on, for good: a label change is retried, then fails.
      {"second batch refused",
       [batches](const FakeRequest& r) -> std::optional<FakeResponse> {
         // The path is tested first, so only batch requests are counted. Request 1 passes; request
         // 2 and its retries get the 500.
         if (r.path.ends_with("/batchModify") && ++*batches >= 2) return FakeResponse::json(500, "boom");
         return std::nullopt;
       },
       "Batch mark unread inbox read failed: boom"},
      {"listing refused",
       [](const FakeRequest& r) -> std::optional<FakeResponse> {
         // ends_with keeps this to the listing; a path ending in /messages/batchModify does not
         // match.
         if (r.path.ends_with("/messages")) return FakeResponse::json(401, R"({"error":{"code":401}})");
         return std::nullopt;
       },
       "AUTH_EXPIRED"},
      {"page token repeated",
       [](const FakeRequest& r) -> std::optional<FakeResponse> {
         // Page one names the token "again" and so does the page fetched with it, which must end
         // the listing with an error.
         if (r.path.ends_with("/messages"))
           return FakeResponse::json(200, R"({"messages":[{"id":"a","threadId":"a"}],"nextPageToken":"again"})");
         return std::nullopt;
       },
       "Unread inbox list: repeated page token"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this the events of earlier rows would break the check for exactly one sweep event.
    app.shell.clear_events();
    google.set_override(row.override);
    auto r = app.call("mark_unread_inboxes_as_read");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, 0);
    auto sweeps = events("mail:sweep");
    ASSERT_EQ(sweeps.size(), 1u);
    EXPECT_EQ(sweeps[0].at("count"), 0);
    EXPECT_EQ(sweeps[0].at("error"), row.error);
    EXPECT_EQ(metrics_of("g1"), 0u);
  }
}

TEST_F(Sweep, OutlookCountsOnlyMessagesActuallyMarked) {
  register_accounts({outlook_account("o1")});
  add_unread_graph("inbox");
  add_unread_graph("inbox");
  // The id is kept so that the interceptor can refuse this one message.
  std::string refused = add_unread_graph("junkemail");
  add_unread_graph("deleteditems");
  graph.set_interceptor([refused](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.method == "PATCH" && r.path.ends_with(refused)) return FakeResponse::json(500, R"({"error":{}})");
    return std::nullopt;
  });
  auto r = app.call("mark_unread_inboxes_as_read");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, 3);
  // Four PATCH requests for four messages: the refused one is not sent a second time, and it does
  // not keep the others from being marked.
  EXPECT_EQ(graph.requests_matching("PATCH", "/messages/").size(), 4u);
  EXPECT_EQ(metrics_of("o1"), 3u);
  EXPECT_EQ(events("mail:sweep").at(0).at("count"), 3);

  // A next link that comes round again ends the listing instead of paging for ever.
  std::string again = graph.base_url() + "/v1.0/me/mailFolders/Inbox/messages?$skiptoken=again";
  graph.set_interceptor([again](const FakeRequest& r) -> std::optional<FakeResponse> {
    // The page is empty but has a next link, so the listing goes on; the second page then names
    // the link just followed.
    if (r.method == "GET" && r.path.find("/mailFolders/") != std::string::npos)
      return FakeResponse::json(200, Json{{"value", Json::array()}, {"@odata.nextLink", again}}.dump());
    return std::nullopt;
  });
  app.shell.clear_events();
  r = app.call("mark_unread_inboxes_as_read");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(events("mail:sweep").at(0).at("error"), "List unread (Inbox): repeated page token");
}

}  // namespace
}  // namespace tovrand::test
