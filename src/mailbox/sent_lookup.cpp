// The Sent lookup: the recipients of a message the user sent, by its Message-ID.
#include "gmail/gmail.hpp"
#include "imap/imap.hpp"
#include "mailbox/mailbox.hpp"
#include "outlook/outlook.hpp"

namespace tovrand::mailbox {

namespace {

using Found = std::optional<std::vector<std::string>>;

Result<imap::SentLookup> imap_lookup(const Account& account, const std::string& message_id,
                                     const std::optional<std::string>& remembered) {
  return imap::find_sent_recipients(account.email, account.password, message_id, remembered);
}

Task<Result<Found>> imap_sent(AppHandle app, Account account, std::string message_id) {
  if (account.password.empty()) co_return fail("No password stored. Please remove and re-add the account");
  // The cache lock is held only to read and to store, never across the session.
  std::optional<std::string> remembered = app.st().imap_sent_mailboxes.with([&](auto& cache) {
    auto it = cache.find(account.id);
    return it == cache.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  });
  std::optional<std::string> fault;
  try {
    auto blocking =
        run_blocking([account, message_id, remembered] { return imap_lookup(account, message_id, remembered); });
    auto found = co_await std::move(blocking);
    if (!found) co_return fail(found.error());
    app.st().imap_sent_mailboxes.with([&](auto& cache) { cache[account.id] = found->sent_mailbox; });
    co_return std::move(found->recipients);
  } catch (...) {
    fault = task_failure_text(std::current_exception());
  }
  co_return fail(*fault);
}

}  // namespace

Task<Result<Found>> message_exists_in_sent(AppHandle app, std::string account_id, std::string rfc822_message_id) {
  std::optional<Account> account;
  for (auto& a : load_accounts(app)) {
    if (a.id == account_id) {
      account = std::move(a);
      break;
    }
  }
  if (!account) co_return failf("Account {} not found", account_id);

  if (account->provider == "gmail") {
    auto token = co_await gmail::get_valid_token(app, *account);
    if (!token) co_return fail(token.error());
    co_return co_await gmail::find_sent_recipients(*token, rfc822_message_id);
  }
  if (account->provider == "outlook")
    co_return co_await outlook::find_sent_recipients(app, *account, rfc822_message_id);
  co_return co_await imap_sent(app, *account, rfc822_message_id);
}

}  // namespace tovrand::mailbox
