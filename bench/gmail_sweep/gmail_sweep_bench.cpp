// The Gmail unread sweep (gmail::sweep_unread) of 15,000 and of 150,000 unread messages at
// the fake Gmail: the fake runs here, the sweep in a child process of its own, so the child's
// peak resident set is the sweep's alone (common/child_launcher.hpp). The sweep marks each
// page before it lists the next, so what it holds is one page whatever the mailbox: the peak
// for 150,000 should be the one for 15,000.
//   Goal: peak RSS at 150,000 at most 1.10x the peak at 15,000.
// The account's request gate spends no units in the child: at the published rate the sweep
// of 150,000 takes five and a half minutes, which says nothing about its memory. The
// benchmark fails (exit 1) when a sweep did not mark every message read.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/child_launcher.hpp"
#include "config/settings.hpp"
#include "gmail/gmail.hpp"
#include "gmail/limits.hpp"
#include "support/fake_google.hpp"

using namespace tovrand;

namespace {

constexpr std::size_t kSizes[] = {15'000, 150'000};
constexpr double kGoal = 1.10;

// The child: one sweep against the fake at `base`. Prints "swept=N"; exit 0 when it swept
// `expected`.
int sweep_once(const std::string& base, std::size_t expected) {
  Settings s = settings();
  s.gmail_api_base = base + "/gmail/v1";
  set_settings(s);
  gmail::limits::set_unmetered_for_tests(true);
  auto swept = test::block_on(gmail::sweep_unread("tok"));
  if (!swept) {
    std::printf("error=%s\n", swept.error().c_str());
    return 1;
  }
  std::printf("swept=%u\n", *swept);
  return *swept == expected ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--sweep-once")
    return sweep_once(argv[2], std::strtoull(argv[3], nullptr, 10));

  // Before anything is loaded: the children's peak RSS must not take in ours.
  bench::ChildLauncher::start();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto floor = bench::ChildLauncher::run({"true"}, true);
  std::printf("a child's floor: /bin/true peaks at %.1f MiB through the launcher\n",
              static_cast<double>(floor.max_rss_kib) / 1024);
  long peaks[std::size(kSizes)] = {};
  for (std::size_t i = 0; i < std::size(kSizes); ++i) {
    const std::size_t n = kSizes[i];
    test::FakeGoogle google;
    google.allow_access_token("tok");
    google.add_messages(n, test::FakeGmailMessage{});
    auto run = bench::ChildLauncher::run({self, "--sweep-once", google.base_url(), std::to_string(n)}, false);
    if (run.status != 0 || google.count_labelled("UNREAD") != 0) {
      std::fprintf(stderr, "FAILED: the sweep of %zu exited %d (%s) with %zu left unread\n", n, run.status,
                   run.out.c_str(), google.count_labelled("UNREAD"));
      return 1;
    }
    peaks[i] = run.max_rss_kib;
    std::printf("sweep of %7zu unread: %6.2f s, %6zu requests, peak RSS %6.1f MiB\n", n, run.ms / 1000,
                google.requests().size(), static_cast<double>(run.max_rss_kib) / 1024);
  }
  double ratio = static_cast<double>(peaks[1]) / static_cast<double>(peaks[0]);
  std::printf("peak RSS 150,000 / 15,000 = %.2fx  (goal %.2fx)\n", ratio, kGoal);
  return 0;
}
