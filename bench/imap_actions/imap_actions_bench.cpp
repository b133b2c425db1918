// iCloud mail actions at a real network's distance: a local Dovecot answering as iCloud's
// server does (no MOVE: every move is COPY, \Deleted and UID EXPUNGE) behind a TCP relay of
// this process that holds every chunk 25 ms in each direction (a 50 ms round trip), the
// actions sent through the command apply_mail_action as the page sends them, each part
// against a bare client doing the same road over the same relay in the same run:
//   single   archives of existing mail one after another on the held connection; the bare
//            client sends no presence check: UID COPY, then STORE and UID EXPUNGE together
//            (2 round trips)
//   new      archives of mail that arrived after INBOX was selected, with and without a
//            Message-ID; the bare client: NOOP (the server shows new mail between
//            commands), then the road above
//   cleaner  1,000 archives as the Inbox Cleaner's apply sends them (64 in flight), from a
//            fresh start; the bare client: a login, then the road above for batches of the
//            same sizes as ours were (read from our log)
// The benchmark fails (exit 1) when an action failed, a message was not moved exactly once,
// or more than one login was made per part.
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
#include "support/temp_dir.hpp"

using namespace tovrand;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kOneWay = std::chrono::milliseconds(25);
constexpr double kRttMs = 50.0;
constexpr int kSingle = 40;
constexpr int kNew = 10;  // of each kind
constexpr int kCleaner = 1000;
constexpr int kWindow = 64;  // the page's iCloud window during an apply

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The bare client's road for one set of UIDs on its own selected session.
bool bare_archive(imap::ImapSession& s, const std::string& set, bool sync) {
  if (sync && !s.noop()) return false;
  if (!s.uid_copy(set, "Archive")) return false;
  auto done = s.pipeline({"UID STORE " + set + " +FLAGS (\\Deleted)", "UID EXPUNGE " + set});
  return done[0] && done[1];
}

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
  test::ScopedAppDataDir data;
  test::HeadlessApp app;
  test::Dovecot dovecot(test::DovecotOptions::icloud());
  test::DelayProxy proxy(dovecot.port(), kOneWay);
  Settings s = settings();
  s.imap_host = "127.0.0.1";
  s.imap_port = proxy.port();
  s.extra_ca_file = dovecot.ca_file().string();
  set_settings(s);

  auto make = [](int from, int n, bool with_id) {
    std::vector<std::string> out;
    for (int i = from; i < from + n; ++i) {
      test::TestMessage m;
      m.subject = "Newsletter " + std::to_string(i);
      if (with_id) m.message_id = "bench-" + std::to_string(i) + "@example.com";
      out.push_back(m.text());
    }
    return out;
  };
  // Ours: the single part, then the cleaner part; the bare client's the same after them.
  dovecot.deliver(make(0, 2 * kSingle + 2 * kCleaner, true));
  Account a;
  a.id = "icloud";
  a.provider = "icloud";
  a.email = test::Dovecot::user;
  a.status = "connected";
  a.password = test::Dovecot::password;
  save_accounts(app.handle(), {a});

  auto bare = imap::connect(test::Dovecot::user, test::Dovecot::password);
  if (!bare) bail("connect failed");
  auto status = imap::select_inbox(bare->session);
  if (!status || !status->uid_validity) bail("select failed");
  const std::uint32_t validity = *status->uid_validity;
  auto t0 = Clock::now();
  for (int i = 0; i < 10; ++i) (void)bare->session.noop();
  const double rtt_ms = ms_since(t0) / 10;
  const auto uids = dovecot.uids("INBOX");
  if (uids.size() != static_cast<std::size_t>(2 * kSingle + 2 * kCleaner)) bail("mailbox not filled");
  auto uid_at = [&](int i) { return uids[static_cast<std::size_t>(i)]; };

  // Single actions one by one. The first opens the held connection; the others reuse it.
  if (!app.call("apply_mail_action", archive(uid_at(0), validity)).ok) bail("first action failed");
  std::size_t logins_before = logins(dovecot);
  t0 = Clock::now();
  for (int i = 1; i < kSingle; ++i)
    if (!app.call("apply_mail_action", archive(uid_at(i), validity)).ok) bail("single action failed");
  const double single_ms = ms_since(t0) / (kSingle - 1);
  t0 = Clock::now();
  for (int i = kSingle + 1; i < 2 * kSingle; ++i)
    if (!bare_archive(bare->session, std::to_string(uid_at(i)), false)) bail("bare single failed");
  const double single_bare = ms_since(t0) / (kSingle - 1);
  (void)bare_archive(bare->session, std::to_string(uid_at(kSingle)), false);

  // New mail: delivered after both sessions selected INBOX (outside the timing).
  double new_ms[2] = {0, 0}, new_bare[2] = {0, 0};
  int next_id = 10'000;
  for (int with_id = 0; with_id < 2; ++with_id) {
    for (int i = 0; i < kNew; ++i) {
      dovecot.save(make(next_id++, 1, with_id == 1).front());
      auto mine = dovecot.uids("INBOX").back();
      auto r = [&] {
        auto j = archive(mine, validity);
        if (with_id) j["messageId"] = fmt::format("<bench-{}@example.com>", next_id - 1);
        return j;
      }();
      t0 = Clock::now();
      if (!app.call("apply_mail_action", r).ok) bail("new-mail action failed");
      new_ms[with_id] += ms_since(t0) / kNew;
      dovecot.save(make(next_id++, 1, with_id == 1).front());
      auto theirs = dovecot.uids("INBOX").back();
      t0 = Clock::now();
      if (!bare_archive(bare->session, std::to_string(theirs), true)) bail("bare new-mail failed");
      new_bare[with_id] += ms_since(t0) / kNew;
    }
  }
  const std::size_t single_logins = logins(dovecot) - logins_before;

  // A Cleaner apply: a fresh start (the held connection dropped, as after the idle time),
  // 500 archives with 64 in flight.
  app.state.held_connections.with([](auto& m) { m.clear(); });
  test::AppLogCapture log;
  logins_before = logins(dovecot);
  std::atomic<int> next{2 * kSingle};
  std::atomic<int> failures{0};
  t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < kWindow; ++w) {
    workers.emplace_back([&] {
      for (int i = next++; i < 2 * kSingle + kCleaner; i = next++) {
        auto r = app.call("apply_mail_action", archive(uid_at(i), validity), std::chrono::minutes(5));
        if (!r.ok) ++failures;
      }
    });
  }
  for (auto& t : workers) t.join();
  const double cleaner_ms = ms_since(t0);
  const std::size_t cleaner_logins = logins(dovecot) - logins_before;
  const std::size_t batches = count_lines(log.text(), "stage=action.copy_delete ");
  // The size of each of our batches, in order, from "uid_copy uid=<set> to folder=".
  std::vector<std::size_t> sizes;
  {
    const std::string text = log.text();
    const std::string key = "stage=action.copy_delete account_id=- email=test uid_copy uid=";
    for (auto p = text.find(key); p != std::string::npos; p = text.find(key, p + 1)) {
      auto from = p + key.size();
      auto set = text.substr(from, text.find(' ', from) - from);
      std::size_t n = 0;
      for (std::size_t i = 0; i < set.size();) {
        auto end = set.find(',', i);
        auto part = set.substr(i, end == std::string::npos ? std::string::npos : end - i);
        auto colon = part.find(':');
        n += colon == std::string::npos ? 1 : std::stoul(part.substr(colon + 1)) - std::stoul(part.substr(0, colon)) + 1;
        i = end == std::string::npos ? set.size() : end + 1;
      }
      sizes.push_back(n);
    }
  }

  bare->close();
  t0 = Clock::now();
  {
    auto c = imap::connect(test::Dovecot::user, test::Dovecot::password);
    if (!c || !imap::select_inbox(c->session)) bail("bare connect failed");
    int i = 2 * kSingle + kCleaner;
    for (auto n : sizes) {
      std::vector<std::uint32_t> part;
      for (int k = i; k < std::min(i + static_cast<int>(n), 2 * kSingle + 2 * kCleaner); ++k) part.push_back(uid_at(k));
      i += static_cast<int>(n);
      if (!part.empty() && !bare_archive(c->session, imap::join_id_set(part), false)) bail("bare cleaner failed");
    }
    if (i != 2 * kSingle + 2 * kCleaner) bail("our batches did not add up to the apply");
  }
  const double cleaner_bare = ms_since(t0);

  if (failures > 0) bail("a Cleaner action failed");
  if (!dovecot.uids("INBOX").empty() || dovecot.uids("Archive").size() != uids.size() + 4 * kNew)
    bail("messages were not each archived once");
  if (single_logins != 0 || cleaner_logins != 1) bail("more logins than one");

  std::printf("round trip: configured %.0f ms, measured (NOOP) %.1f ms\n", kRttMs, rtt_ms);
  std::printf("single archive (%d, one by one):   ours %7.1f ms   bare client %7.1f ms   ratio %.2fx (goal 1.20x)  logins %zu\n",
              kSingle - 1, single_ms, single_bare, single_ms / single_bare, single_logins);
  for (int with_id = 1; with_id >= 0; --with_id)
    std::printf("new mail %s Message-ID (%d):  ours %7.1f ms   bare client %7.1f ms   ratio %.2fx (goal 1.30x)\n",
                with_id ? "with   " : "without", kNew, new_ms[with_id], new_bare[with_id],
                new_ms[with_id] / new_bare[with_id]);
  std::printf("cleaner apply (%d, %d in flight):  ours %7.1f ms in %zu batches   bare client %7.1f ms in the same %zu   ratio %.2fx (goal 1.30x)  logins %zu\n",
              kCleaner, kWindow, cleaner_ms, batches, cleaner_bare, sizes.size(), cleaner_ms / cleaner_bare,
              cleaner_logins);
  return 0;
}
