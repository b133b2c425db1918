// The unread sweep and trash by sender of an iCloud account on the held connection of its
// mail actions, against a real Dovecot: one login between them, the mailbox the sweep
// leaves selected not leaking into the next action, and a restarted server between two
// operations.
#include <gtest/gtest.h>

#include <fstream>

#include "imap/imap.hpp"
#include "mailbox/mailbox.hpp"
#include "mailbox_test_fixture.hpp"
#include "support/dovecot.hpp"
#include "support/fake_graph_fixture.hpp"
#include "support/imap_test_log.hpp"

namespace tovrand::test {
namespace {

class SharedImapConnection : public MailboxTest {
 protected:
  SharedImapConnection() {
    dovecot.use_in_settings();
    std::vector<std::string> inbox;
    for (auto from : {"friend@example.org", "friend@example.org", "News <news@example.com>", "news@example.com",
                      "othernews@example.com"}) {
      TestMessage m;
      m.from = from;
      inbox.push_back(m.text());
    }
    dovecot.deliver(inbox);
    dovecot.deliver({TestMessage{}.text()}, "Junk");
    dovecot.deliver({TestMessage{}.text(), TestMessage{}.text()}, "Deleted Messages");
    register_accounts({account("i1", "icloud", Dovecot::user, Dovecot::password)});
    auto conn = imap::connect(Dovecot::user, Dovecot::password);
    validity = *imap::select_inbox(conn->session)->uid_validity;
  }

  std::size_t logins() {
    std::ifstream in(dovecot.config().parent_path() / "dovecot.log");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("Login: user=<test>") != std::string::npos;
    return n;
  }
  Reply archive(std::uint32_t uid) {
    return app.call("apply_mail_action", {{"accountId", "i1"},
                                          {"seq", 1},
                                          {"uid", uid},
                                          {"uidValidity", validity},
                                          {"action", "archive"},
                                          {"markAsRead", false}});
  }
  Reply sweep() { return app.call("mark_unread_inboxes_as_read"); }
  Result<std::uint32_t> trash_news() {
    return run_task(mailbox::imap_trash_from_sender(app.handle(), load_accounts(app.handle()).front(),
                                                    "news@example.com"));
  }

  Dovecot dovecot{DovecotOptions::icloud()};
  std::uint32_t validity = 0;
};

// An action, the sweep, an action by UID (INBOX again after the sweep left the trash selected),
// trash by sender and one more action: one login for all of them.
TEST_F(SharedImapConnection, SweepAndTrashBySenderUseTheActionsLogin) {
  const auto uids = dovecot.uids("INBOX");
  ASSERT_EQ(uids.size(), 5u);
  const auto before = logins();
  AppLogCapture log;

  auto first = archive(uids[0]);
  ASSERT_TRUE(first.ok) << first.value;
  auto swept = sweep();
  ASSERT_TRUE(swept.ok) << swept.value;
  EXPECT_EQ(swept.value, Json(7));  // four in INBOX, one in Junk, two in Deleted Messages
  auto sweeps = events("mail:sweep");
  ASSERT_EQ(sweeps.size(), 1u);
  EXPECT_EQ(sweeps[0].at("count"), 7);
  EXPECT_TRUE(sweeps[0].at("error").is_null());
  for (const char* box : {"INBOX", "Junk", "Deleted Messages"}) EXPECT_TRUE(dovecot.uids(box, "unseen").empty()) << box;

  auto second = archive(uids[1]);
  ASSERT_TRUE(second.ok) << second.value;
  auto trashed = trash_news();
  ASSERT_TRUE(trashed) << trashed.error();
  EXPECT_EQ(*trashed, 2u);
  auto last = archive(uids[4]);
  ASSERT_TRUE(last.ok) << last.value;

  EXPECT_EQ(logins() - before, 1u);
  EXPECT_TRUE(log.stage("action.reconnect").empty());
  EXPECT_TRUE(dovecot.uids("INBOX").empty());
  EXPECT_EQ(dovecot.uids("Archive").size(), 3u);
  EXPECT_EQ(dovecot.uids("Deleted Messages").size(), 4u);  // the two there and the two trashed
}

// The server restarts after an action and again after the sweep: each operation finds the
// held connection dead, logs in once more and does its work once.
TEST_F(SharedImapConnection, RestartedServerBetweenOperations) {
  const auto uids = dovecot.uids("INBOX");
  auto first = archive(uids[0]);
  ASSERT_TRUE(first.ok) << first.value;
  const auto before = logins();

  dovecot.stop();
  dovecot.start();
  auto swept = sweep();
  ASSERT_TRUE(swept.ok) << swept.value;
  EXPECT_EQ(swept.value, Json(7));
  EXPECT_TRUE(events("mail:sweep").at(0).at("error").is_null());
  EXPECT_EQ(logins() - before, 1u);

  dovecot.stop();
  dovecot.start();
  auto trashed = trash_news();
  ASSERT_TRUE(trashed) << trashed.error();
  EXPECT_EQ(*trashed, 2u);
  EXPECT_EQ(logins() - before, 2u);
  EXPECT_EQ(dovecot.uids("INBOX"), (std::vector<std::uint32_t>{uids[1], uids[4]}));
  EXPECT_EQ(dovecot.uids("Deleted Messages").size(), 4u);  // the two there and the two trashed

  // The connection the trash run opened serves the next action.
  auto next = archive(uids[1]);
  ASSERT_TRUE(next.ok) << next.value;
  EXPECT_EQ(logins() - before, 2u);
}

}  // namespace
}  // namespace tovrand::test
