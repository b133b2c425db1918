// A dropped message file found in its account through `inbound_verdict`: the account's own
// message of the file's Message-ID, named as its provider names it (Gmail's id, Graph's
// immutable id, the IMAP uid within its uidValidity), against the fake Gmail and Graph
// services and a real Dovecot; and the "gone" member of a refused mail action.
#include <gtest/gtest.h>

#include "mailbox_test_fixture.hpp"
#include "support/dovecot.hpp"

namespace tovrand::test {
namespace {

class MessageLookup : public MailboxTest {
 protected:
  MessageLookup() {
    dovecot.use_in_settings();
    register_accounts({gmail_account("g1"), outlook_account("o1"), account("i1", "icloud", Dovecot::user, Dovecot::password)});
    FakeGmailMessage m;
    m.raw = rfc822({"From: Shop <deals@shop.example>", "To: g1@gmail.test", "Subject: Sale", "Message-ID: <sale@shop.example>"});
    gid = google.add_message(m);
    GraphMessage o;
    o.received_ms = app_clock().wall_ms();
    o.raw = make_mime("deals@shop.example", "o1@outlook.test", "Sale", "<sale@shop.example>");
    o.internet_message_id = "<sale@shop.example>";
    oid = graph.add_message(o);
  }
  // The verdict's answer for a file of that Message-ID dropped for the account.
  Json lookup(const std::string& account_id, const std::string& message_id) {
    auto r = app.call("inbound_verdict", {{"accountId", account_id}, {"headers", "From: deals@shop.example\r\n\r\n"}, {"messageId", message_id}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }
  Reply act(const std::string& account_id, const std::string& action, const std::string& message_id) {
    return app.call("apply_mail_action", {{"accountId", account_id}, {"seq", 0}, {"action", action}, {"messageId", message_id}, {"markAsRead", false}});
  }

  Dovecot dovecot;
  std::string gid, oid;
};

TEST_F(MessageLookup, GmailAnswersItsOwnIdAndLeavesTrashOut) {
  EXPECT_EQ(lookup("g1", "sale@shop.example")["message"], (Json{{"accountId", "g1"}, {"messageId", gid}}));
  EXPECT_TRUE(lookup("g1", "<other@shop.example>")["message"].is_null());
  // Archived by Live: still the same message, by the same id.
  ASSERT_TRUE(act("g1", "archive", gid).ok);
  EXPECT_EQ(lookup("g1", "<sale@shop.example>")["message"]["messageId"], gid);
  // Trashed: Gmail's search leaves its trash out, so the file names no message to act on.
  ASSERT_TRUE(act("g1", "trash", gid).ok);
  EXPECT_TRUE(lookup("g1", "<sale@shop.example>")["message"].is_null());
}

// Without immutable ids Graph renames a message that moves: the file dropped after Live
// archived it would name another message than the one Live recorded.
TEST_F(MessageLookup, OutlookIdOutlivesAMoveByLive) {
  EXPECT_EQ(lookup("o1", "<sale@shop.example>")["message"], (Json{{"accountId", "o1"}, {"messageId", oid}}));
  ASSERT_TRUE(act("o1", "archive", oid).ok);
  EXPECT_EQ(lookup("o1", "<sale@shop.example>")["message"]["messageId"], oid);
  for (const auto& r : graph.requests())
    if (r.path.starts_with("/v1.0/me")) EXPECT_EQ(r.header("Prefer"), "IdType=\"ImmutableId\"") << r.method << " " << r.path;
}

// iCloud names its message by uid within the mailbox's uidValidity; the header only finds
// it, and a header two messages share finds neither.
TEST_F(MessageLookup, IcloudAnswersTheUidAndRefusesASharedMessageId) {
  TestMessage first, second, other;
  first.message_id = second.message_id = "twice@shop.example";
  other.message_id = "once@shop.example";
  dovecot.deliver({other.text()});
  auto found = lookup("i1", "<once@shop.example>");
  ASSERT_TRUE(found["message"].is_object()) << found.dump();
  EXPECT_EQ(found["message"]["uid"], dovecot.uids("INBOX").at(0));
  EXPECT_TRUE(found["message"]["uidValidity"].is_number());
  EXPECT_EQ(found["message"]["messageId"], "<once@shop.example>");
  dovecot.deliver({first.text(), second.text()});
  auto shared = lookup("i1", "<twice@shop.example>");
  EXPECT_FALSE(shared.contains("message"));
  EXPECT_EQ(shared["lookupError"], "Message-ID search matched 2 messages instead of one; refusing to act on an ambiguous match");
  EXPECT_TRUE(lookup("i1", "<none@shop.example>")["message"].is_null());
  // A wrong password is a failed lookup, never "not there".
  register_accounts({account("i1", "icloud", Dovecot::user, "not-the-password")});
  EXPECT_TRUE(lookup("i1", "<once@shop.example>").contains("lookupError"));
}

// A message the provider no longer has is refused with a member saying so; other refusals
// are the text alone.
TEST_F(MessageLookup, AMissingMessageIsAnsweredGone) {
  const std::string missing_gmail = "18c2f0a1b2c3d4ff";
  auto g = act("g1", "archive", missing_gmail);
  ASSERT_FALSE(g.ok);
  EXPECT_EQ(g.value["gone"], true) << g.value.dump();
  EXPECT_TRUE(g.value["message"].is_string());
  auto o = act("o1", "trash", "AAMkAGI2TG93AAA=");
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.value["gone"], true) << o.value.dump();
  auto by_header = act("o1", "trash", "<never@shop.example>");
  EXPECT_EQ(by_header.value, (Json{{"message", "Message not found in Outlook: <never@shop.example>"}, {"gone", true}}));
  auto refused = act("g1", "archive", "not a gmail id");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Invalid Gmail message id");
}

}  // namespace
}  // namespace tovrand::test
