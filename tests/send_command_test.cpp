// `send_auto_reply` end to end: the account and recipient checks, the ledger reservation
// and give-back, and the three deliveries against real peers on loopback: a real SMTP
// server with STARTTLS and AUTH plus Dovecot for the Sent copy (iCloud), and the fake
// Gmail and Graph servers.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>

#include "accounts/account.hpp"
#include "config/settings.hpp"
#include "mail/mail.hpp"
#include "send/send.hpp"
#include "support/accounts_test_support.hpp"
#include "support/dovecot.hpp"
#include "support/fake_google.hpp"
#include "support/fake_graph.hpp"
#include "support/headless_app.hpp"
#include "support/smtp_server.hpp"
#include "util/json.hpp"

using namespace tovrand;
using test::make_account;

namespace {

namespace fs = std::filesystem;

// Runs one headless app per test and sends through its command interface, so a test sees what the
// app sees: accounts saved with `save_accounts`, the ledger file in the data directory and the
// log. Settings, account globals and the SMTP timeout live outside the fixture object, which is
// why SetUp and TearDown both reset state. The provider fixtures below derive from this one and
// add their own servers.
class SendCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset_account_globals();
    set_settings(test::loopback_only_settings());
  }
  void TearDown() override {
    // `nullopt` drops the override that the stalled-server test sets; left in place, its two
    // seconds would apply to later tests in the same process.
    send::set_smtp_timeout_for_tests(std::nullopt);
    set_settings(Settings{});
    test::reset_account_globals();
  }
  AppHandle h() { return app.handle(); }
  // Appends to `accounts` and saves the whole list again, so earlier accounts stay. Adding an id
  // twice stores two entries, hence the `accounts.clear()` in tests that replace one. `secret` is
  // the app password for iCloud and the refresh token for Gmail and Outlook, where it must match
  // the token given to the fake server.
  void add_account(const std::string& id, const std::string& provider, const std::string& email,
                   const std::string& secret, std::optional<bool> send_scope = true) {
    Account a = make_account(id, provider, email);
    a.password = secret;
    a.send_scope_granted = send_scope;
    accounts.push_back(a);
    save_accounts(h(), accounts);
  }
  test::Reply send(const std::string& account, const std::string& to, Json extra = Json::object()) {
    Json args = {{"accountId", account}, {"to", to}, {"bodyText", "No thanks, really."}};
    // Extras are assigned over the defaults, so a test can replace `bodyText` too. A null value is
    // sent as JSON null, which is a different input from leaving the key out.
    for (auto& [k, v] : extra.items()) args[k] = v;
    return app.call("send_auto_reply", args, std::chrono::seconds(60));
  }
  // Reads the file afresh on each call, so it shows what the command wrote to disk. Indexing the
  // loaded copy creates an empty record for an unknown account: a zero count and an empty sender
  // set therefore do not tell "given back" from "no record at all".
  send::AccountAutoReplyState ledger(const std::string& account) {
    auto loaded = send::load_auto_reply_state(app.data_dir() / "auto_reply_state.json");
    return loaded.state.accounts[account];
  }
  std::size_t log_lines(std::string_view needle) { return test::count_log_lines(app.data_dir(), needle); }

  test::HeadlessApp app;
  std::vector<Account> accounts;
};

// ---- checks before anything is reserved --------------------------------------------------

TEST_F(SendCommand, RefusalsBeforeTheReservationLeaveNoTrace) {
  add_account("ic", "icloud", "me@example.com", "pass");
  // A password of spaces counts as no password.
  add_account("blank", "icloud", "b@example.com", "   ");
  // An unset send scope and an explicit false are both refused, with the same message.
  add_account("g", "gmail", "g@example.com", "rt", std::nullopt);
  add_account("o", "outlook", "o@example.com", "rt", false);
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"missing", "a@b.c", "Account missing not found"},
      {"blank", "a@b.c", "Account has no stored app password; cannot send."},
      {"g", "a@b.c", "Account is not authorized to send. Reconnect to grant send access."},
      {"o", "a@b.c", "Account is not authorized to send. Reconnect to grant send access."},
      {"ic", "a@b.c, d@e.f", "Recipient address is not a single plain address: a@b.c, d@e.f"},
      {"ic", "Someone <a b@c.d>", "Recipient address is not a single plain address: a b@c.d"},
      {"ic", "<>", "Recipient address is empty"},
      {"ic", " \t ", "Recipient address is empty"},
      {"ic", "a@@b", "Recipient address must contain exactly one '@': a@@b"},
      {"ic", "nobody", "Recipient address must contain exactly one '@': nobody"},
  };
  for (const auto& [account, to, error] : cases) {
    auto r = send(account, to);
    EXPECT_FALSE(r.ok) << to;
    EXPECT_EQ(r.value, error) << to;
  }
  // No ledger file means that no reservation was written, not even one given back later. The
  // missing log lines show that the refusal also comes before the `stage=start` line.
  EXPECT_FALSE(fs::exists(app.data_dir() / "auto_reply_state.json"));
  EXPECT_EQ(log_lines("[tovrand:send]"), 0u);
}

