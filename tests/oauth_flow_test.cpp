// The first half of the browser sign-in: state and PKCE values, the authorization URL, the
// redirect request's parameters, and the loopback listener driven with real connections.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <set>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>

#include "accounts/oauth.hpp"
#include "accounts/oauth_listener.hpp"
#include "support/fake_oauth_app.hpp"
#include "util/clock.hpp"

using namespace tovrand;
using tcp = boost::asio::ip::tcp;

namespace {

// Tests compare the whole reply with this text, so a changed status line, an extra header or a
// body in the listener's 404 makes them fail.
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// Sends `request` on a fresh connection and reads until the server closes (receive
// time-out 20 s). Returns nullopt when the connection could not be made.
std::optional<std::string> raw_exchange(std::uint16_t port, const std::string& request) {
  // The context is never run. Everything below is a blocking call, so the helper needs no event
  // loop and can sit in a thread of its own, as the silent-connection test has it do.
  boost::asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
  if (ec) return std::nullopt;
  timeval tv{20, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // An empty request sends nothing and goes straight to reading. A write error is not checked: the
  // first read overwrites `ec`, so an answer is still collected if the server stopped taking input
  // early.
  if (!request.empty()) boost::asio::write(s, boost::asio::buffer(request), ec);
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
    out.append(buf.data(), n);
    // End of stream and every other error leave the loop alike, and whatever arrived before is
    // returned. An empty string therefore means connected but given no bytes, while nullopt means
    // not connected at all; the tests rely on that difference.
    if (ec) break;
  }
  return out;
}

// Any connect error counts as refusal. When the connect succeeds, the probe is itself a connection
// that closes on return without sending anything, so a listener that is still running has to
// survive it.
bool port_refuses(std::uint16_t port) {
  boost::asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
  return static_cast<bool>(ec);
}

std::string state_of(const std::string& url) { return test::url_query(url)["state"]; }

// A clock that moves only when the test says so; a sleep waits (really) until it has.
class SteppedClock : public Clock {
 public:
  std::int64_t wall_ms() const override { return wall_.load(); }
  std::int64_t steady_ms() const override { return steady_.load(); }
  Task<void> sleep(std::chrono::milliseconds d) override {
    // The deadline is fixed from the steady time when the sleep begins, so only later advances
    // count. A 5,000 ms sleep begun at 5,000,000 ends once the clock reads 5,005,000, which takes
    // ten steps of 500.
    const std::int64_t target = steady_.load() + d.count();
    auto ex = co_await asio::this_coro::executor;
    while (steady_.load() < target) {
      // The one-millisecond timer is real. Waiting on it suspends the coroutine, so other work on
      // the same executor goes on while the test's time stands still; a plain loop would block
      // that executor.
      asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  // The two values are changed one after the other, so a reader on another thread may for a moment
  // see the wall time moved and the steady time not yet.
  void advance(std::chrono::milliseconds d) {
    wall_ += d.count();
    steady_ += d.count();
  }

 private:
  // Atomic because the test thread advances the values while sleeping coroutines may read them
  // from another thread. The tests here use only differences from the steady starting value.
  std::atomic<std::int64_t> wall_{1'700'000'000'000}, steady_{5'000'000};
};

}  // namespace

// ---- state, verifier, challenge -----------------------------------------------------------

TEST(OAuthPkce, StateAndVerifierAreUniformDrawsFromTheirAlphabets) {
  const std::string state_set = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string verifier_set = state_set + "-._~";
  std::set<char> seen_state, seen_verifier;
  std::set<std::string> states;
  // With 9,600 draws over 62 characters, each is expected about 155 times, and 19,200 over 66
  // gives about 290. A character missing by chance is practically impossible, so the set sizes
  // below are stable checks despite the random input.
  for (int i = 0; i < 300; ++i) {
    auto s = gmail_oauth_state();
    auto v = outlook_pkce_verifier();
    ASSERT_EQ(s.size(), 32u);
    ASSERT_EQ(v.size(), 64u);
    for (char c : s) ASSERT_NE(state_set.find(c), std::string::npos) << s;
    for (char c : v) ASSERT_NE(verifier_set.find(c), std::string::npos) << v;
    seen_state.insert(s.begin(), s.end());
    seen_verifier.insert(v.begin(), v.end());
    states.insert(s);
  }
  // 9,600 and 19,200 draws: every character shows up.
  EXPECT_EQ(seen_state.size(), 62u);
  EXPECT_EQ(seen_verifier.size(), 66u);
  EXPECT_EQ(states.size(), 300u);
  // Equal addresses show that both providers' names stand for one function, so the checks made
  // above through one name hold for the other. A separate implementation for one provider would
  // need its own loop.
  EXPECT_EQ(&outlook_oauth_state, &gmail_oauth_state);
  EXPECT_EQ(&outlook_pkce_verifier, &gmail_pkce_verifier);
}

TEST(OAuthPkce, ChallengeIsS256InBase64UrlWithoutPadding) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto c = pkce_challenge(gmail_pkce_verifier());
  // SHA-256 gives 32 bytes, or 256 bits. At six bits a character that is 42 full characters and a
  // part, hence 43; padded Base64 would have a 44th, the equals sign.
  EXPECT_EQ(c.size(), 43u);
  EXPECT_EQ(c.find_first_of("+/="), std::string::npos);
}

// ---- authorization URL ---------------------------------------------------------------------

TEST(OAuthUrl, AuthorizationUrlsAreExact) {
  // The settings outlive this test, so the old ones are kept and put back at the end. The checks
  // in between are EXPECT, not ASSERT, because a failed ASSERT would return before the restore.
  Settings saved = settings();
  Settings s = saved;
  s.google_auth_url = "https://accounts.example/o/oauth2/v2/auth";
  s.google_client_id = "1234-abc.apps.example";
  s.ms_authority_base = "https://login.example/consumers/oauth2/v2.0";
  s.ms_client_id = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
  set_settings(s);

  // These lengths are of the plain text, before escaping. Google's three scopes have 44, 42 and 49
  // characters, 135 together, and two separating spaces make 137. Microsoft's five add up to 171,
  // plus four spaces.
  EXPECT_EQ(oauth_scope_text(OAuthProvider::Google).size(), 137u);
  EXPECT_EQ(oauth_scope_text(OAuthProvider::Microsoft).size(), 175u);
  // The host differs by provider: a literal loopback address for Google, the name localhost for
  // Microsoft. Neither has a trailing slash.
  EXPECT_EQ(oauth_redirect_uri(OAuthProvider::Google, 50123), "http://127.0.0.1:50123");
  EXPECT_EQ(oauth_redirect_uri(OAuthProvider::Microsoft, 50123), "http://localhost:50123");

  // The whole string is compared, so parameter order matters as well as content. Spaces must
  // become %20 rather than a plus, and colons and slashes inside values are escaped. The
  // configured Google address is used as it is, with the query added.
  EXPECT_EQ(oauth_authorization_url(OAuthProvider::Google, "http://127.0.0.1:50123",
                                    "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM", "AbC123xyz"),
            "https://accounts.example/o/oauth2/v2/auth?client_id=1234-abc.apps.example"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A50123&response_type=code"
            "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.modify%20"
            "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.send%20"
            "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcontacts.readonly"
            "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256"
            "&state=AbC123xyz&access_type=offline&prompt=select_account%20consent");
  // Here the setting is only a base, and /authorize is appended to it. Lasting access is asked for
  // through the offline_access scope, where Google's URL has access_type=offline, and the prompt
  // leaves out consent.
  EXPECT_EQ(oauth_authorization_url(OAuthProvider::Microsoft, "http://localhost:50123",
                                    "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM", "AbC123xyz"),
            "https://login.example/consumers/oauth2/v2.0/authorize?client_id=0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A50123&response_type=code"
            "&scope=https%3A%2F%2Fgraph.microsoft.com%2FUser.Read%20https%3A%2F%2Fgraph.microsoft.com%2FMail.ReadWrite"
            "%20https%3A%2F%2Fgraph.microsoft.com%2FMail.Send%20https%3A%2F%2Fgraph.microsoft.com%2FContacts.Read"
            "%20offline_access"
            "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256"
            "&state=AbC123xyz&prompt=select_account");
  set_settings(saved);
}

// ---- the redirect request ------------------------------------------------------------------

TEST(OAuthCallbackParam, ReadsTheFirstMatchingQueryPiece) {
  struct Row {
    const char* name;
    std::string request;
    const char* param;
    // Nullopt and an empty string are different results: nullopt when no usable value is found,
    // empty when the deciding piece has nothing after its equals sign.
    std::optional<std::string> want;
  };
  // The rows fix these rules: the target is the second word of the request, its query is cut at
  // each ampersand, and the first piece starting with the name and an equals sign decides. So
  // codex=1 and a bare code are passed over, but an empty code= stops the search even with code=x
  // behind it. Malformed escapes stay as written, while a value that decodes to invalid UTF-8 is
  // dropped.
  const std::vector<Row> rows = {
      {"slash decoded", "GET /?code=a%2Fb&state=s HTTP/1.1", "code", "a/b"},
      {"plus stays plus", "GET /?code=a+b HTTP/1.1", "code", "a+b"},
      {"bad escape passes through", "GET /?code=%ZZ HTTP/1.1", "code", "%ZZ"},
      {"short escape passes through", "GET /?code=ab%4 HTTP/1.1", "code", "ab%4"},
      {"lower-case hex, UTF-8", "GET /?code=%e2%9c%93 HTTP/1.1", "code", "\xE2\x9C\x93"},
      {"not UTF-8 after decoding", "GET /?code=%FF&state=s HTTP/1.1", "code", std::nullopt},
      {"first piece decides", "GET /?code=&code=x HTTP/1.1", "code", ""},
      {"name must be followed by =", "GET /?codex=1&code=2 HTTP/1.1", "code", "2"},
      {"bare name is not a value", "GET /?code&code=2 HTTP/1.1", "code", "2"},
      {"state before code, any path", "GET /callback/x?state=s&code=c HTTP/1.1", "code", "c"},
      {"method ignored", "WHATEVER /?code=c", "code", "c"},
      {"no query", "GET /favicon.ico HTTP/1.1", "code", std::nullopt},
      {"one word only", "GET", "code", std::nullopt},
      {"second ? ends the query", "GET /?a=1?code=2 HTTP/1.1", "code", std::nullopt},
      {"tabs and leading space", "  GET\t/?code=c\tHTTP/1.1", "code", "c"},
      {"no-break space separates words", "GET\xC2\xA0/?code=c HTTP/1.1", "code", "c"},
      {"state exact", "GET /?state=AbC HTTP/1.1", "state", "AbC"},
      {"error value decoded", "GET /?error=access%20denied&state=s HTTP/1.1", "error", "access denied"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(oauth_callback_param(r.request, r.param), r.want);
  }
}

TEST(OAuthRequestText, IllFormedSequencesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(oauth_request_text("GET /?code=a\xFF"), "GET /?code=a" + fffd);
  // A lead byte E0 cannot be followed by 80, so the lead is replaced alone and 80 then counts as a
  // second error.
  EXPECT_EQ(oauth_request_text("\xE0\x80x"), fffd + fffd + "x");           // overlong lead, then a stray byte
  // E2 82 is a proper beginning of a three-byte character, so the unfinished pair yields one
  // replacement, not one per byte.
  EXPECT_EQ(oauth_request_text("ab\xE2\x82"), "ab" + fffd);                // truncated at the end: one
  // ED followed by A0 would encode a surrogate, which UTF-8 forbids. No two of these bytes belong
  // together, so each is replaced separately.
  EXPECT_EQ(oauth_request_text("\xED\xA0\x80"), fffd + fffd + fffd);       // a surrogate
  EXPECT_EQ(oauth_request_text("\xF0\x9F\x98\x80 ok"), "\xF0\x9F\x98\x80 ok");
}

// ---- the listener, driven through the connect commands ------------------------------------

class OAuthListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::testing::internal::CaptureStderr(); }
  // The first call ends the capture and keeps the text; later calls return that same copy. Output
  // written after the first call is not in it, so a test should ask only once the event it waits
  // for has arrived.
  std::string stderr_text() {
    if (capturing_) {
      err_ = ::testing::internal::GetCapturedStderr();
      capturing_ = false;
    }
    return err_;
  }
  // Ends the capture for tests that did not read it. GoogleTest allows one stderr capture at a
  // time, so one left open would break the next test's SetUp.
  void TearDown() override { stderr_text(); }
  std::string start_url() { return t.start("connect_gmail_account"); }

