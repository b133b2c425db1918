// The subscription sender scan across every account: four at a time, the groups of the
// accounts merged by address in the order the accounts ended.
#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "gmail/gmail.hpp"
#include "imap/imap.hpp"
#include "mailbox/mailbox.hpp"
#include "outlook/outlook.hpp"

namespace tovrand::mailbox {

namespace {

using Summaries = std::vector<mail::SenderSummary>;

Result<Summaries> imap_scan(const AppHandle& app, const Account& account, std::uint32_t days, double base,
                            double span) {
  return imap::scan_subscription_senders(account.email, account.password, account.provider, days, app, base, span);
}

Task<Summaries> scan_provider(AppHandle app, Account account, std::uint32_t days, double base, double span) {
  if (account.provider == "outlook") {
    auto found = co_await outlook::scan_subscription_senders(app, account, days, base, span);
    co_return found ? std::move(*found) : Summaries{};
  }
  if (account.provider == "gmail") {
    auto token = co_await gmail::get_valid_token(app, account);
    if (!token) co_return Summaries{};
    auto found = co_await gmail::scan_subscription_senders(app, *token, account.email, days, base, span);
    co_return found ? std::move(*found) : Summaries{};
  }
  if (account.password.empty()) co_return Summaries{};
  auto blocking = run_blocking([app, account, days, base, span] { return imap_scan(app, account, days, base, span); });
  auto found = co_await std::move(blocking);
  co_return found ? std::move(*found) : Summaries{};
}

// One account: "fetching", its groups (none on any failure, a fault included), "done".
Task<Summaries> scan_account_subscriptions(AppHandle app, Account account, std::uint32_t days, double base,
                                           double span) {
  Json start = Json::object();
  start["accountId"] = account.id;
  start["email"] = account.email;
  start["message"] = fmt::format("Scanning subscriptions for {}", account.email);
  start["provider"] = account.provider;
  start["status"] = "fetching";
  (void)emit_event(app, "scan:account", start);
  Summaries found;
  try {
    found = co_await scan_provider(app, account, days, base, span);
  } catch (...) {
    found.clear();
  }
  Json done = Json::object();
  done["accountId"] = account.id;
  done["status"] = "done";
  (void)emit_event(app, "scan:account", done);
  co_return found;
}

struct ScanRun {
  std::vector<Account> accounts;
  std::vector<Summaries> slots;
  std::mutex mu;
  std::vector<std::size_t> ended;  // account indexes in the order they ended
};

Task<void> scan_into_slot(AppHandle app, std::shared_ptr<ScanRun> run, std::uint32_t days, std::size_t i) {
  double total = static_cast<double>(std::max<std::size_t>(run->accounts.size(), 1));
  auto found =
      co_await scan_account_subscriptions(app, run->accounts[i], days, static_cast<double>(i) / total, 1.0 / total);
  std::lock_guard lk(run->mu);
  run->slots[i] = std::move(found);
  run->ended.push_back(i);
}

}  // namespace

// Groups are found by address and links by a set per group touched here, so the merge is
// linear in the groups and links however many an account sends (an IMAP account has no
// cap on its messages, and list ids may share long prefixes).
void merge_sender_summaries(Summaries& merged, Summaries incoming) {
  std::unordered_map<std::string, std::size_t> by_email;
  by_email.reserve(merged.size() + incoming.size());
  for (std::size_t i = 0; i < merged.size(); ++i) by_email.emplace(merged[i].email, i);
  std::unordered_map<std::size_t, std::unordered_set<std::string>> links_of;
  for (auto& s : incoming) {
    auto [at, fresh] = by_email.try_emplace(s.email, merged.size());
    if (fresh) {
      merged.push_back(std::move(s));
      continue;
    }
    auto& group = merged[at->second];
    group.count += s.count;
    auto [known, first] = links_of.try_emplace(at->second);
    if (first) known->second.insert(group.unsubscribe_links.begin(), group.unsubscribe_links.end());
    for (auto& link : s.unsubscribe_links)
      if (known->second.insert(link).second) group.unsubscribe_links.push_back(std::move(link));
  }
}

Task<Summaries> scan_subscriptions(AppHandle app, std::uint32_t days) {
  days = std::min(days, kMaxDays);
  auto run = std::make_shared<ScanRun>();
  run->accounts = load_accounts(app);
  run->slots.resize(run->accounts.size());
  emit_fraction(app, "scan:progress", 0.0);
  std::function<Task<void>(std::size_t)> scan_one = [app, run, days](std::size_t i) {
    return scan_into_slot(app, run, days, i);
  };
  co_await run_worker_pool(run->accounts.size(), kScanAccountsAtOnce, std::move(scan_one));

  // The account that ended first gives a shared group its name, samples and list id.
  Summaries merged;
  for (std::size_t i : run->ended) merge_sender_summaries(merged, std::move(run->slots[i]));
  emit_fraction(app, "scan:progress", 1.0);
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
  co_return merged;
}

}  // namespace tovrand::mailbox
