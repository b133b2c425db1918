/*
 * Turns the text of contacts.json into a ContactsState and back, guards the file with one mutex,
 * and merges an account's fetched contacts into the stored list. Reading runs from
 * parse_contacts_file through read_contact and read_source, and the first error is handed straight
 * up as a Result. The functions that open the file resolve its path first, then take the mutex,
 * then use load_from and save_locked, which expect it to be held. Write attempts bump
 * g_store_writes, which update_contacts_outside_lock compares to learn whether its snapshot has
 * gone stale. The merge functions edit the list they are given and take no lock themselves.
 */
#include "contacts/store.hpp"

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "util/text.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"
#include "util/date.hpp"
#include "util/files.hpp"

namespace tovrand::contacts {

namespace {

// The mutex is a function-local static, so it is built on first use. It is not recursive: code
// that already holds it must not call a function here that takes it again.
std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

// Counts the writes of contacts.json made under the store lock, so a merge done outside
// the lock can tell whether the store it started from is still the current one.
std::uint64_t g_store_writes = 0;

// These texts are written to the file and also form the prefix of source_key, so changing one
// makes stored sources unreadable to parse_kind. The return after the switch serves a value
// outside the enum.
std::string_view kind_text(SourceKind k) {
  switch (k) {
    case SourceKind::Gmail: return "gmail";
    case SourceKind::Outlook: return "outlook";
    case SourceKind::Icloud: return "icloud";
  }
  return "icloud";
}

// Case matters: "Gmail" gives nullopt, which read_source turns into an error for the whole file.
std::optional<SourceKind> parse_kind(std::string_view t) {
  if (t == "gmail") return SourceKind::Gmail;
  if (t == "outlook") return SourceKind::Outlook;
  if (t == "icloud") return SourceKind::Icloud;
  return std::nullopt;
}

// A list member: absent reads as empty, null is the wrong type like any other non-list.
const Json* list_member(const Json& obj, std::string_view key) {
  // The pointer aims into obj, so it must not outlive it.
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// Present and not null.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A null counts as present with the wrong type here, while the readers built on member() take null
// as absent. An empty string is accepted.
Result<std::string> required_string(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return failf("missing field `{}`", key);
  if (!it->is_string()) return failf("invalid type for `{}`: {}, expected a string", key, json_kind(*it));
  return it->get<std::string>();
}

// Two layers answer two questions: the Result says whether the value was well formed, the optional
// inside whether there was one. Callers test both, in that order.
Result<std::optional<ContactState>> opt_state(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::optional<ContactState>();
  if (!v->is_string()) return failf("invalid type for `{}`: {}, expected a string", key, json_kind(*v));
  auto s = parse_state(v->get_ref<const std::string&>());
  if (!s) return failf("unknown variant `{}`, expected one of `rules`, `allowed`, `blocked`", v->get<std::string>());
  return std::optional<ContactState>(*s);
}

Result<std::optional<bool>> opt_bool(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::optional<bool>();
  if (!v->is_boolean()) return failf("invalid type for `{}`: {}, expected a boolean", key, json_kind(*v));
  return std::optional<bool>(v->get<bool>());
}

Result<ContactSource> read_source(const Json& v) {
  if (!v.is_object()) return failf("invalid type: {}, expected a source object", json_kind(v));
  auto kind = required_string(v, "kind");
  if (!kind) return std::unexpected(kind.error());
  auto k = parse_kind(*kind);
  if (!k) return failf("unknown variant `{}`, expected one of `gmail`, `outlook`, `icloud`", *kind);
  auto email = required_string(v, "account_email");
  if (!email) return std::unexpected(email.error());
  return ContactSource{*k, std::move(*email)};
}

Result<Contact> read_contact(const Json& v) {
  if (!v.is_object()) return failf("invalid type: {}, expected a contact object", json_kind(v));
  Contact c;
  // Fields are filled through the paired pointers, and the first bad one ends the read, so the
  // order of the pairs decides which error is reported.
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"id", &c.id},
                          {"name", &c.name},
                          {"firstSeenAt", &c.first_seen_at},
                          {"lastSyncedAt", &c.last_synced_at}}) {
    auto s = required_string(v, key);
    if (!s) return std::unexpected(s.error());
    *out = std::move(*s);
  }
  // Addresses are kept exactly as stored. The merge compares them with normalized ones by plain
  // equality, so a hand-edited capital letter makes an address look new there.
  if (const Json* e = list_member(v, "emails")) {
    if (!e->is_array()) return failf("invalid type for `emails`: {}, expected a sequence", json_kind(*e));
    for (auto& x : *e) {
      if (!x.is_string()) return failf("invalid type in `emails`: {}, expected a string", json_kind(x));
      c.emails.push_back(x.get<std::string>());
    }
  }
  if (const Json* p = member(v, "photo")) {
    if (!p->is_string()) return failf("invalid type for `photo`: {}, expected a string", json_kind(*p));
    c.photo = p->get<std::string>();
  }
  auto state = opt_state(v, "state");
  if (!state) return std::unexpected(state.error());
  auto allowed = opt_bool(v, "allowed");
  if (!allowed) return std::unexpected(allowed.error());
  // "state" wins over the legacy "allowed". With no "state", allowed=false gives Blocked and
  // allowed=true gives Allowed; with neither, the contact stays at Rules. Both were parsed above,
  // so a wrongly typed "allowed" fails the read even when "state" is present.
  if (*state) c.state = **state;
  else if (*allowed) c.state = **allowed ? ContactState::Allowed : ContactState::Blocked;
  if (const Json* s = list_member(v, "sources")) {
    if (!s->is_array()) return failf("invalid type for `sources`: {}, expected a sequence", json_kind(*s));
    for (auto& x : *s) {
      auto src = read_source(x);
      if (!src) return std::unexpected(src.error());
      c.sources.push_back(std::move(*src));
    }
  }
  return c;
}