  test::OAuthTestApp t;
  bool capturing_ = true;
  std::string err_;
};

TEST_F(OAuthListenerTest, StrayRequestsGet404AndOnlyADenialWithTheStateEndsTheRun) {
  auto url = start_url();
  ASSERT_FALSE(url.empty());
  auto port = test::redirect_port(url);
  EXPECT_EQ(test::url_query(url)["redirect_uri"], "http://127.0.0.1:" + std::to_string(port));

  // The last target carries the right state, but its code is not UTF-8 once decoded. It counts as
  // having no code and is treated like the other stray requests, instead of ending the run.
  for (const std::string& target :
       std::vector<std::string>{"/favicon.ico", "/", "/?foo=bar", "/?code=%FF&state=" + state_of(url)}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(raw_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), std::string(kNotFound));
  }
  // An ordinary client sees a plain 404 and can come back.
  auto again = test::follow_redirect("http://127.0.0.1:" + std::to_string(port) + "/favicon.ico");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->status, 404);
  EXPECT_TRUE(t.app.shell.events_named("gmail:error").empty());

  // The provider sends the user back with an error and the run's state.
  auto cfg = t.google.config();
  cfg.deny_with = "access_denied";
  t.google.set_config(cfg);
  // The two browser steps are separate: authorize obtains the address the provider redirects to,
  // and follow_redirect then requests it from the listener.
  auto location = test::authorize(url);
  ASSERT_FALSE(location.empty());
  auto denied = test::follow_redirect(location);
  ASSERT_TRUE(denied.has_value()) << denied.error();
  // A denial with the matching state is answered, with an empty 200. That sets it apart from an
  // error with a missing or wrong state, which gets no bytes.
  EXPECT_EQ(denied->status, 200);
  EXPECT_EQ(denied->body, "");
  EXPECT_EQ(denied->header("Content-Length"), "0");

  auto ev = t.wait_event("gmail:error");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, Json("Google denied the request: access_denied"));
  // Checked right after the event with no further wait, so the listener has to be closed before
  // the event goes out. The log line read next must likewise be written before it.
  EXPECT_TRUE(port_refuses(port));
  EXPECT_NE(stderr_text().find("[tovrand:gmail] OAuth failed: Google denied the request: access_denied\n"),
            std::string::npos);
}

