#include "accounts/account.hpp"

#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_set>

#include "accounts/hooks.hpp"
#include "accounts/secrets.hpp"
#include "util/app_log.hpp"
#include "util/failure_streaks.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/json_object.hpp"

namespace tovrand {

namespace fs = std::filesystem;

namespace {

std::recursive_mutex g_registry_mu;
std::mutex g_aliases_mu;
std::atomic<bool> g_invalid_mode_logged{false};
// Ids whose repeated records were already logged this run.
std::mutex g_repeated_ids_mu;
std::set<std::string> g_repeated_ids_logged;
// The notice of an unreadable accounts.json found this run, kept for the page.
std::mutex g_load_failure_mu;
std::optional<std::string> g_load_failure;

// ---- reading one member ---------------------------------------------------------------

std::unexpected<std::string> wrong_type(std::string_view key, const Json& v, std::string_view want) {
  return failf("invalid type for `{}`: {}, expected {}", key, json_kind(v), want);
}

Status read_string(const Json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return wrong_type(key, v, "a string");
  out = v.get<std::string>();
  return {};
}
Status read_bool(const Json& v, std::string_view key, bool& out) {
  if (!v.is_boolean()) return wrong_type(key, v, "a boolean");
  out = v.get<bool>();
  return {};
}
Status read_opt_bool(const Json& v, std::string_view key, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_boolean()) return wrong_type(key, v, "a boolean");
  out = v.get<bool>();
  return {};
}
Status read_opt_string(const Json& v, std::string_view key, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return wrong_type(key, v, "a string");
  out = v.get<std::string>();
  return {};
}
// Plain non-negative integers only: a sign, a fraction or an exponent is refused.
Status read_opt_u64(const Json& v, std::string_view key, std::optional<std::uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto u = json_unsigned_in(v, std::numeric_limits<std::uint64_t>::max());
  if (!u) return wrong_type(key, v, "u64");
  out = *u;
  return {};
}
Status read_opt_string_list(const Json& v, std::string_view key, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return wrong_type(key, v, "a sequence");
  std::vector<std::string> list;
  for (const auto& e : v) {
    if (!e.is_string()) return wrong_type(key, e, "a string");
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}

// Member names in record order; the first four are required.
constexpr std::array<std::string_view, 18> kMembers = {
    "id",          "provider",         "email",          "status",
    "enabled",     "password",         "autoUnsubscribeEnabled", "mode",
    "lastPolledAt", "catchupSinceMs",  "contactsSyncEnabled",    "contactsScopeGranted",
    "sendScopeGranted", "autoReplyEnabled", "autoReplyCategories", "autoReplyTemplate",
    "contactsLastSyncedAt", "contactsLastSyncError"};
constexpr std::size_t kRequired = 4;

Status read_member(Account& a, std::size_t index, const Json& v) {
  std::string_view key = kMembers[index];
  switch (index) {
    case 0: return read_string(v, key, a.id);
    case 1: return read_string(v, key, a.provider);
    case 2: return read_string(v, key, a.email);
    case 3: return read_string(v, key, a.status);
    case 4: return read_bool(v, key, a.enabled);
    case 5: return read_string(v, key, a.password);
    case 6: return read_opt_bool(v, key, a.auto_unsubscribe_enabled);
    case 7: return read_opt_string(v, key, a.mode);
    case 8: return read_opt_u64(v, key, a.last_polled_at);
    case 9: return read_opt_u64(v, key, a.catchup_since_ms);
    case 10: return read_bool(v, key, a.contacts_sync_enabled);
    case 11: return read_opt_bool(v, key, a.contacts_scope_granted);
    case 12: return read_opt_bool(v, key, a.send_scope_granted);
    case 13: return read_opt_bool(v, key, a.auto_reply_enabled);
    case 14: return read_opt_string_list(v, key, a.auto_reply_categories);
    case 15: return read_opt_string(v, key, a.auto_reply_template);
    case 16: return read_opt_u64(v, key, a.contacts_last_synced_at);
    case 17: return read_opt_string(v, key, a.contacts_last_sync_error);
    default: return {};
  }
}

// ---- files --------------------------------------------------------------------------

std::optional<std::string> read_registry_text(const fs::path& path, bool& unreadable) {
  unreadable = false;
  auto text = read_file_if_exists(path);
  if (!text) {
    unreadable = true;
    return std::nullopt;
  }
  return *text;
}

// An unreadable accounts.json is kept aside, never silently replaced: a later save would
// otherwise drop every account the user had. Gives the notice for the page when it did
// something (nothing when the file is missing or reads well). `stuck`, when given, learns
// why an unreadable file still stands where it was: nothing may be written over it then.
std::optional<std::string> move_unreadable_registry_aside(const fs::path& path, std::string* stuck = nullptr) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  bool unreadable = false;
  auto text = read_registry_text(path, unreadable);
  std::string_view reason;
  if (unreadable) {
    reason = "read_error";
  } else if (text && !parse_accounts_file(*text)) {
    reason = "parse";
  } else {
    return std::nullopt;
  }
  auto aside = move_aside_corrupt(path, app_clock().wall_ms());
  if (aside) {
    app_logf("[tovrand:accounts] stage=registry_corrupt status=moved_aside reason={} file={}", reason,
             aside->filename().string());
    return fmt::format(
        "accounts.json could not be read and was set aside as {}; your accounts are not shown until you connect "
        "them again.",
        aside->filename().string());
  }
  app_logf("[tovrand:accounts] stage=registry_corrupt status=error reason={} err={}", reason, aside.error());
  if (stuck) *stuck = aside.error();
  return fmt::format("accounts.json could not be read and could not be set aside ({}); your accounts are not shown.",
                     aside.error());
}

bool emails_fold_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](unsigned char c) -> unsigned char { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// ---- JSON forms ---------------------------------------------------------------------

Json account_to_json(const Account& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["provider"] = a.provider;
  j["email"] = a.email;
  j["status"] = a.status;
  j["enabled"] = a.enabled;
  if (!a.password.empty()) j["password"] = a.password;
  if (a.auto_unsubscribe_enabled) j["autoUnsubscribeEnabled"] = *a.auto_unsubscribe_enabled;
  if (a.mode) j["mode"] = *a.mode;
  if (a.last_polled_at) j["lastPolledAt"] = *a.last_polled_at;
  if (a.catchup_since_ms) j["catchupSinceMs"] = *a.catchup_since_ms;
  j["contactsSyncEnabled"] = a.contacts_sync_enabled;
  if (a.contacts_scope_granted) j["contactsScopeGranted"] = *a.contacts_scope_granted;
  if (a.send_scope_granted) j["sendScopeGranted"] = *a.send_scope_granted;
  if (a.auto_reply_enabled) j["autoReplyEnabled"] = *a.auto_reply_enabled;
  if (a.auto_reply_categories) j["autoReplyCategories"] = *a.auto_reply_categories;
  if (a.auto_reply_template) j["autoReplyTemplate"] = *a.auto_reply_template;
  if (a.contacts_last_synced_at) j["contactsLastSyncedAt"] = *a.contacts_last_synced_at;
  if (a.contacts_last_sync_error) j["contactsLastSyncError"] = *a.contacts_last_sync_error;
  return j;
}

std::string serialize_account(const Account& a) { return dump_json(account_to_json(a)); }

std::string serialize_accounts_file(const std::vector<Account>& accounts) {
  Json arr = Json::array();
  for (const auto& a : accounts) arr.push_back(account_to_json(a));
  return dump_json_pretty(arr, 2);
}

Result<Account> deserialize_account(const Json& value) {
  Account a;
  if (value.is_object()) {
    std::array<bool, kMembers.size()> seen{};
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < kMembers.size(); ++i) {
        if (it.key() != kMembers[i]) continue;
        if (seen[i]) return failf("duplicate field `{}`", kMembers[i]);
        seen[i] = true;
        if (auto st = read_member(a, i, it.value()); !st) return std::unexpected(st.error());
        break;
      }
    }
    for (std::size_t i = 0; i < kRequired; ++i)
      if (!seen[i]) return failf("missing field `{}`", kMembers[i]);
    return a;
  }
  if (value.is_array()) {
    if (value.size() < kRequired)
      return failf("invalid length {}, expected at least {} elements", value.size(), kRequired);
    if (value.size() > kMembers.size())
      return failf("invalid length {}, expected at most {} elements", value.size(), kMembers.size());
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto st = read_member(a, i, value[i]); !st) return std::unexpected(st.error());
    return a;
  }
  return failf("invalid type: {}, expected an account record", json_kind(value));
}

