// The browser unsubscribe end to end: the built-in helper script under the real Node.js,
// puppeteer-core and Debian's Chromium, every connection through the native validating
// proxy, pages served over loopback http and https (the test CA trusted through the NSS
// database of a private HOME). "Public" names resolve through the test resolver and their
// addresses map to the loopback servers; everything else Chromium asks for itself reaches a
// closed port (502).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "support/fake_google.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "unsubscribe/browser_run.hpp"
#include "unsubscribe/vetting.hpp"
#include "util/app_log.hpp"

namespace tovrand::unsub {
namespace {

namespace fs = std::filesystem;
using tcp = boost::asio::ip::tcp;

IpAddress ip(const char* s) { return boost::asio::ip::make_address(s); }

std::string chromium_path() {
  const char* c = std::getenv("TOVRAND_CHROMIUM");
  return c ? c : "/usr/lib/chromium/chromium";
}

bool have_puppeteer() {
  if (const char* d = std::getenv("TOVRAND_PUPPETEER_DIR")) return fs::exists(fs::path(d) / "package.json");
  return fs::exists(fs::path(TOVRAND_SOURCE_DIR) / "helper/node_modules/puppeteer-core/package.json");
}

bool have_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A loopback port that nothing listens on.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(ip("127.0.0.1"), 0));
  auto port = a.local_endpoint().port();
  a.close();
  return port;
}

test::FakeResponse html(std::string body) { return test::FakeResponse{200, std::move(body), "text/html"}; }
test::FakeResponse redirect(int status, std::string to) {
  test::FakeResponse r{status, "", "text/html"};
  r.headers.emplace_back("Location", std::move(to));
  return r;
}

test::FakeResponse page(const test::FakeRequest& r) {
  if (r.path == "/button")
    return html("<html><body><h1>Newsletter</h1><img src=\"http://127.0.0.1/pixel.png\">"
                "<a href=\"/prefs\">Manage preferences</a>"
                "<a href=\"/done?t=1\">Unsubscribe</a></body></html>");
  if (r.path == "/done") return html("<html><body><p>You have been unsubscribed.</p></body></html>");
  if (r.path == "/redir") return redirect(302, "http://127.0.0.1/p");
  if (r.path == "/rebind") return redirect(302, r.header("Host") == "plain.example" ? "http://inside.example/x?t=1"
                                                                                 : "https://inside.example/x");
  if (r.path == "/popup")
    return html("<html><body><button onclick=\"window.open('https://unsub.example/done')\">Unsubscribe</button>"
                "</body></html>");
  if (r.path == "/download")
    return html("<html><body><a href=\"/file.txt\" download>Unsubscribe</a>"
                "<button onclick=\"location.href='/file.txt'\">Confirm</button></body></html>");
  if (r.path == "/file.txt") {
    test::FakeResponse f{200, "you have been unsubscribed", "application/octet-stream"};
    f.headers.emplace_back("Content-Disposition", "attachment; filename=\"file.txt\"");
    return f;
  }
  if (r.path == "/slash") return redirect(301, "/slash/");
  if (r.path == "/slash/") return html("<html><body><p>Mailing list settings</p></body></html>");
  return test::FakeResponse{404, "not found", "text/plain"};
}