// The legacy "allowed" is not written, so a store that was read with it carries "state" after its
// next save. An absent photo is left out rather than written as null.
Json contact_to_json(const Contact& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["emails"] = c.emails;
  if (c.photo) j["photo"] = *c.photo;
  j["state"] = state_text(c.state);
  Json sources = Json::array();
  for (auto& s : c.sources) {
    Json o = Json::object();
    o["kind"] = kind_text(s.kind);
    o["account_email"] = s.account_email;
    sources.push_back(std::move(o));
  }
  j["sources"] = std::move(sources);
  j["firstSeenAt"] = c.first_seen_at;
  j["lastSyncedAt"] = c.last_synced_at;
  return j;
}

// The answer of every store write that did not land; the full text goes to the log once.
Status store_write_result(const Status& st) {
  if (st) return {};
  app_logf("contacts: could not write contacts.json: {}", st.error());
  return fail(fmt::format("Could not save contacts.json: {}", os_error_text(st.error())));
}

// Saves under the store lock (held by the caller).
Status save_locked(const std::filesystem::path& path, const ContactsState& s) {
  // A file that does not read as a store is kept aside rather than overwritten: it may be
  // a newer version's file or one a user edited by hand. When it cannot be moved, nothing
  // is written over it.
  auto existing = read_file_if_exists(path);
  // A missing file yields an empty inner optional and goes straight on to the write. The parse
  // serves only as a test; its result is dropped.
  if (existing && *existing && !parse_contacts_file(**existing)) {
    auto moved = move_aside_corrupt(path, app_clock().wall_ms());
    if (!moved) {
      app_logf("contacts: could not move aside unreadable contacts.json: {}", moved.error());
      return fail(fmt::format("Could not save contacts.json: {}", os_error_text(moved.error())));
    }
    app_logf("contacts: unreadable contacts.json moved aside to {}", moved->filename().string());
  }
  auto st = write_file_atomic(path, serialize_contacts_file(s));
  // Counted even when the write failed. An extra count costs a concurrent merge one more round,
  // while a missed one would let it write over a newer store.
  ++g_store_writes;
  return store_write_result(st);
}

