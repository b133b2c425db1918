// The iCloud watcher against Dovecot (IDLE, and NOOP polling without IDLE), the catch-up
// and its checkpoints, stale connections after a sleep, back-off across a server restart,
// and the scripted responder for a refused IDLE and a SELECT without UIDNEXT.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <thread>

#include "accounts/account.hpp"
#include "accounts/watchers.hpp"
#include "imap/imap.hpp"
#include "imap/watcher.hpp"
#include "support/dovecot.hpp"
#include "support/headless_app.hpp"
#include "support/imap_responder.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"

using namespace tovrand;
using namespace tovrand::test;
using namespace std::chrono_literals;

namespace {

// A manual clock that also records each sleep, and can let the machine sleep during the
// next one.
class RecordingClock : public ManualClock {
 public:
  using ManualClock::ManualClock;
  Task<void> sleep(std::chrono::milliseconds d) override {
    std::chrono::milliseconds jump{0};
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d.count());
      std::swap(jump, jump_);
    }
    if (jump.count() > 0) advance_wall(jump);
    return ManualClock::sleep(d);
  }
  // The wall clock moves on by `d` in the next sleep (the machine slept in that pause).
  void jump_during_next_sleep(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    jump_ = d;
  }
  std::vector<std::int64_t> sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::int64_t> sleeps_;
  std::chrono::milliseconds jump_{0};
};

std::int64_t real_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string message(const std::string& subject) {
  TestMessage m;
  m.subject = subject;
  return m.text();
}

Json payload(const RecordedEvent& e) { return *parse_json_strict(e.payload_json); }

// Polls `done` every 10 ms for up to `timeout`.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = 10s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class ImapWatcherTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (watcher.valid()) {
      watcher.abort();
      eventually([&] { return watcher.finished(); });
    }
    set_clock(nullptr);
  }

  Account account() {
    Account a;
    a.id = "acc-1";
    a.provider = "icloud";
    a.email = "test";
    a.password = "pass";
    return a;
  }

  void start(Account a, imap::WatchTimings timings = fast_idle()) {
    save_accounts(app.handle(), {a});
    AppHandle h = app.handle();
    watcher = spawn_task([h, a, timings]() { return imap::run_watcher_with(h, a, "pass", timings); }, "test watcher");
  }

  static imap::WatchTimings fast_idle() {
    imap::WatchTimings t;
    t.idle_read_timeout = 300ms;
    return t;
  }

  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : app.shell.events_named("account:status")) out.push_back(payload(e)["status"]);
    return out;
  }
  std::size_t count(std::string_view name) { return app.shell.events_named(name).size(); }
  Account stored() { return load_accounts(app.handle()).at(0); }
  std::string log_text() { return read_text(app.data_dir() / "logs" / "tovrand.log"); }

  HeadlessApp app;
  TaskHandle watcher;
};

