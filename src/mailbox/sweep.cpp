// The unread sweep: every enabled account, one after another, marked read in its inbox,
// junk and trash, with one "account:metric" per message and one "mail:sweep" per account.
#include "gmail/gmail.hpp"
#include "imap/imap.hpp"
#include "mailbox/mailbox.hpp"
#include "outlook/outlook.hpp"
#include "util/app_log.hpp"

namespace tovrand::mailbox {

namespace {

void emit_sweep(const AppHandle& app, const Account& account, std::uint32_t count,
                const std::optional<std::string>& error) {
  Json payload = Json::object();
  payload["accountId"] = account.id;
  payload["provider"] = account.provider;
  payload["kind"] = "mark_unread_read";
  payload["count"] = count;
  payload["error"] = error ? Json(*error) : Json(nullptr);
  (void)emit_event(app, "mail:sweep", payload);
}

// An iCloud account's IMAP work that takes its turn at the account's action lock, on the
// account's held connection (the one its mail actions use); any other IMAP provider's on a
// connection of its own, without the lock.
template <class R>
Task<R> on_account_connection(AppHandle app, Account account, std::function<R(AppState&)> held,
                              std::function<R()> own) {
  if (account.provider != "icloud") {
    auto blocking = run_blocking(std::move(own));
    co_return co_await std::move(blocking);
  }
  auto acquiring = acquire_permit(app.st().account_action_semaphore(account.id));
  SemaphorePermit permit = co_await std::move(acquiring);
  auto blocking = run_blocking([app, held = std::move(held)] { return held(app.st()); });
  co_return co_await std::move(blocking);
}

Task<Result<std::uint32_t>> imap_sweep(AppHandle app, const Account& account) {
  return on_account_connection<Result<std::uint32_t>>(
      app, account,
      [account](AppState& state) { return imap::sweep_unread_held(state, account.id, account.email, account.password); },
      [account] { return imap::sweep_unread(account.email, account.password); });
}

// One account's count, or its error after its standard-error line was written.
Task<Result<std::uint32_t>> sweep_account(AppHandle app, Account account) {
  if (account.provider == "gmail" || account.provider == "outlook") {
    bool gmail = account.provider == "gmail";
    Result<std::string> token;
    if (gmail)
      token = co_await gmail::get_valid_token(app, account);
    else
      token = co_await outlook::get_valid_token(app, account);
    if (!token) {
      eprintln("[tovrand:{}] token unavailable for {}: {}", account.provider, account.email, token.error());
      co_return fail(token.error());
    }
    Result<std::uint32_t> swept;
    if (gmail)
      swept = co_await gmail::sweep_unread(*token);
    else
      swept = co_await outlook::sweep_unread(*token);
    if (!swept) eprintln("[tovrand:{}] unread sweep failed for {}: {}", account.provider, account.email, swept.error());
    co_return swept;
  }

  std::optional<std::string> fault;
  try {
    auto sweeping = imap_sweep(app, account);
    auto swept = co_await std::move(sweeping);
    if (!swept) eprintln("[tovrand:imap] unread sweep failed for {}: {}", account.email, swept.error());
    co_return swept;
  } catch (...) {
    fault = task_failure_text(std::current_exception());
  }
  eprintln("[tovrand:imap] unread sweep task failed for {}: {}", account.email, *fault);
  co_return fail(*fault);
}

}  // namespace

Task<std::uint32_t> mark_unread_inboxes_as_read(AppHandle app) {
  std::uint32_t total = 0;
  for (const auto& account : load_accounts(app)) {
    if (!account.enabled) continue;
    bool oauth = account.provider == "gmail" || account.provider == "outlook";
    if (!oauth && account.password.empty()) continue;  // nothing to log in with; not reported
    auto swept = co_await sweep_account(app, account);
    if (!swept) {
      emit_sweep(app, account, 0, swept.error());
      continue;
    }
    total += *swept;
    for (std::uint32_t i = 0; i < *swept; ++i) emit_account_metric(app, account.id, "mark_read");
    emit_sweep(app, account, *swept, std::nullopt);
  }
  co_return total;
}

Task<Result<std::uint32_t>> imap_trash_from_sender(AppHandle app, Account account, std::string sender) {
  // Named, not temporaries of the co_await expression: they outlive the suspension.
  std::function<Result<std::uint32_t>(AppState&)> held = [account, sender](AppState& state) {
    return imap::trash_from_sender_held(state, account.id, account.email, account.password, account.provider, sender);
  };
  std::function<Result<std::uint32_t>()> own = [account, sender] {
    return imap::trash_from_sender(account.email, account.password, account.provider, sender);
  };
  auto running = on_account_connection<Result<std::uint32_t>>(app, account, std::move(held), std::move(own));
  auto trashed = co_await std::move(running);
  emit_dropped_copies(app, account.id, account.email, account.provider);
  co_return trashed;
}

}  // namespace tovrand::mailbox
