#pragma once
// The account registry: the `Account` record, its JSON forms and accounts.json.
//
// There is no registry object in memory. Every operation loads the file afresh (secrets
// filled in from the process-wide secret cache), changes its own copy and saves the whole
// list. One process-wide registry lock is held across each load-change-save, by commands
// and watchers alike, so a watcher's checkpoint can never undo a user's change or bring
// back a removed account. The lock is recursive: `load_accounts` and `save_accounts` take
// it themselves, and a caller may hold it around both. Never hold it across `co_await`.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tovrand {

// One connected mailbox. Member order is the order of the JSON forms.
struct Account {
  std::string id;
  std::string provider;  // "gmail", "outlook" or "icloud"
  std::string email;
  std::string status;  // "connected", "needs_reauth", ...
  bool enabled = true;
  // The account secret (OAuth refresh token or app password). Held in memory only: every
  // copy written to accounts.json or sent to the page has it emptied.
  std::string password;
  std::optional<bool> auto_unsubscribe_enabled;
  std::optional<std::string> mode;  // "learning" or "live"; absent counts as live in the page
  std::optional<std::uint64_t> last_polled_at;    // Unix ms of the watcher's last poll
  std::optional<std::uint64_t> catchup_since_ms;  // Unix ms: the watcher's catch-up checkpoint
  bool contacts_sync_enabled = true;
  std::optional<bool> contacts_scope_granted;
  std::optional<bool> send_scope_granted;
  std::optional<bool> auto_reply_enabled;
  std::optional<std::vector<std::string>> auto_reply_categories;
  std::optional<std::string> auto_reply_template;
  std::optional<std::uint64_t> contacts_last_synced_at;
  std::optional<std::string> contacts_last_sync_error;

  bool operator==(const Account&) const = default;
};

// ---- JSON forms ---------------------------------------------------------------------

// The record as a JSON object in member order; absent members and an empty password are
// left out (no null is ever written).
Json account_to_json(const Account& a);
// Compact JSON text (events, command results).
std::string serialize_account(const Account& a);
// The whole accounts.json text: "[]" for an empty list, else the pretty array.
std::string serialize_accounts_file(const std::vector<Account>& accounts);
// Reads one record from a JSON object (names matched exactly, unknown members skipped,
// null accepted for optional members) or from the positional array form. The error names
// what made the record unreadable.
Result<Account> deserialize_account(const Json& value);
// Reads the whole accounts.json text: a JSON array of records, nothing but whitespace
// after it, duplicate members refused. One unreadable record fails the whole text.
Result<std::vector<Account>> parse_accounts_file(std::string_view text);

// A copy with the password emptied: the form of every record that leaves the native side.
Account without_secret(const Account& a);
// The record as the page gets it (command results, "account:added", "account:updated"):
// without its secret; "status" is the watcher's current one when a watcher has reported
// since it started, so every view shows the same truth, and a last member "statusMessage"
// holds the text of the account's last "account:status" ("" when none). Never stored.
Json account_to_page_json(const AppHandle& app, const Account& a);
Json accounts_to_page_json(const AppHandle& app, const std::vector<Account>& accounts);
// Sends "account:updated" with the page form of the record and answers that form. Every
// sender goes through here: the page replaces its whole record with the payload, so a
// payload without the live status would bring back a stale "Connected".
Json emit_account_updated(const AppHandle& app, const Account& a);

// The current watcher status of each account, kept as "account:status" events are sent;
// forgotten when the account's watcher is stopped or replaced by a reconnect.
void record_account_status(AppState& state, const std::string& id, std::string status, std::string message);
void forget_account_status(AppState& state, const std::string& id);

// ---- The registry file ------------------------------------------------------------

// The lock held across a load-change-save of accounts.json.
using RegistryLock = std::unique_lock<std::recursive_mutex>;
RegistryLock lock_registry();