class ImapWatcherDovecotTest : public ImapWatcherTest {
 protected:
  static void SetUpTestSuite() { server = new Dovecot(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    server->use_in_settings();
    server->doveadm("expunge -u test mailbox INBOX all");
  }
  static Dovecot* server;
};
Dovecot* ImapWatcherDovecotTest::server = nullptr;

TEST_F(ImapWatcherDovecotTest, CatchUpThenIdleReportsNewMail) {
  const std::int64_t now_s = real_now_ms() / 1000;
  server->deliver({message("an hour ago")}, "INBOX", now_s - 3600);
  server->deliver({message("two days ago")}, "INBOX", now_s - 2 * 86'400);
  testing::internal::CaptureStderr();
  start(account());
  ASSERT_TRUE(app.shell.wait_for_events("mail:catchup", 1, 10s));
  std::string err = testing::internal::GetCapturedStderr();

  // Order of the catch-up: connecting, the message, connected, the catch-up summary.
  std::vector<std::string> order;
  for (const auto& e : app.shell.events())
    if (e.name == "account:status" || e.name == "mail:new" || e.name == "mail:catchup")
      order.push_back(e.name == "account:status" ? std::string(payload(e)["status"]) : e.name);
  EXPECT_EQ(order, (std::vector<std::string>{"connecting", "mail:new", "connected", "mail:catchup"}));
  auto caught = payload(app.shell.events_named("mail:new")[0]);
  EXPECT_EQ(caught["subject"], "an hour ago");
  EXPECT_TRUE(caught.contains("uidValidity"));
  EXPECT_EQ(payload(app.shell.events_named("mail:catchup")[0]).dump(),
            R"({"accountId":"acc-1","error":null,"lookbackMs":43200000,"newCount":1,"provider":"icloud"})");
  EXPECT_NE(err.find("[tovrand:catchup] provider=icloud email=test count=1 lookback_ms=Some(43200000)\n"),
            std::string::npos)
      << err;
  Account a = stored();
  ASSERT_TRUE(a.last_polled_at);
  EXPECT_EQ(a.catchup_since_ms, static_cast<std::uint64_t>(now_s - 3600) * 1000);
  EXPECT_NE(log_text().find("stage=watch.mode account_id=acc-1 email=test mode=Idle last_seen_uid="),
            std::string::npos);

  // A message appended during IDLE arrives within seconds.
  server->save(message("while idle"));
  ASSERT_TRUE(app.shell.wait_for_events("mail:new", 2, 10s));
  EXPECT_EQ(payload(app.shell.events_named("mail:new")[1])["subject"], "while idle");
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : app.shell.events_named("mail:poll"))
      if (payload(e)["newCount"] == 1) return true;
    return false;
  }));
  auto poll = app.shell.events_named("mail:poll");
  auto last = payload(poll.back());
  EXPECT_EQ(last["mode"], "idle");
  EXPECT_TRUE(last["error"].is_null());
  // The quiet waits in between still end in a pass with nothing new.
  EXPECT_NE(log_text().find("stage=watch.idle.wakeup"), std::string::npos);
}

TEST_F(ImapWatcherDovecotTest, StaleIdleConnectionReconnectsAndResetsTheBackOff) {
  auto clock = std::make_shared<RecordingClock>(real_now_ms());
  set_clock(clock);
  Account a = account();
  a.catchup_since_ms = static_cast<std::uint64_t>(clock->wall_ms() - 3 * 86'400'000LL);  // three days old
  start(a, imap::WatchTimings{});  // IDLE waits only a server line ends
  ASSERT_TRUE(app.shell.wait_for_events("mail:catchup", 1, 10s));
  auto catchup = payload(app.shell.events_named("mail:catchup")[0]);
  EXPECT_EQ(catchup["lookbackMs"], 3 * 86'400'000LL);
  EXPECT_EQ(stored().catchup_since_ms, a.catchup_since_ms);  // nothing dated: unchanged

  // The machine sleeps while the watcher waits in IDLE; new mail wakes it afterwards. A
  // jump that landed between two waits would be taken in by that pass's own time stamp.
  ASSERT_TRUE(eventually([&] { return !server->sessions_in("IDLE").empty(); }));
  clock->advance_wall(20min);
  server->save(message("after the sleep"));
  ASSERT_TRUE(app.shell.wait_for_events("app:resumed", 1, 10s));
  ASSERT_TRUE(app.shell.wait_for_events("mail:catchup", 2, 10s));
  auto resumed = payload(app.shell.events_named("app:resumed")[0]);
  EXPECT_EQ(resumed.dump(), R"({"source":"stale_resume","skewMs":null})");
  bool stale_poll = false;
  for (const auto& e : app.shell.events_named("mail:poll"))
    stale_poll = stale_poll || payload(e)["error"] == "stale resume after 1200000 ms, reconnecting";
  EXPECT_TRUE(stale_poll);
  // mail:poll with the stale text comes before app:resumed; no back-off wait was taken.
  std::vector<std::string> names;
  for (const auto& e : app.shell.events())
    if (e.name == "app:resumed" || (e.name == "mail:poll" && !payload(e)["error"].is_null())) names.push_back(e.name);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "mail:poll");
  EXPECT_EQ(names[1], "app:resumed");
  EXPECT_TRUE(clock->sleeps().empty());
  EXPECT_NE(log_text().find("stage=watch.stale_resume account_id=acc-1 email=test elapsed_ms=1200000 mode=idle, "
                            "forcing reconnect"),
            std::string::npos);
}

