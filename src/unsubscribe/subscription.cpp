#include "unsubscribe/subscription.hpp"

#include <algorithm>

#include "accounts/access_tokens.hpp"
#include "accounts/account.hpp"
#include "gmail/gmail.hpp"
#include "imap/imap.hpp"
#include "mailbox/mailbox.hpp"
#include "outlook/outlook.hpp"
#include "unsubscribe/attempts.hpp"
#include "unsubscribe/browser_run.hpp"
#include "unsubscribe/link_choice.hpp"
#include "unsubscribe/web_url.hpp"
#include "util/app_log.hpp"

namespace tovrand::unsub {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool mailbox_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '%' || c == '+' || c == '-' || c == '.' ||
         c == '@' || c == '_';
}

// One account's trash pass: the number of messages it moved, or why it could not; and
// whether it failed because the provider kept asking the account to slow down.
struct TrashPass {
  Result<std::uint32_t> moved;
  bool refused = false;
};

Task<Result<std::uint32_t>> api_trash_pass(const Account& account, std::string token, std::string sender) {
  if (account.provider == "gmail") co_return co_await gmail::trash_from_sender(std::move(token), std::move(sender));
  co_return co_await outlook::trash_from_sender(std::move(token), std::move(sender));
}

Task<TrashPass> trash_pass(AppHandle app, Account account, std::string sender) {
  if (auto get_token = access_token_getter(account.provider)) {
    auto getting = (*get_token)(app, account);
    auto token = co_await std::move(getting);
    if (!token) co_return TrashPass{fail(token.error())};
    mailbox::ProviderWaits waits(*token, {});
    auto moving = api_trash_pass(account, *token, std::move(sender));
    auto moved = co_await std::move(moving);
    const bool refused = !moved && waits.refusals() > 0;
    co_return TrashPass{std::move(moved), refused};
  }
  std::optional<std::string> fault;
  try {
    auto trashing = mailbox::imap_trash_from_sender(app, account, sender);
    co_return TrashPass{co_await std::move(trashing)};
  } catch (...) {
    fault = mailbox::task_failure_text(std::current_exception());
  }
  co_return TrashPass{fail(*fault)};
}


// Holding a browser slot: choose the link, run the browser, and on success clear the
// sender's mail from every account. A failure of the command itself (cancel, time-out) is
// an error; every other outcome is a result.
Task<Result<SubscriptionUnsubscribeResult>> run_body(AppHandle app, const SubscriptionUnsubscribeArgs& a,
                                                     const std::string& attempt, CancelHandle token) {
  SubscriptionUnsubscribeResult r;
  auto choosing = select_unsubscribe_link(a.unsubscribe_links, a.sample_from, a.sample_subject, a.model_config);
  auto choice = co_await std::move(choosing);
  if (!choice) {
    r.error = choice.error();
  } else {
    if (token.cancelled->load()) co_return fail("Cancelled");
    auto browsing = run_unsubscribe_browser(app, choice->url, std::nullopt, a.sample_from, a.sample_subject, token);
    auto browsed = co_await std::move(browsing);
    r.unsubscribed_url = choice->url;
    if (browsed) {
      r.unsubscribe_ok = true;
    } else {
      const std::string& e = browsed.error();
      if (e == "Cancelled" || e.starts_with("Unsubscribe attempt timed out")) co_return fail(e);
      r.error = e;
    }
  }
  if (token.cancelled->load()) co_return fail("Cancelled");
  if (!r.unsubscribe_ok) co_return r;

  auto sender = normalize_mailbox_address(a.sender_email);
  if (!sender) {
    write_app_log(fmt::format(
        "[tovrand:unsubscribe] stage=trash_skipped attempt={} reason=sender_not_a_mailbox_address", attempt));
    co_return r;
  }
  // Every account, whatever its enabled flag or mode: the user asked to be rid of this
  // sender everywhere. One after another, so a cancel stops before the next account.
  for (const auto& account : load_accounts(app)) {
    if (token.cancelled->load()) co_return fail("Cancelled");
    const bool oauth = account.provider == "gmail" || account.provider == "outlook";
    if (!oauth && account.password.empty()) continue;  // nothing to log in with
    // Its provider kept refusing an earlier sender's pass in this run: waiting the same
    // refusal out for every sender would hold the run for its retry bound each time.
    if (std::find(a.skip_trash_account_ids.begin(), a.skip_trash_account_ids.end(), account.id) !=
        a.skip_trash_account_ids.end()) {
      r.trash_errors.push_back(
          fmt::format("{}: {} kept asking us to slow down", account.email, provider_display_name(account.provider)));
      r.trash_refused_account_ids.push_back(account.id);
      continue;
    }
    auto passing = trash_pass(app, account, *sender);
    auto pass = co_await std::move(passing);
    auto& passed = pass.moved;
    if (pass.refused) r.trash_refused_account_ids.push_back(account.id);
    if (passed) {
      r.trashed_count += *passed;
      continue;
    }
    // A failed pass adds nothing; the user is told which account kept the mail.
    write_app_log(fmt::format("[tovrand:unsubscribe] stage=subscription_trash_error attempt={} account={} err={}",
                              attempt, account.id, passed.error()));
    r.trash_errors.push_back(fmt::format("{}: {}", account.email, passed.error()));
  }
  co_return r;
}

std::optional<std::string> url_for_log(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  return redact_url_for_log(*url);
}

}  // namespace

std::optional<std::string> normalize_mailbox_address(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (out.empty() || out.size() >= 255) return std::nullopt;
  if (std::count(out.begin(), out.end(), '@') != 1) return std::nullopt;
  if (!std::all_of(out.begin(), out.end(), mailbox_char)) return std::nullopt;
  if (out.find('.', out.find('@')) == std::string::npos) return std::nullopt;
  return out;
}

Task<Result<SubscriptionUnsubscribeResult>> unsubscribe_subscription(AppHandle app,
                                                                    SubscriptionUnsubscribeArgs args) {
  UnsubscribeAttemptGuard guard(app, UnsubscribeAttemptKind::Subscription);
  const std::string attempt = guard.id();
  write_app_log(
      fmt::format("[tovrand:unsubscribe] stage=subscription_start attempt={} sender={} from={} subject={} links={}",
                  attempt, args.sender_email, args.sample_from, args.sample_subject, args.unsubscribe_links.size()));
  Result<SubscriptionUnsubscribeResult> outcome;
  {
    auto waiting = wait_for_unsubscribe_slot(app.st().unsubscribe_slots, guard.token(), std::nullopt);
    auto slot = co_await std::move(waiting);
    if (slot != SlotWaitOutcome::Acquired) {
      guard.token().cancelled->store(true);
      outcome = fail("Cancelled");
    } else {
      SemaphorePermit permit(app.st().unsubscribe_slots);
      auto running = run_body(app, args, attempt, guard.token());
      outcome = co_await std::move(running);
    }
  }
  // The url and error as Some("…") or None; the link cut to scheme, host and path.
  if (outcome)
    write_app_log(fmt::format(
        "[tovrand:unsubscribe] stage=subscription_done attempt={} unsubscribe_ok={} trashed={} url={} error={}",
        attempt, outcome->unsubscribe_ok, outcome->trashed_count,
        imap::debug_optional(url_for_log(outcome->unsubscribed_url)), imap::debug_optional(outcome->error)));
  else
    write_app_log(fmt::format("[tovrand:unsubscribe] stage=subscription_error attempt={} err={}", attempt,
                              outcome.error()));
  co_return outcome;
}

}  // namespace tovrand::unsub