// The caller holds the store lock. Text that does not parse gives an empty store, and in
// update_contacts the following save_locked parses the file again and moves that text aside before
// writing.
ContactsState load_from(const std::filesystem::path& path) {
  auto text = read_file_if_exists(path);
  if (!text || !*text) return {};
  auto parsed = parse_contacts_file(**text);
  return parsed ? std::move(*parsed) : ContactsState{};
}

}  // namespace

std::string_view state_text(ContactState s) {
  switch (s) {
    case ContactState::Rules: return "rules";
    case ContactState::Allowed: return "allowed";
    case ContactState::Blocked: return "blocked";
  }
  return "rules";
}

std::optional<ContactState> parse_state(std::string_view t) {
  if (t == "rules") return ContactState::Rules;
  if (t == "allowed") return ContactState::Allowed;
  if (t == "blocked") return ContactState::Blocked;
  return std::nullopt;
}

// The kind texts hold no colon, so two different sources cannot share a key. The e-mail goes in as
// spelled, so accounts that differ only in letter case have different keys.
std::string source_key(const ContactSource& s) { return fmt::format("{}:{}", kind_text(s.kind), s.account_email); }

Json contacts_state_to_json(const ContactsState& s) {
  Json j = Json::object();
  Json prefs = Json::object();
  prefs["defaultContactState"] = state_text(s.default_contact_state);
  j["prefs"] = std::move(prefs);
  Json list = Json::array();
  for (auto& c : s.contacts) list.push_back(contact_to_json(c));
  j["contacts"] = std::move(list);
  return j;
}

std::string serialize_contacts_file(const ContactsState& s) { return dump_json_pretty(contacts_state_to_json(s), 2); }

// Members with other names are ignored, and a null "prefs" or "contacts" counts as absent, so the
// text {} reads as an empty store whose default state is Rules. Repeated contact ids are accepted
// here; the merge uses the first of them.
Result<ContactsState> parse_contacts_file(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return failf("invalid type: {}, expected a contacts object", json_kind(*doc));
  ContactsState s;
  if (const Json* prefs = member(*doc, "prefs")) {
    if (!prefs->is_object()) return failf("invalid type for `prefs`: {}, expected a map", json_kind(*prefs));
    auto def = opt_state(*prefs, "defaultContactState");
    if (!def) return std::unexpected(def.error());
    auto always = opt_bool(*prefs, "alwaysAllowContacts");
    if (!always) return std::unexpected(always.error());
    // The legacy flag counts only without "defaultContactState", and only when true:
    // alwaysAllowContacts=false leaves the default at Rules.
    if (*def) s.default_contact_state = **def;
    else if (*always && **always) s.default_contact_state = ContactState::Allowed;
  }
  if (const Json* list = member(*doc, "contacts")) {
    if (!list->is_array()) return failf("invalid type for `contacts`: {}, expected a sequence", json_kind(*list));
    for (auto& v : *list) {
      auto c = read_contact(v);
      if (!c) return std::unexpected(c.error());
      s.contacts.push_back(std::move(*c));
    }
  }
  return s;
}

Result<std::filesystem::path> contacts_path() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "contacts.json";
}

// A failed path lookup also gives the empty store, so a caller that must tell the two apart uses
// read_contacts.
ContactsState load_contacts_state(const AppHandle&) {
  auto path = contacts_path();
  if (!path) return {};
  std::lock_guard lk(store_mutex());
  return load_from(*path);
}

Status save_contacts_state(const AppHandle&, const ContactsState& s) {
  auto path = contacts_path();
  if (!path) return std::unexpected(path.error());
  std::lock_guard lk(store_mutex());
  return save_locked(*path, s);
}

// Returns the store as it was saved. When the save fails, the edits vanish with the local copy and
// the caller gets the error alone.
Result<ContactsState> update_contacts(const AppHandle&, const std::function<void(ContactsState&)>& change) {
  auto path = contacts_path();
  if (!path) return std::unexpected(path.error());
  std::lock_guard lk(store_mutex());
  ContactsState s = load_from(*path);
  // Runs with the store mutex held, so `change` must not call any function here that locks the
  // store.
  change(s);
  if (auto st = save_locked(*path, s); !st) return std::unexpected(st.error());
  return s;
}

