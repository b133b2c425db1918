// The account commands that reach a mail server: connecting an iCloud account with an app
// password, and checking that an account's stored credentials still work.
#include "accounts/access_tokens.hpp"
#include "accounts/account.hpp"
#include "accounts/hooks.hpp"
#include "accounts/watchers.hpp"
#include "app/dispatch.hpp"
#include "gmail/gmail.hpp"
#include "imap/imap.hpp"
#include "outlook/outlook.hpp"
#include "util/random.hpp"

namespace tovrand {

namespace {

// The IMAP login test runs on the blocking pool; a task that fails there (it threw) fails
// with that failure's text. A plain function returning the task: no capturing closure may
// live in a coroutine frame (g++ 12 destroys its captures twice).
Task<Result<std::uint32_t>> login_check(std::string email, std::string password) {
  return run_blocking([email = std::move(email), password = std::move(password)]() -> Result<std::uint32_t> {
    try {
      return imap::check_login(email, password);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  });
}

Account new_icloud_account(const std::string& email, const std::string& password) {
  Account a;
  a.id = uuid_v4();
  a.provider = "icloud";
  a.email = email;
  a.status = "connected";
  a.enabled = true;
  a.password = password;
  a.contacts_sync_enabled = true;
  a.contacts_scope_granted = true;
  a.send_scope_granted = true;
  return a;
}

Task<CommandResult> connect_icloud_account(CommandContext c) {
  const AppHandle app = c.app;
  const std::string email = c.args.str("email");
  const std::string password = c.args.str("password");

  if (auto st = check_not_connected_as_other_provider(app, email, "icloud"); !st)
    co_return std::unexpected(CommandError(st.error()));
  auto login = co_await login_check(email, password);
  if (!login) co_return std::unexpected(CommandError(login.error()));

  Account account = new_icloud_account(email, password);
  {
    auto lock = lock_registry();
    // Checked again under the lock: the login test takes seconds, and another connect may
    // have registered the address under another provider meanwhile.
    if (auto st = check_not_connected_as_other_provider(app, email, "icloud"); !st)
      co_return std::unexpected(CommandError(st.error()));
    auto accounts = load_accounts(app);
    carry_over_existing_account(account, accounts);
    upsert_account(accounts, clone_account(account));
    // Not saved, not connected: no watcher starts and nothing is announced.
    if (auto st = save_accounts(app, accounts); !st) co_return std::unexpected(CommandError(st.error()));
  }
  // A reconnect's old watcher status is no longer the account's; the payload is taken before
  // the new watcher can report.
  forget_account_status(app.st(), account.id);
  Json out = account_to_page_json(app, account);
  start_account_watcher(app, account);
  (void)emit_event(app, "account:added", out);
  refresh_tray_if_set(app);
  co_return out;
}

Task<CommandResult> check_account(CommandContext c) {
  const AppHandle app = c.app;
  const std::string id = c.args.str("accountId");
  std::optional<Account> account;
  for (auto& a : load_accounts(app)) {
    if (a.id == id) {
      account = std::move(a);
      break;
    }
  }
  if (!account) co_return std::unexpected(CommandError(fmt::format("Account {} not found", id)));

  Result<std::uint32_t> count = fail("");
  if (account->provider == "gmail" || account->provider == "outlook") {
    auto getter = access_token_getter(account->provider);
    if (!getter)
      co_return std::unexpected(
          CommandError(fmt::format("{} is not available in this build", provider_display_name(account->provider))));
    auto token = co_await (*getter)(app, *account);
    if (!token) co_return std::unexpected(CommandError(token.error()));
    if (account->provider == "gmail")
      count = co_await gmail::unread_estimate(*token);
    else
      count = co_await outlook::unread_count(*token);
  } else {
    if (account->password.empty())
      co_return std::unexpected(CommandError("No password stored. Please remove and re-add the account"));
    count = co_await login_check(account->email, account->password);
  }
  if (!count) co_return std::unexpected(CommandError(count.error()));
  co_return Json(*count);
}

void register_connect_commands(CommandTable& t) {
  t.add_async("connect_icloud_account", {req("email", ArgType::String), req("password", ArgType::String)},
              connect_icloud_account);
  t.add_async("check_account", {req("accountId", ArgType::String)}, check_account);
}

const CommandRegistrar reg(register_connect_commands);

}  // namespace
}  // namespace tovrand