// Turning an account off while its watcher sits in IDLE: the server sees DONE and LOGOUT
// right away, not the next wake-up up to 90 s later.
TEST_F(ImapWatcherDovecotTest, StoppingTheWatcherLogsOutOfItsIdleAtOnce) {
  Account a = account();
  save_accounts(app.handle(), {a});
  start_account_watcher(app.handle(), a);  // the real supervision and the real 90 s waits
  ASSERT_TRUE(app.shell.wait_for_events("mail:catchup", 1, 10s));
  ASSERT_TRUE(eventually([&] { return !server->sessions_in("IDLE").empty(); }));  // into the IDLE wait itself
  auto logouts = [&] {
    std::string log = server->log_text();
    std::size_t n = 0;
    for (auto p = log.find("Logged out"); p != std::string::npos; p = log.find("Logged out", p + 1)) ++n;
    return n;
  };
  const std::size_t before = logouts();
  stop_account_watcher(app.state, a.id);
  // Well before the wait's own 90 s end.
  EXPECT_TRUE(eventually([&] { return logouts() > before; })) << server->log_text();
  auto events = app.shell.events().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(app.shell.events().size(), events);  // a stopped watcher reports nothing more
}

TEST_F(ImapWatcherDovecotTest, ServerRestartBacksOffAndCatchesUp) {
  auto clock = std::make_shared<RecordingClock>(real_now_ms());
  set_clock(clock);
  start(account(), imap::WatchTimings{});  // IDLE waits only a server line ends
  ASSERT_TRUE(app.shell.wait_for_events("mail:catchup", 1, 10s));

  // The connection drops in the IDLE wait: once the server has answered IDLE, its session
  // goes first, so that answer still reaches the watcher before the close; the rest of the
  // server follows once the watcher has seen the drop (it may have reconnected by then).
  std::vector<int> idle;
  ASSERT_TRUE(eventually([&] { return !(idle = server->sessions_in("IDLE")).empty(); }));
  for (int pid : idle) ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] {
    auto st = statuses();
    return std::count(st.begin(), st.end(), "error") > 0;
  }));
  server->stop();
  ASSERT_TRUE(eventually([&] { return clock->sleeps().size() >= 4; })) << [&] {
    std::string t;
    for (const auto& e : app.shell.events()) t += e.name + " " + e.payload_json + "\n";
    return t;
  }();
  // Written while the server was down.
  server->deliver({message("arrived meanwhile")}, "INBOX", clock->wall_ms() / 1000);
  server->start();
  ASSERT_TRUE(app.shell.wait_for_events("mail:new", 1, 10s));
  EXPECT_EQ(payload(app.shell.events_named("mail:new")[0])["subject"], "arrived meanwhile");

  auto sleeps = clock->sleeps();
  std::vector<std::int64_t> expected = {5000, 10000, 20000, 40000, 80000, 160000, 300000};
  for (std::size_t i = 0; i < sleeps.size(); ++i)
    EXPECT_EQ(sleeps[i], expected[std::min(i, expected.size() - 1)]) << i;
  auto st = statuses();
  EXPECT_EQ(std::count(st.begin(), st.end(), "error"), static_cast<long>(sleeps.size()));
  bool idle_wait_failed = false;
  for (const auto& e : app.shell.events_named("account:status"))
    if (payload(e)["status"] == "error")
      idle_wait_failed = idle_wait_failed || std::string(payload(e)["message"]).starts_with("IDLE wait failed: ");
  EXPECT_TRUE(idle_wait_failed);
}

// --- Without IDLE: NOOP polling ------------------------------------------------------

class ImapPollWatcherTest : public ImapWatcherTest {
 protected:
  static void SetUpTestSuite() { server = new Dovecot(DovecotOptions{capability_without_idle_move_uidplus(), true}); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    server->use_in_settings();
    server->doveadm("expunge -u test mailbox INBOX all");
  }
  static Dovecot* server;
};
Dovecot* ImapPollWatcherTest::server = nullptr;

