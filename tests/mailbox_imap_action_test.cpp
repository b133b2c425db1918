// iCloud mail actions through the command against a real Dovecot: one held IMAP session per
// account reused by its actions, batches of waiting actions, a restarted server, a disabled
// account, a failed action freeing the lock, and the label case.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "mailbox_test_fixture.hpp"
#include "imap/imap.hpp"
#include "mailbox/mailbox.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "support/dovecot.hpp"
#include "support/imap_responder.hpp"
#include "support/imap_test_log.hpp"

namespace tovrand::test {
namespace {

class ImapAction : public MailboxTest {
 protected:
  ImapAction() {
    dovecot.use_in_settings();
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

  std::size_t logins() {
    std::size_t n = 0;
    for (const auto& s : sessions()) n += s == "login";
    return n;
  }
  // Waits (bounded) until the server has logged `n` session ends.
  bool wait_for_logouts(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      std::size_t ends = 0;
      for (const auto& s : sessions()) ends += s == "logout";
      if (ends >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::uint32_t validity() {
    auto conn = imap::connect(Dovecot::user, Dovecot::password);
    return *imap::select_inbox(conn->session)->uid_validity;
  }
  Json by_uid(const std::string& action, std::uint32_t uid, std::uint32_t uid_validity) {
    return {{"accountId", "i1"}, {"seq", 1},         {"uid", uid},
            {"uidValidity", uid_validity}, {"action", action}, {"markAsRead", false}};
  }
  std::size_t logouts() {
    std::size_t n = 0;
    for (const auto& s : sessions()) n += s == "logout";
    return n;
  }

  Dovecot dovecot{DovecotOptions::icloud()};
};

TEST_F(ImapAction, ActionsOfOneAccountShareOneLogin) {
  std::vector<std::string> more;
  for (int i = 0; i < 47; ++i) more.push_back(TestMessage{}.text());
  dovecot.deliver(more);
  const auto uids = dovecot.uids("INBOX");
  ASSERT_EQ(uids.size(), 50u);
  const auto v = validity();
  const auto before = logins();
  // Two at once (they still run one after another), then one by one.
  Reply a, b;
  std::thread t1([&] { a = app.call("apply_mail_action", by_uid("archive", uids[0], v)); });
  std::thread t2([&] { b = app.call("apply_mail_action", by_uid("archive", uids[1], v)); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.ok) << a.value;
  ASSERT_TRUE(b.ok) << b.value;
  for (std::size_t i = 2; i < uids.size(); ++i) {
    auto r = app.call("apply_mail_action", by_uid(i % 2 ? "archive" : "trash", uids[i], v));
    ASSERT_TRUE(r.ok) << i << ": " << r.value;
  }
  EXPECT_EQ(logins() - before, 1u);
  EXPECT_TRUE(dovecot.uids("INBOX").empty());
  EXPECT_EQ(dovecot.uids("Archive").size() + dovecot.uids("Deleted Messages").size(), 50u);
}

// The server goes away between two actions: the second finds the held connection dead,
// opens a new one and moves its message once.
TEST_F(ImapAction, RestartedServerBetweenTwoActions) {
  const auto uids = dovecot.uids("INBOX");
  const auto v = validity();
  auto first = app.call("apply_mail_action", by_uid("archive", uids[0], v));
  ASSERT_TRUE(first.ok) << first.value;
  const auto before = logins();
  dovecot.stop();
  dovecot.start();
  auto second = app.call("apply_mail_action", by_uid("archive", uids[1], v));
  ASSERT_TRUE(second.ok) << second.value;
  EXPECT_EQ(logins() - before, 1u);
  EXPECT_EQ(dovecot.uids("Archive").size(), 2u);
  EXPECT_EQ(dovecot.uids("INBOX"), std::vector<std::uint32_t>{uids[2]});
}

// A stopped move to a folder the user has since deleted: its note is dropped, Diagnostics
// gets the move's failure with the reason, and the account's next action is done.
TEST_F(ImapAction, CopyNoteOfAGoneFolderIsSaidAndDoesNotStopTheAccount) {
  const auto uids = dovecot.uids("INBOX");
  const auto v = validity();
  Json note = {{Dovecot::user, Json::array({{{"validity", v}, {"dest", "Receipts"}, {"uids", {uids[0]}},
                                             {"destUidNext", 1}, {"action", "move_to_folder"}}})}};
  std::ofstream(*app_data_dir() / "imap_copies.json") << note.dump();
  auto r = app.call("apply_mail_action", by_uid("archive", uids[1], v));
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(dovecot.uids("Archive").size(), 1u);
  std::vector<Json> failures;
  for (auto& e : events("mail:action"))
    if (e.at("stage") == "done" && !e.at("error").is_null()) failures.push_back(e);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].at("action"), "move_to_folder");
  EXPECT_EQ(failures[0].at("target"), "Receipts");
  EXPECT_NE(failures[0].at("error").get<std::string>().find("the folder no longer exists"), std::string::npos)
      << failures[0];
  auto left = read_file_if_exists(*app_data_dir() / "imap_copies.json");
  ASSERT_TRUE(left && *left);
  EXPECT_EQ(parse_json_strict(**left)->count(Dovecot::user), 0u) << **left;
}

// Actions waiting behind the lock go as one batch: one search, one MOVE; messages that
// have gone fail with the locate text, the others move, each once.
TEST_F(ImapAction, WaitingActionsGoAsOneBatch) {
  std::vector<std::string> more;
  for (int i = 0; i < 17; ++i) more.push_back(TestMessage{}.text());
  dovecot.deliver(more);
  const auto uids = dovecot.uids("INBOX");
  ASSERT_EQ(uids.size(), 20u);
  const auto v = validity();
  // Five are moved away by another client first.
  for (std::size_t i = 0; i < 20; i += 4)
    dovecot.doveadm(fmt::format("move -u test Archive mailbox INBOX uid {}", uids[i]));
  AppLogCapture log;
  auto lock = app.state.account_action_semaphore("i1");
  ASSERT_TRUE(lock->try_acquire());
  std::vector<Reply> replies(20);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 20; ++i)
    threads.emplace_back([&, i] { replies[i] = app.call("apply_mail_action", by_uid("trash", uids[i], v)); });
  for (int i = 0; i < 1000 && mailbox::waiting_mail_actions(app.handle(), "i1") < 20; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(mailbox::waiting_mail_actions(app.handle(), "i1"), 20u);
  lock->release();
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    if (i % 4 == 0) {
      EXPECT_FALSE(replies[i].ok);
      EXPECT_EQ(replies[i].value, (Json{{"message", "Could not locate message in mailbox"}, {"gone", true}}));
    } else {
      EXPECT_TRUE(replies[i].ok) << replies[i].value;
    }
  }
  EXPECT_EQ(dovecot.uids("Deleted Messages").size(), 15u);
  EXPECT_EQ(dovecot.uids("Archive").size(), 5u);
  EXPECT_TRUE(dovecot.uids("INBOX").empty());
  EXPECT_EQ(log.stage("action.copy_delete").size(), 1u);  // one COPY for the whole batch
  EXPECT_EQ(log.stage("action.done").size(), 15u);
  EXPECT_EQ(metrics().size(), 15u);
}

TEST_F(ImapAction, DisabledAccountAndIdleTimeCloseTheConnection) {
  const auto uids = dovecot.uids("INBOX");
  const auto v = validity();
  ASSERT_TRUE(wait_for_logouts(1));
  auto r = app.call("apply_mail_action", by_uid("archive", uids[0], v));
  ASSERT_TRUE(r.ok) << r.value;
  const auto ends = logouts();
  auto off = app.call("update_account_preferences", {{"id", "i1"}, {"enabled", false}});
  ASSERT_TRUE(off.ok) << off.value;
  EXPECT_TRUE(wait_for_logouts(ends + 1));

  const auto saved = imap::held_idle_time();
  imap::set_held_idle_time(std::chrono::milliseconds(100));
  r = app.call("apply_mail_action", by_uid("archive", uids[1], v));
  imap::set_held_idle_time(saved);
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(wait_for_logouts(ends + 2));
  EXPECT_EQ(dovecot.uids("Archive").size(), 2u);
}

TEST_F(ImapAction, AFailedActionFreesTheLock) {
  auto missing = act("i1", "archive", "<missing@example.com>");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, (Json{{"message", "Could not locate message in mailbox"}, {"gone", true}}));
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
  EXPECT_EQ(second.value, (Json{{"message", "Could not locate message in mailbox"}, {"gone", true}}));
  EXPECT_EQ(stages(), (std::vector<std::string>{"start null"}));
  EXPECT_TRUE(metrics().empty());
  EXPECT_EQ(dovecot.uids("Archive").size(), 1u);
}

// A label is a mailbox on the server: the message is copied into it (made when missing),
// stays in INBOX, and the "done" event names the label.
TEST_F(ImapAction, LabelCopiesIntoTheLabelMailbox) {
  auto label_only = act("i1", "label", "<one@example.com>", false, "Receipts");
  ASSERT_TRUE(label_only.ok) << label_only.value;
  EXPECT_EQ(stages(), (std::vector<std::string>{"start Receipts", "done Receipts"}));
  EXPECT_EQ(metrics(), (std::vector<std::string>{"mail_action"}));
  EXPECT_EQ(dovecot.uids("Receipts").size(), 1u);
  EXPECT_TRUE(dovecot.uids("INBOX", "seen").empty());

  app.shell.clear_events();
  auto with_read = act("i1", "label", "<two@example.com>", true, "Receipts");
  ASSERT_TRUE(with_read.ok) << with_read.value;
  EXPECT_EQ(stages(), (std::vector<std::string>{"start Receipts", "done Receipts"}));
  EXPECT_EQ(metrics(), (std::vector<std::string>{"mark_read", "mail_action"}));
  EXPECT_EQ(dovecot.uids("Receipts").size(), 2u);
  // The read flag is set on the INBOX message after the copy.
  EXPECT_EQ(dovecot.uids("INBOX", "seen").size(), 1u);
  EXPECT_EQ(dovecot.uids("INBOX").size(), 3u);

  // A wrong password is not hidden behind a success any more.
  auto refused = act("i-wrong", "label", "<three@example.com>", false, "Receipts");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(dovecot.uids("Receipts").size(), 2u);
}

// "and mark as read" whose read flag the server refuses: the message moves, the command
// answers that it is not marked, and neither the metric nor the "done" event counts it.
TEST_F(MailboxTest, RefusedReadFlagIsNotCountedAsMarked) {
  ImapResponder server([](ResponderConn& c, int) {
    c.greet_and_login();
    try {
      for (;;) {
        auto [tag, cmd] = c.read_command();
        if (cmd.starts_with("SELECT")) {
          c.send("* 1 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n* OK [UIDNEXT 100] ok\r\n");
        } else if (cmd == "CAPABILITY") {
          c.send("* CAPABILITY IMAP4rev1 UIDPLUS IDLE\r\n");  // no MOVE, as iCloud
        } else if (cmd == "UID FETCH 42 (UID FLAGS)") {
          c.send("* 1 FETCH (UID 42 FLAGS ())\r\n");
        } else if (cmd.starts_with("STATUS")) {
          c.send("* STATUS Archive (UIDNEXT 5)\r\n");
        } else if (cmd == "UID COPY 42 Archive") {
          c.send(tag + " OK [COPYUID 9 42 5] Copy completed\r\n");
          continue;
        } else if (cmd.starts_with("UID STORE 42 +FLAGS (\\Seen)")) {
          c.send(tag + " NO [LIMIT] Too many flag changes\r\n");
          continue;
        }
        c.ok(tag);
      }
    } catch (const std::exception&) {
    }
  });
  server.use_in_settings();
  register_accounts({account("i1", "icloud", "me@example.com", "pw")});
  auto r = app.call("apply_mail_action", {{"accountId", "i1"}, {"seq", 1}, {"uid", 42}, {"uidValidity", 7},
                                          {"action", "archive"}, {"markAsRead", true}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, (Json{{"markedAsRead", false}, {"readFlagError", "UID STORE seen: No(\"[LIMIT] Too many flag changes\")"}}));
  std::vector<std::string> kinds;
  for (auto& e : events("account:metric")) kinds.push_back(e.at("kind"));
  EXPECT_EQ(kinds, std::vector<std::string>{"mail_action"});
  bool done_seen = false;
  for (auto& e : events("mail:action"))
    if (e.at("stage") == "done") {
      done_seen = true;
      EXPECT_EQ(e.at("markAsRead"), false);
    }
  EXPECT_TRUE(done_seen);
  const auto sent = server.commands();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "UID EXPUNGE 42"), sent.end());  // it moved
}

}  // namespace
}  // namespace tovrand::test
