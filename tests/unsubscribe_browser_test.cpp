// The browser unsubscribe end to end: the built-in helper script under the real Node.js,
// puppeteer-core and Debian's Chromium, every connection through the native validating
// proxy, pages served over loopback http and https (the test CA trusted through the NSS
// database of a private HOME). "Public" names resolve through the test resolver and their
// addresses map to the loopback servers; everything else Chromium asks for itself reaches a
// closed port (502).
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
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

// Live processes (zombies aside) with an environment entry that begins with `entry`: node,
// Chromium and every process Chromium starts inherit the run's TMPDIR (a folder inside the
// TMPDIR the run started with).
int processes_with_env(const std::string& entry) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stoi(name) == ::getpid()) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') continue;
    std::ifstream env("/proc/" + name + "/environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    if (("\0" + all).find("\0" + entry) != std::string::npos) ++n;
  }
  ::closedir(d);
  return n;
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
  if (r.path == "/hang") {
    // A page whose scripts run while it never finishes loading.
    test::FakeResponse f{200, "", "text/html"};
    f.chunks = {"<html><body><h1>Please wait</h1><script>setInterval(() => fetch('/tick').catch(() => {}), 100)</script>",
                "</body></html>"};
    f.chunk_delay_ms = 40'000;
    return f;
  }
  if (r.path == "/rtc") {
    // STUN to a loopback UDP port from the page and from a child document of its own.
    std::string port = r.query.count("port") ? r.query.at("port") : "9";
    std::string go = "function go(w){try{const C=w.RTCPeerConnection||w.webkitRTCPeerConnection;if(!C)return;"
                     "const pc=new C({iceServers:[{urls:'stun:127.0.0.1:" + port + "'}]});pc.createDataChannel('x');"
                     "pc.createOffer().then(o=>pc.setLocalDescription(o));}catch(e){}}";
    return html("<html><body><p>Mailing list settings</p><script>" + go +
                "go(window);const f=document.createElement('iframe');document.body.appendChild(f);go(f.contentWindow);"
                "</script></body></html>");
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

// A cancel, the time limit and an aborted run each leave no process of the run behind, the
// browser's included (it runs in a session of its own). The three runs overlap; each is
// marked by its own TMPDIR, which every process of its tree inherits.
TEST_F(BrowserUnsubscribe, CancelTimeLimitAndAbortLeaveNoProcess) {
  struct Run {
    std::string how;
    test::TempDir tmp;
    CancelHandle token{std::make_shared<std::atomic<bool>>(false), std::make_shared<WakeSignal>()};
    std::future<Status> result;
    TaskHandle task;
    int seen = 0;
    std::chrono::steady_clock::time_point ended;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const char* how : {"time limit", "cancel", "abort"}) {
    runs.push_back(std::make_unique<Run>());
    runs.back()->how = how;
  }
  const char* old_tmp = std::getenv("TMPDIR");
  std::string saved_tmp = old_tmp ? old_tmp : "";
  auto marker = [](Run& r) { return "TMPDIR=" + r.tmp.path().string() + "/"; };
  auto hangs_seen = [&](const std::string& tag) {
    int n = 0;
    for (const auto& q : https_.requests()) n += q.target == "/hang?run=" + tag;
    return n;
  };
  for (auto& r : runs) {
    std::string tag = r->how == "time limit" ? "limit" : r->how;
    std::string url = "https://unsub.example/hang?run=" + tag;
    ::setenv("TMPDIR", r->tmp.path().c_str(), 1);
    set_helper_timeout_for_tests(std::chrono::milliseconds(r->how == "time limit" ? 15'000 : 60'000));
    if (r->how == "abort") {
      auto* raw = r.get();
      r->task = spawn_task(
          [raw, url]() -> Task<void> {
            auto running = run_unsubscribe_browser(AppHandle{}, url, std::nullopt, "", "", raw->token);
            (void)co_await std::move(running);
          },
          "aborted browser run");
    } else {
      r->result = std::async(std::launch::async, [&token = r->token, url] {
        return test::block_on(run_unsubscribe_browser(AppHandle{}, url, std::nullopt, "", "", token));
      });
    }
    // The page is open (its scripts run) before the next run starts or this one is stopped.
    for (int i = 0; i < 600 && hangs_seen(tag) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r->seen = processes_with_env(marker(*r));
    EXPECT_GT(hangs_seen(tag), 0) << r->how << ": the page never opened";
    EXPECT_GE(r->seen, 3) << r->how << ": node and the browser's processes";
    if (r->how == "cancel") {
      r->token.cancelled->exchange(true);
      r->token.cancel_signal->notify_all();
      r->ended = std::chrono::steady_clock::now();
    } else if (r->how == "abort") {
      r->task.abort();
      r->ended = std::chrono::steady_clock::now();
    }
  }
  if (saved_tmp.empty()) ::unsetenv("TMPDIR");
  else ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  set_helper_timeout_for_tests(std::chrono::seconds(60));
  auto limit = runs[0]->result.get();
  runs[0]->ended = std::chrono::steady_clock::now();
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error(), "Unsubscribe attempt timed out after 60 seconds");
  auto cancelled = runs[1]->result.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Cancelled");
  for (int i = 0; i < 500 && !runs[2]->task.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(runs[2]->task.finished());
  for (auto& r : runs) {
    std::this_thread::sleep_until(r->ended + std::chrono::seconds(5));
    EXPECT_EQ(processes_with_env(marker(*r)), 0) << r->how << " left processes of the run (" << r->seen << " before)";
    // The run's folder (the profile, the browser's temporary files) went with it.
    for (const auto& e : fs::directory_iterator(r->tmp.path())) ADD_FAILURE() << r->how << " left " << e.path();
  }
}

// WebRTC cannot go around the proxy: a page's STUN requests to a loopback UDP listener
// never arrive.
TEST_F(BrowserUnsubscribe, WebRtcSendsNoUdp) {
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto r = run("https://unsub.example/rtc?port=" + std::to_string(ntohs(addr.sin_port)));
  EXPECT_FALSE(r);  // nothing to click: unverified
  EXPECT_GT(https_.request_count(), 0u);
  char buf[1500];
  int packets = 0;
  while (::recv(udp, buf, sizeof buf, 0) > 0) ++packets;
  ::close(udp);
  EXPECT_EQ(packets, 0);
}

}  // namespace
}  // namespace tovrand::unsub
