// The page's contact commands and the account-removal step that drops an account's source.
#include "accounts/hooks.hpp"
#include "app/dispatch.hpp"
#include "contacts/sync.hpp"

namespace tovrand::contacts {

namespace {

// The contact states are matched exactly, case included, before a body runs.
Status read_state_arg(const Json& v) {
  if (!v.is_string()) return failf("invalid type: {}, expected a string", json_kind(v));
  if (!parse_state(v.get_ref<const std::string&>()))
    return failf("unknown variant `{}`, expected one of `rules`, `allowed`, `blocked`", v.get<std::string>());
  return {};
}

ContactState state_arg(const Args& args) { return *parse_state(args.rec("state").get<std::string>()); }

CommandResult store_result(const Result<ContactsState>& s) {
  if (!s) return std::unexpected(CommandError(s.error()));
  return contacts_state_to_json(*s);
}

std::string not_found(const std::string& email) { return fmt::format("Account {} not found", email); }

std::optional<Account> find_account(const AppHandle& app, const std::string& email) {
  for (auto& a : load_accounts(app))
    if (a.email == email) return a;
  return std::nullopt;
}

// Steps shared by the two queueing commands once their e-mails were queued.
void announce_and_start(const AppHandle& app, bool appended) {
  if (appended && app.st().contacts_sync_running.load()) emit_sync_queue_appended(app);
  start_contacts_sync(app);
}

void register_contacts_commands(CommandTable& t) {
  t.add_sync("contacts_load_cached", {}, [](CommandContext& c) -> CommandResult {
    return store_result(read_contacts(c.app));
  });
  t.add_sync("contacts_clear", {}, [](CommandContext& c) -> CommandResult {
    return store_result(update_contacts(c.app, [](ContactsState& s) { s = ContactsState{}; }));
  });
  t.add_sync("contacts_set_default_state", {record("state", read_state_arg)},
             [](CommandContext& c) -> CommandResult {
               ContactState st = state_arg(c.args);
               return store_result(update_contacts(c.app, [&](ContactsState& s) { s.default_contact_state = st; }));
             });
  t.add_sync("contacts_set_state", {req("ids", ArgType::StringList), record("state", read_state_arg)},
             [](CommandContext& c) -> CommandResult {
               ContactState st = state_arg(c.args);
               auto list = c.args.list("ids");
               std::set<std::string> ids(list.begin(), list.end());
               return store_result(update_contacts(c.app, [&](ContactsState& s) {
                 for (auto& contact : s.contacts)
                   if (ids.count(contact.id)) contact.state = st;
               }));
             });

  t.add_sync("contacts_sync_all", {}, [](CommandContext& c) -> CommandResult {
    std::vector<std::string> emails;
    for (auto& a : load_accounts(c.app))
      if (a.enabled && a.contacts_sync_enabled) emails.push_back(a.email);
    announce_and_start(c.app, queue_contact_sync_accounts(c.app, emails));
    return Json(nullptr);
  });
  t.add_sync("contacts_enqueue_sync_account", {req("accountEmail", ArgType::String)},
             [](CommandContext& c) -> CommandResult {
               std::string email = c.args.str("accountEmail");
               if (!find_account(c.app, email)) return std::unexpected(CommandError(not_found(email)));
               announce_and_start(c.app, queue_contact_sync_accounts(c.app, {email}));
               return Json(nullptr);
             });
  t.add_sync(
      "contacts_set_account_sync_enabled", {req("accountEmail", ArgType::String), req("enabled", ArgType::Bool)},
      [](CommandContext& c) -> CommandResult {
        const std::string email = c.args.str("accountEmail");
        const bool enabled = c.args.boolean("enabled");
        std::optional<Account> first;
        std::string provider;
        auto saved = update_accounts(c.app, [&](std::vector<Account>& accounts) {
          for (auto& a : accounts) {
            if (a.email != email) continue;
            a.contacts_sync_enabled = enabled;
            provider = a.provider;
            if (!first) first = a;
          }
          return first.has_value();  // saved also when the value did not change
        });
        if (!first) return std::unexpected(CommandError(not_found(email)));
        // The switch did not happen: the queue, the store and the page stay as they were.
        if (!saved) return std::unexpected(CommandError(saved.error()));
        (void)emit_account_updated(c.app, *first);
        auto& st = c.app.st();
        if (enabled) {
          (void)take_contacts_sync_abandon_mark(c.app, email);
          clear_account_contacts_sync_error(c.app, first->id);
          return store_result(read_contacts(c.app));
        }
        auto store = update_contacts(c.app, [&](ContactsState& s) { remove_account_contact_source(s, provider, email); });
        st.contacts_abandon.with([&](auto& marks) { return marks.insert(email).second; });
        bool was_queued = st.contacts_queue.with([&](auto& q) {
          if (std::find(q.begin(), q.end(), email) == q.end()) return false;
          std::erase(q, email);
          st.contacts_scheduled.with([&](auto& s) { return std::erase(s, email); });
          return true;
        });
        if (was_queued && st.contacts_sync_running.load()) emit_sync_queue_appended(c.app);
        return store_result(store);
      });
  t.add_sync("contacts_cancel_sync", {}, [](CommandContext& c) -> CommandResult {
    c.app.st().contacts_sync_cancel.store(true);
    return Json(nullptr);
  });
  t.add_async("contacts_sync_account", {req("accountEmail", ArgType::String)},
              [](CommandContext c) -> Task<CommandResult> {
                std::string email = c.args.str("accountEmail");
                auto account = find_account(c.app, email);
                if (!account) co_return std::unexpected(CommandError(not_found(email)));
                AccountFetch fetch = co_await sync_account_contacts(c.app, *account);
                save_account_fetch(c.app, *account, fetch);
                co_return sync_result_to_json(fetch.result);
              });
}

const CommandRegistrar reg(register_contacts_commands);

// Removing an account takes its source off every contact; contacts no other account holds go.
// A removal wins over a sync still running for the account: the mark stops a worker's fetch
// of it (set only while the current run has the account, so no stale mark waits for a
// reconnected account of the same address), and every sync's save checks the registry
// under the store lock, which the registry change here precedes.
const bool removal_hook_set = [] {
  set_contact_source_removal_hook([](const AppHandle& app, const std::string& provider, const std::string& email) {
    auto& st = app.st();
    bool in_run = st.contacts_scheduled.with(
        [&](auto& scheduled) { return std::find(scheduled.begin(), scheduled.end(), email) != scheduled.end(); });
    if (in_run) st.contacts_abandon.with([&](auto& marks) { return marks.insert(email).second; });
    auto store = update_contacts(app, [&](ContactsState& s) { remove_account_contact_source(s, provider, email); });
    if (!store) return Status(std::unexpected(store.error()));
    return Status{};
  });
  return true;
}();

}  // namespace
}  // namespace tovrand::contacts
