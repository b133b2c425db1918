// The Sent lookup through the command: Gmail, Outlook and iCloud (a real Dovecot), with
// the remembered Sent mailbox of an iCloud account.
#include <gtest/gtest.h>

#include "mailbox_test_fixture.hpp"
#include "support/dovecot.hpp"

namespace tovrand::test {
namespace {

// Checks what message_exists_in_sent answers for one account and one Message-ID. Each test puts a
// message into the Sent folder of a fake service or a local mail server, registers the account and
// asks through lookup(). The reply has three forms that the tests keep apart: a list of lower-case
// recipient addresses when the message is found, an ok reply with null when it is not, and a
// failed reply with a text when the lookup cannot be made.
class SentLookup : public MailboxTest {
 protected:
  Reply lookup(const std::string& account_id, const std::string& id) {
    return app.call("message_exists_in_sent", {{"accountId", account_id}, {"rfc822MessageId", id}});
  }
};

TEST_F(SentLookup, GmailFindsRecipientsOnceEach) {
  register_accounts({gmail_account("g1")});
  FakeGmailMessage m;
  m.raw = rfc822({"From: owner@gmail.test", "To: A@x.com", "Cc: a@x.com, b@y.com", "Subject: sent",
                  "Message-ID: <sent-1@example.com>"});
  m.labels = {"SENT"};
  google.add_message(m);
  // The id must be found with and without its angle brackets.
  for (std::string id : {"<sent-1@example.com>", "sent-1@example.com"}) {
    SCOPED_TRACE(id);
    auto r = lookup("g1", id);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, Json({"a@x.com", "b@y.com"}));
  }
  auto unknown = lookup("g1", "<never-sent@example.com>");
  ASSERT_TRUE(unknown.ok) << unknown.value;
  EXPECT_EQ(unknown.value, Json(nullptr));

  // Cleared so that the empty request list below proves the unknown account was turned down before
  // Google was asked.
  google.clear_requests();
  auto missing = lookup("nope", "<sent-1@example.com>");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "Account nope not found");
  EXPECT_TRUE(google.requests().empty());
}

TEST_F(SentLookup, OutlookDoublesQuotesAndKeepsRepeats) {
  register_accounts({outlook_account("o1")});
  GraphMessage m;
  m.received_ms = app_clock().wall_ms();
  m.internet_message_id = "<o'q@example.com>";
  m.to = {"A@x.com"};
  m.cc = {"a@x.com"};
  m.raw = make_mime("user@outlook.test", "A@x.com", "sent", "<o'q@example.com>");
  graph.add_message(m, "sentitems");
  auto r = lookup("o1", "o'q@example.com");
  ASSERT_TRUE(r.ok) << r.value;
  // To and Cc are joined without dropping repeats here, unlike the Gmail answer.
  EXPECT_EQ(r.value, Json({"a@x.com", "a@x.com"}));
  auto searches = graph.requests_matching("GET", "/mailFolders/SentItems/messages");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_NE(searches[0].target.find("%27%3Co%27%27q%40example.com%3E%27"), std::string::npos) << searches[0].target;
}

TEST_F(SentLookup, ICloudRemembersItsSentMailbox) {
  Dovecot dovecot;
  dovecot.use_in_settings();
  TestMessage m;
  m.from = "test@example.com";
  m.to = "Someone <Someone@x.com>";
  m.message_id = "imap-sent@example.com";
  dovecot.save(m.text(), "Sent");
  register_accounts(
      {account("i1", "icloud", Dovecot::user, Dovecot::password), account("i0", "icloud", "x@icloud.test", "")});

  auto r = lookup("i1", "<imap-sent@example.com>");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, Json({"someone@x.com"}));
  // at() throws when nothing is remembered for i1, where operator[] would quietly give an empty
  // name.
  auto remembered = [&] { return app.state.imap_sent_mailboxes.snapshot().at("i1"); };
  EXPECT_EQ(remembered(), "Sent");

  // The next lookup searches the remembered mailbox instead of looking for it again: a
  // remembered "Archive" (which does not hold the message) answers "not sent".
  app.state.imap_sent_mailboxes.with([](auto& m) { m["i1"] = "Archive"; });
  auto other = lookup("i1", "<imap-sent@example.com>");
  ASSERT_TRUE(other.ok) << other.value;
  EXPECT_EQ(other.value, Json(nullptr));
  // A miss does not replace the remembered name.
  EXPECT_EQ(remembered(), "Archive");

  auto no_password = lookup("i0", "<imap-sent@example.com>");
  EXPECT_FALSE(no_password.ok);
  EXPECT_EQ(no_password.value, "No password stored. Please remove and re-add the account");
}

}  // namespace
}  // namespace tovrand::test
