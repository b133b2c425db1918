// The account commands the page calls: reading and changing the registry, removal, and
// the watcher group.
#include <algorithm>

#include "accounts/account.hpp"
#include "accounts/hooks.hpp"
#include "accounts/secrets.hpp"
#include "accounts/text.hpp"
#include "accounts/watchers.hpp"
#include "app/dispatch.hpp"
#include "gmail/revoke.hpp"

namespace tovrand {

namespace {

CommandResult get_accounts(CommandContext& c) { return accounts_to_page_json(c.app, load_accounts(c.app)); }

CommandResult update_account_preferences(CommandContext& c) {
  const AppHandle& app = c.app;
  const Args& args = c.args;
  std::string id = args.str("id");
  auto mode = args.opt_str("mode");

  bool was_enabled = false;
  Account changed;
  {
    auto lock = lock_registry();
    auto accounts = load_accounts(app);
    auto it = std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) { return a.id == id; });
    if (it == accounts.end()) return std::unexpected(CommandError(fmt::format("Account {} not found", id)));
    if (mode && *mode != "learning" && *mode != "live")
      return std::unexpected(
          CommandError(fmt::format("Invalid account mode: {} (must be \"learning\" or \"live\")", *mode)));
    Account& a = *it;
    was_enabled = a.enabled;
    if (auto enabled = args.opt_bool("enabled")) a.enabled = *enabled;
    // Always assigned: a missing or null value hands the account back to the global default.
    a.auto_unsubscribe_enabled = args.opt_bool("autoUnsubscribeEnabled");
    if (mode) a.mode = *mode;
    if (auto v = args.opt_bool("autoReplyEnabled")) a.auto_reply_enabled = *v;
    if (auto v = args.opt_list("autoReplyCategories")) a.auto_reply_categories = std::move(*v);
    if (auto v = args.opt_str("autoReplyTemplate")) {
      if (is_blank(*v))
        a.auto_reply_template.reset();
      else
        a.auto_reply_template = std::move(*v);
    }
    changed = a;
    save_accounts(app, accounts);
  }

  if (was_enabled && !changed.enabled) stop_account_watcher(app.st(), id);
  if (!was_enabled && changed.enabled) start_account_watcher(app, changed);
  Json out = emit_account_updated(app, changed);
  refresh_tray_if_set(app);
  return out;
}

// The steps run in a fixed order and none of them stops the removal.
Task<CommandResult> remove_account(CommandContext c) {
  const AppHandle app = c.app;
  const std::string id = c.args.str("id");

  std::optional<Account> found;
  {
    auto lock = lock_registry();
    auto accounts = load_accounts(app);
    for (const auto& a : accounts) {
      if (a.id == id) {
        found = a;
        break;
      }
    }
    std::erase_if(accounts, [&](const Account& a) { return a.id == id; });
    save_accounts(app, accounts);
  }

  if (found && found->provider == "gmail" && !found->password.empty())
    (void)co_await gmail::revoke_refresh_token(found->password);

  remove_account_secret(app, id);

  auto hooks = account_removal_hooks();
  if (found && hooks.remove_contact_source) hooks.remove_contact_source(app, found->provider, found->email);

  stop_account_watcher(app.st(), id);

  if (hooks.remove_auto_reply_state) co_await hooks.remove_auto_reply_state(app, id);
  if (hooks.remove_briefings) hooks.remove_briefings(app, id);

  (void)emit_event(app, "account:removed", Json{{"id", id}});
  // The tray shows the accounts' modes.
  refresh_tray_if_set(app);
  co_return Json(nullptr);
}

void register_account_commands(CommandTable& t) {
  t.add_sync("get_accounts", {}, get_accounts);
  t.add_sync("update_account_preferences",
             {req("id", ArgType::String), opt("enabled", ArgType::Bool), opt("autoUnsubscribeEnabled", ArgType::Bool),
              opt("mode", ArgType::String), opt("autoReplyEnabled", ArgType::Bool),
              opt("autoReplyCategories", ArgType::StringList), opt("autoReplyTemplate", ArgType::String)},
             update_account_preferences);
  t.add_async("remove_account", {req("id", ArgType::String)}, remove_account);

  t.add_sync("frontend_ready", {}, [](CommandContext& c) -> CommandResult {
    frontend_ready(c.app);
    return Json(nullptr);
  });
  t.add_sync("ensure_active_watchers", {}, [](CommandContext& c) -> CommandResult {
    (void)ensure_active_watchers(c.app);
    return Json(nullptr);
  });
  t.add_sync("restart_active_watchers", {}, [](CommandContext& c) -> CommandResult {
    (void)restart_active_watchers(c.app);
    return Json(nullptr);
  });
}

const CommandRegistrar reg(register_account_commands);

}  // namespace
}  // namespace tovrand