class BrowserUnsubscribe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(chromium_path())) skip_ = "Chromium is not installed at " + chromium_path();
    else if (!have_program("node")) skip_ = "Node.js is not installed";
    else if (!have_puppeteer()) skip_ = "puppeteer-core is not installed in helper/ (run scripts/install-deps.sh)";
    else if (!have_program("certutil")) skip_ = "certutil (libnss3-tools) is not installed";
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    init_app_log_at(data_.path());
    // Chromium trusts the test CA through the NSS database of this private HOME.
    auto nssdb = home_.path() / ".pki/nssdb";
    fs::create_directories(nssdb);
    std::string db = "sql:" + nssdb.string();
    ASSERT_EQ(std::system(("certutil -d " + db + " -N --empty-password").c_str()), 0);
    ASSERT_EQ(std::system(("certutil -d " + db + " -A -t C,, -n tovrand-test-ca -i " +
                           test::FakeHttpServer::ca_file()).c_str()),
              0);
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.path().c_str(), 1);

    std::uint16_t closed = closed_port();
    set_test_resolver([](const std::string& host, std::uint16_t) -> Result<std::vector<IpAddress>> {
      if (host == "unsub.example") return std::vector<IpAddress>{ip("93.184.216.34")};
      if (host == "plain.example") return std::vector<IpAddress>{ip("93.184.216.35")};
      if (host == "inside.example") return std::vector<IpAddress>{ip("10.0.0.5")};
      return std::vector<IpAddress>{ip("93.184.216.99")};  // Chromium's own services
    });
    set_test_address_map({{{ip("93.184.216.34"), 443}, https_.port()},
                          {{ip("93.184.216.35"), 80}, http_.port()},
                          {{ip("93.184.216.99"), 443}, closed},
                          {{ip("93.184.216.99"), 80}, closed}});
    // The script's own lookup of inside.example answers a public address and the proxy's a
    // private one: a name that changes its answer between the two checks.
    set_helper_test_hosts({{"unsub.example", {"93.184.216.34"}},
                           {"plain.example", {"93.184.216.35"}},
                           {"inside.example", {"93.184.216.36"}}});
  }
  void TearDown() override {
    // On a failure the app log (with every trace line of the helper) goes to the artifacts.
    if (HasFailure())
      if (const char* dir = std::getenv("TOVRAND_TEST_ARTIFACTS"))
        test::write_text(fs::path(dir) / "unsubscribe_browser.log", log());
    clear_test_hooks();
    set_helper_test_hosts({});
    if (!old_home_.empty()) ::setenv("HOME", old_home_.c_str(), 1);
  }

  Status run(const std::string& url) {
    CancelHandle token{std::make_shared<std::atomic<bool>>(false), std::make_shared<WakeSignal>()};
    return test::block_on(run_unsubscribe_browser(AppHandle{}, url, std::nullopt, "News <n@unsub.example>", "Weekly", token));
  }
  std::string log() const { return test::read_text(data_.path() / "logs/tovrand.log"); }

  static inline std::string skip_;
  test::TempDir data_, home_;
  std::string old_home_;
  test::FakeHttpServer https_{page, test::FakeHttpServer::Tls{{"unsub.example"}}};
  test::FakeHttpServer http_{page};
};

// One browser per case, all at once: each run waits on fixed pauses, so together they take
// about as long as one.
TEST_F(BrowserUnsubscribe, PagesOverHttpAndHttps) {
  struct Case {
    std::string url;
    std::string want;  // empty: success
  };
  const std::vector<Case> cases = {
      {"https://unsub.example/button", ""},
      {"http://plain.example/button", ""},
      {"http://plain.example/redir?t=secret",
       "Unsubscribe page redirected to a non-public address (http://127.0.0.1/p); stopped."},
      // The proxy's refusal: its marked 403 for http, a refused tunnel for https (named
      // after the host the proxy recorded).
      {"http://plain.example/rebind",
       "Unsubscribe page redirected to a non-public address (http://inside.example/x); stopped."},
      {"https://unsub.example/rebind", "Unsubscribe page redirected to a non-public address (inside.example); stopped."},
      {"https://unsub.example/popup", "Could not verify unsubscribe completion."},
      {"https://unsub.example/download", "Could not verify unsubscribe completion."},
      {"https://unsub.example/slash", "Could not verify unsubscribe completion."},
  };
  std::vector<std::future<Status>> runs;
  for (const auto& c : cases) runs.push_back(std::async(std::launch::async, [this, url = c.url] { return run(url); }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = runs[i].get();
    if (cases[i].want.empty()) {
      EXPECT_TRUE(r) << cases[i].url << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << cases[i].url;
      EXPECT_EQ(r.error(), cases[i].want) << cases[i].url;
    }
  }
  auto text = log();
  EXPECT_NE(text.find(R"("stage":"popup_blocked")"), std::string::npos) << "window.open was not suppressed";
  EXPECT_NE(text.find(R"("reason":"download_attribute")"), std::string::npos);
  EXPECT_NE(text.find(R"("stage":"downloads_denied")"), std::string::npos);
  EXPECT_NE(text.find(R"("stage":"success_after_click")"), std::string::npos);
  // A loopback image on a public page is stopped alone; the run goes on to its success.
  EXPECT_NE(text.find(R"({"stage":"request_blocked","url":"http://127.0.0.1/pixel.png","type":"image"})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("stage":"main_frame_proxy_refused","url":"http://inside.example/x","status":403)"),
            std::string::npos);
  EXPECT_NE(text.find("stage=proxy_blocked_targets_summary hosts=inside.example"), std::string::npos);
  // The loopback redirect was stopped by the script before the proxy saw it; Chromium's own
  // requests went to a closed port and count as unreachable, never as refused addresses.
  for (std::size_t at = text.find("verdict=address"); at != std::string::npos; at = text.find("verdict=address", at + 1)) {
    auto line_start = text.rfind('\n', at);
    EXPECT_NE(text.substr(line_start, at - line_start).find("host=inside.example"), std::string::npos)
        << text.substr(line_start, at - line_start);
  }
  EXPECT_EQ(text.find("t=secret"), std::string::npos) << "a query reached the log";
  EXPECT_FALSE(fs::exists(home_.path() / "Downloads/file.txt"));
  EXPECT_EQ(https_.request_count() + http_.request_count() > 0, true);
}

}  // namespace
}  // namespace tovrand::unsub
