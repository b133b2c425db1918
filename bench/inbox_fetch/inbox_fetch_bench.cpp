// fetch_inbox_messages {days: 90} over a Gmail, an Outlook and an iCloud account of 500
// messages each (the shared corpus, cycled): the fake Gmail and Graph services answer every
// request after 50 ms, the iCloud account is a local Dovecot over TLS. One run prints
//   all three      the command over the three accounts (they run side by side)
//   each alone     the command for one account at a time; the slowest is the peer
//   ratio          all three / slowest alone (the goal: at most 1.2x)
//   peak RSS       the growth of the resident set during the three-account call, next to
//                  the size of the reply it built (the fake servers answer from this same
//                  process, so their buffers count too: an upper bound)
// Each figure is the median of five calls after one warm-up call.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "accounts/account.hpp"
#include "common/corpus.hpp"
#include "accounts/secrets.hpp"
#include "support/dovecot.hpp"
#include "support/fake_google.hpp"
#include "support/fake_graph.hpp"
#include "support/headless_app.hpp"
#include "util/clock.hpp"

using namespace tovrand;
namespace fs = std::filesystem;

namespace {

constexpr int kMessages = 500;
constexpr int kRuns = 5;

// The shared corpus, cycled to kMessages.
std::vector<std::string> sample_messages(const std::vector<std::string>& corpus) {
  std::vector<std::string> out;
  for (int i = 0; i < kMessages; ++i) out.push_back(corpus[static_cast<std::size_t>(i) % corpus.size()]);
  return out;
}

// kB of a /proc/self/status line ("VmRSS", "VmHWM").
long status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const auto corpus = bench::corpus_messages(bench::corpus_dir_or_exit());
  reset_secret_state_for_tests();
  test::HeadlessApp app;
  test::FakeGoogle google;
  test::FakeGraph graph;
  test::Dovecot dovecot;
  google.install_settings();
  graph.use_in_settings();
  dovecot.use_in_settings();
  google.set_latency(std::chrono::milliseconds(50));
  graph.set_latency(std::chrono::milliseconds(50));

  auto messages = sample_messages(corpus);
  std::size_t bytes = 0;
  std::int64_t now = app_clock().wall_ms();
  for (const auto& raw : messages) {
    bytes += raw.size();
    test::FakeGmailMessage g;
    g.raw = raw;
    google.add_message(g);
    test::GraphMessage o;
    o.raw = raw;
    o.received_ms = now - 3'600'000;
    graph.add_message(o);
  }
  dovecot.deliver(messages, "INBOX", now / 1000 - 86'400);

  google.add_refresh_token("1//bench");
  graph.add_refresh_token("rt-bench");
  auto make = [](std::string id, std::string provider, std::string email, std::string secret) {
    Account a;
    a.id = std::move(id);
    a.provider = std::move(provider);
    a.email = std::move(email);
    a.status = "connected";
    a.password = std::move(secret);
    return a;
  };
  save_accounts(app.handle(), {make("gmail", "gmail", "bench@gmail.test", "1//bench"),
                               make("outlook", "outlook", "bench@outlook.test", "rt-bench"),
                               make("icloud", "icloud", test::Dovecot::user, test::Dovecot::password)});

  std::size_t reply_bytes = 0;
  std::size_t records = 0;
  auto timed = [&](Json ids) {
    Json args = {{"days", 90}};
    if (!ids.is_null()) args["accountIds"] = ids;
    auto t = std::chrono::steady_clock::now();
    auto r = app.call("fetch_inbox_messages", args, std::chrono::minutes(5));
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
    if (!r.ok) {
      std::fprintf(stderr, "fetch_inbox_messages failed: %s\n", r.value.dump().c_str());
      std::exit(1);
    }
    reply_bytes = r.value.dump().size();
    records = r.value.size();
    return ms;
  };

  (void)timed(Json(nullptr));  // tokens cached, Dovecot's index built
  std::vector<double> all, gmail, outlook, icloud;
  long rss_growth_kb = 0;
  std::size_t all_reply = 0, all_records = 0;
  for (int i = 0; i < kRuns; ++i) {
    long before = status_kb("VmRSS");
    reset_peak_rss();
    all.push_back(timed(Json(nullptr)));
    rss_growth_kb = std::max(rss_growth_kb, status_kb("VmHWM") - before);
    all_reply = reply_bytes;
    all_records = records;
    gmail.push_back(timed(Json::array({"gmail"})));
    outlook.push_back(timed(Json::array({"outlook"})));
    icloud.push_back(timed(Json::array({"icloud"})));
  }
  double together = median(all);
  double g = median(gmail), o = median(outlook), ic = median(icloud);
  double slowest = std::max({g, o, ic});
  std::printf("corpus: %d messages per account, %.1f MB per account\n", kMessages, static_cast<double>(bytes) / 1e6);
  std::printf("all three accounts:   %8.1f ms  (%zu records)\n", together, all_records);
  std::printf("gmail alone:          %8.1f ms\n", g);
  std::printf("outlook alone:        %8.1f ms\n", o);
  std::printf("icloud alone:         %8.1f ms\n", ic);
  std::printf("ratio all / slowest:  %8.2fx  (limit 1.20x)\n", together / slowest);
  std::printf("peak RSS growth:      %8.1f MB  against a reply of %.1f MB (%.1fx)\n", rss_growth_kb / 1024.0,
              static_cast<double>(all_reply) / 1e6, rss_growth_kb * 1024.0 / static_cast<double>(all_reply));
  return 0;
}
