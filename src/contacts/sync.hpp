#pragma once
// Contact sync: the queue and its one worker, the per-account fetch with its sources, and
// the records the fetch keeps on the account. Accounts are named by their e-mail text,
// compared byte for byte; the account writers name them by id.
#include <optional>
#include <string>
#include <vector>

#include "accounts/account.hpp"
#include "app/app.hpp"
#include "contacts/store.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace tovrand::contacts {

Json sync_result_to_json(const ContactsSyncResult& r);

// ---- Shared sync state and account records ----------------------------------------------

bool take_contacts_sync_abandon_mark(const AppHandle& app, const std::string& email);
bool is_contacts_sync_abandoned(const AppHandle& app, const std::string& email);
void emit_contacts_sync_progress(const AppHandle& app, const std::string& email, const std::string& provider,
                                 std::uint64_t fetched, std::optional<std::uint64_t> total, std::uint64_t valid);
void set_account_contacts_scope(const AppHandle& app, const std::string& account_id, bool granted);
void clear_account_contacts_sync_error(const AppHandle& app, const std::string& account_id);
void record_account_contacts_sync(const AppHandle& app, const std::string& account_id, bool success,
                                  std::optional<std::string> error);

// ---- Sources ----------------------------------------------------------------------------

// The read-only contacts scope of the Google People API, as the connect flow requests it.
std::string_view google_contacts_scope();

struct GmailFetch {
  std::vector<FetchedContact> contacts;
  bool scope_granted = true;
};
Task<Result<GmailFetch>> fetch_gmail_contacts(AppHandle app, Account account);
Task<Result<std::vector<FetchedContact>>> fetch_outlook_contacts(AppHandle app, Account account);

// One Google People record or Graph contact as read from a page; none when it has no
// usable address.
std::optional<FetchedContact> person_to_fetched_contact(const Json& person);
std::optional<FetchedContact> graph_contact_to_fetched_contact(const Json& contact);
// Strict page readers: the list of records, the total and the next page's token or link.
struct PeoplePage {
  std::vector<Json> connections;
  std::optional<std::uint32_t> total_people;
  std::optional<std::string> next_page_token;
};
Result<PeoplePage> read_people_page(std::string_view body);
struct GraphPage {
  std::vector<Json> value;
  std::optional<std::string> next_link;
};
Result<GraphPage> read_graph_page(std::string_view body);

// ---- The per-account fetch --------------------------------------------------------------

// The result of one account's fetch and, on success, the list to merge. The caller merges
// it into a fresh load of the store under the store lock.
// A successful fetch leaves the account's last-synced time to whoever keeps its contacts
// (`save_account_fetch`, or `record_fetch_success` where the worker drops them).
struct AccountFetch {
  ContactsSyncResult result;
  std::optional<std::vector<FetchedContact>> contacts;
  bool success_unrecorded = false;
};
Task<AccountFetch> sync_account_contacts(AppHandle app, Account account);
// Merges a successful fetch into the store and saves it (the store is saved either way),
// unless the account was removed or its contact sync switched off while the fetch ran.
// A save that does not land makes the fetch a failed one: its result carries "Could not
// save contacts.json: {OS text}" with nothing fetched, the account records that error and
// its last-synced time stays where it was.
void save_account_fetch(const AppHandle& app, const Account& account, AccountFetch& fetch);
// Records a successful fetch's time on the account once (nothing for a failed one).
void record_fetch_success(const AppHandle& app, const Account& account, AccountFetch& fetch);

// ---- Queue and worker -------------------------------------------------------------------

bool queue_contact_sync_accounts(const AppHandle& app, const std::vector<std::string>& emails);
void emit_sync_queue_appended(const AppHandle& app);
void start_contacts_sync(const AppHandle& app);
Task<void> run_contacts_sync_queue(AppHandle app);

}  // namespace tovrand::contacts