Result<std::vector<Account>> parse_accounts_file(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return failf("invalid type: {}, expected a sequence", json_kind(*parsed));
  std::vector<Account> out;
  out.reserve(parsed->size());
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    auto a = deserialize_account((*parsed)[i]);
    if (!a) return failf("record {}: {}", i, a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

Account without_secret(const Account& a) {
  Account c = a;
  c.password.clear();
  return c;
}

Json account_to_page_json(const AppHandle& app, const Account& a) {
  auto live = app.st().account_statuses.with([&](auto& m) -> std::optional<std::pair<std::string, std::string>> {
    auto it = m.find(a.id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  Json j = account_to_json(without_secret(a));
  if (live) j["status"] = live->first;
  j["statusMessage"] = live ? live->second : std::string();
  return j;
}

Json accounts_to_page_json(const AppHandle& app, const std::vector<Account>& accounts) {
  Json arr = Json::array();
  for (const auto& a : accounts) arr.push_back(account_to_page_json(app, a));
  return arr;
}

Json emit_account_updated(const AppHandle& app, const Account& a) {
  Json out = account_to_page_json(app, a);
  (void)emit_event(app, "account:updated", out);
  return out;
}

void record_account_status(AppState& state, const std::string& id, std::string status, std::string message) {
  state.account_statuses.with([&](auto& m) { m[id] = {std::move(status), std::move(message)}; });
}

void forget_account_status(AppState& state, const std::string& id) {
  state.account_statuses.with([&](auto& m) { m.erase(id); });
}

// ---- the registry file --------------------------------------------------------------

RegistryLock lock_registry() { return RegistryLock(g_registry_mu); }

Result<fs::path> accounts_path() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "accounts.json";
}

namespace {

// Every operation finds an account by its id and changes the first match only: a second
// record with the same id (a hand edit, an old bug) could never be changed or removed, so
// it is refused at load; the next save leaves it out of the file. Told once per id.
void drop_repeated_ids(std::vector<Account>& accounts) {
  std::unordered_set<std::string> seen;
  std::erase_if(accounts, [&](const Account& a) {
    if (seen.insert(a.id).second) return false;
    std::lock_guard lk(g_repeated_ids_mu);
    if (g_repeated_ids_logged.insert(a.id).second)
      app_logf("[tovrand:accounts] stage=duplicate_id account={} action=kept_first", a.id);
    return true;
  });
}

}  // namespace

std::vector<Account> load_accounts(const AppHandle& app) {
  auto lock = lock_registry();
  auto path = accounts_path();
  if (!path) return {};
  // A missing or unreadable file reads as no accounts; the secret cache is filled all the same.
  std::vector<Account> accounts;
  bool unreadable = false;
  bool failed = false;
  if (auto text = read_registry_text(*path, unreadable)) {
    if (auto parsed = parse_accounts_file(*text))
      accounts = std::move(*parsed);
    else
      failed = true;
  } else {
    failed = unreadable;
  }
  // Found at once rather than at the next save, so the user learns why the accounts vanished.
  if (failed) {
    if (auto notice = move_unreadable_registry_aside(*path)) {
      bool fresh = false;
      {
        // A file that could not be set aside is found again by every load: told once.
        std::lock_guard lk(g_load_failure_mu);
        fresh = g_load_failure != notice;
        g_load_failure = *notice;
      }
      if (fresh) (void)emit_event(app, "accounts:load_failed", Json{{"message", *notice}});
    }
  }

  drop_repeated_ids(accounts);

  for (auto& a : accounts) {
    if (!a.mode || *a.mode == "live" || *a.mode == "learning") continue;
    bool expected = false;
    if (g_invalid_mode_logged.compare_exchange_strong(expected, true)) {
      app_logf("[tovrand:accounts] stage=invalid_mode account={} mode={} action=coerced_to_learning", a.id, *a.mode);
    }
    a.mode = "learning";
  }

  std::vector<std::string> ids;
  ids.reserve(accounts.size());
  for (const auto& a : accounts) ids.push_back(a.id);
  load_secret_cache(app, ids);

  bool secret_in_file = false;
  bool all_stored = true;
  for (auto& a : accounts) {
    if (!a.password.empty()) {
      // A secret that stands in the file wins over the store's and leaves the file below.
      all_stored = store_account_secret(app, a.id, a.password) && all_stored;
      secret_in_file = true;
    } else if (auto s = get_account_secret(app, a.id)) {
      a.password = *s;
    }
  }
  // The file keeps its secrets until the store holds every one: rewriting it sooner would
  // lose a secret the store refused. Nobody waits on a load, so a rewrite that fails is
  // logged, and the secrets leave the file at the next save that lands.
  if (secret_in_file && all_stored) {
    if (auto st = write_accounts_file(app, accounts); !st)
      app_logf("[tovrand:accounts] stage=secret_migration status=deferred err={}", st.error());
  }
  return accounts;
}

namespace {

// A registry that cannot be written is told once per failure streak: watchers save their
// checkpoints every poll and would otherwise repeat the same line each time.
FailureStreaks g_write_failures;

void note_registry_write(std::string_view file, const Status& st) {
  if (g_write_failures.first_of_streak(file, st))
    app_logf("[tovrand:accounts] stage=save status=error file={} err={}", file, st.error());
}

}  // namespace

Status write_accounts_file(const AppHandle&, const std::vector<Account>& accounts) {
  auto lock = lock_registry();
  auto path = accounts_path();
  if (!path) return fail(fmt::format("Could not save accounts.json: {}", path.error()));
  std::vector<Account> copies;
  copies.reserve(accounts.size());
  for (const auto& a : accounts) copies.push_back(without_secret(a));
  std::string text = serialize_accounts_file(copies);
  // The load that found the file unreadable told the page. One that could not be set aside
  // is never written over: it still holds the accounts the user had.
  std::string stuck;
  (void)move_unreadable_registry_aside(*path, &stuck);
  Status st = stuck.empty() ? write_file_atomic(*path, text) : Status(fail(stuck));
  note_registry_write("accounts.json", st);
  if (!st) return fail(fmt::format("Could not save accounts.json: {}", os_error_text(st.error())));
  return {};
}

Status save_accounts(const AppHandle& app, const std::vector<Account>& accounts) {
  auto lock = lock_registry();
  // A secret that cannot be stored is logged and reported as "keychain:unavailable" by the
  // secret store; the record is still written (the secret stays in the cache for this run).
  for (const auto& a : accounts)
    if (!a.password.empty()) (void)store_account_secret(app, a.id, a.password);
  if (auto st = write_accounts_file(app, accounts); !st) return st;

  // The aliases only remember which address an id first had: the registry change above
  // has landed, so a failure here is logged and does not undo it.
  std::lock_guard aliases_lock(g_aliases_mu);
  Json aliases = read_account_aliases(app);
  bool added = false;
  for (const auto& a : accounts) {
    if (a.id.empty() || a.email.empty() || aliases.contains(a.id)) continue;
    aliases[a.id] = a.email;
    added = true;
  }
  if (!added) return {};
  auto path = account_aliases_path();
  if (!path) return {};
  note_registry_write("account_aliases.json", write_file_atomic(*path, dump_json_pretty(aliases, 2)));
  return {};
}

Result<bool> update_accounts(const AppHandle& app, const std::function<bool(std::vector<Account>&)>& change) {
  auto lock = lock_registry();
  auto accounts = load_accounts(app);
  bool changed = change(accounts);
  if (!changed) return false;
  if (auto st = save_accounts(app, accounts); !st) return std::unexpected(st.error());
  return true;
}

// ---- small operations ---------------------------------------------------------------

bool emails_match(std::string_view a, std::string_view b) { return emails_fold_equal(a, b); }

std::string provider_display_name(std::string_view provider) {
  if (provider == "gmail") return "Gmail";
  if (provider == "outlook") return "Outlook";
  if (provider == "icloud") return "iCloud";
  return std::string(provider);
}

Account clone_account(const Account& a) { return a; }

void upsert_account(std::vector<Account>& accounts, Account account) {
  for (auto& a : accounts) {
    if (emails_match(a.email, account.email)) {
      a = std::move(account);
      return;
    }
  }
  accounts.push_back(std::move(account));
}

void carry_over_existing_account(Account& incoming, const std::vector<Account>& existing) {
  for (const auto& a : existing) {
    if (!emails_match(a.email, incoming.email) || a.provider != incoming.provider) continue;
    incoming.id = a.id;
    incoming.last_polled_at = a.last_polled_at;
    incoming.catchup_since_ms = a.catchup_since_ms;
    incoming.auto_unsubscribe_enabled = a.auto_unsubscribe_enabled;
    incoming.mode = a.mode;
    incoming.contacts_sync_enabled = a.contacts_sync_enabled;
    incoming.auto_reply_enabled = a.auto_reply_enabled;
    incoming.auto_reply_categories = a.auto_reply_categories;
    incoming.auto_reply_template = a.auto_reply_template;
    return;
  }
}

Status check_not_connected_as_other_provider(const AppHandle& app, std::string_view email,
                                             std::string_view provider) {
  for (const auto& a : load_accounts(app)) {
    if (emails_match(a.email, email) && a.provider != provider) {
      return failf("{} is already connected as {}. Remove that account first if you want to reconnect it as {}.",
                   email, provider_display_name(a.provider), provider_display_name(provider));
    }
  }
  return {};
}

bool replace_account_secret(const AppHandle& app, std::string_view id, std::string_view provider,
                            const std::string& old_secret, const std::string& new_secret) {
  if (new_secret.empty() || new_secret == old_secret) return false;
  auto stored = update_accounts(app, [&](std::vector<Account>& accounts) {
    for (auto& a : accounts) {
      if (a.id != id || a.provider != provider || a.password != old_secret) continue;
      a.password = new_secret;
      return true;
    }
    return false;
  });
  return stored && *stored;
}

Status set_account_mode(const AppHandle& app, std::string_view target, std::string_view mode) {
  std::vector<Account> after;
  auto changed = update_accounts(app, [&](std::vector<Account>& accounts) {
    bool any = false;
    for (auto& a : accounts) {
      bool selected = target == "all" ? a.enabled : a.id == target;
      if (selected && a.mode != std::optional<std::string>(std::string(mode))) {
        a.mode = std::string(mode);
        any = true;
      }
      if (selected && target != "all") break;
    }
    after = accounts;
    return any;
  });
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return {};
  for (const auto& a : after) (void)emit_account_updated(app, a);
  refresh_tray_if_set(app);
  return {};
}

void set_account_status(const AppHandle& app, std::string_view id, std::string_view status) {
  // The watchers go on with their own copy; a failed save is logged by the registry writer.
  (void)update_accounts(app, [&](std::vector<Account>& accounts) {
    bool any = false;
    for (auto& a : accounts) {
      if (a.id != id) continue;
      a.status = std::string(status);
      any = true;
    }
    return any;
  });
}

void set_last_polled_at(const AppHandle& app, std::string_view id, std::uint64_t unix_ms) {
  // The watchers go on with their own copy; a failed save is logged by the registry writer.
  (void)update_accounts(app, [&](std::vector<Account>& accounts) {
    bool any = false;
    for (auto& a : accounts) {
      if (a.id != id) continue;
      a.last_polled_at = unix_ms;
      any = true;
    }
    return any;
  });
}

void set_catchup_since_ms(const AppHandle& app, std::string_view id, std::uint64_t unix_ms) {
  // The watchers go on with their own copy; a failed save is logged by the registry writer.
  (void)update_accounts(app, [&](std::vector<Account>& accounts) {
    bool any = false;
    for (auto& a : accounts) {
      if (a.id != id || a.catchup_since_ms == unix_ms) continue;
      a.catchup_since_ms = unix_ms;
      any = true;
    }
    return any;
  });
}

// ---- account_aliases.json -----------------------------------------------------------

Result<fs::path> account_aliases_path() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "account_aliases.json";
}

Json read_account_aliases(const AppHandle&) {
  auto path = account_aliases_path();
  if (!path) return Json::object();
  auto text = read_file_if_exists(*path);
  if (!text || !*text) return Json::object();
  auto parsed = parse_json_object(**text);
  if (!parsed) return Json::object();
  for (const auto& [k, v] : parsed->items())
    if (!v.is_string()) return Json::object();
  return std::move(*parsed);
}

std::optional<std::string> accounts_load_failure() {
  std::lock_guard lk(g_load_failure_mu);
  return g_load_failure;
}

void reset_registry_state_for_tests() {
  g_invalid_mode_logged = false;
  g_write_failures.reset();
  {
    std::lock_guard lk(g_repeated_ids_mu);
    g_repeated_ids_logged.clear();
  }
  std::lock_guard lk(g_load_failure_mu);
  g_load_failure.reset();
}

}  // namespace tovrand
