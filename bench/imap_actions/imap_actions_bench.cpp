// iCloud mail actions at a real network's distance: a local Dovecot behind a TCP proxy of
// this process that holds every chunk 25 ms in each direction (a 50 ms round trip), and the
// actions sent through the command apply_mail_action as the page sends them.
//   single   100 archives, one after another (each waits for the last): the floor is two
//            round trips an action on a held connection (the UID check and the MOVE)
//   cleaner  1,000 archives sent as the Inbox Cleaner's apply does (64 in flight): the floor
//            is the round trips of the batches the native side made (a UID SEARCH and a
//            UID MOVE each), and the goal 15 s (aim 5 s) with one login
// Ours and the floors come from one run; the benchmark fails (exit 1) when an action failed,
// a message was not moved exactly once, or more than one login was made per part.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "accounts/account.hpp"
#include "accounts/secrets.hpp"
#include "config/settings.hpp"
#include "imap/imap.hpp"
#include "support/delay_proxy.hpp"
#include "support/dovecot.hpp"
#include "support/headless_app.hpp"
#include "support/imap_test_log.hpp"

using namespace tovrand;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kOneWay = std::chrono::milliseconds(25);
constexpr double kRttMs = 50.0;
constexpr int kSingle = 100;
constexpr int kCleaner = 1000;
constexpr int kWindow = 64;  // the page's iCloud window during an apply

std::size_t logins(const test::Dovecot& d) {
  std::ifstream in(d.config().parent_path() / "dovecot.log");
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find("Login: user=<test>") != std::string::npos;
  return n;
}

std::size_t count_lines(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

Json archive(std::uint32_t uid, std::uint32_t validity) {
  return {{"accountId", "icloud"}, {"seq", 1}, {"uid", uid}, {"uidValidity", validity}, {"action", "archive"},
          {"markAsRead", false}};
}

[[noreturn]] void bail(const char* what) {
  std::fprintf(stderr, "bench_imap_actions: %s\n", what);
  std::exit(1);
}

}  // namespace

int main() {
  reset_secret_state_for_tests();
  test::HeadlessApp app;
  test::Dovecot dovecot;
  test::DelayProxy proxy(dovecot.port(), kOneWay);
  Settings s = settings();
  s.imap_host = "127.0.0.1";
  s.imap_port = proxy.port();
  s.extra_ca_file = dovecot.ca_file().string();
  set_settings(s);

  std::vector<std::string> messages;
  for (int i = 0; i < kSingle + kCleaner; ++i) {
    test::TestMessage m;
    m.subject = "Newsletter " + std::to_string(i);
    m.message_id = "bench-" + std::to_string(i) + "@example.com";
    messages.push_back(m.text());
  }
  dovecot.deliver(messages);
  Account a;
  a.id = "icloud";
  a.provider = "icloud";
  a.email = test::Dovecot::user;
  a.status = "connected";
  a.password = test::Dovecot::password;
  save_accounts(app.handle(), {a});

  // The round trip as the client sees it (proxy and server included): NOOP on a session.
  auto conn = imap::connect(test::Dovecot::user, test::Dovecot::password);
  if (!conn) bail("connect failed");
  auto status = imap::select_inbox(conn->session);
  if (!status || !status->uid_validity) bail("select failed");
  const std::uint32_t validity = *status->uid_validity;
  auto t0 = Clock::now();
  for (int i = 0; i < 10; ++i) (void)conn->session.noop();
  const double rtt_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / 10;
  conn->close();
  const auto uids = dovecot.uids("INBOX");
  if (uids.size() != static_cast<std::size_t>(kSingle + kCleaner)) bail("mailbox not filled");

  // Single actions one by one. The first opens the held connection; the others reuse it.
  auto first = app.call("apply_mail_action", archive(uids[0], validity));
  if (!first.ok) bail("first action failed");
  std::size_t logins_before = logins(dovecot);
  t0 = Clock::now();
  for (int i = 1; i < kSingle; ++i) {
    auto r = app.call("apply_mail_action", archive(uids[static_cast<std::size_t>(i)], validity));
    if (!r.ok) bail("single action failed");
  }
  const double single_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / (kSingle - 1);
  const std::size_t single_logins = logins(dovecot) - logins_before;

  // A Cleaner apply: a fresh start (the held connection dropped, as after the idle time),
  // 1,000 archives with 64 in flight.
  app.state.held_connections.with([](auto& m) { m.clear(); });
  test::AppLogCapture log;
  logins_before = logins(dovecot);
  std::atomic<int> next{kSingle};
  std::atomic<int> failures{0};
  t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < kWindow; ++w) {
    workers.emplace_back([&] {
      for (int i = next++; i < kSingle + kCleaner; i = next++) {
        auto r = app.call("apply_mail_action", archive(uids[static_cast<std::size_t>(i)], validity),
                          std::chrono::minutes(5));
        if (!r.ok) ++failures;
      }
    });
  }
  for (auto& t : workers) t.join();
  const double cleaner_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const std::size_t cleaner_logins = logins(dovecot) - logins_before;
  const std::size_t batches = count_lines(log.text(), "stage=action.move ");

  if (failures > 0) bail("a Cleaner action failed");
  if (!dovecot.uids("INBOX").empty() || dovecot.uids("Archive").size() != uids.size())
    bail("messages were not each archived once");
  if (single_logins != 0 || cleaner_logins != 1) bail("more logins than one");

  const double single_floor = 2 * kRttMs;
  // Each batch: a UID SEARCH and a UID MOVE; the fresh start adds LOGIN (with TLS: three
  // round trips), SELECT and CAPABILITY.
  const double cleaner_floor = (2.0 * static_cast<double>(batches) + 5.0) * kRttMs;
  std::printf("round trip: configured %.0f ms, measured (NOOP) %.1f ms\n", kRttMs, rtt_ms);
  std::printf("single action (%d, one by one):  ours %7.1f ms   floor %6.1f ms (2 round trips)   ratio %.2fx (goal 1.50x)  logins %zu\n",
              kSingle - 1, single_ms, single_floor, single_ms / single_floor, single_logins);
  std::printf("cleaner apply (%d, %d in flight): ours %7.1f ms   floor %6.1f ms (%zu batches x 2 round trips + login)   ratio %.2fx  logins %zu  (goal 15 s, aim 5 s)\n",
              kCleaner, kWindow, cleaner_ms, cleaner_floor, batches, cleaner_ms / cleaner_floor, cleaner_logins);
  std::printf("one-connection-per-action estimate for the cleaner apply: %.1f s\n", kCleaner * 9 * kRttMs / 1000);
  return 0;
}