TEST_F(SendCommand, RecipientAndMessageIdHelpers) {
  // With a bracket pair, the text inside it is the address and whatever stands around it is
  // dropped, including the second address on the next line. The helper does not judge the result;
  // the single-address and '@' checks are made by the command.
  EXPECT_EQ(send::bare_recipient_address("  A Person <a@b.c> "), "a@b.c");
  EXPECT_EQ(send::bare_recipient_address("A <a@b.c>, d@e.f"), "a@b.c");
  // The '>' comes before the '<', so there is no pair to take from and the text comes back
  // unchanged.
  EXPECT_EQ(send::bare_recipient_address("x> <a@b.c"), "x> <a@b.c");
  EXPECT_EQ(send::bare_recipient_address("<>"), "");
  EXPECT_EQ(send::ensure_angle_brackets("  <id@x>  "), "<id@x>");
  EXPECT_EQ(send::ensure_angle_brackets("id@x"), "<id@x>");
  // Blank input gives an empty pair, not an empty string, so a caller cannot detect a missing id
  // by testing the result for emptiness.
  EXPECT_EQ(send::ensure_angle_brackets("   "), "<>");
  // Unset optionals are left out of the JSON altogether, not written as null.
  EXPECT_EQ(dump_json(send::serialize_send_auto_reply_result({true, std::nullopt, std::nullopt})), R"({"success":true})");
}

TEST_F(SendCommand, EnvelopeAddressesAreCheckedBeforeAnyConnection) {
  // Settings point SMTP at a closed port: a connection attempt would fail differently.
  EXPECT_EQ(send::send_icloud_mail("me@example.com", "pass", "msg", "me@example.com", "nobody").error(),
            "Invalid recipient address 'nobody': missing '@'");
  // A line break inside an envelope address would end the SMTP command line early and let the rest
  // be read as a new command. The error names the first bad character, here the CR, before the LF
  // is reached.
  EXPECT_EQ(send::send_icloud_mail("me@example.com", "pass", "msg", "me\r\n@example.com", "a@b.c").error(),
            "Invalid from address 'me\r\n@example.com': invalid character U+000D");
}