// <app data>/accounts.json; fails with "no app data dir".
Result<std::filesystem::path> accounts_path();
// Reads accounts.json with the secrets filled in. A missing or unreadable file gives an
// empty list; an unreadable one is moved aside at once (so no save can replace it), and
// "accounts:load_failed" {message} tells the page. Takes the registry lock.
std::vector<Account> load_accounts(const AppHandle& app);
// Stores changed secrets in the credential store, writes accounts.json without them and
// records new ids in account_aliases.json. Takes the registry lock. Fails with "Could not
// save accounts.json: {OS text}" when the registry file was not replaced, and the file then
// holds the list it held before; a failed aliases write or secret store is only logged.
Status save_accounts(const AppHandle& app, const std::vector<Account>& accounts);
// Writes accounts.json (passwords emptied) through a temporary file and a rename; the same
// error as `save_accounts`. A failure is logged once until a write lands again.
Status write_accounts_file(const AppHandle& app, const std::vector<Account>& accounts);

// Loads, lets `change` edit the list under the registry lock, and saves when it returns
// true. Returns what `change` returned, or the save's error when the change did not land.
Result<bool> update_accounts(const AppHandle& app, const std::function<bool(std::vector<Account>&)>& change);

// ---- Small operations on one list or one account ------------------------------------

// Same length and bytes equal after folding ASCII A-Z to a-z; nothing else is folded.
bool emails_match(std::string_view a, std::string_view b);
// "Gmail", "Outlook", "iCloud", or the provider text as it stands.
std::string provider_display_name(std::string_view provider);

Account clone_account(const Account& a);
// Replaces the first account with a matching e-mail in place, else appends.
void upsert_account(std::vector<Account>& accounts, Account account);
// Gives a new record the id, poll checkpoints and per-account settings of an existing
// record with the same e-mail and the same provider.
void carry_over_existing_account(Account& incoming, const std::vector<Account>& existing);
// Fails with "{} is already connected as {}. Remove that account first if you want to
// reconnect it as {}." when the e-mail is registered under another provider.
Status check_not_connected_as_other_provider(const AppHandle& app, std::string_view email,
                                             std::string_view provider);

// A secret the provider issued in place of `old_secret` (a rotated refresh token) replaces
// the stored one under the registry lock, only while the account still exists with this
// provider and still holds `old_secret`: a removed or re-connected account never gets a
// stale secret back. True when it was stored.
bool replace_account_secret(const AppHandle& app, std::string_view id, std::string_view provider,
                            const std::string& old_secret, const std::string& new_secret);

// Target: an account id, or "all" (every enabled account). Saves, emits "account:updated"
// for every account and refreshes the tray only when something changed and was saved;
// a save that fails is the answer, with nothing emitted.
Status set_account_mode(const AppHandle& app, std::string_view target, std::string_view mode);
// Used by the watchers and the inbox fetch; no event is emitted. A failed save is logged
// by the registry writer; the watcher goes on.
void set_account_status(const AppHandle& app, std::string_view id, std::string_view status);
void set_last_polled_at(const AppHandle& app, std::string_view id, std::uint64_t unix_ms);
void set_catchup_since_ms(const AppHandle& app, std::string_view id, std::uint64_t unix_ms);

// ---- account_aliases.json -----------------------------------------------------------

// <app data>/account_aliases.json; fails with "no app data dir".
Result<std::filesystem::path> account_aliases_path();
// A JSON object: account id to the e-mail first recorded for it, in file order. A missing
// or unreadable file, or one that is not an object of strings, gives an empty object.
// Never fails.
Json read_account_aliases(const AppHandle& app);

// The message of "accounts:load_failed" when accounts.json was found unreadable this run;
// `frontend_ready` sends it again for a page that was not listening yet.
std::optional<std::string> accounts_load_failure();

// Tests only: forget the one-shot "invalid mode logged" flag and the load failure.
void reset_registry_state_for_tests();

}  // namespace tovrand
