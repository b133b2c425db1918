// The browser helper run with a stand-in for Node.js (a shell script): what the child gets
// (arguments, environment, working folder, payload), how its answer is read, and the time
// limit and cancellation, which end the child's whole process group.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/fake_google.hpp"
#include "support/temp_dir.hpp"
#include "unsubscribe/browser_run.hpp"
#include "unsubscribe/vetting.hpp"
#include "util/json.hpp"

namespace tovrand::unsub {
namespace {

IpAddress ip(const char* s) { return boost::asio::ip::make_address(s); }

// The hooks and environment variables set here hold for the whole process, so TearDown takes them
// back before another test runs. `token` is a member because `run()` hands over whichever token is
// current: a test replaces or cancels it to steer the next run.
struct HelperRun : ::testing::Test {
  test::TempDir dir;
  CancelHandle token{std::make_shared<std::atomic<bool>>(false), std::make_shared<WakeSignal>()};

  void SetUp() override {
    // Every name resolves to this one public address, which is why the payload test expects the
    // rule to map list.test to 93.184.216.34.
    set_test_resolver([](const std::string&, std::uint16_t) -> Result<std::vector<IpAddress>> {
      return std::vector<IpAddress>{ip("93.184.216.34")};
    });
    set_helper_script_for_tests("console.log('helper')");
    std::filesystem::create_directories(dir / "puppeteer");
    ::setenv("TOVRAND_PUPPETEER_DIR", (dir / "puppeteer").c_str(), 1);
    ::setenv("TOVRAND_NODE", (dir / "node").c_str(), 1);
    ::setenv("TOVRAND_TEST_SECRET", "must-not-leak", 1);
  }
  void TearDown() override {
    clear_test_hooks();
    set_helper_script_for_tests("");
    set_helper_timeout_for_tests(std::chrono::seconds(60));
    ::unsetenv("TOVRAND_PUPPETEER_DIR");
    ::unsetenv("TOVRAND_NODE");
    ::unsetenv("TOVRAND_TEST_SECRET");
  }
  // The stand-in for node: `body` runs with the out folder as $OUT.
  void node(const std::string& body) {
    auto p = dir / "node";
    // The path goes into the script between single quotes, so it must not contain one itself. Each
    // call overwrites the script, and the mode set below lets it be executed directly.
    test::write_text(p, "#!/bin/sh\nOUT='" + dir.path().string() + "'\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }
  // Blocks the calling thread until the run has ended, so a test that acts during a run needs a
  // second thread.
  Status run() {
    return test::block_on(run_unsubscribe_browser(AppHandle{}, "https://list.test/manage?t=1", "me@example.com",
                                                  "News <n@list.test>", "Weekly", token));
  }
};

TEST_F(HelperRun, ChildGetsOnlyWhatItNeeds) {
  // The payload arrives on standard input, trace lines leave on standard error and the answer on
  // standard output. The third argument is skipped because it is the script text that follows
  // `-e`.
  node(R"(cat > "$OUT/payload"; env > "$OUT/env"; pwd > "$OUT/cwd"
printf '%s\n' "$1" "$2" "$4" "$5" > "$OUT/args"
echo '{"stage":"start"}' >&2
echo '{"success":true,"reason":"done"}')");
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_text(dir / "args"), "--input-type=module\n-e\n--\n--run-helper\n");
  EXPECT_EQ(test::read_text(dir / "cwd"), "/\n");
  auto envs = test::read_text(dir / "env");
  // SetUp put both names into the parent's environment, so their absence here shows that the child
  // gets a filtered one, not a plain copy.
  EXPECT_EQ(envs.find("must-not-leak"), std::string::npos);
  EXPECT_EQ(envs.find("TOVRAND_NODE"), std::string::npos);
  EXPECT_NE(envs.find("PATH="), std::string::npos);
  auto payload = Json::parse(test::read_text(dir / "payload"));
  EXPECT_EQ(payload["selectedUrl"], "https://list.test/manage?t=1");
  EXPECT_EQ(payload["fillAddress"], "me@example.com");
  EXPECT_EQ(payload["hostResolverRule"], "MAP list.test 93.184.216.34");
  EXPECT_EQ(payload["puppeteerDir"], (dir / "puppeteer").string());
  EXPECT_TRUE(payload["proxyPort"].is_number_unsigned());
  EXPECT_EQ(payload["proxyUsername"].get<std::string>().size(), 32u);
  EXPECT_EQ(payload["proxyPassword"].get<std::string>().size(), 32u);
  EXPECT_TRUE(payload["noSandbox"].is_boolean());
  // The default path can only be expected when the environment names no other browser.
  if (!std::getenv("TOVRAND_CHROMIUM")) EXPECT_EQ(payload["browserExecutable"], "/usr/lib/chromium/chromium");
  EXPECT_FALSE(payload.contains("testHosts"));  // only when a test hands the script its names
}

TEST_F(HelperRun, AnswersAreReadStrictly) {
  // In order: values of the wrong JSON type count as absent, so "true" as a string is no success
  // and 7 is no reason; a claimed proxy refusal is not repeated when the proxy refused nothing;
  // exit status 3 outweighs a printed success, and the last line of standard error becomes the
  // message; a failure without any output gets a fixed text.
  const std::pair<std::string, std::string> cases[] = {
      {R"(cat >/dev/null; echo '{"success":"true","reason":7}')", "Unable to unsubscribe"},
      {R"(cat >/dev/null; echo '{"success":false,"reason":"Unsubscribe page redirected to a non-public address (refused by the validating proxy); stopped."}')",
       "Unable to unsubscribe: the browser could not verify the result."},
      {R"(cat >/dev/null; echo '{"success":true}'; echo 'first' >&2; echo 'last words' >&2; exit 3)",
       "Unsubscribe browser helper failed: last words"},
      {R"(cat >/dev/null; exit 1)", "Unknown unsubscribe browser error"},
  };
  for (const auto& [body, want] : cases) {
    node(body);
    auto r = run();
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), want) << body;
  }
  // The child exits normally without printing anything. That is a parse error, and the message
  // stops at its last separator because there is no output to show after it.
  node("cat >/dev/null");
  auto empty = run();
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("Parse browser helper output: ")) << empty.error();
  EXPECT_TRUE(empty.error().ends_with(": ")) << empty.error();
}