TEST_F(ImapPollWatcherTest, PollsEveryTwoSecondsAndReconnectsWhenStale) {
  auto clock = std::make_shared<RecordingClock>(real_now_ms());
  set_clock(clock);
  start(account());
  ASSERT_TRUE(app.shell.wait_for_events("mail:catchup", 1, 10s));
  EXPECT_NE(log_text().find("mode=Poll last_seen_uid=0"), std::string::npos);

  server->save(message("polled"));
  ASSERT_TRUE(app.shell.wait_for_events("mail:new", 1, 10s));
  EXPECT_EQ(payload(app.shell.events_named("mail:new")[0])["subject"], "polled");
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : app.shell.events_named("mail:poll"))
      if (payload(e)["newCount"] == 1) return true;
    return false;
  }));
  for (const auto& e : app.shell.events_named("mail:poll")) {
    EXPECT_EQ(payload(e)["mode"], "poll");
    EXPECT_TRUE(payload(e)["error"].is_null());
  }
  for (auto s : clock->sleeps()) EXPECT_EQ(s, 2000);

  // A 20-minute sleep of the machine during a pause: reconnect at once, no mail:poll. The
  // jump lands in the pause itself; one during a poll would be taken in by that poll's own
  // time stamp.
  clock->jump_during_next_sleep(20min);
  ASSERT_TRUE(app.shell.wait_for_events("mail:catchup", 2, 10s));
  EXPECT_EQ(count("app:resumed"), 1u);
  EXPECT_NE(log_text().find("mode=poll, forcing reconnect"), std::string::npos);
  // A poll-mode stale resume emits no "mail:poll": any it sent would carry the stale text.
  for (const auto& e : app.shell.events_named("mail:poll")) EXPECT_TRUE(payload(e)["error"].is_null());
  auto st = statuses();
  EXPECT_EQ(std::count(st.begin(), st.end(), "error"), 0);
}

// --- Scripted server ------------------------------------------------------------------

TEST_F(ImapWatcherTest, RefusedIdleAndSelectWithoutUidNext) {
  auto clock = std::make_shared<RecordingClock>(real_now_ms());
  set_clock(clock);
  ImapResponder server([](ResponderConn& c, int index) {
    if (index > 0) return;  // later cycles find the server gone
    c.greet_and_login();
    auto tag = c.expect("SELECT \"INBOX\"");
    c.send("* 2 EXISTS\r\n* OK [UIDVALIDITY 77] ok\r\n");
    c.ok(tag);
    tag = c.expect("CAPABILITY");
    c.send("* CAPABILITY IMAP4rev1 IDLE\r\n");
    c.ok(tag);
    tag = c.expect("SEARCH SINCE *");
    c.send("* SEARCH 2\r\n");
    c.ok(tag);
    tag = c.expect(fmt::format("FETCH 2 {}", imap::kFetchItems));
    std::string header = "From: a@example.com\r\nSubject: caught\r\n\r\n";
    c.send(fmt::format("* 2 FETCH (UID 40 FLAGS () BODY[HEADER] {{{}}}\r\n{} BODY[TEXT] {{0}}\r\n)\r\n",
                       header.size(), header));
    c.ok(tag);
    c.expect_ok("UID SEARCH UID 41:*");
    tag = c.expect("IDLE");
    c.send(tag + " BAD [CLIENTBUG] IDLE not now\r\n");
  });
  server.use_in_settings();
  start(account());
  ASSERT_TRUE(eventually([&] { return clock->sleeps().size() >= 2; }));
  watcher.abort();
  EXPECT_NE(log_text().find("mode=Idle last_seen_uid=0"), std::string::npos);
  EXPECT_NE(log_text().find("checkpoint_uid=40"), std::string::npos);
  auto mail = app.shell.events_named("mail:new");
  ASSERT_GE(mail.size(), 1u);
  EXPECT_EQ(payload(mail[0])["uidValidity"], 77);
  auto polls = app.shell.events_named("mail:poll");
  ASSERT_GE(polls.size(), 1u);
  EXPECT_EQ(payload(polls[0]).dump(),
            R"j({"accountId":"acc-1","provider":"icloud","mode":"idle","newCount":0,)j"
            R"j("error":"IDLE failed: Bad(\"[CLIENTBUG] IDLE not now\")"})j");
  auto st = app.shell.events_named("account:status");
  ASSERT_GE(st.size(), 3u);
  EXPECT_EQ(payload(st[2]).dump(),
            R"j({"id":"acc-1","status":"error","message":"IDLE failed: Bad(\"[CLIENTBUG] IDLE not now\")"})j");
  EXPECT_EQ(clock->sleeps()[0], 5000);
  EXPECT_EQ(clock->sleeps()[1], 10000);
  EXPECT_TRUE(server.failures().empty()) << server.failures().front();
}

}  // namespace
