// The session layer against a real Dovecot (connect, TLS verification, LOGIN quoting,
// SELECT, FETCH, IDLE) and against the scripted responder for what Dovecot will not do.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "config/settings.hpp"
#include "imap/imap.hpp"
#include "imap/session.hpp"
#include "support/dovecot.hpp"
#include "support/imap_responder.hpp"
#include "support/imap_test_log.hpp"
#include "support/temp_dir.hpp"
#include "util/app_log.hpp"

using namespace tovrand;
using namespace tovrand::test;
using namespace std::chrono_literals;

namespace {

// Checks connecting, selecting, fetching, idling and appending over real sockets, with server
// behaviour either genuine or scripted. use_in_settings() points the process-wide settings at the
// server under test, which is why imap::connect takes only a user and a password. The fixture
// tests share one Dovecot whose mail stays from test to test, so they compare counts before and
// after or search for a subject of their own. SetUp applies the settings again each time because
// some tests overwrite them. The root certificate test needs only a temporary directory.
class ImapSessionTest : public ::testing::Test {
 protected:
  // The suite hooks are static and run outside any fixture object, so the server is held by a
  // static pointer that TearDownTestSuite deletes.
  static void SetUpTestSuite() { server = new Dovecot(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { server->use_in_settings(); }
  static Dovecot* server;
};
Dovecot* ImapSessionTest::server = nullptr;

TEST_F(ImapSessionTest, CheckLoginCountsInbox) {
  auto before = imap::check_login("test", "pass");
  ASSERT_TRUE(before) << before.error();
  server->save(TestMessage{}.text());
  auto after = imap::check_login("test", "pass");
  ASSERT_TRUE(after) << after.error();
  // Relative on purpose: other tests leave mail in the same INBOX.
  EXPECT_EQ(*after, *before + 1);
}

TEST_F(ImapSessionTest, PasswordWithQuoteAndBackslashLogsIn) {
  // The password is pa"ss\word; both special characters have to be escaped inside the quoted LOGIN
  // argument or the server would see a different string.
  auto r = imap::check_login("odd", "pa\"ss\\word");
  EXPECT_TRUE(r) << r.error();
}

TEST_F(ImapSessionTest, UntrustedCertificateIsRefused) {
  Settings s = settings();
  // Without the extra CA file nothing vouches for the test server's certificate, so the handshake
  // fails and no login is attempted.
  s.extra_ca_file.clear();
  set_settings(s);
  auto r = imap::connect("test", "pass");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "TLS handshake failed: certificate verify failed");
}

TEST_F(ImapSessionTest, ClosedPortFailsTcpConnect) {
  Settings s = settings();
  // A port with no listener, so the failure comes from TCP, before TLS starts.
  s.imap_port = free_loopback_port();
  set_settings(s);
  auto r = imap::connect("test", "pass");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "TCP connect failed: Connection refused");
}

TEST_F(ImapSessionTest, ConnectAndSelectLogTheirStages) {
  // The capture has to exist before connect(), whose first stage is logged at the start.
  AppLogCapture log;
  auto ok = imap::connect("me@example.com", "pass");
  ASSERT_TRUE(ok) << ok.error();
  auto st = imap::select_inbox(ok->session);
  ASSERT_TRUE(st) << st.error();
  // Both values are asserted here because the expected log line below dereferences uid_next.
  ASSERT_TRUE(st->uid_next);
  ASSERT_TRUE(st->uid_validity);
  auto text = log.text();
  EXPECT_NE(text.find("[tovrand:imap] stage=connect.start account_id=- email=m***@example.com opening IMAP connection"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[tovrand:imap] stage=connect.done account_id=- email=m***@example.com connected in "),
            std::string::npos);
  // select_inbox receives only the session, so its line has "-" for the address.
  EXPECT_NE(text.find("stage=select.done account_id=- email=- INBOX selected in "), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format(" ms exists={} uid_next=Some({})\n", st->exists, *st->uid_next)), std::string::npos)
      << text;
}

TEST_F(ImapSessionTest, FetchReadsSectionsFlagsAndDates) {
  TestMessage m;
  m.subject = "Fetch me";
  m.body = std::string(20000, 'x') + "\r\n";  // longer than one read buffer
  server->deliver({m.text()}, "INBOX", 1772715600);  // 2026-03-05 13:00:00 UTC
  auto conn = imap::connect("test", "pass");
  ASSERT_TRUE(conn) << conn.error();
  auto st = imap::select_inbox(conn->session);
  ASSERT_TRUE(st);
  // Searching by subject picks out this message among those left by other tests.
  auto uids = conn->session.uid_search("SUBJECT \"Fetch me\"");
  ASSERT_TRUE(uids);
  ASSERT_EQ(uids->size(), 1u);
  auto r = imap::fetch_by_uid(conn->session, imap::join_id_set(*uids),
                              "(UID FLAGS INTERNALDATE BODY.PEEK[HEADER] BODY.PEEK[TEXT])");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  const auto& f = r->front();
  EXPECT_EQ(f.uid, uids->front());
  EXPECT_EQ(f.internal_date, "05-Mar-2026 13:00:00 +0000");
  // \Recent goes to the first session that is told of a message, so it may or may not appear here.
  EXPECT_TRUE(f.flags.empty() || f.flags == std::vector<std::string>{"\\Recent"});
  ASSERT_NE(f.section("BODY[HEADER]"), nullptr);
  EXPECT_NE(f.section("BODY[HEADER]")->find("Subject: Fetch me\r\n"), std::string::npos);
  ASSERT_NE(f.section("BODY[TEXT]"), nullptr);
  // All 20,002 bytes have to match, including the final CRLF, which belongs to the literal and not
  // to the protocol line around it.
  EXPECT_EQ(*f.section("BODY[TEXT]"), m.body);
  // PEEK leaves the message unread.
  EXPECT_EQ(server->flags("INBOX", uids->front()).find("\\Seen"), std::string::npos);
}

TEST_F(ImapSessionTest, IdleWakesOnNewMailAndTimesOutQuietly) {
  auto conn = imap::connect("test", "pass");
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(imap::select_inbox(conn->session));

  // A quiet server ends the wait at the read timeout and the session stays usable.
  ASSERT_TRUE(conn->socket.set_read_timeout(300ms));
  ASSERT_TRUE(conn->session.idle_start());
  auto quiet = conn->session.idle_wait(29min);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, imap::IdleWake::Timeout);
  // IDLE has to be ended before the next command, even when the wait merely timed out.
  ASSERT_TRUE(conn->session.idle_done());
  ASSERT_TRUE(conn->session.noop());

