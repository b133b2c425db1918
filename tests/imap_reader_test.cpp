// The IMAP response reader against a scripted server that behaves the way real networks and
// hostile servers do: responses cut into reads at any byte, TLS records that arrive
// together, endless lines, dripping servers and connections lost part-way through a fetch.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "imap/imap.hpp"
#include "imap/session.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/imap_responder.hpp"
#include "support/imap_test_log.hpp"

using namespace tovrand;
using namespace tovrand::test;
using namespace std::chrono_literals;

namespace {

const std::string kHeader1 = "From: a@example.com\r\nSubject: one\r\n\r\n";
// Literal data that itself looks like a line ending in a literal size.
const std::string kBody1 = "see {5}\r\nend\r\n";
const std::string kHeader2 = "From: b@example.com\r\nSubject: two\r\n\r\n";

// Two FETCH responses with literals, as Dovecot writes them.
std::string two_fetch_responses() {
  return fmt::format(
      "* 1 FETCH (UID 7 FLAGS (\\Seen) BODY[HEADER] {{{}}}\r\n{} BODY[TEXT] {{{}}}\r\n{})\r\n"
      "* 2 FETCH (UID 8 FLAGS () BODY[HEADER] {{{}}}\r\n{} BODY[TEXT] {{0}}\r\n)\r\n",
      kHeader1.size(), kHeader1, kBody1.size(), kBody1, kHeader2.size(), kHeader2);
}

std::string fetch_answer(std::uint32_t seq) {
  std::string header = fmt::format("From: s{}@example.com\r\nSubject: n{}\r\n\r\n", seq, seq);
  return fmt::format("* {} FETCH (UID {} FLAGS () BODY[HEADER] {{{}}}\r\n{} BODY[TEXT] {{4}}\r\nhi\r\n)\r\n", seq,
                     seq + 100, header.size(), header);
}

// Lowers the whole-command deadlines for one test.
struct ShortDeadlines {
  explicit ShortDeadlines(std::chrono::milliseconds d) { imap::set_command_deadlines({d, d}); }
  ~ShortDeadlines() { imap::set_command_deadlines({}); }
};

// Every split of a response into two reads, wherever it falls: between CR and LF, inside
// "{N}", inside a literal, inside the tagged completion.
TEST(ImapReader, ResponseSplitAtEveryByteReadsTheSame) {
  const std::string untagged = two_fetch_responses();
  const std::size_t positions = untagged.size() + 12;
  ImapResponder server([&](ResponderConn& c, int) {
    c.greet_and_login();
    for (std::size_t p = 1; p <= positions; ++p) {
      auto tag = c.expect("FETCH 1:2 (UID FLAGS BODY.PEEK[HEADER] BODY.PEEK[TEXT])");
      std::string bytes = untagged + tag + " OK Fetch completed.\r\n";
      std::size_t at = std::min(p, bytes.size() - 1);
      c.send(bytes.substr(0, at));  // one TLS record: the client's read ends here
      c.send(bytes.substr(at));
    }
  });
  server.use_in_settings();
  auto conn = imap::connect("u", "p");
  ASSERT_TRUE(conn) << conn.error();
  for (std::size_t p = 1; p <= positions; ++p) {
    auto r = conn->session.fetch("1:2", "(UID FLAGS BODY.PEEK[HEADER] BODY.PEEK[TEXT])");
    ASSERT_TRUE(r) << "split at " << p << ": " << r.error().debug();
    ASSERT_EQ(r->size(), 2u) << "split at " << p;
    const auto& a = (*r)[0];
    const auto& b = (*r)[1];
    EXPECT_EQ(a.uid, 7u);
    EXPECT_EQ(a.flags, std::vector<std::string>{"\\Seen"});
    ASSERT_NE(a.section("BODY[HEADER]"), nullptr);
    EXPECT_EQ(*a.section("BODY[HEADER]"), kHeader1) << "split at " << p;
    ASSERT_NE(a.section("BODY[TEXT]"), nullptr);
    EXPECT_EQ(*a.section("BODY[TEXT]"), kBody1) << "split at " << p;
    EXPECT_EQ(b.uid, 8u);
    ASSERT_NE(b.section("BODY[HEADER]"), nullptr);
    EXPECT_EQ(*b.section("BODY[HEADER]"), kHeader2) << "split at " << p;
  }
  EXPECT_TRUE(server.failures().empty()) << server.failures().front();
}

// The continuation request and the EXISTS that follows it arrive in one TCP segment: the
// second TLS record is off the socket but not decrypted when the wait begins.
TEST(ImapReader, IdleWakesOnARecordThatCameWithTheContinuation) {
  ImapResponder server([](ResponderConn& c, int) {
    c.greet_and_login();
    auto tag = c.expect("IDLE");
    c.send_together({"+ idling\r\n", "* 3 EXISTS\r\n"});
    if (c.read_line() != "DONE") throw std::runtime_error("expected DONE");
    c.ok(tag, "Idle completed");
    c.expect_ok("NOOP");
  });
  server.use_in_settings();
  auto conn = imap::connect("u", "p");
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(conn->socket.set_read_timeout(2s));
  ASSERT_TRUE(conn->session.idle_start());
  auto woke = conn->session.idle_wait(29min);
  ASSERT_TRUE(woke) << woke.error().debug();
  EXPECT_EQ(*woke, imap::IdleWake::Data);
  EXPECT_TRUE(conn->session.idle_done());
  EXPECT_TRUE(conn->session.noop());
  EXPECT_TRUE(server.failures().empty()) << server.failures().front();
}

// A line without end is refused once it passes the line limit, long before the server is
// done sending; a literal larger than that limit is still read.
TEST(ImapReader, EndlessLineIsRefusedButALargeLiteralIsRead) {
  constexpr std::size_t kChunk = 1u << 20;
  constexpr std::size_t kEndless = 64 * kChunk;
  const std::string big(17 * kChunk, 'x');
  std::atomic<std::size_t> sent{0};
  ImapResponder server([&](ResponderConn& c, int index) {
    c.greet_and_login();
    auto tag = c.expect("NOOP");
    if (index == 1) {
      c.send(fmt::format("* 1 FETCH (UID 5 BODY[TEXT] {{{}}}\r\n", big.size()));
      c.send(big);
      c.send(")\r\n");
      c.ok(tag);
      return;
    }
    c.send("* OK ");
    const std::string chunk(kChunk, 'x');
    while (sent < kEndless) {  // ends with an exception once the client has hung up
      c.send(chunk);
      sent += chunk.size();
    }
    c.send("\r\n");
    c.ok(tag);
  });
  server.use_in_settings();

  auto endless = imap::connect("u", "p");
  ASSERT_TRUE(endless) << endless.error();
  auto r = endless->session.noop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "Parse(\"response line too long\")");
  EXPECT_FALSE(endless->session.is_open());
  ASSERT_TRUE(server.wait_finished(1));
  EXPECT_LT(sent.load(), kEndless / 2);

