// An Inbox Cleaner scan (fetch_inbox_messages) and apply (apply_mail_action "archive" for each
// message, four at a time as the page sends them) of 500 messages on the fake Gmail and the
// fake Graph, each enforcing its provider's published limits, every answer held 50 ms at the
// server (a round trip; held, so it counts as in flight). One run prints per provider and
// step: messages read or acted on, the time, the floor the limit allows and the ratio.
//   Gmail  floor = quota units spent / 250 units a second
//   Graph  floor = requests / 4 in flight x the round trip
// Goals: every message read and acted on; time at most 1.5x the floor.
// Then the mixed load: both accounts' scans (of 500 new messages each) and applies (archive
// again the first 500, four at a time per account) all at once. Each account has its own
// limit, so the floor is the slower account's floor; a request waiting behind another
// account's would push the time past it. Goal: at most 1.5x.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "accounts/account.hpp"
#include "accounts/secrets.hpp"
#include "gmail/limits.hpp"
#include "outlook/limits.hpp"
#include "support/accounts_test_support.hpp"
#include "support/fake_google.hpp"
#include "support/fake_graph.hpp"
#include "support/headless_app.hpp"
#include "util/clock.hpp"
#include "util/http.hpp"

using namespace tovrand;

namespace {

constexpr int kMessages = 500;
constexpr int kRoundTripMs = 50;
constexpr int kApplyInFlight = 4;  // the Cleaner's apply pool for Gmail and Outlook

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void row(const char* what, std::size_t done, double secs, double floor, std::size_t throttled) {
  std::printf("%-14s %4zu/%d  %7.2f s  floor %6.2f s  ratio %.2fx  (goal 1.50x)  429s %zu\n", what, done, kMessages,
              secs, floor, secs / floor, throttled);
}

}  // namespace

