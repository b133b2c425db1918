// The validating proxy over raw sockets: exact replies, the order of its checks, the head
// size limit, credentials, target checks with the blocked list, tunnels (leftover bytes
// first), forwarded http requests, the connection cap and the connection deadline.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "unsubscribe/proxy.hpp"
#include "util/app_log.hpp"
#include "util/base64.hpp"

namespace tovrand::unsub {
namespace {

IpAddress ip(const char* s) { return boost::asio::ip::make_address(s); }

const test::TempDir& log_dir() {
  static test::TempDir d;
  return d;
}
std::string b64(std::string_view s) { return base64::encode(s, base64::Alphabet::Standard, base64::Padding::Required); }
std::string log() { return test::read_text(log_dir().path() / "logs/tovrand.log"); }

TEST(UnsubscribeProxyPieces, RepliesAreExact) {
  EXPECT_EQ(RESPONSE_400.size(), 47u);
  EXPECT_EQ(RESPONSE_403.size(), 79u);
  EXPECT_EQ(RESPONSE_407.size(), 151u);
  EXPECT_EQ(RESPONSE_502.size(), 47u);
  EXPECT_EQ(RESPONSE_200.size(), 39u);
}

TEST(UnsubscribeProxyPieces, ConnectTargets) {
  const std::pair<const char*, const char*> cases[] = {
      {"[::1]:443", "::1 443"},
      {"[::1]", "CONNECT target missing port"},
      {"[::1", "unterminated IPv6 literal in CONNECT target"},
      {"list.test:0443", "list.test 443"},
      {"list.test:65536", "CONNECT target has an invalid port"},
      {"list.test:", "CONNECT target has an invalid port"},
      {"bad host:x", "malformed CONNECT target"},
      {"a/b:443", "malformed CONNECT target"},
      {"list.test\xc2\xa0:443", "malformed CONNECT target"},
      {":443", "empty host"},
      {"list.test.:443", "list.test 443"},
      {"LIST.Test", "CONNECT target missing port"},
      {"0x7f.1:443", "127.0.0.1 443"},
  };
  for (auto [in, want] : cases) {
    auto r = parse_connect_target(in);
    std::string got = r ? r->first + " " + std::to_string(r->second) : r.error();
    EXPECT_EQ(got, want) << in;
  }
}

TEST(UnsubscribeProxyPieces, Credentials) {
  auto head = [](std::string value) { return "CONNECT a:443 HTTP/1.1\r\nProxy-Authorization: " + value + "\r\n\r\n"; };
  std::string good = b64("user:pass");
  EXPECT_TRUE(check_proxy_authorization(head("Basic " + good), "user", "pass"));
  EXPECT_FALSE(check_proxy_authorization(head("basic " + good), "user", "pass"));
  EXPECT_FALSE(check_proxy_authorization(head("Basic " + b64("user:pasS")), "user", "pass"));
  EXPECT_FALSE(check_proxy_authorization(head("Basic dXNlcjpwYXNz="), "user", "pass"));  // not canonical
  EXPECT_FALSE(check_proxy_authorization("CONNECT a:443 HTTP/1.1\r\n\r\n", "user", "pass"));
  // The first such line decides.
  EXPECT_FALSE(check_proxy_authorization(
      "GET http://a/ HTTP/1.1\r\nproxy-authorization: Basic eA==\r\nProxy-Authorization: Basic " + good + "\r\n\r\n",
      "user", "pass"));
  EXPECT_EQ(random_proxy_credential().size(), 32u);
  EXPECT_NE(random_proxy_credential(), random_proxy_credential());
}

TEST(UnsubscribeProxyPieces, RewrittenHead) {
  auto url = parse_web_url("http://list.test:443/p?q=1");
  ASSERT_TRUE(url);
  auto r = rewrite_request_head(
      "POST http://list.test:443/p?q=1 HTTP/1.1\r\nHost: x\r\nX-A: 1\r\nProxy-Authorization: Basic x\r\n"
      "Content-Length: 5\r\nContent-Length: +5\r\nProxy-Connection: keep-alive\r\nAccept: */*\r\n\r\n",
      "POST", *url);
  ASSERT_FALSE(r);  // "5" and "+5" are different texts
  EXPECT_EQ(r.error(), "conflicting Content-Length values (5 vs +5)");
  auto ok = rewrite_request_head(
      "POST http://list.test:443/p?q=1 HTTP/1.1\r\nHost: x\r\nX-A: 1\r\nContent-Length: 5\r\nContent-Length: 5\r\n"
      "Accept: */*\r\n\r\n",
      "POST", *url);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->first,
            "POST /p?q=1 HTTP/1.1\r\nX-A: 1\r\nAccept: */*\r\nHost: list.test:443\r\nContent-Length: 5\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(ok->second, 5u);
  auto conflict = rewrite_request_head("POST http://a/ HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
                                       "POST", *url);
  EXPECT_EQ(conflict.error(), "conflicting Content-Length values (5 vs 6)");
  auto te = rewrite_request_head("POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "POST", *url);
  EXPECT_EQ(te.error(), "Transfer-Encoding is not supported");
  EXPECT_TRUE(has_whitespace_before_colon("GET / HTTP/1.1\r\nHost : x\r\n\r\n"));
  EXPECT_TRUE(has_whitespace_before_colon("GET / HTTP/1.1\r\nHost\xe3\x80\x80: x\r\n\r\n"));
  EXPECT_FALSE(has_whitespace_before_colon("GET a : b HTTP/1.1\r\n: x\r\nHost: x\r\n\r\n"));
}

// A raw client of the proxy.
struct Client {
  boost::asio::io_context io;
  tcp::socket s{io};
  explicit Client(std::uint16_t port) { s.connect(tcp::endpoint(ip("127.0.0.1"), port)); }
  void send(std::string_view b) { boost::asio::write(s, boost::asio::buffer(b.data(), b.size())); }
  // Everything until the proxy closes.
  std::string read_all() {
    std::string out;
    boost::system::error_code ec;
    boost::asio::read(s, boost::asio::dynamic_buffer(out), ec);
    return out;
  }
  std::string read_n(std::size_t n) {
    std::string out(n, '\0');
    boost::asio::read(s, boost::asio::buffer(out));
    return out;
  }
  bool closed_within(std::chrono::milliseconds ms) {
    s.non_blocking(true);
    auto end = std::chrono::steady_clock::now() + ms;
    char c;
    while (std::chrono::steady_clock::now() < end) {
      boost::system::error_code ec;
      s.read_some(boost::asio::buffer(&c, 1), ec);
      if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) return true;
      if (ec != boost::asio::error::would_block) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// An upstream that echoes each byte back, on a loopback port. Its connection threads end
// before it does: a thread left reading a socket of a destroyed io_context would touch a
// reactor whose descriptor numbers the next test's servers already reuse.
struct Echo {
  boost::asio::io_context io;
  tcp::acceptor acc{io, tcp::endpoint(ip("127.0.0.1"), 0)};
  std::thread t;
  std::mutex mu;
  std::vector<std::shared_ptr<tcp::socket>> conns;
  std::vector<std::thread> workers;
  Echo() {
    t = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        auto s = std::make_shared<tcp::socket>(io);
        acc.accept(*s, ec);
        if (ec) return;
        std::lock_guard lk(mu);
        conns.push_back(s);
        workers.emplace_back([s] {
          char buf[1024];
          for (;;) {
            boost::system::error_code e;
            auto n = s->read_some(boost::asio::buffer(buf), e);
            if (e) return;
            boost::asio::write(*s, boost::asio::buffer(buf, n), e);
          }
        });
      }
    });
  }
  ~Echo() {
    ::shutdown(acc.native_handle(), SHUT_RDWR);  // wakes the blocking accept
    t.join();
    for (auto& s : conns) ::shutdown(s->native_handle(), SHUT_RDWR);  // wakes the blocking reads
    for (auto& w : workers) w.join();
  }
  std::uint16_t port() const { return acc.local_endpoint().port(); }
};

// An upstream that sends one byte every kPause, kBytes in all, reads nothing, and then
// keeps the connection open without a word (a download the browser only listens to).
struct Drip {
  static constexpr std::size_t kBytes = 12;
  static constexpr std::chrono::milliseconds kPause{100};
  boost::asio::io_context io;
  tcp::acceptor acc{io, tcp::endpoint(ip("127.0.0.1"), 0)};
  std::shared_ptr<tcp::socket> conn;
  std::thread t;
  Drip() {
    t = std::thread([this] {
      boost::system::error_code ec;
      auto s = std::make_shared<tcp::socket>(io);
      acc.accept(*s, ec);
      if (ec) return;
      conn = s;
      for (std::size_t i = 0; i < kBytes && !ec; ++i) {
        std::this_thread::sleep_for(kPause);
        boost::asio::write(*s, boost::asio::buffer("d", 1), ec);
      }
      char c;
      s->read_some(boost::asio::buffer(&c, 1), ec);  // until the proxy ends the tunnel
    });
  }
  ~Drip() {
    ::shutdown(acc.native_handle(), SHUT_RDWR);
    if (conn) ::shutdown(conn->native_handle(), SHUT_RDWR);
    t.join();
  }
  std::uint16_t port() const { return acc.local_endpoint().port(); }
};

struct Proxy : ::testing::Test {
  std::unique_ptr<UnsubscribeProxy> proxy;
  Echo echo;
  Drip drip;
  test::FakeHttpServer web{[](const test::FakeRequest& r) {
    return test::FakeResponse{200, r.method + " " + r.target + " host=" + r.header("Host") + " body=" + r.body,
                              "text/plain"};
  }};
  void SetUp() override {
    init_app_log_at(log_dir().path());
    set_test_resolver([](const std::string& h, std::uint16_t) -> Result<std::vector<IpAddress>> {
      if (h == "list.test") return std::vector<IpAddress>{ip("93.184.216.34")};
      if (h == "inside.test") return std::vector<IpAddress>{ip("10.0.0.5")};
      if (h == "dead.test") return std::vector<IpAddress>{ip("93.184.216.99")};
      if (h == "drip.test") return std::vector<IpAddress>{ip("93.184.216.36")};
      return fail("no such host");
    });
    set_test_address_map({{{ip("93.184.216.34"), 443}, echo.port()},
                          {{ip("93.184.216.34"), 80}, web.port()},
                          {{ip("93.184.216.99"), 443}, 1},
                          {{ip("93.184.216.36"), 443}, drip.port()}});
    auto p = start_unsubscribe_proxy();
    ASSERT_TRUE(p) << p.error();
    proxy = std::move(*p);
  }
  void TearDown() override {
    proxy.reset();
    clear_test_hooks();
    set_proxy_timeouts_for_tests({});
  }
  std::string auth() const {
    return "Proxy-Authorization: Basic " + b64(proxy->username() + ":" + proxy->password()) + "\r\n";
  }
  std::string exchange(const std::string& request) {
    Client c(proxy->port());
    c.send(request);
    return c.read_all();
  }
};

TEST_F(Proxy, ChecksInOrderWithExactReplies) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"CONNECT list.test:443\r\n\r\n", RESPONSE_400},                           // two pieces
      {"CONNECT list.test:443 HTTP/1.1\r\nHost : x\r\n\r\n", RESPONSE_400},       // before credentials
      {"CONNECT list.test:443 HTTP/1.1\n\n", RESPONSE_400},                       // LF only
      {"CONNECT list.test:443 HTTP/1.1\r\n\r\n", RESPONSE_407},                   // no credentials
      {"CONNECT list.test:443 HTTP/1.1 extra\r\n" + auth() + "\r\n", RESPONSE_200},  // fourth piece ignored
      {"CONNECT list.test:22 HTTP/1.1\r\n" + auth() + "\r\n", RESPONSE_403},
      {"CONNECT inside.test:443 HTTP/1.1\r\n" + auth() + "\r\n", RESPONSE_403},
      {"CONNECT inside.test:443 HTTP/1.1\r\n" + auth() + "\r\n", RESPONSE_403},
      {"CONNECT 127.0.0.1:443 HTTP/1.1\r\n" + auth() + "\r\n", RESPONSE_403},
      {"CONNECT dead.test:443 HTTP/1.1\r\n" + auth() + "\r\n", RESPONSE_502},
      {"CONNECT [::1 HTTP/1.1\r\n" + auth() + "\r\n", RESPONSE_400},
      {"GET /p HTTP/1.1\r\n" + auth() + "\r\n", RESPONSE_400},                   // origin form
      {"GET https://list.test/p HTTP/1.1\r\n" + auth() + "\r\n", RESPONSE_403},  // https without CONNECT
      {"GET http://list.test:8080/p HTTP/1.1\r\n" + auth() + "\r\n", RESPONSE_403},
  };
  for (const auto& [req, want] : cases) {
    Client c(proxy->port());
    c.send(req);
    if (want == RESPONSE_200) {
      EXPECT_EQ(c.read_n(want.size()), want) << req;
      continue;
    }
    EXPECT_EQ(c.read_all(), want) << req;
  }
  EXPECT_EQ(proxy->blocked_targets_snapshot(), (std::vector<std::string>{"inside.test", "127.0.0.1"}));
  auto text = log();
  EXPECT_NE(text.find("stage=proxy_malformed reason=header_whitespace_before_colon"), std::string::npos);
  EXPECT_NE(text.find("stage=proxy_connect_denied host=list.test port=22 verdict=port"), std::string::npos);
  EXPECT_NE(text.find("stage=proxy_malformed reason=origin_form_or_unparseable_target"), std::string::npos);
  EXPECT_NE(text.find("stage=proxy_http_denied scheme=https verdict=scheme"), std::string::npos);
  EXPECT_EQ(text.find(proxy->password()), std::string::npos);
}