Result<ContactsState> read_contacts(const AppHandle&) {
  auto path = contacts_path();
  if (!path) return std::unexpected(path.error());
  std::lock_guard lk(store_mutex());
  return load_from(*path);
}

// Works optimistically: take the text and the write count together, merge a copy unlocked, then
// lock again and write only if the count has not moved. If the count was 7 at the read and another
// save made it 8, the merged copy is dropped and the next round starts from the new text. `change`
// can run up to four times, three rounds plus the locked one, so it must not use up what it
// captures.
Result<bool> update_contacts_outside_lock(const AppHandle& app, const std::function<void(ContactsState&)>& change,
                                          const std::function<bool()>& still_wanted) {
  (void)app;
  auto path = contacts_path();
  if (!path) return std::unexpected(path.error());
  // A few rounds against other writers; the page's commands are short, so this rarely
  // repeats. After them the merge runs under the lock like any other change.
  for (int round = 0; round < 3; ++round) {
    std::uint64_t seen = 0;
    Result<std::optional<std::string>> text = std::optional<std::string>();
    {
      std::lock_guard lk(store_mutex());
      seen = g_store_writes;
      text = read_file_if_exists(*path);
    }
    if (!text) break;  // unreadable file: the locked path logs and moves it aside
    ContactsState s;
    if (*text) {
      auto parsed = parse_contacts_file(**text);
      // The write below does not go through save_locked, so text that does not parse has to leave
      // the loop; the locked path then moves it aside.
      if (!parsed) break;
      s = std::move(*parsed);
    }
    change(s);
    std::string out = serialize_contacts_file(s);
    // The count must be compared under the same lock as the write, or another save could slip in
    // between. The guard belongs to the loop body, so `continue` releases it before the next round
    // locks again.
    std::lock_guard lk(store_mutex());
    if (g_store_writes != seen) continue;
    if (!still_wanted()) return false;
    // The text read this round was absent or parsed, and the unchanged count shows no save since,
    // so save_locked's check is not repeated.
    auto st = write_file_atomic(*path, out);
    ++g_store_writes;
    if (auto r = store_write_result(st); !r) return std::unexpected(r.error());
    return true;
  }
  // Here the merge does hold up other store users, but no one can overtake it, so this attempt is
  // final. `still_wanted` is asked before the load, which spares a useless merge.
  std::lock_guard lk(store_mutex());
  if (!still_wanted()) return false;
  ContactsState s = load_from(*path);
  change(s);
  if (auto st = save_locked(*path, s); !st) return std::unexpected(st.error());
  return true;
}

// ---- Merge ----------------------------------------------------------------------------

std::string normalize_address(std::string_view address) {
  namespace t = tovrand::text;
  // Declared outside the `if` because `address` may be pointed at it and is still read in the
  // return.
  std::string text;
  if (!t::valid_utf8(address)) {
    t::append_utf8_lossy(text, address);
    address = text;
  }
  return t::lower(t::trim(address));
}

// Fractions of a second are cut off, not rounded. For 1709622489999 ms: 1709622489 s is day 19787
// with 25689 s left, which gives 07:08:09 on 2024-03-05.
std::string time_text(std::int64_t unix_ms) {
  std::int64_t secs = unix_ms < 0 ? 0 : unix_ms / 1000;
  std::int64_t days = secs / 86400, rem = secs % 86400;
  CivilDate c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, rem / 3600, rem % 3600 / 60,
                     rem % 60);
}

// Any provider other than "gmail" or "outlook" becomes Icloud, so callers that must refuse unknown
// ones check first.
ContactSource contact_source_for_account(std::string_view provider, std::string_view account_email) {
  SourceKind k = provider == "gmail" ? SourceKind::Gmail : provider == "outlook" ? SourceKind::Outlook : SourceKind::Icloud;
  return ContactSource{k, std::string(account_email)};
}

void remove_contact_source(std::vector<ContactSource>& sources, std::string_view key) {
  std::erase_if(sources, [&](const ContactSource& s) { return source_key(s) == key; });
}

