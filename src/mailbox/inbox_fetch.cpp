// The inbox fetch across accounts: selection, three accounts at a time, the per-account
// events and progress shares, and the reply in accounts.json order.
#include <algorithm>
#include <chrono>

#include "gmail/gmail.hpp"
#include "imap/imap.hpp"
#include "mailbox/mailbox.hpp"
#include "outlook/outlook.hpp"
#include "util/app_log.hpp"
#include "util/http.hpp"

namespace tovrand::mailbox {

namespace {

using Records = std::vector<mail::InboxMessage>;

void emit_account(const AppHandle& app, const Account& account, std::string_view status, std::uint32_t count,
                  const std::optional<std::string>& error = std::nullopt) {
  (void)emit_event(app, "inbox:fetch:account", inbox_fetch_account_event(account, status, count, error));
}

// What the token failure of a Gmail or Outlook account does before the account ends.
void report_token_failure(const AppHandle& app, const Account& account, const std::string& error) {
  eprintln("[tovrand:{}] get_valid_token failed for {} ({}): {}", account.provider, account.email, account.id, error);
  if (error == "REFRESH_EXPIRED") {
    set_account_status(app, account.id, "needs_reauth");
    mail::AccountStatusEvent status{account.id, mail::AccountStatus::NeedsReauth, "Re-authorization required"};
    (void)emit_event(app, "account:status", mail::to_json(status));
  }
  emit_account(app, account, "error", 0, error);
}

// While the account's requests wait out its provider's request to slow down, its row says
// for how long ("waiting" with retryInSeconds), and goes back to "fetching" when they go on.
std::unique_ptr<ProviderWaits> watch_waits(const AppHandle& app, const Account& account, const std::string& token) {
  ProviderWaitCalls calls;
  calls.waiting = [app, account](std::int64_t seconds) {
    Json payload = inbox_fetch_account_event(account, "waiting", 0);
    payload["retryInSeconds"] = seconds;
    (void)emit_event(app, "inbox:fetch:account", payload);
  };
  calls.going_on = [app, account] { emit_account(app, account, "fetching", 0); };
  return std::make_unique<ProviderWaits>(token, std::move(calls));
}

// The records and how much of the window they cover.
struct Fetched {
  Records records;
  mail::InboxWindow window;
};

Result<Fetched> imap_fetch(const AppHandle& app, const Account& account, std::uint32_t days, double base, double span) {
  mail::InboxWindow window;
  auto records =
      imap::fetch_inbox(account.email, account.password, account.id, account.provider, days, app, base, span, &window);
  if (!records) return fail(records.error());
  return Fetched{std::move(*records), window};
}

Task<Result<Fetched>> fetch_provider(AppHandle app, Account account, std::uint32_t days, double base, double span) {
  if (account.provider == "gmail" || account.provider == "outlook") {
    bool gmail = account.provider == "gmail";
    Result<std::string> token;
    if (gmail)
      token = co_await gmail::get_valid_token(app, account);
    else
      token = co_await outlook::get_valid_token(app, account);
    if (!token) {
      report_token_failure(app, account, token.error());
      co_return failf("{} token unavailable", account.provider);
    }
    auto waits = watch_waits(app, account, *token);
    Result<Records> records;
    mail::InboxWindow window;
    if (gmail)
      records = co_await gmail::fetch_inbox(app, *token, account.id, days, base, span, &window);
    else
      records = co_await outlook::fetch_inbox(app, *token, account.id, days, base, span, &window);
    if (!records) {
      emit_account(app, account, "error", 0, records.error());
      co_return failf("{} fetch failed", account.provider);
    }
    co_return Fetched{std::move(*records), window};
  }

  if (account.password.empty()) {
    emit_account(app, account, "error", 0, std::string("No password stored for IMAP account"));
    co_return fail("missing IMAP password");
  }
  auto blocking = run_blocking([app, account, days, base, span] { return imap_fetch(app, account, days, base, span); });
  auto records = co_await std::move(blocking);
  if (!records) {
    emit_account(app, account, "error", 0, records.error());
    co_return fail("imap fetch failed");
  }
  co_return std::move(*records);
}

using Slots = std::shared_ptr<std::vector<std::optional<Records>>>;
Task<void> fetch_into_slot(AppHandle app, Account account, std::uint32_t days, double base, double span, Slots slots,
                           std::size_t i);

}  // namespace

Task<Result<Records>> fetch_account_inbox(AppHandle app, Account account, std::uint32_t days, double base,
                                          double span) {
  emit_account(app, account, "fetching", 0);
  std::optional<std::string> fault;
  try {
    auto fetched = co_await fetch_provider(app, account, days, base, span);
    if (!fetched) co_return fail(fetched.error());
    // The "ok" outcome also says how much of the window was read: the fetch keeps the
    // newest messages up to its cap, and the page names what was left out.
    (void)emit_event(app, "inbox:fetch:account",
                     inbox_fetch_account_event(account, "ok", static_cast<std::uint32_t>(fetched->records.size()),
                                               std::nullopt, &fetched->window));
    co_return std::move(fetched->records);
  } catch (...) {
    fault = task_failure_text(std::current_exception());
  }
  // A fault (the blocking IMAP task included) still ends the account with an outcome the
  // page can show; otherwise it would stay "fetching" for ever.
  emit_account(app, account, "error", 0, *fault);
  co_return fail(*fault);
}

namespace {
Task<void> fetch_into_slot(AppHandle app, Account account, std::uint32_t days, double base, double span, Slots slots,
                           std::size_t i) {
  auto records = co_await fetch_account_inbox(app, std::move(account), days, base, span);
  if (records)
    (*slots)[i] = std::move(*records);
  else
    eprintln("[tovrand:fetch] account_index={} fetch error: {}", i, records.error());
}
}  // namespace

Task<Json> fetch_inbox_messages(AppHandle app, std::uint32_t days,
                                std::optional<std::vector<std::string>> account_ids) {
  days = std::min(days, kMaxDays);
  std::vector<Account> selected;
  for (auto& a : load_accounts(app)) {
    if (!a.enabled) continue;
    if (account_ids && !account_ids->empty() &&
        std::find(account_ids->begin(), account_ids->end(), a.id) == account_ids->end())
      continue;
    selected.push_back(std::move(a));
  }

  emit_fraction(app, "inbox:fetch:progress", 0.0);
  double total = static_cast<double>(std::max<std::size_t>(selected.size(), 1));
  auto slots = std::make_shared<std::vector<std::optional<Records>>>(selected.size());
  auto accounts = std::make_shared<std::vector<Account>>(std::move(selected));
  std::function<Task<void>(std::size_t)> fetch_one = [app, days, total, slots, accounts](std::size_t i) {
    return fetch_into_slot(app, (*accounts)[i], days, static_cast<double>(i) / total, 1.0 / total, slots, i);
  };
  co_await run_worker_pool(accounts->size(), kInboxFetchAccountsAtOnce, std::move(fetch_one));

  Json reply = Json::array();
  for (auto& slot : *slots) {
    if (!slot) continue;
    for (auto& m : *slot) reply.push_back(mail::to_json(m));
  }
  emit_fraction(app, "inbox:fetch:progress", 1.0);
  co_return reply;
}

}  // namespace tovrand::mailbox