TEST_F(OAuthListenerTest, CodeOrErrorWithoutTheRightStateIsClosedUnansweredAndEndsTheRun) {
  struct Row {
    const char* name;
    const char* command;
    const char* event;
    // A function of the state, because the state exists only once the run has started, after this
    // table is built.
    std::string (*target)(const std::string& state);
  };
  const std::vector<Row> rows = {
      {"error without state", "connect_gmail_account", "gmail:error",
       [](const std::string&) { return std::string("/?error=access_denied"); }},
      {"error with another state", "connect_outlook_account", "outlook:error",
       [](const std::string&) { return std::string("/?error=access_denied&state=forged"); }},
      {"code without state", "connect_gmail_account", "gmail:error",
       [](const std::string&) { return std::string("/?code=4%2Fabc"); }},
      {"state differs in case", "connect_outlook_account", "outlook:error",
       [](const std::string& s) {
         std::string flipped = s;
         // Swaps the case of each letter and leaves digits alone: aB3 becomes Ab3. A comparison
         // that ignored case would accept it.
         for (auto& c : flipped) c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
         if (flipped == s) flipped = s + "x";  // all digits: make it differ anyway
         return "/?code=abc&state=" + flipped;
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // All rows share one app and its events pile up. Each event name occurs in two rows, so
    // without counting from here the second wait would be satisfied by the first row's event.
    std::size_t before = t.app.shell.events_named(r.event).size();
    auto url = t.start(r.command);
    ASSERT_FALSE(url.empty());
    auto port = test::redirect_port(url);
    // The empty string demands a connection that was accepted and then closed without a byte. A
    // refused connection gives nullopt and fails the check.
    EXPECT_EQ(raw_exchange(port, "GET " + r.target(state_of(url)) + " HTTP/1.1\r\n\r\n"), std::string());
    auto ev = t.wait_event(r.event, before + 1);
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, Json(std::string(kOAuthStateMismatch)));
    EXPECT_TRUE(port_refuses(port));
  }
  auto err = stderr_text();
  EXPECT_NE(err.find("[tovrand:outlook] OAuth failed: OAuth state mismatch on callback; aborting.\n"), std::string::npos);
  // Two of the rows carried a code. No token request may result, so the state has to be checked
  // before a code is exchanged.
  EXPECT_TRUE(t.google.token_requests().empty());
  EXPECT_TRUE(t.microsoft.token_requests().empty());
}

TEST_F(OAuthListenerTest, RequestIsJudgedOnItsFirstBytesOnly) {
  auto url = start_url();
  auto port = test::redirect_port(url);
  auto state = state_of(url);
  // The code lies beyond what is read of a request without a line feed.
  std::string far = "GET /?pad=" + std::string(13'000, 'a') + "&code=c&state=" + state + " HTTP/1.1\r\n\r\n";
  EXPECT_EQ(raw_exchange(port, far), std::string(kNotFound));
  // Within the first bytes it counts, though no line feed ever comes.
  std::string near = "GET /?code=bogus&state=" + state + "&pad=" + std::string(10'000, 'a');
  auto answer = raw_exchange(port, near);
  ASSERT_TRUE(answer);
  // Only the status line is compared, since headers and a page may follow. The 200 says that the
  // code and state were accepted, not that the sign-in worked: the exchange then fails on the
  // made-up code.
  EXPECT_EQ(answer->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *answer;
  auto ev = t.wait_event("gmail:error");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->get<std::string>().rfind("Token exchange 400 Bad Request: ", 0), 0u) << *ev;
  ASSERT_EQ(t.google.token_requests().size(), 1u);
  // Looks at the first field of the first token request, so it also fixes that code leads the
  // form.
  EXPECT_EQ(t.google.token_requests()[0][0], (std::pair<std::string, std::string>("code", "bogus")));
}

TEST_F(OAuthListenerTest, TwoRunsHaveTheirOwnPortsAndStates) {
  auto first = start_url();
  auto second = start_url();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(test::redirect_port(first), test::redirect_port(second));
  EXPECT_NE(state_of(first), state_of(second));
  // The second run's state means nothing to the first run's listener...
  EXPECT_EQ(raw_exchange(test::redirect_port(first), "GET /?error=x&state=" + state_of(second) + " HTTP/1.1\r\n"),
            std::string());
  ASSERT_TRUE(t.wait_event("gmail:error"));
  // ...and the second run goes on waiting for its own browser.
  EXPECT_FALSE(port_refuses(test::redirect_port(second)));
  auto ok = test::follow_redirect(test::authorize(second));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->status, 200);
  ASSERT_TRUE(t.wait_event("account:added"));
  // The one error is the first run's. A second would mean the mismatch had spilled over into the
  // run that succeeded.
  EXPECT_EQ(t.app.shell.events_named("gmail:error").size(), 1u);
}

TEST_F(OAuthListenerTest, BrowserThatCannotBeOpenedEndsTheRun) {
  Settings s = settings();
  s.google_auth_url = "file:///tmp/not-a-sign-in-page";
  set_settings(s);
  // The command itself still returns null. The failure to open the browser is reported only
  // through the event, so a caller cannot learn of it from the return value.
  ASSERT_EQ(t.app.call("connect_gmail_account").value, Json(nullptr));
  auto ev = t.wait_event("gmail:error");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->get<std::string>().rfind("Open browser: ", 0), 0u) << *ev;
  EXPECT_TRUE(t.app.shell.opened_urls().empty());
}

TEST_F(OAuthListenerTest, GivesUpAfter900Seconds) {
  // Set before the run starts, so that its waiting is counted on this clock. No request is sent,
  // which leaves the deadline as the only way for the run to end.
  auto clock = std::make_shared<ManualClock>();
  set_clock(clock);
  auto url = start_url();
  ASSERT_FALSE(url.empty());
  auto ev = t.wait_event("gmail:error");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, Json(std::string(kOAuthTimedOut)));
  EXPECT_GE(clock->total_slept_ms(), 900'000);
  // The upper bound leaves less than one second of sleep beyond the 900, so a deadline that is
  // overshot or counted twice fails.
  EXPECT_LT(clock->total_slept_ms(), 901'000);
  EXPECT_TRUE(port_refuses(test::redirect_port(url)));
  EXPECT_NE(stderr_text().find("[tovrand:gmail] OAuth failed: Timed out waiting for the OAuth redirect\n"),
            std::string::npos);
}

TEST_F(OAuthListenerTest, SilentConnectionIsAnswered404AfterFiveSeconds) {
  auto clock = std::make_shared<SteppedClock>();
  set_clock(clock);
  auto url = start_url();
  ASSERT_FALSE(url.empty());
  auto port = test::redirect_port(url);
  const std::int64_t t0 = clock->steady_ms();

  // The exchange blocks until the listener closes the connection, so it needs a second thread
  // while this one moves the clock.
  auto answer = std::async(std::launch::async, [port] { return raw_exchange(port, ""); });
  // Let the listener take the connection before time moves.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Minus one stands for no answer yet; it keeps the loop going and makes the ASSERT below fail if
  // the steps run out.
  std::int64_t advanced_when_answered = -1;
  // At most 100 steps of 500 ms, or 50,000 ms of test time. Each step waits up to 50 ms of real
  // time, giving the listener a chance to notice the new time and answer before the next.
  for (int i = 0; i < 100 && advanced_when_answered < 0; ++i) {
    clock->advance(std::chrono::milliseconds(500));
    if (answer.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready)
      advanced_when_answered = clock->steady_ms() - t0;
  }
  ASSERT_GE(advanced_when_answered, 0) << "no answer";
  // Ten steps are the earliest possible answer. The upper bound is loose because the clock may
  // move on several steps before the answer is seen, yet it stays far below the overall 900,000
  // ms.
  EXPECT_GE(advanced_when_answered, 5'000);
  EXPECT_LE(advanced_when_answered, 30'000);  // read deadline, not the overall one
  EXPECT_EQ(answer.get(), std::string(kNotFound));

  // The run is still waiting for its browser.
  EXPECT_TRUE(t.app.shell.events_named("gmail:error").empty());
  EXPECT_FALSE(port_refuses(port));
  EXPECT_EQ(raw_exchange(port, "GET /?error=access_denied&state=" + state_of(url) + " HTTP/1.1\r\n"),
            std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(t.wait_event("gmail:error"));
}

// ---- many connections at once ------------------------------------------------------------

namespace {

// A client connection that sends `first` and then nothing more.
struct Idle {
  // Declared before the socket because members are built in order and the socket needs its
  // context.
  boost::asio::io_context io;
  tcp::socket s{io};
  // The default text has no line feed, so the listener sees a request that has begun but not
  // finished and goes on waiting for the rest.
  explicit Idle(std::uint16_t port, const std::string& first = "GET /?pad") {
    boost::system::error_code ec;
    s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
    EXPECT_FALSE(ec) << ec.message();
    timeval tv{20, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!first.empty()) boost::asio::write(s, boost::asio::buffer(first), ec);
  }
  // Open and unanswered so far: nothing to read and no end of stream.
  bool waiting() {
    char c;
    // A closed connection makes recv return 0 and an answer makes it return 1, so only the
    // would-block error counts as waiting. The call does not block, but it would consume a byte if
    // one were there.
    auto n = ::recv(s.native_handle(), &c, 1, MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // Blocks until the listener closes the connection; what it wrote before that.
  std::string until_closed() {
    std::string out;
    std::array<char, 512> buf;
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
      out.append(buf.data(), n);
      // A reset is taken as a close like end of stream, since a server that closes with input
      // still unread can cause one. Any other error comes back as text in angle brackets, so a
      // comparison with an empty string fails and shows the reason.
      if (ec) return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset ? out : "<" + ec.message() + ">";
    }
  }
};

}  // namespace

// Connections that send nothing (a stray client, a local process holding sockets open) never
// delay the browser: every connection is read on its own, past the cap the oldest goes, and
// the clock never moves in this test, so no read deadline ever frees the listener. A request
// that ends the run (the callback, or a code with a forged state) ends it at once, and the
// idle connections are then closed unanswered.
TEST_F(OAuthListenerTest, IdleConnectionsNeitherHoldUpNorKeepOutTheBrowser) {
  auto clock = std::make_shared<SteppedClock>();
  set_clock(clock);
  struct Row {
    const char* name;
    bool forged;
  };
  for (const Row& row : {Row{"the browser's callback", false}, Row{"a code with a forged state", true}}) {
    SCOPED_TRACE(row.name);
    // Both rows run in the same app, so the forged row waits for one error more than there were
    // before it.
    std::size_t errors_before = t.app.shell.events_named("gmail:error").size();
    auto url = start_url();
    ASSERT_FALSE(url.empty());
    auto port = test::redirect_port(url);

    constexpr std::size_t kOver = 4;
    std::vector<std::unique_ptr<Idle>> idle;
    // The connections are made one after another, so index 0 is the oldest. With a cap of N, N + 4
    // are opened, indexes 0 to 3 are pushed out and N stay open.
    for (std::size_t i = 0; i < kOAuthMaxConnections + kOver; ++i) idle.push_back(std::make_unique<Idle>(port));
    // The oldest ones made room and were closed without an answer; the rest stay open.
    for (std::size_t i = 0; i < kOver; ++i) EXPECT_EQ(idle[i]->until_closed(), "") << i;
    for (std::size_t i = kOver; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->waiting()) << i;

    if (!row.forged) {
      // The cap is already reached, so the browser's own connection is one too many and has to
      // push out another idle one instead of being turned away.
      auto ok = test::follow_redirect(test::authorize(url));
      ASSERT_TRUE(ok.has_value()) << ok.error();
      EXPECT_EQ(ok->status, 200);
      EXPECT_NE(ok->body.find("Connected to Tovrand"), std::string::npos);
      ASSERT_TRUE(t.wait_event("account:added"));
    } else {
      EXPECT_EQ(raw_exchange(port, "GET /?code=abc&state=forged HTTP/1.1\r\n\r\n"), std::string());
      auto ev = t.wait_event("gmail:error", errors_before + 1);
      ASSERT_TRUE(ev);
      EXPECT_EQ(*ev, Json(std::string(kOAuthStateMismatch)));
    }
    // The run is over: whatever was still connected is closed unanswered, and the port is shut.
    for (std::size_t i = kOver; i < idle.size(); ++i) EXPECT_EQ(idle[i]->until_closed(), "") << i;
    EXPECT_TRUE(port_refuses(port));
    t.stop_watchers();
  }
  set_clock(nullptr);
}