int main() {
  reset_secret_state_for_tests();
  test::HeadlessApp app;
  test::FakeGoogle google;
  test::FakeGraph graph;
  google.install_settings();
  graph.use_in_settings();
  // The client's own bounds: the ones the program runs with.
  set_http_retry_bounds(HttpRetryBounds{});
  google.enforce_limits(true);
  graph.enforce_limits(true);
  google.set_latency(std::chrono::milliseconds(kRoundTripMs));
  graph.set_latency(std::chrono::milliseconds(kRoundTripMs));

  std::vector<std::string> gmail_ids, graph_ids;
  std::int64_t now = app_clock().wall_ms();
  for (int i = 0; i < kMessages; ++i) {
    test::FakeGmailMessage g;
    g.raw = test::rfc822({"From: News <news@example.com>", "To: bench@gmail.test", "Subject: issue " + std::to_string(i)});
    gmail_ids.push_back(google.add_message(g));
    test::GraphMessage o;
    o.raw = test::make_mime("News <news@example.com>", "bench@outlook.test", "issue " + std::to_string(i),
                            "<issue-" + std::to_string(i) + "@example.com>");
    o.received_ms = now - 3'600'000;
    graph_ids.push_back(graph.add_message(o));
  }
  google.add_refresh_token("1//bench");
  graph.add_refresh_token("rt-bench");
  auto make = [](const char* id, const char* provider, const char* email, const char* secret) {
    Account a = test::make_account(id, provider, email);
    a.password = secret;
    return a;
  };
  save_accounts(app.handle(), {make("gmail", "gmail", "bench@gmail.test", "1//bench"),
                               make("outlook", "outlook", "bench@outlook.test", "rt-bench")});

  auto scan = [&](const char* account) {
    auto t = std::chrono::steady_clock::now();
    auto r = app.call("fetch_inbox_messages", {{"days", 90}, {"accountIds", Json::array({account})}},
                      std::chrono::minutes(5));
    double secs = seconds_since(t);
    return std::make_pair(r.ok ? r.value.size() : 0, secs);
  };
  auto apply = [&](const char* account, const std::vector<std::string>& ids) {
    std::atomic<std::size_t> next{0}, done{0};
    auto t = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int w = 0; w < kApplyInFlight; ++w) {
      pool.emplace_back([&] {
        for (std::size_t i; (i = next++) < ids.size();) {
          auto r = app.call("apply_mail_action", {{"accountId", account}, {"seq", 0}, {"messageId", ids[i]},
                                                  {"action", "archive"}, {"markAsRead", false}},
                            std::chrono::minutes(5));
          if (r.ok) ++done;
        }
      });
    }
    for (auto& th : pool) th.join();
    return std::make_pair(done.load(), seconds_since(t));
  };
  // The token grant goes to the identity platform, not to the mailbox.
  auto mailbox_requests = [&] {
    auto all = graph.requests();
    return static_cast<double>(
        std::count_if(all.begin(), all.end(), [](const test::FakeRequest& r) { return r.path.starts_with("/v1.0/"); }));
  };
  const double rate = gmail::limits::kPerUserUnitsPerSecond;
  const double in_flight = static_cast<double>(outlook::limits::kMailboxConcurrency);
  const double rtt = kRoundTripMs / 1000.0;

  std::printf("%d messages per account, answers held %d ms at the server, limits on\n", kMessages, kRoundTripMs);
  double units = google.units_spent();
  std::size_t throttled = google.throttled();
  auto [g_read, g_scan] = scan("gmail");
  row("gmail scan", g_read, g_scan, (google.units_spent() - units) / rate, google.throttled() - throttled);

  units = google.units_spent();
  throttled = google.throttled();
  auto [g_done, g_apply] = apply("gmail", gmail_ids);
  std::size_t archived = 0;
  for (auto& id : gmail_ids) {
    auto labels = google.labels_of(id);
    archived += std::find(labels.begin(), labels.end(), "INBOX") == labels.end();
  }
  row("gmail apply", std::min(g_done, archived), g_apply, (google.units_spent() - units) / rate,
      google.throttled() - throttled);

  graph.clear_requests();
  throttled = graph.throttled();
  auto [o_read, o_scan] = scan("outlook");
  double requests = mailbox_requests();
  row("outlook scan", o_read, o_scan, requests / in_flight * rtt, graph.throttled() - throttled);

  graph.clear_requests();
  throttled = graph.throttled();
  auto [o_done, o_apply] = apply("outlook", graph_ids);
  std::size_t moved = 0;
  for (auto& id : graph_ids) moved += graph.message(id)->folder == graph.folder_id("archive");
  requests = mailbox_requests();
  row("outlook apply", std::min(o_done, moved), o_apply, requests / in_flight * rtt, graph.throttled() - throttled);
  std::printf("peak Graph requests in flight: %zu (limit %zu)\n", graph.peak_in_flight(),
              outlook::limits::kMailboxConcurrency);

  // ---- mixed load ----
  now = app_clock().wall_ms();
  for (int i = 0; i < kMessages; ++i) {
    test::FakeGmailMessage g;
    g.raw = test::rfc822({"From: News <news@example.com>", "To: bench@gmail.test", "Subject: more " + std::to_string(i)});
    google.add_message(g);
    test::GraphMessage o;
    o.raw = test::make_mime("News <news@example.com>", "bench@outlook.test", "more " + std::to_string(i),
                            "<more-" + std::to_string(i) + "@example.com>");
    o.received_ms = now - 3'600'000;
    graph.add_message(o);
  }
  graph.clear_requests();
  units = google.units_spent();
  std::size_t g_throttled = google.throttled(), o_throttled = graph.throttled();
  auto t = std::chrono::steady_clock::now();
  std::pair<std::size_t, double> mg_scan, mo_scan, mg_apply, mo_apply;
  {
    std::vector<std::thread> loads;
    loads.emplace_back([&] { mg_scan = scan("gmail"); });
    loads.emplace_back([&] { mo_scan = scan("outlook"); });
    loads.emplace_back([&] { mg_apply = apply("gmail", gmail_ids); });
    loads.emplace_back([&] { mo_apply = apply("outlook", graph_ids); });
    for (auto& th : loads) th.join();
  }
  double mixed = seconds_since(t);
  double g_floor = (google.units_spent() - units) / rate;
  double o_floor = mailbox_requests() / in_flight * rtt;
  double floor = std::max(g_floor, o_floor);
  std::printf("mixed load: gmail scan %zu/%d in %.2f s, apply %zu/%d in %.2f s (floor %.2f s); "
              "outlook scan %zu/%d in %.2f s, apply %zu/%d in %.2f s (floor %.2f s)\n",
              mg_scan.first, kMessages, mg_scan.second, mg_apply.first, kMessages, mg_apply.second, g_floor,
              mo_scan.first, kMessages, mo_scan.second, mo_apply.first, kMessages, mo_apply.second, o_floor);
  std::printf("mixed load   all      %7.2f s  floor %6.2f s  ratio %.2fx  (goal 1.50x)  429s %zu\n", mixed, floor,
              mixed / floor, google.throttled() - g_throttled + graph.throttled() - o_throttled);
  return 0;
}
