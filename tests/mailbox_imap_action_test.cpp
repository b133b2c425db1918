// iCloud mail actions through the command against a real Dovecot: one IMAP session at a
// time per account, a failed action freeing the lock, and the label case.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "mailbox_test_fixture.hpp"
#include "imap/imap.hpp"
#include "support/dovecot.hpp"

namespace tovrand::test {
namespace {

class ImapAction : public MailboxTest {
 protected:
  ImapAction() {
    dovecot.use_in_settings();
    dovecot.create_mailbox("Deleted Messages");
    std::vector<std::string> messages;
    for (auto id : {"one@example.com", "two@example.com", "three@example.com"}) {
      TestMessage m;
      m.message_id = id;
      messages.push_back(m.text());
    }
    dovecot.deliver(messages);
    register_accounts({account("i1", "icloud", Dovecot::user, Dovecot::password),
                       account("i-wrong", "icloud", Dovecot::user, "not-the-password"),
                       account("i-none", "icloud", Dovecot::user, "")});
  }
  Reply act(const std::string& account_id, const std::string& action, const std::string& message_id,
            bool mark_as_read = false, std::optional<std::string> label = std::nullopt) {
    Json args = {{"accountId", account_id},
                 {"seq", 1},
                 {"action", action},
                 {"messageId", message_id},
                 {"markAsRead", mark_as_read}};
    if (label) args["labelName"] = *label;
    return app.call("apply_mail_action", args);
  }
  // "login" and "logout" of the test user in the server's log, in order.
  std::vector<std::string> sessions() {
    std::ifstream in(dovecot.config().parent_path() / "dovecot.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (line.find("Login: user=<test>") != std::string::npos) out.push_back("login");
      // A session ends with "Logged out" after LOGOUT, or "Disconnected" when the client closed.
      if (line.find("imap(test)") != std::string::npos &&
          (line.find("Logged out") != std::string::npos || line.find("Disconnected") != std::string::npos))
        out.push_back("logout");
    }
    return out;
  }
  std::vector<std::string> stages() {
    std::vector<std::string> out;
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

  Dovecot dovecot;
};

TEST_F(ImapAction, ActionsOfOneAccountRunOneSessionAtATime) {
  auto before = sessions().size();
  Reply a, b;
  std::thread t1([&] { a = act("i1", "trash", "<one@example.com>"); });
  std::thread t2([&] { b = act("i1", "trash", "<two@example.com>"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.ok) << a.value;
  ASSERT_TRUE(b.ok) << b.value;
  // The server writes a session's end a moment after the client has gone.
  auto all = sessions();
  for (int i = 0; i < 100 && all.size() < before + 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    all = sessions();
  }
  std::vector<std::string> ours(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  EXPECT_EQ(ours, (std::vector<std::string>{"login", "logout", "login", "logout"}));
  EXPECT_EQ(dovecot.uids("Deleted Messages").size(), 2u);
  EXPECT_EQ(dovecot.uids("INBOX").size(), 1u);
}

TEST_F(ImapAction, AFailedActionFreesTheLock) {
  auto missing = act("i1", "archive", "<missing@example.com>");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "Could not locate message in mailbox");
  auto next = act("i1", "archive", "<three@example.com>");
  ASSERT_TRUE(next.ok) << next.value;
  EXPECT_EQ(dovecot.uids("Archive").size(), 1u);
  auto none = act("i-none", "archive", "<one@example.com>");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.value, "No password stored for account");
}

// Mail that already left INBOX: the second archive of the same fetched record fails with
// the locate text, and neither a "done" event nor a metric says it happened.
TEST_F(ImapAction, ArchivingTwiceReportsNothingDoneTheSecondTime) {
  auto conn = imap::connect(Dovecot::user, Dovecot::password);
  ASSERT_TRUE(conn) << conn.error();
  auto validity = imap::select_inbox(conn->session)->uid_validity;
  ASSERT_TRUE(validity);
  Json args = {{"accountId", "i1"},     {"seq", 1},
               {"uid", dovecot.uids("INBOX").at(0)}, {"uidValidity", *validity},
               {"action", "archive"},   {"messageId", "<one@example.com>"}, {"markAsRead", false}};
  auto first = app.call("apply_mail_action", args);
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(stages(), (std::vector<std::string>{"start null", "done null"}));
  EXPECT_EQ(metrics(), (std::vector<std::string>{"mail_action"}));

  app.shell.clear_events();
  auto second = app.call("apply_mail_action", args);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value, "Could not locate message in mailbox");
  EXPECT_EQ(stages(), (std::vector<std::string>{"start null"}));
  EXPECT_TRUE(metrics().empty());
  EXPECT_EQ(dovecot.uids("Archive").size(), 1u);
}

// IMAP has no labels: the label alone opens no session (the wrong password is never used);
// asked to mark read as well, only the read flag is set.
TEST_F(ImapAction, LabelChangesOnlyTheReadFlag) {
  auto label_only = act("i-wrong", "label", "<one@example.com>", false, "L");
  ASSERT_TRUE(label_only.ok) << label_only.value;
  EXPECT_EQ(stages(), (std::vector<std::string>{"start L"}));
  EXPECT_EQ(metrics(), (std::vector<std::string>{"mail_action"}));

  app.shell.clear_events();
  auto with_read = act("i1", "label", "<one@example.com>", true, "L");
  ASSERT_TRUE(with_read.ok) << with_read.value;
  EXPECT_EQ(stages(), (std::vector<std::string>{"start L", "done null"}));
  EXPECT_EQ(metrics(), (std::vector<std::string>{"mark_read", "mail_action"}));
  auto seen = dovecot.uids("INBOX", "seen");
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(dovecot.uids("INBOX").size(), 3u);
}

}  // namespace
}  // namespace tovrand::test
