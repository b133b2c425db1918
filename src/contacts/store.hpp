#pragma once
// The contacts store: every synced person with the state the triage reads for their
// addresses, kept in contacts.json. Nothing is cached in memory; every operation reads the
// whole file, changes its copy and writes the whole file back. One process-wide lock is
// held across each load-change-save, so a state set by the page while a fetch runs is not
// lost when the fetch's contacts are saved (the fetch itself runs outside the lock and its
// list is merged into a fresh load).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tovrand::contacts {

enum class ContactState { Rules, Allowed, Blocked };
enum class SourceKind { Gmail, Outlook, Icloud };

std::string_view state_text(ContactState s);
std::optional<ContactState> parse_state(std::string_view text);  // exact texts only

struct ContactSource {
  SourceKind kind = SourceKind::Icloud;
  std::string account_email;
  bool operator==(const ContactSource&) const = default;
};
// "gmail:{email}", "outlook:{email}" or "icloud:{email}".
std::string source_key(const ContactSource& s);

struct Contact {
  std::string id;
  std::string name;
  std::vector<std::string> emails;
  std::optional<std::string> photo;
  ContactState state = ContactState::Rules;
  std::vector<ContactSource> sources;
  std::string first_seen_at;
  std::string last_synced_at;
  bool operator==(const Contact&) const = default;
};

struct ContactsState {
  std::vector<Contact> contacts;
  ContactState default_contact_state = ContactState::Rules;
  bool operator==(const ContactsState&) const = default;
};

// One contact as a source returns it, before the merge.
struct FetchedContact {
  std::string name;
  std::vector<std::string> emails;
  std::optional<std::string> photo;
};

// ---- JSON forms ---------------------------------------------------------------------

// The written shape: {"prefs":{...},"contacts":[...]}, no null anywhere.
Json contacts_state_to_json(const ContactsState& s);
// contacts.json's text: the written shape pretty-printed, no trailing line feed.
std::string serialize_contacts_file(const ContactsState& s);
// Reads contacts.json's text strictly; the legacy members "alwaysAllowContacts" and
// "allowed" are folded in. One bad contact makes the whole text unreadable.
Result<ContactsState> parse_contacts_file(std::string_view text);

// ---- The file -------------------------------------------------------------------------

// <app data>/contacts.json; fails with "no app data dir".
Result<std::filesystem::path> contacts_path();
// The store as the file holds it; a missing or unreadable file gives the empty store.
ContactsState load_contacts_state(const AppHandle& app);
// Writes the whole store. An unreadable file found there is moved aside first, so a store
// that could not be read is never silently overwritten (nor written at all when it cannot
// be moved). A write that does not land fails with "Could not save contacts.json: {OS
// text}" (the full error is logged) and leaves the file as it was.
Status save_contacts_state(const AppHandle& app, const ContactsState& s);
// Loads, lets `change` edit the store and saves, all under the store lock. Fails with
// "no app data dir" before anything is read, or with the save's error.
Result<ContactsState> update_contacts(const AppHandle& app, const std::function<void(ContactsState&)>& change);
// Reads the store under the store lock. Fails only with "no app data dir".
Result<ContactsState> read_contacts(const AppHandle& app);
// `update_contacts` for a sync's large merge: the store lock is held only to read the
// file and to write the result, so the page's store commands never wait on a merge. When
// another writer saved meanwhile the change is run again on its result. `still_wanted`
// is asked under the lock just before the write; when it answers false nothing is
// written (an account removed or switched off while its fetch ran). Answers whether the
// change was saved, or the save's error.
Result<bool> update_contacts_outside_lock(const AppHandle& app, const std::function<void(ContactsState&)>& change,
                                  const std::function<bool()>& still_wanted);

// ---- Merge ----------------------------------------------------------------------------

// Trimmed of Unicode white space at both ends, then in full Unicode lower case.
std::string normalize_address(std::string_view address);
// UTC with whole seconds, "2024-03-05T07:08:09Z"; times before 1970 give the epoch.
std::string time_text(std::int64_t unix_ms);

ContactSource contact_source_for_account(std::string_view provider, std::string_view account_email);
void remove_contact_source(std::vector<ContactSource>& sources, std::string_view key);
// Makes the account's source sit on exactly the fetched contacts (see the .cpp).
void merge_fetched_contacts(std::vector<Contact>& contacts, const ContactSource& source,
                            std::vector<FetchedContact> fetched);
void remove_account_contact_source(ContactsState& s, std::string_view provider, std::string_view account_email);

}  // namespace tovrand::contacts