  auto literal = imap::connect("u", "p");
  ASSERT_TRUE(literal) << literal.error();
  auto ok = literal->session.noop();
  EXPECT_TRUE(ok) << ok.error().debug();
}

// A server that drips one byte at a time, each well within the read timeout, is cut off by
// the whole-command deadline: in the greeting (the login check) and in a command.
TEST(ImapReader, DrippingServerHitsTheCommandDeadline) {
  ShortDeadlines deadlines(400ms);
  auto drip = [](ResponderConn& c, std::string_view text) {
    for (int i = 0; i < 200; ++i) {  // 10 s at most; ends early when the client hangs up
      c.send(text.substr(i % text.size(), 1));
      std::this_thread::sleep_for(50ms);
    }
  };
  ImapResponder server([&](ResponderConn& c, int index) {
    if (index == 0) return drip(c, "* OK ready ");
    c.greet_and_login();
    c.expect("NOOP");
    drip(c, "* OK still thinking ");
  });
  server.use_in_settings();

  auto login = imap::check_login("u", "p");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error(), "Login failed: Io(\"command did not complete within 400 ms\")");

  auto conn = imap::connect("u", "p");
  ASSERT_TRUE(conn) << conn.error();
  auto noop = imap_noop("NOOP", conn->session);
  ASSERT_FALSE(noop);
  EXPECT_EQ(noop.error(), "NOOP failed: Io(\"command did not complete within 400 ms\")");
  EXPECT_FALSE(conn->session.is_open());
}

// A connection lost part-way through a fetch is an error, never a shorter list: on the
// bulk road (the inbox fetch) and during the one-by-one fallback (the watcher's new mail,
// whose last seen UID stays put so the next pass asks again).
TEST(ImapReader, ConnectionLostMidFetchIsReported) {
  ImapResponder server([](ResponderConn& c, int index) {
    c.greet_and_login();
    if (index == 0) {
      auto tag = c.expect("SELECT \"INBOX\"");
      c.send("* 3 EXISTS\r\n* OK [UIDVALIDITY 9] ok\r\n");
      c.ok(tag);
      tag = c.expect("SEARCH SINCE *");
      c.send("* SEARCH 1 2 3\r\n");
      c.ok(tag);
      c.expect(fmt::format("FETCH 1:3 {}", imap::kFetchItems));
      c.send(fetch_answer(1) + fetch_answer(2).substr(0, 40));
      c.drop();
      return;
    }
    auto tag = c.expect("UID SEARCH UID 101:*");
    c.send("* SEARCH 101 102\r\n");
    c.ok(tag);
    tag = c.expect(fmt::format("UID FETCH 101:102 {}", imap::kFetchItems));
    c.send(tag + " NO [SERVERBUG] try again\r\n");
    tag = c.expect(fmt::format("UID FETCH 101 {}", imap::kFetchItems));
    c.send(fetch_answer(1));
    c.ok(tag);
    c.expect(fmt::format("UID FETCH 102 {}", imap::kFetchItems));
    c.drop();
  });
  server.use_in_settings();
  HeadlessShell shell;
  AppState state;
  AppLogCapture log;

  auto inbox = imap::fetch_inbox("u", "p", "acc", "icloud", 7, AppHandle{&shell, &state}, 0.0, 1.0);
  ASSERT_FALSE(inbox) << inbox->size() << " records";
  EXPECT_EQ(inbox.error(), "FETCH failed: ConnectionLost");

  auto conn = imap::connect("u", "p");
  ASSERT_TRUE(conn) << conn.error();
  std::uint32_t last_seen = 100;
  auto fresh = imap::fetch_new(conn->session, "acc", last_seen, imap::kFetchItems);
  ASSERT_FALSE(fresh) << fresh->size() << " records";
  EXPECT_EQ(fresh.error(), "UID FETCH failed: ConnectionLost");
  EXPECT_EQ(last_seen, 100u);
  auto lost = log.stage("fetch.messages.lost");
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_NE(lost[0].find("connection lost after 0 of 3 identifiers: FETCH failed: ConnectionLost"), std::string::npos);
  EXPECT_NE(lost[1].find("connection lost after 1 of 2 identifiers: UID FETCH failed: ConnectionLost"),
            std::string::npos);
}

}  // namespace