namespace {
// The contact's state does not protect it: a blocked contact without a source goes too, and its
// state with it.
void drop_sourceless(std::vector<Contact>& contacts) {
  std::erase_if(contacts, [](const Contact& c) { return c.sources.empty(); });
}
}  // namespace

// The account's source first leaves every contact, then each fetched contact joins the
// stored contact whose id is its first address (or becomes a new one), and contacts that
// no account holds any more are dropped. A user's state survives as long as the id does.
// Contacts are found by id and addresses by a set per touched contact, so the merge stays
// linear in the store and the fetch however many contacts or addresses a server sends.
void merge_fetched_contacts(std::vector<Contact>& contacts, const ContactSource& source,
                            std::vector<FetchedContact> fetched) {
  // Read once, so all contacts touched by one merge carry the same time.
  const std::string now = time_text(app_clock().wall_ms());
  const std::string key = source_key(source);
  // Contacts left without a source stay in the list until the end, so one that is fetched again
  // keeps its state and first_seen_at.
  for (auto& c : contacts) remove_contact_source(c.sources, key);
  // Holds positions rather than pointers, because push_back below may move the vector's elements.
  std::unordered_map<std::string, std::size_t> by_id;
  by_id.reserve(contacts.size() + fetched.size());
  for (std::size_t i = 0; i < contacts.size(); ++i) by_id.emplace(contacts[i].id, i);  // the first of a repeated id
  std::unordered_map<std::size_t, std::unordered_set<std::string>> addresses;  // of contacts touched so far
  for (auto& f : fetched) {
    std::vector<std::string> emails;
    std::unordered_set<std::string> seen;
    for (auto& e : f.emails) {
      std::string n = normalize_address(e);
      // Order is kept and the first usable address becomes the id: " A@B ", "a@b" and "" leave
      // just "a@b".
      if (n.empty() || !seen.insert(n).second) continue;
      emails.push_back(std::move(n));
    }
    if (emails.empty()) continue;
    // Only the first address is looked up. A stored contact that has it as a further address is
    // not matched.
    auto found = by_id.find(emails.front());
    if (found != by_id.end()) {
      Contact& c = contacts[found->second];
      // `fresh` is true the first time a contact is touched, so its stored addresses are copied
      // into the set once, even if several fetched entries land on it.
      auto [known, fresh] = addresses.try_emplace(found->second);
      if (fresh) known->second.insert(c.emails.begin(), c.emails.end());
      for (auto& e : emails)
        if (known->second.insert(e).second) c.emails.push_back(e);
      // The longer name wins, measured in bytes: "Ann Lee" (7) replaces "Ann" (3), and a name of
      // equal length changes nothing.
      if (!f.name.empty() && f.name.size() > c.name.size()) c.name = std::move(f.name);
      if (!c.photo) c.photo = std::move(f.photo);
      // Two fetched entries can share a first address, so the source may already be back on this
      // contact.
      bool has = std::any_of(c.sources.begin(), c.sources.end(), [&](const ContactSource& s) { return s == source; });
      if (!has) c.sources.push_back(source);
      c.last_synced_at = now;
      continue;
    }
    Contact c;
    c.id = emails.front();
    c.name = std::move(f.name);
    c.emails = std::move(emails);
    c.photo = std::move(f.photo);
    c.sources.push_back(source);
    c.first_seen_at = now;
    c.last_synced_at = now;
    // Must come before push_back, while size() is still the position the contact will get. A later
    // entry with the same id then joins it.
    by_id.emplace(c.id, contacts.size());
    contacts.push_back(std::move(c));
  }
  drop_sourceless(contacts);
}

// Edits the given state only; loading, locking and saving are up to the caller.
void remove_account_contact_source(ContactsState& s, std::string_view provider, std::string_view account_email) {
  const std::string key = source_key(contact_source_for_account(provider, account_email));
  for (auto& c : s.contacts) remove_contact_source(c.sources, key);
  drop_sourceless(s.contacts);
}

}  // namespace tovrand::contacts