TEST_F(Proxy, RepeatedAuthFailuresAreLoggedFromTheThird) {
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(exchange("CONNECT list.test:443 HTTP/1.1\r\nProxy-Authorization: Basic eDp5\r\n\r\n"), RESPONSE_407);
  auto text = log();
  EXPECT_EQ(text.find("proxy_auth_denied_repeated count=2"), std::string::npos);
  EXPECT_NE(text.find("proxy_auth_denied_repeated count=3"), std::string::npos);
  EXPECT_NE(text.find("proxy_auth_denied_repeated count=4"), std::string::npos);
}

TEST_F(Proxy, HeadSizeLimit) {
  std::string filler = "GET http://list.test/ HTTP/1.1\r\nX: " ;
  filler += std::string(16'383 - filler.size(), 'a');
  Client waiting(proxy->port());
  waiting.send(filler);
  EXPECT_FALSE(waiting.closed_within(std::chrono::milliseconds(200)));
  waiting.s.non_blocking(false);
  waiting.send("a");
  EXPECT_EQ(waiting.read_all(), RESPONSE_400);
  // The terminator arriving in the read that crosses the size is accepted.
  Client crossing(proxy->port());
  crossing.send(filler);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  crossing.send("a\r\n\r\n");
  EXPECT_EQ(crossing.read_all(), RESPONSE_407);
}

TEST_F(Proxy, TunnelSendsLeftoverFirst) {
  Client c(proxy->port());
  c.send("CONNECT list.test:443 HTTP/1.1\r\n" + auth() + "\r\nearly bytes");
  EXPECT_EQ(c.read_n(RESPONSE_200.size()), RESPONSE_200);
  EXPECT_EQ(c.read_n(11), "early bytes");
  c.send("later");
  EXPECT_EQ(c.read_n(5), "later");
  EXPECT_NE(log().find("stage=proxy_connect_allowed host=list.test port=443"), std::string::npos);
}

// Hangs now and then until the 30 s relay read limit: under investigation.
TEST_F(Proxy, ForwardsOneHttpRequest) {
  auto got = exchange("POST http://list.test/u?x=1 HTTP/1.1\r\nHost: evil\r\n" + auth() +
                      "Content-Length: 4\r\nConnection: keep-alive\r\n\r\nbody");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_NE(got.find("POST /u?x=1 host=list.test body=body"), std::string::npos) << got;
}

// A pipelined second request is discarded, and the first answer still arrives whole and
// ends with a clean close rather than a reset.
TEST_F(Proxy, PipelinedLeftoverDoesNotCutTheAnswer) {
  web.set_route([](const test::FakeRequest& r) {
    return test::FakeResponse{200, std::string(200'000, 'a') + r.body, "text/plain"};
  });
  Client c(proxy->port());
  c.send("POST http://list.test/u HTTP/1.1\r\n" + auth() + "Content-Length: 4\r\n\r\nbody" +
         "GET http://list.test/second HTTP/1.1\r\n" + auth() + "\r\n");
  std::string out;
  boost::system::error_code ec;
  boost::asio::read(c.s, boost::asio::dynamic_buffer(out), ec);
  EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200")) << out.substr(0, 100);
  EXPECT_TRUE(out.ends_with("abody")) << out.size();
  EXPECT_EQ(web.request_count(), 1u);
}

TEST_F(Proxy, StopCutsOpenTunnels) {
  Client tunnel(proxy->port());
  tunnel.send("CONNECT list.test:443 HTTP/1.1\r\n" + auth() + "\r\n");
  ASSERT_EQ(tunnel.read_n(RESPONSE_200.size()), RESPONSE_200);
  tunnel.send("ping");
  EXPECT_EQ(tunnel.read_n(4), "ping");
  proxy->stop();
  EXPECT_TRUE(tunnel.closed_within(std::chrono::seconds(2)));
}

// A stop while the accept loop waits (the usual end of a browser run) used to close the
// acceptor from another thread than the loop's cancellation: the cancellation could then
// reach an accept whose socket was already gone.
TEST(UnsubscribeProxyStop, RightAfterStartManyTimes) {
  for (int i = 0; i < 300; ++i) {
    auto p = start_unsubscribe_proxy();
    ASSERT_TRUE(p) << p.error();
    if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
    (*p)->stop();
  }
}

// Connections that have not shown the credentials share a few places: a newcomer past them
// makes the oldest close, so idle local clients can neither keep the browser out nor hold
// the permits its tunnels need, up to the 64 of the whole run.
TEST_F(Proxy, ConnectionCapsAndTheUnauthenticatedShare) {
  std::vector<std::unique_ptr<Client>> idle;
  for (std::size_t i = 0; i < kUnauthenticatedConnections; ++i) idle.push_back(std::make_unique<Client>(proxy->port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Client newcomer(proxy->port());
  EXPECT_TRUE(idle.front()->closed_within(std::chrono::seconds(2)));
  EXPECT_FALSE(idle.back()->closed_within(std::chrono::milliseconds(100)));
  EXPECT_NE(log().find("stage=proxy_connection_dropped reason=unauthenticated_cap"), std::string::npos);
  std::vector<std::unique_ptr<Client>> tunnels;
  auto open_tunnel = [&] {
    tunnels.push_back(std::make_unique<Client>(proxy->port()));
    tunnels.back()->send("CONNECT list.test:443 HTTP/1.1\r\n" + auth() + "\r\n");
    return tunnels.back()->read_n(RESPONSE_200.size());
  };
  EXPECT_EQ(open_tunnel(), RESPONSE_200);  // the browser still gets in

  idle.clear();
  newcomer.s.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  while (tunnels.size() < 63) ASSERT_EQ(open_tunnel(), RESPONSE_200) << tunnels.size();
  Client last(proxy->port());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Client extra(proxy->port());
  EXPECT_TRUE(extra.closed_within(std::chrono::seconds(2)));
  EXPECT_NE(log().find("stage=proxy_connection_refused reason=concurrency_cap"), std::string::npos);
  // Once one leaves, the next client is admitted.
  last.send("x\r\n\r\n");
  EXPECT_EQ(last.read_all(), RESPONSE_400);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(exchange("CONNECT list.test:443 HTTP/1.1\r\n\r\n"), RESPONSE_407);
}

// Data in either direction starts a new round for both: a steady download keeps a tunnel
// open while the browser says nothing, and a round with no data either way ends it.
TEST_F(Proxy, TunnelRoundsRestartBothReadLimits) {
  set_proxy_timeouts_for_tests({std::chrono::milliseconds(10'000), std::chrono::milliseconds(60'000),
                                std::chrono::milliseconds(400), std::chrono::milliseconds(10'000)});
  Client tunnel(proxy->port());
  auto start = std::chrono::steady_clock::now();
  tunnel.send("CONNECT drip.test:443 HTTP/1.1\r\n" + auth() + "\r\n");
  ASSERT_EQ(tunnel.read_n(RESPONSE_200.size()), RESPONSE_200);
  std::string got = tunnel.read_all();  // the client never sends a byte
  auto lasted = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, std::string(Drip::kBytes, 'd'));
  EXPECT_GE(lasted, Drip::kPause * Drip::kBytes);
  EXPECT_LT(lasted, std::chrono::seconds(5));
}

TEST_F(Proxy, TimeLimits) {
  set_proxy_timeouts_for_tests({std::chrono::milliseconds(300), std::chrono::milliseconds(1500),
                                std::chrono::milliseconds(30'000), std::chrono::milliseconds(10'000)});
  Client slow(proxy->port());
  slow.send("CONNECT list.test:443 HTTP/1.1\r\n");
  EXPECT_EQ(slow.read_all(), RESPONSE_400);
  EXPECT_NE(log().find("stage=proxy_malformed reason=head_read_timeout"), std::string::npos);
  // A tunnel still relaying at the connection deadline is cut.
  Client tunnel(proxy->port());
  tunnel.send("CONNECT list.test:443 HTTP/1.1\r\n" + auth() + "\r\n");
  EXPECT_EQ(tunnel.read_n(RESPONSE_200.size()), RESPONSE_200);
  auto start = std::chrono::steady_clock::now();
  bool cut = false;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    boost::system::error_code ec;
    boost::asio::write(tunnel.s, boost::asio::buffer("ping", 4), ec);
    char buf[4];
    if (!ec) boost::asio::read(tunnel.s, boost::asio::buffer(buf), ec);
    if (ec) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(cut);
  // The cancelled relay closes the sockets before the deadline's log line is written: the
  // client may see the cut a moment before the line is there.
  bool logged = false;
  for (int i = 0; i < 200 && !logged; ++i) {
    logged = log().find("stage=proxy_connection_timeout") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace tovrand::unsub
