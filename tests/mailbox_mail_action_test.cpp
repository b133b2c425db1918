// One mail action through the command: the "mail:action" events with their raw and resolved
// targets, the metrics, refused ids and actions, and the order of mark-read and move on
// Outlook, against the fake Gmail and Graph services.
#include <gtest/gtest.h>

#include <algorithm>

#include "mailbox/mailbox.hpp"
#include "mailbox_test_fixture.hpp"

namespace tovrand::test {
namespace {

// Sends mail actions through the app command and checks both the events the page would get and the
// state left at the fake providers. The fixture seeds one message in a Gmail account and one in an
// Outlook account and keeps their ids; tests call act, then read stages and metrics for what was
// reported and has_label or graph.message for what happened. Events pile up until they are
// cleared, so a test that loops over accounts or rows clears them at the start of each round.
class MailAction : public MailboxTest {
 protected:
  MailAction() {
    // The order matters: TrashMessageSendsEventsButNoMetrics takes the Outlook account by its
    // position, index 1.
    register_accounts({gmail_account("g1"), outlook_account("o1")});
    FakeGmailMessage m;
    m.raw = rfc822(
        {"From: Sender <sender@example.com>", "To: owner@example.com", "Subject: hi", "Message-ID: <hi@example.com>"});
    gid = google.add_message(m);
    GraphMessage o;
    o.received_ms = app_clock().wall_ms();
    o.raw = make_mime("sender@example.com", "user@outlook.test", "hi", "<hi@example.com>");
    // Matches the header in the raw text. TrashMessageSendsEventsButNoMetrics names the message by
    // this value instead of by oid.
    o.internet_message_id = "<hi@example.com>";
    oid = graph.add_message(o);
  }
  // Fills in seq and markAsRead only when the test left them out, so a test that passes markAsRead
  // as true keeps its value.
  Reply act(Json args) {
    if (!args.contains("seq")) args["seq"] = 0;
    if (!args.contains("markAsRead")) args["markAsRead"] = false;
    return app.call("apply_mail_action", args);
  }
  // "stage target" of each "mail:action" event.
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    // A target is null when the action names no folder or label. It is tested before the
    // conversion, since get<std::string>() throws on a JSON null.
    for (auto& e : events("mail:action"))
      out.push_back(e.at("stage").get<std::string>() + " " +
                    (e.at("target").is_null() ? "null" : e.at("target").get<std::string>()));
    return out;
  }
  std::vector<std::string> metrics() {
    std::vector<std::string> out;
    for (auto& e : events("account:metric")) out.push_back(e.at("kind"));
    return out;
  }
  bool has_label(const std::string& name) {
    // Asks the fake service anew on each call, so the same check works before and after an action.
    auto labels = google.labels_of(gid);
    return std::find(labels.begin(), labels.end(), name) != labels.end();
  }