  // New mail wakes the wait.
  ASSERT_TRUE(conn->socket.set_read_timeout(10s));
  ASSERT_TRUE(conn->session.idle_start());
  // Delivers from a second thread, since idle_wait blocks this one. The 200 ms delay lets the wait
  // begin first and stays well under the 10 s read timeout.
  std::thread deliver([&] {
    std::this_thread::sleep_for(200ms);
    server->save(TestMessage{}.text());
  });
  auto woke = conn->session.idle_wait(29min);
  // Joined before any ASSERT: a failed one returns from the test, and destroying a joinable thread
  // terminates the process.
  deliver.join();
  ASSERT_TRUE(woke) << woke.error().debug();
  EXPECT_EQ(*woke, imap::IdleWake::Data);
  EXPECT_TRUE(conn->session.idle_done());
}

TEST_F(ImapSessionTest, AppendToSentAndLogout) {
  auto conn = imap::connect("test", "pass");
  ASSERT_TRUE(conn) << conn.error();
  // append() takes the mailbox as a finished argument, which is why the missing mailbox below is
  // passed with its quotes already in place.
  auto sent = imap::quote_mailbox_name("Sent");
  ASSERT_TRUE(sent);
  TestMessage m;
  m.subject = "Appended reply";
  m.message_id = "appended@example.com";
  ASSERT_TRUE(conn->session.append(*sent, "(\\Seen)", m.text()));
  // A refused APPEND is an ordinary NO: the session stays open, and the logout below still
  // succeeds on it.
  auto missing = conn->session.append("\"No Such Box\"", "", m.text());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, imap::ImapError::Kind::No);
  EXPECT_TRUE(conn->session.logout());
  EXPECT_FALSE(conn->session.is_open());
  // The session is closed by now, so the result is read from the server's side.
  auto uids = server->uids("Sent", "header message-id appended@example.com");
  ASSERT_EQ(uids.size(), 1u);
  EXPECT_NE(server->flags("Sent", uids[0]).find("\\Seen"), std::string::npos);
}

TEST_F(ImapSessionTest, ClosedConnectionRefusesTheSocketHandle) {
  auto conn = imap::connect("test", "pass");
  ASSERT_TRUE(conn);
  conn->session.close();
  // The socket handle remains a member of the connection after the session closes, so using it has
  // to fail cleanly rather than act on a closed socket.
  EXPECT_FALSE(conn->socket.set_read_timeout(60s));
  auto r = conn->session.noop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "ConnectionLost");
}

// Last of the suite: Dovecot slows every login after a failed one.
TEST_F(ImapSessionTest, WrongPasswordGivesServerText) {
  auto r = imap::check_login("test", "wrong");
  ASSERT_FALSE(r);
  // The error text keeps the bracketed response code in front of the server's message.
  EXPECT_EQ(r.error(), "Login failed: No(\"[AUTHENTICATIONFAILED] Authentication failed.\")");
}