// Polls for about two seconds (200 times 10 ms), since a killed process may take a moment to
// disappear. Signal 0 only asks whether the pid exists. A zombie still answers it, so state Z, the
// third field of the stat file, also counts as gone. Splitting at blanks finds that field only for
// program names without a space, as with the `sh` and `sleep` used here.
bool gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string a, b, state;
    stat >> a >> b >> state;
    if (state == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The stand-in behaves as puppeteer's browser does: its grandchild leaves the group and the
// session (setsid) and its parent exits, so only a kill of the whole tree reaches it. The
// time limit, a cancel and an aborted run each end it.
TEST_F(HelperRun, TimeLimitEndsTheWholeGroup) {
  const char* stand_in = R"(cat >/dev/null; setsid -f sh -c 'echo $$ > "$0/grandchild.tmp"; mv "$0/grandchild.tmp" "$0/grandchild"; exec sleep 30' "$OUT"; sleep 30)";
  auto grandchild = [&]() -> pid_t {
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "grandchild"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::stoi(test::read_text(dir / "grandchild"));
  };
  for (const std::string how : {"time limit", "cancel", "abort"}) {
    SCOPED_TRACE(how);
    // Without this, the next round would read the pid of the previous round's process, which is
    // already dead, and pass without testing anything.
    std::filesystem::remove(dir / "grandchild");
    // A stopped run leaves its token cancelled, the time limit included, so each round needs a new
    // one.
    token = CancelHandle{std::make_shared<std::atomic<bool>>(false), std::make_shared<WakeSignal>()};
    // Only the first round may reach its limit. The other two get 60 seconds so that the cancel or
    // abort comes first.
    set_helper_timeout_for_tests(std::chrono::milliseconds(how == "time limit" ? 500 : 60'000));
    node(stand_in);
    pid_t pid = -1;
    if (how == "abort") {
      std::atomic<bool> done{false};
      auto task = spawn_task(
          [this, &done]() -> Task<void> {
            try {
              auto running = run_unsubscribe_browser(AppHandle{}, "https://list.test/manage?t=1", std::nullopt, "", "",
                                                     token);
              (void)co_await std::move(running);
            } catch (...) {
            }
            done = true;
          },
          "aborted unsubscribe run");
      // Wait until the detached process exists; an earlier abort would leave nothing to prove.
      pid = grandchild();
      task.abort();
      // The task refers to `done` and the fixture's token, so it has to finish before this block
      // is left. The wait is at most about five seconds.
      for (int i = 0; i < 500 && !task.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(task.finished());
    } else {
      std::thread canceller;
      if (how == "cancel")
        canceller = std::thread([&] {
          // `pid` is written in this thread and read by the test only after the join, so the two
          // never touch it at once. The flag is set before the signal, so a waiter that wakes
          // finds it already set.
          pid = grandchild();
          token.cancelled->exchange(true);
          token.cancel_signal->notify_all();
        });
      auto r = run();
      if (canceller.joinable()) canceller.join();
      ASSERT_FALSE(r);
      // The timeout message is a fixed text: it says 60 seconds although this round's limit is 500
      // ms.
      EXPECT_EQ(r.error(), how == "cancel" ? "Cancelled" : "Unsubscribe attempt timed out after 60 seconds");
      EXPECT_TRUE(token.cancelled->load());
      if (pid < 0) pid = grandchild();
    }
    EXPECT_TRUE(gone(pid)) << "pid " << pid << " outlived the run";
    // Keeps a survivor from sleeping on after the test has already failed.
    if (!gone(pid)) ::kill(pid, SIGKILL);
  }
}

TEST_F(HelperRun, CancelBeforeAndDuring) {
  node(R"(touch "$OUT/started"; cat >/dev/null; sleep 30)");
  // A token cancelled beforehand must stop the run before the child starts, which the absent
  // `started` file shows.
  token.cancelled->store(true);
  auto before = run();
  EXPECT_EQ(before.error(), "Cancelled");
  EXPECT_FALSE(std::filesystem::exists(dir / "started"));

  token = CancelHandle{std::make_shared<std::atomic<bool>>(false), std::make_shared<WakeSignal>()};
  std::thread canceller([&] {
    // Cancelling only once the child has made its file ensures that this case covers a running
    // child, not the early exit above.
    for (int i = 0; i < 500 && !std::filesystem::exists(dir / "started"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    token.cancelled->exchange(true);
    token.cancel_signal->notify_all();
  });
  auto during = run();
  canceller.join();
  EXPECT_EQ(during.error(), "Cancelled");
}

// A run's folder is locked while the run lives: the start-up clean of another copy of the
// program (another data folder, the same temporary folder) leaves it, and takes a stale one.
TEST_F(HelperRun, TheStartUpCleanLeavesTheFolderOfALiveRun) {
  // A temporary folder of the test's own keeps the clean away from other runs' folders and makes
  // the count of removed ones exact.
  const auto base = dir / "tmp";
  std::filesystem::create_directories(base);
  const char* old_tmpdir = std::getenv("TMPDIR");
  // The value is copied because changing the variable may invalidate the pointer. Afterwards the
  // pointer only tells whether the variable was set.
  std::string saved = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", base.c_str(), 1);
  // The child reports its TMPDIR, a folder inside the run's folder, and then waits for `go`. The
  // run is therefore certainly alive while the clean works.
  node(R"(printf '%s' "$TMPDIR" > "$OUT/tmpdir.part"; mv "$OUT/tmpdir.part" "$OUT/tmpdir"; cat >/dev/null
while [ ! -e "$OUT/go" ]; do sleep 0.05; done
echo '{"success":true}')");
  std::filesystem::path live;
  // Starts at a count the test cannot accept, so the check passes only if the clean really ran.
  std::size_t removed_during = 99;
  bool live_kept = false, stale_gone = false;
  std::thread cleaner([&] {
    for (int i = 0; i < 2000 && !std::filesystem::exists(dir / "tmpdir"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    live = std::filesystem::path(test::read_text(dir / "tmpdir")).parent_path();
    // Has the name of a run's folder but no live run that locks it, so the clean should take it.
    std::filesystem::create_directories(base / "tovrand-unsub-stale1" / "profile");
    removed_during = remove_stale_browser_run_folders(base);
    // Both results are taken before `go` is written, because the run deletes its own folder when
    // it ends.
    live_kept = std::filesystem::exists(live / "profile");
    stale_gone = !std::filesystem::exists(base / "tovrand-unsub-stale1");
    test::write_text(dir / "go", "");
  });
  auto r = run();
  cleaner.join();
  if (old_tmpdir) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(live.parent_path(), base);
  EXPECT_EQ(removed_during, 1u);
  EXPECT_TRUE(live_kept);
  EXPECT_TRUE(stale_gone);
  EXPECT_FALSE(std::filesystem::exists(live)) << "the run removes its own folder";
}

// The trace reader on a page-chosen flood: one huge line, and a great many lines. What it
// keeps stays under its caps, the last line survives (it says how the helper ended), and the
// time grows with the input, not with its square (8 and 32 MiB).
std::pair<std::string, double> read_trace_of(const std::string& text) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // A pipe holds far less than these texts, so writing must go on while the reader drains it; in
  // one thread the write would block forever. One write may take only part of the text, hence the
  // offset, and closing the end gives the reader its end of input.
  std::thread writer([fd = fds[1], &text] {
    std::size_t off = 0;
    while (off < text.size()) {
      auto n = ::write(fd, text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  auto t0 = std::chrono::steady_clock::now();
  auto kept = read_trace_fd(fds[0]);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  writer.join();
  return {kept, s};
}

TEST(HelperTrace, CapsLinesAndTheWholeAndStaysLinear) {
  const std::string last = R"({"stage":"fatal","err":"boom"})";
  auto one_line = [&](std::size_t n) { return R"({"stage":"click_skipped","text":")" + std::string(n, 'x') + "\"}\n" + last + "\n"; };
  auto many_lines = [&](std::size_t n) {
    std::string s;
    while (s.size() < n) s += R"({"stage":"click_skipped","text":"Unsubscribe"})" "\n";
    return s + last;  // no final line feed
  };
  for (auto make : {std::function<std::string(std::size_t)>(one_line), std::function<std::string(std::size_t)>(many_lines)}) {
    double best_small = 1e9, best_large = 1e9;
    // The best of three rounds is kept, so that one slow round on a busy machine does not decide
    // the result.
    for (int round = 0; round < 3; ++round) {
      auto [small, ts] = read_trace_of(make(8u << 20));
      auto [large, tl] = read_trace_of(make(32u << 20));
      best_small = std::min(best_small, ts);
      best_large = std::min(best_large, tl);
      for (const auto* kept : {&small, &large}) {
        // The whole may pass its cap by one more line; the 16 leaves room for the cut mark and
        // line feeds.
        EXPECT_LE(kept->size(), kMaxTraceText + kMaxTraceLine + 16);
        // Holds for the input without a final line feed too: the reader adds one.
        EXPECT_TRUE(kept->ends_with(last + "\n"));
      }
    }
    // The input grows fourfold, so linear work takes about 4 times as long and quadratic work
    // about 16 times; the factor 10 lies between. With 0.02 s for the small input the bound is
    // 0.25 s: linear work needs about 0.08 s, quadratic about 0.32 s. The constant absorbs jitter
    // in very short times.
    EXPECT_LT(best_large, best_small * 10 + 0.05) << best_small << " s for 8 MiB, " << best_large << " s for 32 MiB";
  }
  auto [cut, _] = read_trace_of(one_line(100'000));
  auto first = cut.substr(0, cut.find('\n'));
  // A line over the cap keeps exactly `kMaxTraceLine` characters, and the mark comes on top of
  // them.
  EXPECT_EQ(first.size(), kMaxTraceLine + std::string(" [cut]").size());
  EXPECT_TRUE(first.ends_with(" [cut]"));
}

TEST(HelperScript, BuiltInTextIsTheScriptAndFitsOneArgument) {
  auto text = helper_script_text_for_tests();
  EXPECT_EQ(text, test::read_text(std::filesystem::path(TOVRAND_SOURCE_DIR) / "helper/unsubscribe-helper.mjs"));
  // The whole script is passed as the one argument after `-e`. The limit counts the terminating
  // null byte, so the text must stay strictly below it.
  EXPECT_LT(text.size(), 131072u);  // Linux's limit for one argument
  EXPECT_NE(text.find("--run-helper"), std::string_view::npos);
}

TEST(HelperReasons, Mapping) {
  std::vector<std::string> blocked = {"a.test", "inside.test"};
  // With no navigation URL known, the general wording is replaced by the last host in the list,
  // here inside.test and not a.test.
  auto m = map_proxy_refusal_reason("Unsubscribe page redirected to a non-public address (refused by the validating "
                                    "proxy); stopped.",
                                    "", blocked);
  EXPECT_EQ(m.reason, "Unsubscribe page redirected to a non-public address (inside.test); stopped.");
  EXPECT_EQ(m.navigation_url, "inside.test");
  // The same kind of reason is kept when the proxy counted refusals (2 here) and replaced by the
  // general text below when it counted none and no URL is known.
  EXPECT_EQ(map_unverified_result_reason(m.reason, m.navigation_url, 2), m.reason);
  auto kept = map_proxy_refusal_reason("refused by the validating proxy", "http://10.0.0.1/", blocked);
  EXPECT_EQ(kept.reason, "refused by the validating proxy");
  EXPECT_EQ(map_unverified_result_reason("went to a non-public address", "", 0),
            "Unable to unsubscribe: the browser could not verify the result.");
  // Names are compared with their case: `PATH` passes and `Path` does not. The entries that pass
  // keep their order.
  EXPECT_EQ(filter_helper_environment({{"PATH", "/bin"}, {"Path", "x"}, {"SECRET", "s"}, {"HOME", "/h"}}),
            (std::vector<std::string>{"PATH=/bin", "HOME=/h"}));
}

}  // namespace
}  // namespace tovrand::unsub