TEST_F(SendCommand, RemovingAnAccountDropsItsLedgerRecord) {
  add_account("x", "imap", "x@example.com", "pw");
  add_account("y", "imap", "y@example.com", "pw");
  // Reserves directly, without a send. Both accounts get the same sender and time, so the account
  // id is the sole difference and `y` shows that removing `x` leaves other records alone.
  ASSERT_TRUE(test::block_on(send::reserve_auto_reply("x", "a@b.c", 1'700'000'000)));
  ASSERT_TRUE(test::block_on(send::reserve_auto_reply("y", "a@b.c", 1'700'000'000)));
  auto r = app.call("remove_account", {{"id", "x"}});
  ASSERT_TRUE(r.ok) << r.value;
  // Loads the file here because `ledger()` would create the record it is asked for, and the test
  // is about whether the record exists.
  auto loaded = send::load_auto_reply_state(app.data_dir() / "auto_reply_state.json");
  EXPECT_FALSE(loaded.state.accounts.contains("x"));
  EXPECT_TRUE(loaded.state.accounts.contains("y"));
}

TEST_F(SendCommand, AnUnknownProviderIsReservedThenGivenBack) {
  // The provider is looked at after the reservation, unlike the account and recipient checks. That
  // makes this the simplest way to see a full failed run: start is logged, the ledger is reserved,
  // the delivery fails and the reservation is undone.
  add_account("x", "imap", "x@example.com", "pw");
  auto r = send("x", "Pitch <pitch@sender.example>");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Unsupported provider for send: imap");
  EXPECT_EQ(ledger("x").daily_count, 0u);
  EXPECT_TRUE(ledger("x").replied_senders.empty());
  EXPECT_EQ(log_lines("[tovrand:send] stage=start account=x provider=imap to="), 1u);
  EXPECT_EQ(log_lines("[tovrand:send] stage=failed account=x error=Unsupported provider for send: imap"), 1u);
}

// ---- iCloud: SMTP submission and the Sent copy -------------------------------------------

class IcloudSend : public SendCommand {
 protected:
  // Brings up the SMTP server, points the settings at both servers and stores the account `ic`. It
  // may be called again within a test: a new SMTP server replaces the old one while Dovecot stays
  // the same, but `accounts` has to be cleared first or `ic` is stored twice.
  void start(test::SmtpServerOptions options = {}) {
    smtp = std::make_unique<test::SmtpServer>(TOVRAND_SOURCE_DIR, options);
    dovecot.use_in_settings();
    smtp->use_in_settings();
    // One CA bundle for both loopback servers.
    const fs::path bundle = app.data_dir() / "ca-bundle.pem";
    // The temporary stream is closed at the end of this statement, so the bundle is complete on
    // disk before the settings name it.
    std::ofstream(bundle) << test::read_text(dovecot.ca_file()) << test::read_text(smtp->ca_file());
    // Starts from the settings that both `use_in_settings` calls have left and changes just the CA
    // file. Doing this last keeps the combined bundle in force, whatever those calls set.
    Settings s = settings();
    s.extra_ca_file = bundle.string();
    set_settings(s);
    add_account("ic", "icloud", "me@example.com", "pass");
  }
  // Reads the Maildir directly, without going through IMAP. Both `cur` and `new` are searched
  // because a message's place depends on its flags. A folder that does not exist gives an empty
  // list, where a bare `directory_iterator` would throw.
  std::vector<fs::path> sent_copies() {
    std::vector<fs::path> out;
    const fs::path dir = dovecot.config().parent_path() / "home" / "me@example.com" / "Maildir" / ".Sent Messages";
    for (const char* sub : {"cur", "new"})
      if (fs::exists(dir / sub))
        for (auto& e : fs::directory_iterator(dir / sub)) out.push_back(e.path());
    return out;
  }
  // Returns the value of the first matching header, or an empty string. The pattern needs a CRLF
  // before the name, so the very first header of a message is not found, and a folded value is cut
  // at its first line end. `name` goes into the regex unescaped.
  static std::string header(const std::string& message, const std::string& name) {
    std::smatch m;
    if (std::regex_search(message, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n"))) return m[1];
    return {};
  }
  test::Dovecot dovecot;
  std::unique_ptr<test::SmtpServer> smtp;
};

TEST_F(IcloudSend, SubmitsTheExactMessageOverTlsAndFilesAReadCopy) {
  start();
  // The mailbox has to exist beforehand: the append does not create it, as the missing-mailbox
  // test below shows.
  dovecot.doveadm("mailbox create -u me@example.com 'Sent Messages'");
  auto r = send("ic", "Pitch Person <Pitch@Sender.example>", {{"originalMessageId", " orig@sender.example "}});
  ASSERT_TRUE(r.ok) << r.value;
  const std::string msgid = r.value["providerMessageId"];
  EXPECT_TRUE(std::regex_match(msgid, std::regex("<[0-9a-f-]{36}@example\\.com>"))) << msgid;

  auto auths = smtp->auths();
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0].method, "PLAIN");
  EXPECT_TRUE(auths[0].tls);
  auto msgs = smtp->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].tls);
  EXPECT_EQ(msgs[0].from, "me@example.com");
  EXPECT_EQ(msgs[0].to, std::vector<std::string>{"Pitch@Sender.example"});

  // The submitted bytes are the built message: rebuild it from its own boundary, id and date.
  const std::string& data = msgs[0].data;
  // `b` holds iterators into `data`, which itself refers into `msgs`, so both must stay alive and
  // unchanged while the match is used.
  std::smatch b;
  ASSERT_TRUE(std::regex_search(data, b, std::regex("boundary=\"alt_([0-9a-f]{32})\"")));
  // No subject was passed to the command, so its fallback `Re: your message` is expected. Date and
  // id are copied from the message itself; the comparison proves the layout around them, not their
  // values.
  send::MimeInput in{"me@example.com", "Pitch@Sender.example", "Re: your message", "No thanks, really.",
                     "<orig@sender.example>", msgid, header(data, "Date")};
  auto expected = send::build_auto_reply_mime_with_boundary(in, b[1].str());
  ASSERT_TRUE(expected);
  EXPECT_EQ(data, *expected);
  EXPECT_EQ(header(data, "In-Reply-To"), "<orig@sender.example>");

  auto copies = sent_copies();
  ASSERT_EQ(copies.size(), 1u);
  // `S` is Maildir's seen flag: the copy was appended as already read, so it does not show up as
  // new mail.
  EXPECT_TRUE(copies[0].filename().string().ends_with(":2,S")) << copies[0];
  std::string stored = test::read_text(copies[0]), want = *expected;
  // The mail store may keep bare LF line ends while the message was built with CRLF, so both sides
  // are brought to LF before they are compared.
  auto lf = [](std::string s) { return std::regex_replace(s, std::regex("\r\n"), "\n"); };
  EXPECT_EQ(lf(stored), lf(want));

  EXPECT_TRUE(ledger("ic").replied_senders.contains("pitch@sender.example"));
  EXPECT_EQ(log_lines("[tovrand:send] stage=done account=ic provider_id=<"), 1u);
  EXPECT_EQ(log_lines("Sent append failed"), 0u);
}

TEST_F(IcloudSend, LoginMechanismIsUsedWhenItIsTheOnlyOneOffered) {
  test::SmtpServerOptions o;
  // With PLAIN on offer the previous test sees PLAIN chosen; taking it away leaves LOGIN as the
  // one usable method.
  o.methods = {"LOGIN"};
  start(o);
  dovecot.doveadm("mailbox create -u me@example.com 'Sent Messages'");
  auto r = send("ic", "a@b.example");
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_EQ(smtp->auths().size(), 1u);
  EXPECT_EQ(smtp->auths()[0].method, "LOGIN");
}

TEST_F(IcloudSend, AMissingSentMailboxOrDovecotDownIsLoggedAndTheReplyStillCounts) {
  start();
  auto r = send("ic", "first@b.example");  // no "Sent Messages" mailbox
  ASSERT_TRUE(r.ok) << r.value;
  // The copy is filed after the server has accepted the message. Its failure must not turn into a
  // failed command, since giving the reservation back would allow a second reply to the same
  // sender.
  EXPECT_EQ(log_lines("[tovrand:send] icloud Sent append failed: APPEND to Sent failed:"), 1u);
  dovecot.stop();
  // A different recipient keeps this send apart from the first one in the ledger's sender set.
  r = send("ic", "second@b.example");
  ASSERT_TRUE(r.ok) << r.value;
  // The shorter needle matches both failures, whichever IMAP step they stopped at: one from the
  // missing mailbox and one from the stopped server.
  EXPECT_EQ(log_lines("[tovrand:send] icloud Sent append failed:"), 2u);
  EXPECT_EQ(smtp->messages().size(), 2u);
  EXPECT_EQ(ledger("ic").daily_count, 2u);
}

TEST_F(IcloudSend, ServersThatCannotBeTrustedAreRefusedBeforeAuthentication) {
  // Each failure is said in words: the library's error code never shows.
  struct Case {
    test::SmtpServerOptions options;
    // The complete error text expected, not a numeric code.
    std::string code;
  };
  test::SmtpServerOptions no_tls, wrong_name, cram;
  no_tls.starttls = false;
  wrong_name.host = "127.0.0.2";  // the certificate names 127.0.0.1 and localhost only
  cram.methods = {"CRAM-MD5"};
  for (const auto& [options, code] :
       std::vector<Case>{{no_tls, "SMTP send: STARTTLS not supported"},
                         {wrong_name, "SMTP send: SSL: no alternative certificate subject name matches target host name '127.0.0.2'"},
                         {cram, "SMTP send: the server offers no login method Tovrand can use (PLAIN or LOGIN)"}}) {
    // `start` adds `ic` on each pass, so the list is emptied to keep the account single.
    accounts.clear();
    start(options);
    auto r = send("ic", "pitch@b.example");
    EXPECT_FALSE(r.ok) << code;
    const std::string error = r.value;
    EXPECT_EQ(error, code);
    // The server also records logins it turns down, as the wrong-password test shows, so an empty
    // list means that no credentials reached it. For the server without STARTTLS this proves there
    // is no fallback to a plain-text login.
    EXPECT_TRUE(smtp->auths().empty()) << code;
    EXPECT_TRUE(smtp->messages().empty()) << code;
    EXPECT_TRUE(ledger("ic").replied_senders.empty()) << code;
  }
  // The three passes share one app and therefore one log, so the count is the sum over the cases.
  EXPECT_EQ(log_lines("[tovrand:send] stage=failed account=ic error=SMTP send: "), 3u);
}

TEST_F(IcloudSend, AWrongPasswordFailsAndGivesTheReservationBack) {
  start();
  // `start` stored the right password; the account is replaced under the same id, which leaves the
  // server and the settings as they were.
  accounts.clear();
  add_account("ic", "icloud", "me@example.com", "wrong");
  auto r = send("ic", "pitch@b.example");
  EXPECT_FALSE(r.ok);
  // The server's own refusal, in its words.
  EXPECT_EQ(std::string(r.value), "SMTP send: Login denied; the server answered \"535 Invalid username or password\"");
  ASSERT_EQ(smtp->auths().size(), 1u);
  EXPECT_TRUE(smtp->auths()[0].tls);
  EXPECT_EQ(ledger("ic").daily_count, 0u);
}

TEST_F(IcloudSend, AStalledServerTimesOut) {
  test::SmtpServerOptions o;
  o.stall = true;
  start(o);
  // Has to be set before the send. Two seconds is far below the 60 passed to `app.call`, so the
  // failure comes from the SMTP side and not from the wait for the reply.
  send::set_smtp_timeout_for_tests(std::chrono::seconds(2));
  auto r = send("ic", "pitch@b.example");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(std::string(r.value).starts_with("SMTP send: ")) << r.value;
  EXPECT_TRUE(ledger("ic").replied_senders.empty());
}

// ---- Gmail ---------------------------------------------------------------------------

class GmailSend : public SendCommand {
 protected:
  // The base SetUp goes first because it replaces the whole settings object; run later, it would
  // undo `install_settings`. The token `rt` is given to the fake and to the account alike,
  // otherwise no access token could be obtained.
  void SetUp() override {
    SendCommand::SetUp();
    google.install_settings();
    google.add_refresh_token("rt");
    add_account("g", "gmail", "me@gmail.example", "rt");
  }
  // The body of the latest send request, or a null value when none was posted, so a missing
  // request shows up as a size of 0 and not as a parse error.
  Json last_send_body() {
    auto reqs = google.requests_to("/messages/send", "POST");
    return reqs.empty() ? Json() : Json::parse(reqs.back().body);
  }
  test::FakeGoogle google;
};

TEST_F(GmailSend, SendsTheMessageUnpaddedWithThreadIdOnlyWhenGiven) {
  const std::string thread = google.add_message({.raw = test::rfc822({"From: pitch@sender.example"})});
  // A thread id of spaces counts as absent: the body must hold `raw` alone, with no empty
  // `threadId`.
  auto r = send("g", "pitch@sender.example", {{"threadId", "   "}, {"originalMessageId", "<o@s.example>"}});
  ASSERT_TRUE(r.ok) << r.value;
  Json body = last_send_body();
  ASSERT_EQ(body.size(), 1u);
  const std::string raw = body["raw"];
  // Gmail expects the URL-safe base64 alphabet, which has '-' and '_' in place of '+' and '/'; the
  // '=' padding is left off as well.
  EXPECT_EQ(raw.find_first_of("=+/"), std::string::npos);
  auto sent = google.message(r.value["providerMessageId"]);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->raw.starts_with("From: me@gmail.example\r\nTo: pitch@sender.example\r\n"));
  EXPECT_NE(sent->raw.find("\r\nIn-Reply-To: <o@s.example>\r\n"), std::string::npos);
  // Encodes what the fake stored and compares it with the request, so the two checks together
  // cover both the decoded message and its exact encoding.
  EXPECT_EQ(raw, test::base64url(sent->raw, false));

  r = send("g", "other@sender.example", {{"threadId", thread}});
  ASSERT_TRUE(r.ok) << r.value;
  body = last_send_body();
  EXPECT_EQ(body["threadId"], thread);
  EXPECT_EQ(body.begin().key(), "raw");
}

TEST_F(GmailSend, AnAnswerWithoutIdIsASuccessWithoutProviderId) {
  // Answers the send call alone; returning `nullopt` leaves other requests, such as the token
  // exchange, to the fake's normal handling.
  google.set_override([](const test::FakeRequest& req) -> std::optional<test::FakeResponse> {
    if (req.path.ends_with("/messages/send")) return test::FakeResponse::json(200, "{}");
    return std::nullopt;
  });
  auto r = send("g", "pitch@sender.example");
  ASSERT_TRUE(r.ok) << r.value;
  // The reply went out, so the missing id is no error: the key is simply left out of the result.
  EXPECT_EQ(dump_json(r.value), R"({"success":true})");
  EXPECT_EQ(log_lines("[tovrand:send] stage=done account=g provider_id="), 1u);
}

TEST_F(GmailSend, ARefusalIsReportedAndTheReservationGivenBack) {
  google.set_override([](const test::FakeRequest& req) -> std::optional<test::FakeResponse> {
    if (req.path.ends_with("/messages/send")) return test::FakeResponse{401, "nope", "text/plain"};
    return std::nullopt;
  });
  auto r = send("g", "pitch@sender.example");
  EXPECT_FALSE(r.ok);
  // The message is built from the status code, its reason phrase and the response body as
  // received.
  EXPECT_EQ(r.value, "Gmail send 401 Unauthorized: nope");
  EXPECT_EQ(log_lines("[tovrand:send] stage=failed account=g error=Gmail send 401 Unauthorized: nope"), 1u);
  EXPECT_EQ(ledger("g").daily_count, 0u);
  EXPECT_TRUE(ledger("g").replied_senders.empty());
}

// A send the service answered with a server error may have gone out: it is not posted
// again and the failure is the command's answer. Only a refusal that says the send was not
// taken (429, a Retry-After) is tried again.
TEST_F(GmailSend, ASendIsPostedAgainOnlyWhenTheServiceSaysItWasNotTaken) {
  // `answers` are served in order, one per post, and later posts succeed. `posts` is the number of
  // requests expected in total, so 1 means no retry. `503 twice` queues a second failure that must
  // stay unused.
  struct Row {
    const char* name;
    std::vector<test::FakeResponse> answers;  // then 200 with an id
    std::size_t posts;
    std::string outcome;  // "" for success
  };
  test::FakeResponse busy{503, R"({"error":{"code":503,"message":"Backend Error"}})"};
  test::FakeResponse busy_wait = busy;
  // A wait of 0 seconds still marks the answer as one to retry, without slowing the test down.
  busy_wait.headers.emplace_back("Retry-After", "0");
  test::FakeResponse throttled{429, R"({"error":{"code":429,"message":"Too many"}})"};
  // Even with a Retry-After, a 504 is not retried: a gateway that gave up waiting cannot say
  // whether the service behind it took the message.
  test::FakeResponse gateway_wait = test::FakeResponse::json(504, "{}");
  gateway_wait.headers.emplace_back("Retry-After", "0");
  const std::vector<Row> rows = {
      {"503 twice", {busy, busy}, 1, R"(Gmail send 503 Service Unavailable: {"error":{"code":503,"message":"Backend Error"}})"},
      {"500", {test::FakeResponse::json(500, "{}")}, 1, "Gmail send 500 Internal Server Error: {}"},
      {"429", {throttled}, 2, ""},
      {"503 with Retry-After", {busy_wait}, 2, ""},
      {"504 with Retry-After", {gateway_wait}, 1, "Gmail send 504 Gateway Timeout: {}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<std::size_t> posts{0};
    // The override refers to this pass's `posts` and `row`, so it must be replaced before the next
    // send, as the next pass does. For `429` the first post has n = 0 and gets the 429, the second
    // has n = 1, past the one queued answer, and gets the id: two posts and a success.
    google.set_override([&](const test::FakeRequest& req) -> std::optional<test::FakeResponse> {
      if (!req.path.ends_with("/messages/send")) return std::nullopt;
      std::size_t n = posts++;
      if (n < row.answers.size()) return row.answers[n];
      return test::FakeResponse::json(200, R"({"id":"sent-1"})");
    });
    // The row's index goes into the address (`pitch-0`, `pitch-1` and so on), so a sender recorded
    // by a successful row is not met again by a later one.
    auto r = send("g", std::string("pitch-") + std::to_string(&row - rows.data()) + "@sender.example");
    EXPECT_EQ(posts.load(), row.posts);
    if (row.outcome.empty()) {
      EXPECT_TRUE(r.ok) << r.value;
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.value, row.outcome);
    }
  }
}

// ---- Outlook -------------------------------------------------------------------------

class OutlookSend : public SendCommand {
 protected:
  // As for Gmail, the base SetUp comes first so that it does not overwrite the fake's settings.
  void SetUp() override {
    SendCommand::SetUp();
    graph.use_in_settings();
    graph.add_refresh_token("rt");
    add_account("o", "outlook", "me@outlook.example", "rt");
    // The Message-ID holds characters that break a careless lookup: a single quote ends an OData
    // string unless doubled, and '&' and '#' cut a query string unless percent-encoded. The
    // message is found only if both are handled.
    original = graph.add_message({.internet_message_id = "<o'k&#1@sender.example>", .from_address = "pitch@sender.example"});
  }
  // Method and path of the Graph calls in order of arrival, cut to start at `/me/`:
  // `/v1.0/me/messages` becomes `/me/messages`. Token requests lack `/v1.0/` and are skipped. A
  // Graph path without `/me/` would make `substr` throw.
  std::vector<std::string> graph_calls() {
    std::vector<std::string> out;
    for (auto& r : graph.requests())
      if (r.path.find("/v1.0/") != std::string::npos) out.push_back(r.method + " " + r.path.substr(r.path.find("/me/")));
    return out;
  }
  test::FakeGraph graph;
  std::string original;
};

TEST_F(OutlookSend, CreatesPatchesAttachesAndSendsAReplyDraft) {
  auto r = send("o", "Pitch <pitch@sender.example>", {{"originalMessageId", "o'k&#1@sender.example"}});
  ASSERT_TRUE(r.ok) << r.value;
  auto drafts = graph.drafts();
  ASSERT_EQ(drafts.size(), 1u);
  const auto& [id, draft] = *drafts.begin();
  EXPECT_EQ(r.value["providerMessageId"], id);
  EXPECT_EQ(draft.reply_to, original);
  EXPECT_TRUE(draft.sent);
  // The order matters: recipients, body and logo have to be on the draft before the send, because
  // the draft can no longer be changed once it is out.
  EXPECT_EQ(graph_calls(), (std::vector<std::string>{"GET /me/messages", "POST /me/messages/" + original + "/createReply",
                                                     "PATCH /me/messages/" + id, "POST /me/messages/" + id + "/attachments",
                                                     "POST /me/messages/" + id + "/send"}));
  ASSERT_EQ(draft.patches.size(), 1u);
  Json patch = Json::parse(draft.patches[0]);
  // Compares the raw text as well as the parsed value, which pins the order of the keys and the
  // unescaped HTML.
  EXPECT_TRUE(draft.patches[0].starts_with(R"({"bccRecipients":[],"body":{"content":"<!DOCTYPE html><html><)"));
  EXPECT_EQ(patch["body"]["content"], send::auto_reply_html("No thanks, really."));
  patch.erase("body");
  // The empty lists are sent on purpose: `createReply` fills in recipients from the original
  // message, and the patch must leave the given address as the sole one.
  EXPECT_EQ(dump_json(patch),
            R"({"bccRecipients":[],"ccRecipients":[],"internetMessageHeaders":[{"name":"x-auto-response-suppress",)"
            R"("value":"All"},{"name":"x-tovrand-auto","value":"1"}],"replyTo":[],"subject":"Re: your message",)"
            R"("toRecipients":[{"emailAddress":{"address":"pitch@sender.example"}}]})");
  ASSERT_EQ(draft.attachments.size(), 1u);
  EXPECT_EQ(draft.attachments[0], R"({"@odata.type":"#microsoft.graph.fileAttachment","contentBytes":")" +
                                      send::base64_encode(send::auto_reply_logo_png()) +
                                      R"(","contentId":"tovrand-logo","contentType":"image/png","isInline":true,"name":"tovrand.png"})");
  // These posts have no body. The explicit zero length is needed because a server may turn down a
  // POST that states no length.
  for (auto& req : graph.requests())
    if (req.path.ends_with("/createReply") || req.path.ends_with("/send")) EXPECT_EQ(req.header("Content-Length"), "0");
}

TEST_F(OutlookSend, ARefusedLogoIsLoggedAndTheReplyStillGoesOut) {
  graph.set_interceptor([](const test::FakeRequest& req) -> std::optional<test::FakeResponse> {
    if (req.path.ends_with("/attachments")) return test::FakeResponse::json(413, R"({"error":{"code":"TooLarge"}})");
    return std::nullopt;
  });
  // The id is given with its brackets here and without them in the previous test; both forms find
  // the message.
  auto r = send("o", "pitch@sender.example", {{"originalMessageId", "<o'k&#1@sender.example>"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(graph.drafts().begin()->second.sent);
  EXPECT_EQ(log_lines("[tovrand:send] outlook inline logo attach failed 413 Payload Too Large: "), 1u);
}

TEST_F(OutlookSend, LookupsThatFindNothingOrHaveNoIdFailAndGiveBack) {
  auto r = send("o", "pitch@sender.example", {{"originalMessageId", "<nobody@sender.example>"}});
  EXPECT_EQ(r.value, "Original message not found; cannot reply");
  EXPECT_TRUE(graph.drafts().empty());
  EXPECT_TRUE(graph.requests_matching("POST", "createReply").empty());

  r = send("o", "pitch@sender.example");  // originalMessageId missing
  EXPECT_EQ(r.value, "Missing original message id for Outlook reply");
  r = send("o", "pitch@sender.example", {{"originalMessageId", nullptr}});
  EXPECT_EQ(r.value, "Missing original message id for Outlook reply");
  // An empty string counts as present, unlike null or a missing key, so it fails later and with
  // another error.
  r = send("o", "pitch@sender.example", {{"originalMessageId", ""}});  // passed on to the lookup
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.value, "Missing original message id for Outlook reply");
  EXPECT_EQ(ledger("o").daily_count, 0u);
  // Even a missing id is noticed after the reservation, so the four sends each log a failure, and
  // the count of 0 above shows that none kept its place.
  EXPECT_EQ(log_lines("[tovrand:send] stage=failed account=o"), 4u);
}

// The page answers an Outlook message by what its record carries as messageId: the Graph
// id. The reply goes to that message without a Message-ID lookup; an id Graph does not
// know fails at createReply and gives the reservation back. The fake's message carries
// Outlook.com's trace headers, so the record reads as authenticated, as a reply needs.
TEST_F(OutlookSend, RepliesByTheGraphIdOfTheRecord) {
  const std::string from = "Dana Reyes <dana@growthly.example>";
  const std::string raw = test::make_mime(from, "me@outlook.example", "Quick idea", "<pitch-1@growthly.example>");
  const std::string id = graph.add_message({.raw = raw, .internet_message_id = "<pitch-1@growthly.example>",
                                            .from_address = "dana@growthly.example"});
  // The record's `message_id` is the Graph id passed in, not the Message-ID header of `raw`; the
  // reply below depends on that.
  auto record = mail::build_outlook_message(raw, id, false, std::nullopt, "o");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->message_id, id);
  EXPECT_EQ(record->inbound_authenticated, true);

  // Forgets earlier requests, so that the first call listed below is the first one this reply
  // made. A `GET` there would mean a needless lookup.
  graph.clear_requests();
  auto r = send("o", from, {{"originalMessageId", *record->message_id}});
  ASSERT_TRUE(r.ok) << r.value;
  const auto drafts = graph.drafts();
  ASSERT_EQ(drafts.size(), 1u);
  const auto& [draft_id, draft] = *drafts.begin();
  EXPECT_EQ(draft.reply_to, id);
  EXPECT_TRUE(draft.sent);
  ASSERT_FALSE(graph_calls().empty());
  EXPECT_EQ(graph_calls().front(), "POST /me/messages/" + id + "/createReply");
  EXPECT_EQ(ledger("o").daily_count, 1u);

  graph.clear_requests();
  r = send("o", "other@growthly.example", {{"originalMessageId", "AAMk-unknown"}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.value.get<std::string>().starts_with("createReply 404 Not Found: ")) << r.value;
  // The space makes the id unfit for a URL path. It is refused before any request, which is why
  // the list below holds just the call for `AAMk-unknown`.
  r = send("o", "other@growthly.example", {{"originalMessageId", "AAMk 1"}});
  EXPECT_EQ(r.value, "Invalid Outlook message id");
  EXPECT_EQ(graph_calls(), std::vector<std::string>{"POST /me/messages/AAMk-unknown/createReply"});
  // Still 1 from the successful reply: both failures gave their reservation back.
  EXPECT_EQ(ledger("o").daily_count, 1u);
}

TEST_F(OutlookSend, AFailedPatchDeletesTheDraft) {
  graph.set_interceptor([](const test::FakeRequest& req) -> std::optional<test::FakeResponse> {
    if (req.method == "PATCH") return test::FakeResponse::json(500, R"({"error":{"code":"ErrorInternalServerError"}})");
    return std::nullopt;
  });
  auto r = send("o", "pitch@sender.example", {{"originalMessageId", "<o'k&#1@sender.example>"}});
  EXPECT_EQ(r.value, R"(Draft patch 500 Internal Server Error: {"error":{"code":"ErrorInternalServerError"}})");
  EXPECT_TRUE(graph.drafts().empty());
  // The send was not attempted yet, so the half-finished draft cannot have gone out and is removed
  // from the mailbox.
  EXPECT_EQ(graph.requests_matching("DELETE", "/messages/").size(), 1u);
  EXPECT_TRUE(graph.requests_matching("POST", "/send").empty());
  EXPECT_TRUE(ledger("o").replied_senders.empty());
}

// Graph's send of the draft answered 503: posted once, the failure shown, and the draft is
// left alone (the reply may have gone out with it).
TEST_F(OutlookSend, ADraftSendAnswered503IsNotPostedAgain) {
  std::atomic<int> sends{0};
  graph.set_interceptor([&](const test::FakeRequest& req) -> std::optional<test::FakeResponse> {
    // The counter goes up for posts to `/send` alone, since `&&` stops before it for other
    // requests. A second post would be answered 503 as well and a third let through, so a retry
    // would show in the count.
    if (req.method == "POST" && req.path.ends_with("/send") && ++sends <= 2)
      return test::FakeResponse::json(503, R"({"error":{"code":"ServiceUnavailable"}})");
    return std::nullopt;
  });
  auto r = send("o", "pitch@sender.example", {{"originalMessageId", "<o'k&#1@sender.example>"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, R"(Draft send 503 Service Unavailable: {"error":{"code":"ServiceUnavailable"}})");
  EXPECT_EQ(sends.load(), 1);
  EXPECT_TRUE(graph.requests_matching("DELETE", "/messages/").empty());
  // The reservation is given back here too, although the draft is kept.
  EXPECT_TRUE(ledger("o").replied_senders.empty());
}

}  // namespace
