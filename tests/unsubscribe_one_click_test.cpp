// The one-click chain against a TLS server of the test CA, reached through the test
// address map: the request goes only to vetted, pinned addresses, redirects are vetted
// again and followed by hand.
#include <gtest/gtest.h>

#include "support/fake_google.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "unsubscribe/one_click.hpp"
#include "util/app_log.hpp"
#include "util/http.hpp"

namespace tovrand::unsub {
namespace {

IpAddress ip(const char* s) { return boost::asio::ip::make_address(s); }

const test::TempDir& log_dir() {
  static test::TempDir d;
  return d;
}

struct OneClick : ::testing::Test {
  std::atomic<int> lookups{0};
  std::function<Result<std::vector<IpAddress>>(const std::string&)> answer = [](const std::string& h)
      -> Result<std::vector<IpAddress>> {
    if (h == "list.test") return std::vector<IpAddress>{ip("93.184.216.34")};
    if (h == "inside.test") return std::vector<IpAddress>{ip("10.9.8.7")};
    return fail("no such host");
  };
  std::unique_ptr<test::FakeHttpServer> server;

  void SetUp() override {
    init_app_log_at(log_dir().path());
    set_http_extra_ca_file(test::FakeHttpServer::ca_file());
    set_test_resolver([this](const std::string& h, std::uint16_t) {
      ++lookups;
      return answer(h);
    });
  }
  void TearDown() override { clear_test_hooks(); }

  void serve(test::FakeHttpServer::Route route) {
    server = std::make_unique<test::FakeHttpServer>(std::move(route), test::FakeHttpServer::Tls{{"list.test"}});
    set_test_address_map({{{ip("93.184.216.34"), 443}, server->port()}});
  }
  static std::string log() { return test::read_text(log_dir().path() / "logs/tovrand.log"); }
  static test::FakeResponse redirect(int status, std::string location) {
    test::FakeResponse r{status, ""};
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
};

TEST_F(OneClick, RelativeRedirectKeepsThePost) {
  serve([](const test::FakeRequest& r) {
    if (r.path == "/u") return redirect(303, "done?x=1");
    return test::FakeResponse{200, "ok"};
  });
  auto r = test::block_on(send_one_click_unsubscribe("https://list.test/u?token=abc"));
  ASSERT_TRUE(r) << r.error();
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.body, "List-Unsubscribe=One-Click");
    EXPECT_EQ(q.header("Content-Type"), "application/x-www-form-urlencoded");
  }
  EXPECT_EQ(reqs[1].target, "/done?x=1");
  auto text = log();
  auto redirect_line = text.find("stage=one_click_redirect hop=0 status=303 See Other");
  auto ok_line = text.find("stage=one_click_ok status=200 OK elapsed_ms=");
  ASSERT_NE(redirect_line, std::string::npos);
  ASSERT_NE(ok_line, std::string::npos);
  EXPECT_LT(redirect_line, ok_line);
  // Logs show scheme, host and path only.
  EXPECT_EQ(text.find("token=abc"), std::string::npos);
  EXPECT_NE(text.find("url=https://list.test/done\n"), std::string::npos);
}

// Credentials written into a link or a Location came from mail: the request goes to the
// host without them, never with an Authorization built from them.
TEST_F(OneClick, UserinfoIsDroppedFromTheLinkAndTheRedirect) {
  serve([](const test::FakeRequest& r) {
    if (r.path == "/u") return redirect(302, "https://someone:secret@list.test/next");
    return test::FakeResponse{200, "ok"};
  });
  auto r = test::block_on(send_one_click_unsubscribe("https://mail:user@list.test/u"));
  ASSERT_TRUE(r) << r.error();
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/next");
  for (const auto& q : reqs) EXPECT_EQ(q.header("Authorization"), "") << q.target;
  EXPECT_EQ(log().find("secret"), std::string::npos);
}

TEST_F(OneClick, ChainEndings) {
  struct Case {
    std::string name;
    test::FakeHttpServer::Route route;
    std::string error;  // empty: success
    std::size_t requests;
  };
  std::vector<Case> cases = {
      {"six redirects", [](const test::FakeRequest& r) { return redirect(302, r.path + "x"); },
       "One-click unsubscribe exceeded the redirect limit", 6},
      {"redirect into 10/8", [](const test::FakeRequest&) { return redirect(302, "https://10.1.2.3/x"); },
       "Unsubscribe URL resolves to non-public address 10.1.2.3; refusing to connect", 1},
      {"redirect to a name inside", [](const test::FakeRequest&) { return redirect(307, "https://inside.test/x"); },
       "Unsubscribe URL resolves to non-public address 10.9.8.7; refusing to connect", 1},
      {"https to http", [](const test::FakeRequest&) { return redirect(302, "http://list.test/x"); },
       "One-click redirect from https to http is not allowed", 1},
      {"no Location", [](const test::FakeRequest&) { return test::FakeResponse{301, ""}; },
       "One-click POST returned HTTP 301 Moved Permanently with no Location", 1},
      {"304", [](const test::FakeRequest&) { return test::FakeResponse{304, ""}; },
       "One-click POST returned HTTP 304 Not Modified with no Location", 1},
      {"raw non-ASCII Location", [](const test::FakeRequest&) { return redirect(302, "/caf\xc3\xa9"); },
       "One-click POST returned HTTP 302 Found with no Location", 1},
      {"404", [](const test::FakeRequest&) { return test::FakeResponse{404, "no"}; },
       "One-click POST returned HTTP 404 Not Found", 1},
      {"204", [](const test::FakeRequest&) { return test::FakeResponse{204, ""}; }, "", 1},
  };
  for (auto& c : cases) {
    serve(c.route);
    auto r = test::block_on(send_one_click_unsubscribe("https://list.test/u"));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    EXPECT_EQ(server->request_count(), c.requests) << c.name;
  }
  EXPECT_NE(log().find("stage=one_click_blocked hop=1 reason=Unsubscribe URL resolves to non-public address 10.1.2.3"),
            std::string::npos);
}

TEST_F(OneClick, ResolvesOncePerHopAndConnectsOnlyToThatAnswer) {
  // The name answers public once, then loopback: the request still went to the vetted
  // address, and the redirect's second lookup is judged on its own answer.
  int calls = 0;
  answer = [&calls](const std::string&) -> Result<std::vector<IpAddress>> {
    if (calls++ == 0) return std::vector<IpAddress>{ip("93.184.216.34")};
    return std::vector<IpAddress>{ip("127.0.0.1")};
  };
  serve([](const test::FakeRequest& r) {
    if (r.path == "/u") return redirect(302, "/again");
    return test::FakeResponse{200, ""};
  });
  auto r = test::block_on(send_one_click_unsubscribe("https://list.test/u"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unsubscribe URL resolves to non-public address 127.0.0.1; refusing to connect");
  EXPECT_EQ(server->request_count(), 1u);
  EXPECT_EQ(lookups.load(), 2);
}

TEST_F(OneClick, UnmappedAddressIsNeverDialled) {
  serve([](const test::FakeRequest&) { return test::FakeResponse{200, ""}; });
  answer = [](const std::string&) -> Result<std::vector<IpAddress>> { return std::vector<IpAddress>{ip("1.1.1.1")}; };
  auto r = test::block_on(send_one_click_unsubscribe("https://list.test/u"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Build HTTP client: test address 1.1.1.1 port 443 is not mapped");
  EXPECT_EQ(server->request_count(), 0u);
}

}  // namespace
}  // namespace tovrand::unsub
