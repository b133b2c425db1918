// The account commands the page calls: reading and changing the registry, removal, and
// the watcher group.
#include <algorithm>

#include "accounts/account.hpp"
#include "accounts/delivered_ids.hpp"
#include "accounts/hooks.hpp"
#include "accounts/message_lookup.hpp"
#include "accounts/secrets.hpp"
#include "accounts/text.hpp"
#include "accounts/watchers.hpp"
#include "app/dispatch.hpp"
#include "gmail/revoke.hpp"
#include "mail/mail.hpp"

namespace tovrand {

namespace {

std::string lower_first(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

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
    // A change that did not reach the file did not happen: no watcher moves, no event.
    if (auto st = save_accounts(app, accounts); !st) return std::unexpected(CommandError(st.error()));
  }

  if (was_enabled && !changed.enabled) stop_account_watcher(app.st(), id);
  if (!was_enabled && changed.enabled) start_account_watcher(app, changed);
  Json out = emit_account_updated(app, changed);
  refresh_tray_if_set(app);
  return out;
}

// The steps run in a fixed order and none of them stops the removal once the registry is
// written without the account. Until then nothing is touched: a registry that cannot be
// written keeps the account, so its secret, contacts and watcher stay with it.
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
    if (auto st = save_accounts(app, accounts); !st) co_return std::unexpected(CommandError(st.error()));
  }

  if (found && found->provider == "gmail" && !found->password.empty())
    (void)co_await gmail::revoke_refresh_token(found->password);

  // A secret that cannot be deleted is logged and told as "keychain:unavailable".
  (void)remove_account_secret(app, id);

  auto hooks = account_removal_hooks();
  // The account is gone whatever follows; later steps that could not save are the answer.
  std::vector<std::string> step_failures;
  if (found && hooks.remove_contact_source)
    if (auto st = hooks.remove_contact_source(app, found->provider, found->email); !st) step_failures.push_back(st.error());

  stop_account_watcher(app.st(), id);
  if (auto st = remove_delivered_ids(id); !st) step_failures.push_back(st.error());

  if (hooks.remove_auto_reply_state) {
    Status st = co_await hooks.remove_auto_reply_state(app, id);
    if (!st) step_failures.push_back(st.error());
  }
  if (hooks.remove_briefings)
    if (auto st = hooks.remove_briefings(app, id); !st) step_failures.push_back(st.error());

  (void)emit_event(app, "account:removed", Json{{"id", id}});
  // The tray shows the accounts' modes.
  refresh_tray_if_set(app);
  if (!step_failures.empty()) {
    std::string text = lower_first(step_failures.front());
    for (std::size_t i = 1; i < step_failures.size(); ++i) text += "; " + lower_first(step_failures[i]);
    co_return std::unexpected(CommandError(fmt::format("The account was removed, but {}", text)));
  }
  co_return Json(nullptr);
}

Task<CommandResult> inbound_verdict(CommandContext c) {
  std::string id = c.args.str("accountId");
  std::optional<Account> account;
  for (Account& a : load_accounts(c.app))
    if (a.id == id) account = std::move(a);
  if (!account) co_return std::unexpected(CommandError(fmt::format("Account {} not found", id)));
  std::string headers = c.args.str("headers");
  auto policy = mail::auth_policy_for_provider(account->provider);
  auto verdict = policy ? mail::inbound_authentication_of(headers, *policy) : std::nullopt;
  mail::AutomationMarkers flags = mail::detect_auto_submitted(headers);
  Json out = {{"inboundAuthenticated", verdict ? Json(*verdict) : Json(nullptr)},
              {"autoSubmitted", flags.auto_submitted},
              {"bulk", flags.bulk}};
  if (auto message_id = c.args.opt_str("messageId")) {
    auto found = co_await find_message_by_header(c.app, *account, *message_id);
    if (!found)
      out["lookupError"] = found.error();
    else
      out["message"] = found->value_or(Json(nullptr));
  }
  co_return out;
}

void register_account_commands(CommandTable& t) {
  t.add_sync("get_accounts", {}, get_accounts);
  t.add_sync("update_account_preferences",
             {req("id", ArgType::String), opt("enabled", ArgType::Bool), opt("autoUnsubscribeEnabled", ArgType::Bool),
              opt("mode", ArgType::String), opt("autoReplyEnabled", ArgType::Bool),
              opt("autoReplyCategories", ArgType::StringList), opt("autoReplyTemplate", ArgType::String)},
             update_account_preferences);
  t.add_async("remove_account", {req("id", ArgType::String)}, remove_account);

  // What the receiving account's provider reads from a dropped message file's own headers
  // when it fetches the message (the authentication verdict and the automation markers), so a dropped file
  // is judged as live triage judged the account's copy. With the file's Message-ID, also the
  // account's own message of that id as its provider names it ("message", null when the
  // account has none), so every view knows it as the same message; a lookup that failed is
  // "lookupError" and leaves the verdict standing.
  t.add_async("inbound_verdict",
              {req("accountId", ArgType::String), req("headers", ArgType::String), opt("messageId", ArgType::String)},
              inbound_verdict);

  // The page has recorded a decision for these messages of a Gmail or Outlook account: the
  // watcher's hand-over of them ends here, and no later run downloads them again. A set
  // that cannot be written fails the call, so the page knows they may come again.
  t.add_sync("mark_messages_decided",
             {req("accountId", ArgType::String), req("messageIds", ArgType::StringList)},
             [](CommandContext& c) -> CommandResult {
               std::string id = c.args.str("accountId");
               if (!delivered_ids_path(id)) return std::unexpected(CommandError(fmt::format("Account {} not found", id)));
               auto ids = c.args.list("messageIds");
               if (auto st = DeliveredIds::kept_for(id)->decide(ids); !st)
                 return std::unexpected(CommandError(fmt::format("Could not keep the handled messages: {}", st.error())));
               return Json(nullptr);
             });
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