// The system roots are read from the hashed directory only where it stands for the same
// set as the bundle OpenSSL would otherwise parse whole.
TEST(ImapRootsTest, HashedDirectoryStandsForTheSystemBundleOnly) {
  namespace fs = std::filesystem;
  TempDir t;
  fs::create_directories(t / "certs");
  fs::create_directories(t / "plain");
  fs::create_directories(t / "crls");
  // Names of eight hex digits with .0 are OpenSSL's hashed certificate links, and .r0 marks a
  // revocation list. The files hold just "x", so the answer can depend only on names and paths,
  // not on parsing certificates.
  for (const auto& f : {"certs/ca-bundle.crt", "certs/5ad8a5d6.0", "plain/ca-bundle.crt", "crls/5ad8a5d6.r0",
                        "other.crt"})
    std::ofstream(t / f) << "x";
  // The default bundle is a link into certs. The second case names the link's target directly and
  // must still count as the system's own, so paths have to be compared after links are resolved.
  fs::create_symlink(t / "certs/ca-bundle.crt", t / "cert.pem");
  // These strings must outlive the table, which keeps c_str() pointers into them.
  const std::string file = (t / "cert.pem").string(), dir = (t / "certs").string();
  const std::string bundle = (t / "certs/ca-bundle.crt").string(), other = (t / "other.crt").string();
  const std::string plain = (t / "plain").string(), crls = (t / "crls").string();
  // A null env_file or env_dir stands for a variable that is not set. lazy is true when the
  // directory may replace the bundle.
  struct Case {
    const char* env_file;
    const char* env_dir;
    std::string default_dir;
    bool lazy;
  } cases[] = {
      {nullptr, nullptr, dir, true},
      {bundle.c_str(), dir.c_str(), dir, true},  // the environment naming the system's own
      {other.c_str(), nullptr, dir, false},      // a bundle of its own
      {nullptr, plain.c_str(), dir, false},      // a directory of its own
      {nullptr, nullptr, plain, false},          // no hashed names: the bundle is the set
      {nullptr, nullptr, crls, false},           // revocation lists only
      {nullptr, nullptr, (t / "missing").string(), false},
  };
  for (const auto& c : cases) {
    // An empty result means the directory must not stand in for the bundle; otherwise it is the
    // default directory itself.
    auto got = imap::detail::lazy_roots_dir(c.env_file, c.env_dir, file, c.default_dir);
    EXPECT_EQ(got.has_value(), c.lazy) << (c.env_file ? c.env_file : "-") << " " << (c.env_dir ? c.env_dir : "-")
                                       << " " << c.default_dir;
    if (got) {
      EXPECT_EQ(*got, c.default_dir);
    }
  }
}

// --- Scripted responder --------------------------------------------------------------