  std::string gid, oid;
};

TEST_F(MailAction, UnknownAccountIsRefusedWithoutEvents) {
  auto r = act({{"accountId", "nope"}, {"action", "trash"}, {"messageId", "x"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Account nope not found");
  // The account is looked up before anything is announced: not even "start" is sent, unlike the
  // refusals in RefusedActionsAndIdsMakeNoRequest.
  EXPECT_TRUE(app.shell.events().empty());
}

TEST_F(MailAction, QuarantineStartsWithTheGivenFolderAndEndsInTheQuarantineLabel) {
  auto r = act({{"accountId", "g1"}, {"action", "quarantine"}, {"folder", "X"}, {"messageId", gid}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, Json(nullptr));
  // "start" repeats the folder from the request, "done" names the label the mail really went to.
  // The single user label checked below proves that "X" was never created.
  EXPECT_EQ(stages(), (std::vector<std::string>{"start X", "done Tovrand Quarantine"}));
  EXPECT_EQ(metrics(), (std::vector<std::string>{"mail_action"}));
  EXPECT_FALSE(has_label("INBOX"));
  auto labels = google.user_labels();
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].second, "Tovrand Quarantine");
  EXPECT_EQ(
      event_texts("mail:action").back(),
      R"({"accountId":"g1","provider":"gmail","action":"quarantine","stage":"done","target":"Tovrand Quarantine","error":null,"markAsRead":false})");
}

// The page marks a message read by sending "label" without a label name.
TEST_F(MailAction, LabelWithoutNameOnlyMarksRead) {
  // Each provider shows the read state its own way: Gmail by the missing UNREAD label, Graph by a
  // flag on the message. The callable hides that difference from the loop.
  for (auto [account, read] :
       {std::pair<std::string, std::function<bool()>>{"g1", [&] { return !has_label("UNREAD"); }},
        {"o1", [&] { return graph.message(oid)->is_read; }}}) {
    SCOPED_TRACE(account);
    app.shell.clear_events();
    std::string id = account == "g1" ? gid : oid;
    auto r = act({{"accountId", account}, {"action", "label"}, {"markAsRead", true}, {"messageId", id}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(stages(), (std::vector<std::string>{"start null", "done null"}));
    // Marking read counts as a metric of its own, sent ahead of the one for the action.
    EXPECT_EQ(metrics(), (std::vector<std::string>{"mark_read", "mail_action"}));
    EXPECT_TRUE(read());
  }
}

TEST_F(MailAction, RefusedActionsAndIdsMakeNoRequest) {
  struct Row {
    std::string account, action, message_id, error;
    // Last in the struct so that rows without a label can leave it out; it then stays empty and no
    // labelName is sent.
    std::optional<std::string> label;
  };
  // "Trash" is refused because action names are matched with their case. The last row sends a
  // blank label name, which is an error, whereas LabelWithoutNameOnlyMarksRead shows that an
  // absent one is accepted.
  std::vector<Row> rows = {
      {"g1", "delete", gid, "Unsupported mail action: delete"},
      {"o1", "Trash", oid, "Unsupported mail action: Trash"},
      {"g1", "trash", "../x", "Invalid Gmail message id"},
      {"g1", "trash", "a/b", "Invalid Gmail message id"},
      {"g1", "trash", "", "Invalid Gmail message id"},
      {"o1", "trash", "../x", "Invalid Outlook message id"},
      {"o1", "trash", "a?b", "Invalid Outlook message id"},
      {"o1", "label", oid, "Label name must not be empty", "  "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.account + " " + row.action + " " + row.message_id);
    app.shell.clear_events();
    google.clear_requests();
    graph.clear_requests();
    Json args = {{"accountId", row.account}, {"action", row.action}, {"messageId", row.message_id}};
    if (row.label) args["labelName"] = *row.label;
    auto r = act(args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, row.error);
    // The action and the id are checked after "start" has gone out, so a refusal leaves a "start"
    // with no "done" and the command's error is what ends it.
    EXPECT_EQ(stages().size(), 1u);  // "start" only
    EXPECT_TRUE(metrics().empty());
    EXPECT_TRUE(google.requests().empty());
    EXPECT_TRUE(graph.requests().empty());
  }
  // Checked once after all rows: none of them moved either message.
  EXPECT_TRUE(has_label("INBOX"));
  EXPECT_EQ(graph.message(oid)->folder, graph.folder_id("inbox"));
}

// An Outlook id may hold "/": it travels as one encoded path segment.
TEST_F(MailAction, OutlookIdIsOneEncodedSegment) {
  // The same id is refused for Gmail in the table above. Here the call still fails, but only after
  // the move request was sent, and that request's path is what the test is about.
  auto r = act({{"accountId", "o1"}, {"action", "trash"}, {"messageId", "a/b"}});
  EXPECT_FALSE(r.ok);
  auto moves = graph.requests_matching("POST", "/move");
  ASSERT_EQ(moves.size(), 1u);
  // With a bare slash the path would have one segment more, and "a" would stand as the message id.
  EXPECT_EQ(moves[0].path, "/v1.0/me/messages/a%2Fb/move");
}

// Outlook marks read first; a refused mark-read stops the run before the move.
TEST_F(MailAction, RefusedOutlookMarkReadStopsBeforeTheMove) {
  graph.set_interceptor([](const FakeRequest& r) -> std::optional<FakeResponse> {
    // Only the PATCH that marks read is refused; nullopt hands every other request to the fake's
    // normal handling, so a move would have gone through.
    if (r.method == "PATCH") return FakeResponse::json(403, R"({"error":{"code":"ErrorAccessDenied"}})");
    return std::nullopt;
  });
  auto r = act({{"accountId", "o1"}, {"action", "trash"}, {"markAsRead", true}, {"messageId", oid}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, R"(Mark read 403 Forbidden: {"error":{"code":"ErrorAccessDenied"}})");
  EXPECT_TRUE(graph.requests_matching("POST", "/move").empty());
  EXPECT_EQ(graph.message(oid)->folder, graph.folder_id("inbox"));
  EXPECT_EQ(stages(), (std::vector<std::string>{"start null"}));
  EXPECT_TRUE(metrics().empty());
}

// A provider that refuses the account for good: the answer carries a mark the page reads
// (so an apply stops sending that account's messages), and while the requests wait out each
// refusal the page is told for how long, then that they go on. A refusal that is not a
// request to slow down is answered as its text alone.
TEST_F(MailAction, LastingThrottlingIsMarkedAndItsWaitsAreTold) {
  const std::string gmail_refusal =
      R"({"error":{"code":429,"message":"User-rate limit exceeded.","errors":[{"message":"User-rate limit )"
      R"(exceeded.","domain":"usageLimits","reason":"rateLimitExceeded"}],"status":"RESOURCE_EXHAUSTED"}})";
  // Captures the refusal text by reference, so the string has to live as long as this override is
  // in place.
  google.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path.ends_with("/modify")) return FakeResponse::json(429, gmail_refusal);
    return std::nullopt;
  });
  graph.set_interceptor([](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (!r.path.ends_with("/move")) return std::nullopt;
    auto out = FakeResponse::json(503, R"({"error":{"code":"ServiceUnavailable","message":"Try again later."}})");
    // Graph names its wait of one second in a header, while the Gmail refusal above carries none,
    // so both ways of arriving at a wait are covered.
    out.headers.emplace_back("Retry-After", "1");
    return out;
  });
  for (std::string account : {"g1", "o1"}) {
    SCOPED_TRACE(account);
    app.shell.clear_events();
    // Each account gets the action that reaches its refused endpoint: archive goes to Gmail's
    // /modify, trash to Graph's /move.
    auto r = act({{"accountId", account},
                  {"action", account == "g1" ? "archive" : "trash"},
                  {"messageId", account == "g1" ? gid : oid}});
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(r.value.is_object()) << r.value.dump();
    EXPECT_EQ(r.value["throttled"], true);
    EXPECT_TRUE(r.value["message"].is_string());
    auto waits = events("mail:action:wait");
    // At least one "waiting" and one "acting". The last event must be "acting", or the page would
    // go on showing a wait that is over.
    ASSERT_GE(waits.size(), 2u);
    EXPECT_EQ(waits.front()["status"], "waiting");
    EXPECT_EQ(waits.front()["accountId"], account);
    EXPECT_GE(waits.front()["retryInSeconds"].get<int>(), 1);
    EXPECT_EQ(waits.back()["status"], "acting");
  }

  // Takes the place of the 429 override. Same endpoint and action, but status 400, so only the
  // kind of refusal decides between an object and a plain string.
  google.set_override([](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.path.ends_with("/modify")) return FakeResponse::json(400, R"({"error":{"code":400,"message":"Bad"}})");
    return std::nullopt;
  });
  auto plain = act({{"accountId", "g1"}, {"action", "archive"}, {"messageId", gid}});
  EXPECT_FALSE(plain.ok);
  EXPECT_TRUE(plain.value.is_string()) << plain.value.dump();
}

// The unsubscribe flows trash through the same body: events, but no metrics.
TEST_F(MailAction, TrashMessageSendsEventsButNoMetrics) {
  Account a = load_accounts(app.handle()).at(1);
  // Calls the coroutine directly rather than through the command. Only the Message-ID is given, so
  // the message has to be found by it before it can be moved.
  auto done = block_on(mailbox::trash_message(app.handle(), a, 0, std::nullopt, std::nullopt,
                                              std::string("<hi@example.com>"), std::nullopt, false, false));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(graph.message(oid)->folder, graph.folder_id("deleteditems"));
  EXPECT_EQ(stages(), (std::vector<std::string>{"start null", "done null"}));
  EXPECT_TRUE(metrics().empty());
}

}  // namespace
}  // namespace tovrand::test