TEST(ImapResponderTest, LoginArgumentsAreQuotedAndLineBreaksRefused) {
  ImapResponder server([](ResponderConn& c, int index) {
    // The second client closes without sending anything, so it gets no greeting.
    if (index == 0) {
      c.send("* OK ready\r\n");
      c.expect_ok(R"(LOGIN "us\"er" "pa\\ss")");
    }
  });
  server.use_in_settings();
  auto ok = imap::connect("us\"er", "pa\\ss");
  EXPECT_TRUE(ok) << ok.error();
  auto refused = imap::connect("user", "pa\r\nss");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Login failed: Validate(\"argument contains CR or LF\")");
  // Both connections must have run their course before the recorded commands are read, or the list
  // could be checked too early.
  ASSERT_TRUE(server.wait_finished(2));
  // Only the first LOGIN is recorded: the password with a line break is refused before any part of
  // the command is sent.
  EXPECT_EQ(server.commands(), (std::vector<std::string>{R"(LOGIN "us\"er" "pa\\ss")"}));
  EXPECT_TRUE(server.failures().empty()) << server.failures().front();
}

TEST(ImapResponderTest, LoginRefusedAfterGreeting) {
  ImapResponder server([](ResponderConn& c, int) {
    c.send("* OK ready\r\n");
    // The * accepts whatever arguments follow, as this test is about the reply.
    auto tag = c.expect("LOGIN *");
    c.send(tag + " NO [AUTHENTICATIONFAILED] Invalid \"credentials\"\r\n");
  });
  server.use_in_settings();
  auto r = imap::check_login("user@example.com", "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), R"(Login failed: No("[AUTHENTICATIONFAILED] Invalid \"credentials\""))");
}

TEST(ImapResponderTest, SelectWithoutUidNextLogsNone) {
  ImapResponder server([](ResponderConn& c, int) {
    c.greet_and_login();
    auto tag = c.expect("SELECT \"INBOX\"");
    // Neither UIDNEXT nor UIDVALIDITY is sent. The select still succeeds and leaves both empty
    // instead of reporting 0.
    c.send("* FLAGS (\\Answered \\Seen)\r\n* 3 EXISTS\r\n* 0 RECENT\r\n");
    c.ok(tag, "[READ-WRITE] Select completed");
  });
  server.use_in_settings();
  AppLogCapture log;
  auto conn = imap::connect("u", "p");
  ASSERT_TRUE(conn);
  auto st = imap::select_inbox(conn->session);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->exists, 3u);
  EXPECT_FALSE(st->uid_next);
  EXPECT_FALSE(st->uid_validity);
  EXPECT_NE(log.text().find("exists=3 uid_next=None"), std::string::npos) << log.text();
}

TEST(ImapResponderTest, LiteralSplitAcrossWritesAndGarbledResponse) {
  ImapResponder server([](ResponderConn& c, int) {
    c.greet_and_login();
    auto tag = c.expect("FETCH 1,2 (UID BODY.PEEK[HEADER])");
    c.send("* 1 FETCH (UID 7 BODY[HEADER] {20}\r\nSubject: a");
    // The pause makes the client run out of data in the middle of the literal, so it has to wait
    // for a second read.
    std::this_thread::sleep_for(50ms);
    c.send("bc\r\n\r\n)\r\n* 2 FETCH (UID 8 BODY[HEADER] \"unterminated)\r\n");
    c.ok(tag);
    // The session stays in step after a response it could not read.
    c.expect_ok("NOOP");
  });
  server.use_in_settings();
  auto conn = imap::connect("u", "p");
  ASSERT_TRUE(conn);
  auto r = conn->session.fetch("1,2", "(UID BODY.PEEK[HEADER])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, imap::ImapError::Kind::Parse);
  // A parse error fails the one command but does not close the session, unlike a timeout or a lost
  // connection.
  EXPECT_TRUE(conn->session.noop());
  EXPECT_TRUE(server.failures().empty()) << server.failures().front();
}

TEST(ImapResponderTest, DroppedConnectionIsConnectionLost) {
  ImapResponder server([](ResponderConn& c, int) {
    c.greet_and_login();
    c.expect("NOOP");
    // An untagged line before the drop is no completion; without the tagged reply the command has
    // to fail.
    c.send("* 4 EXISTS\r\n");
    c.drop();
  });
  server.use_in_settings();
  auto conn = imap::connect("u", "p");
  ASSERT_TRUE(conn);
  auto r = imap_noop("NOOP", conn->session);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "NOOP failed: ConnectionLost");
}

TEST(ImapResponderTest, SilentServerTimesOutTheRead) {
  ImapResponder server([](ResponderConn& c, int) {
    c.greet_and_login();
    c.expect("NOOP");
    // Blocks here to hold the connection open, so the client meets silence rather than a hang-up.
    c.read_line();  // never answers; the client gives up first
  });
  server.use_in_settings();
  auto conn = imap::connect("u", "p");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->socket.set_read_timeout(200ms));
  auto r = imap_noop("NOOP", conn->session);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "NOOP failed: Io(\"timed out reading after 200 ms\")");
  // After a timeout in a command the answer may still arrive and be mixed up with the next one, so
  // the session is closed. A quiet IDLE wait is different and leaves it open.
  EXPECT_FALSE(conn->session.is_open());
}

TEST(ImapResponderTest, IdleRefusedAndKeepAliveIgnored) {
  ImapResponder server([](ResponderConn& c, int) {
    c.greet_and_login();
    auto tag = c.expect("IDLE");
    // A refused IDLE leaves the session ready, so the same connection can try again.
    c.send(tag + " BAD IDLE not supported\r\n");
    tag = c.expect("IDLE");
    // The keep-alives travel with the continuation, one in capitals and one not, so matching must
    // ignore case.
    c.send("+ idling\r\n* OK Still here\r\n* ok still HERE\r\n");
    // Puts the EXISTS in a later read than the keep-alives, so the wait has to carry on past them.
    std::this_thread::sleep_for(50ms);
    c.send("* 5 EXISTS\r\n");
    if (c.read_line() != "DONE") throw std::runtime_error("expected DONE");
    c.ok(tag, "Idle completed");
  });
  server.use_in_settings();
  auto conn = imap::connect("u", "p");
  ASSERT_TRUE(conn);
  auto refused = conn->session.idle_start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().debug(), "Bad(\"IDLE not supported\")");
  ASSERT_TRUE(conn->session.idle_start());
  auto w = conn->session.idle_wait(29min);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, imap::IdleWake::Data);
  EXPECT_TRUE(conn->session.idle_done());
  EXPECT_TRUE(server.failures().empty()) << server.failures().front();
}

}  // namespace
