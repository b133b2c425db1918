/*
 * Works through a queue of account e-mails, fetching and storing the contacts of one account at a
 * time. queue_contact_sync_accounts adds e-mails, start_contacts_sync claims the running flag and
 * spawns the worker, and run_contacts_sync_queue takes e-mails from the front until none is left
 * or the run is cancelled. Each fetched account is either merged by save_account_fetch or, if it
 * was abandoned or cancelled meanwhile, only recorded. The queue, flags, marks and results live in
 * the app state shared with other callers. E-mails should be queued before the start, since a
 * worker that finds the queue empty ends its run.
 */
#include "contacts/sync.hpp"

#include <algorithm>

#include "contacts/carddav.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"

namespace tovrand::contacts {

Json sync_result_to_json(const ContactsSyncResult& r) {
  Json j = Json::object();
  j["accountEmail"] = r.account_email;
  j["provider"] = r.provider;
  j["fetched"] = r.fetched;
  j["error"] = r.error ? Json(*r.error) : Json(nullptr);
  return j;
}

// ---- Shared sync state and account records ----------------------------------------------

bool take_contacts_sync_abandon_mark(const AppHandle& app, const std::string& email) {
  // The erase tests and clears the mark in one step, so a second call answers false until the mark
  // is set again.
  return app.st().contacts_abandon.with([&](auto& marks) { return marks.erase(email) > 0; });
}

// Leaves the mark in place, so the worker can still take it after the fetch. The cancel flag
// counts for every account.
bool is_contacts_sync_abandoned(const AppHandle& app, const std::string& email) {
  if (app.st().contacts_sync_cancel.load()) return true;
  return app.st().contacts_abandon.with([&](auto& marks) { return marks.count(email) > 0; });
}

void emit_contacts_sync_progress(const AppHandle& app, const std::string& email, const std::string& provider,
                                 std::uint64_t fetched, std::optional<std::uint64_t> total, std::uint64_t valid) {
  Json p = Json::object();  // members in ascending key order
  p["accountEmail"] = email;
  p["fetched"] = fetched;
  p["provider"] = provider;
  p["total"] = total ? Json(*total) : Json(nullptr);
  p["valid"] = valid;
  (void)emit_event(app, "contacts:sync_account_progress", p);
}

namespace {

// Runs `change` on every account with the id under the registry lock; saves when it
// answers true and then emits "account:updated" for the first such account.
void write_account(const AppHandle& app, const std::string& id,
                   const std::function<bool(Account&, bool& found)>& change) {
  std::optional<Account> first;
  // A record that could not be saved is logged by the registry writer and announced to
  // nobody: the page keeps what the file holds.
  auto saved = update_accounts(app, [&](std::vector<Account>& accounts) {
    // One `true` from any matching record saves the registry; if none changed, nothing is written
    // and no event follows.
    bool found = false, save = false;
    for (auto& a : accounts) {
      if (a.id != id) continue;
      if (change(a, found)) save = true;
      // Copied after `change` ran, so the event carries the new values.
      if (!first) first = a;
      found = true;
    }
    return save;
  });
  if (saved && *saved && first) (void)emit_account_updated(app, *first);
}

}  // namespace

// An unchanged flag answers false, which avoids a needless save and event on each sync.
void set_account_contacts_scope(const AppHandle& app, const std::string& account_id, bool granted) {
  write_account(app, account_id, [&](Account& a, bool&) {
    if (a.contacts_scope_granted == granted) return false;
    a.contacts_scope_granted = granted;
    return true;
  });
}

void clear_account_contacts_sync_error(const AppHandle& app, const std::string& account_id) {
  write_account(app, account_id, [&](Account& a, bool&) {
    if (!a.contacts_last_sync_error) return false;
    a.contacts_last_sync_error.reset();
    return true;
  });
}

// A failure stores its text but leaves the time of the last good sync alone; a success sets the
// time and clears the error. Time is kept in whole seconds, and a clock before 1970 counts as 0
// because the field is unsigned.
void record_account_contacts_sync(const AppHandle& app, const std::string& account_id, bool success,
                                  std::optional<std::string> error) {
  std::int64_t ms = app_clock().wall_ms();
  std::uint64_t now = ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
  write_account(app, account_id, [&](Account& a, bool&) {
    if (success) {
      a.contacts_last_synced_at = now;
      a.contacts_last_sync_error.reset();
    } else {
      a.contacts_last_sync_error = error;
    }
    return true;  // written whenever the account exists
  });
}

// ---- The per-account fetch --------------------------------------------------------------

Task<AccountFetch> sync_account_contacts(AppHandle app, Account account) {
  // The app handle and the account are taken by value, so the coroutine owns its copies across
  // each co_await. The account is thus a snapshot, which is why save_account_fetch looks at the
  // registry again.
  AccountFetch out;
  out.result.account_email = account.email;
  out.result.provider = account.provider;
  // Ends without a fetch and without touching the account record; the text goes back in the result
  // only.
  if (!account.enabled || !account.contacts_sync_enabled) {
    out.result.error = "disabled";
    co_return out;
  }
  const std::string provider = account.provider;
  Result<std::vector<FetchedContact>> list = std::vector<FetchedContact>{};
  bool scope = true;
  if (provider == "gmail") {
    auto r = co_await fetch_gmail_contacts(app, account);
    if (r) {
      // A Gmail fetch can succeed and still report that the scope is missing, so the flag is taken
      // from the answer instead of being assumed from success.
      scope = r->scope_granted;
      list = std::move(r->contacts);
    } else {
      list = std::unexpected(r.error());
    }
  } else if (provider == "outlook") {
    list = co_await fetch_outlook_contacts(app, account);
  } else if (provider == "icloud") {
    list = co_await fetch_icloud_contacts(app, account);
  } else {
    out.result.error = fmt::format("unknown provider {}", provider);
    co_return out;
  }
  if (list) {
    // Counted before the move below empties the list.
    out.result.fetched = list->size();
    out.contacts = std::move(*list);
    // Success is only marked here, because saving the contacts can still fail. It is recorded
    // later by record_fetch_success, whereas a failed fetch is recorded at once below.
    out.success_unrecorded = true;
    if (provider != "icloud") set_account_contacts_scope(app, account.id, scope);
  } else {
    // Only this exact error text clears the scope flag; other failures, such as a network error,
    // say nothing about the scope and leave it as it was. The flag is not touched for iCloud.
    if (list.error() == "INSUFFICIENT_SCOPE" && provider != "icloud") set_account_contacts_scope(app, account.id, false);
    out.result.error = list.error();
    record_account_contacts_sync(app, account.id, false, list.error());
  }
  co_return out;
}

void save_account_fetch(const AppHandle& app, const Account& account, AccountFetch& fetch) {
  const ContactSource source = contact_source_for_account(account.provider, account.email);
  // Asked under the store lock just before the write: an account removed or switched off
  // while its fetch ran has already had its source stripped, and its contacts must not
  // come back. Removal and switch-off change the registry before they strip the store.
  auto still_wanted = [&] {
    // A fetch without contacts has nothing that could come back, so the registry is not asked.
    if (!fetch.contacts) return true;
    // Id, e-mail and provider must all match, because the source key is built from the last two.
    // This runs with the store mutex held, so nothing called here may lock the store.
    for (auto& a : load_accounts(app))
      if (a.id == account.id && a.email == account.email && a.provider == account.provider)
        return a.enabled && a.contacts_sync_enabled;
    return false;
  };
  auto saved = update_contacts_outside_lock(
      app,
      [&](ContactsState& s) {
        // The list is passed as a copy, not moved: the change may run again on a newer store and
        // needs it whole each time.
        if (fetch.contacts) merge_fetched_contacts(s.contacts, source, *fetch.contacts);
      },
      still_wanted);
  fetch.contacts.reset();
  if (!saved) {
    // Cleared so that a later record_fetch_success cannot report a success for this fetch.
    fetch.success_unrecorded = false;
    // A failed fetch keeps its own text; a good one whose contacts were not kept failed here.
    if (fetch.result.error) return;
    fetch.result.error = saved.error();
    fetch.result.fetched = 0;
    record_account_contacts_sync(app, account.id, false, saved.error());
    return;
  }
  // Also reached when still_wanted turned the write down: the fetch itself did succeed.
  record_fetch_success(app, account, fetch);
}

// The flag lets a success be recorded once. A failed fetch never set it, so calling this for one
// does nothing.
void record_fetch_success(const AppHandle& app, const Account& account, AccountFetch& fetch) {
  if (!fetch.success_unrecorded) return;
  fetch.success_unrecorded = false;
  record_account_contacts_sync(app, account.id, true, std::nullopt);
}

// ---- Queue and worker -------------------------------------------------------------------

namespace {

// The scheduled list also holds accounts already worked in this run, so the total covers the whole
// run, not what is left.
Json queue_payload(const std::vector<std::string>& scheduled) {
  Json p = Json::object();
  p["accountEmails"] = scheduled;
  p["totalAccounts"] = scheduled.size();
  return p;
}

Json account_event(const std::string& email, std::uint64_t index, const std::string& provider,
                   std::uint64_t total) {
  Json p = Json::object();
  p["accountEmail"] = email;
  p["index"] = index;
  p["provider"] = provider;
  p["total"] = total;
  return p;
}

void emit_account_completed(const AppHandle& app, const std::string& email, std::optional<std::string> error,
                            std::uint64_t fetched, std::uint64_t index, const std::string& provider,
                            std::uint64_t total) {
  Json p = Json::object();
  p["accountEmail"] = email;
  p["error"] = error ? Json(*error) : Json(nullptr);
  p["fetched"] = fetched;
  p["index"] = index;
  p["provider"] = provider;
  p["total"] = total;
  (void)emit_event(app, "contacts:sync_account_completed", p);
}

std::optional<Account> find_account(const AppHandle& app, const std::string& email) {
  for (auto& a : load_accounts(app))
    if (a.email == email) return a;
  return std::nullopt;
}

}  // namespace

// Checks against the scheduled list, which keeps an e-mail until the run ends, so an account
// already synced in this run is not queued twice. With "a" scheduled, adding "a" and "b" appends
// "b" and answers true. The queue is locked before the scheduled list, as at the end of a run;
// taking them in the other order could deadlock.
bool queue_contact_sync_accounts(const AppHandle& app, const std::vector<std::string>& emails) {
  auto& st = app.st();
  return st.contacts_queue.with([&](auto& queue) {
    return st.contacts_scheduled.with([&](auto& scheduled) {
      bool appended = false;
      for (auto& e : emails) {
        if (std::find(scheduled.begin(), scheduled.end(), e) != scheduled.end()) continue;
        scheduled.push_back(e);
        queue.push_back(e);
        appended = true;
      }
      return appended;
    });
  });
}

void emit_sync_queue_appended(const AppHandle& app) {
  app.st().contacts_scheduled.with([&](auto& scheduled) {
    (void)emit_event(app, "contacts:sync_queue_appended", queue_payload(scheduled));
    return 0;
  });
}

void start_contacts_sync(const AppHandle& app) {
  auto& st = app.st();
  bool expected = false;
  // Of several simultaneous callers only one turns false into true. The others return, and the
  // current run picks up what they queued.
  if (!st.contacts_sync_running.compare_exchange_strong(expected, true)) return;
  st.contacts_completed.store(0);
  st.contacts_sync_cancel.store(false);
  st.contacts_results.with([](auto& r) {
    r.clear();
    return 0;
  });
  // Announced before the worker is spawned, so the start event is sent ahead of any account event.
  st.contacts_scheduled.with([&](auto& scheduled) {
    (void)emit_event(app, "contacts:sync_started", queue_payload(scheduled));
    return 0;
  });
  // The lambda holds its own copy of the handle because the task outlives this call.
  spawn_detached([app]() { return run_contacts_sync_queue(app); }, "contacts sync");
}

Task<void> run_contacts_sync_queue(AppHandle app) {
  auto& st = app.st();
  bool cancel_stop = false;
  for (;;) {
    auto taken = st.contacts_queue.with([](auto& q) -> std::optional<std::string> {
      if (q.empty()) return std::nullopt;
      std::string e = std::move(q.front());
      q.pop_front();
      return e;
    });
    // Checked after an e-mail was taken, and that e-mail is dropped with the rest of the queue.
    // When nothing was waiting, cancel_stop stays false and the run closes with the completed
    // event.
    if (taken && st.contacts_sync_cancel.load()) {
      cancel_stop = true;
      taken.reset();
    }
    if (!taken) {
      // End of the run. The queue is checked again under its lock before the running flag
      // is cleared, so an e-mail queued in this gap is worked by this run rather than left
      // behind with no run to take it. A cancelled run also drops what still waits.
      auto results = st.contacts_results.with([](auto& r) { return std::exchange(r, {}); });
      bool more = st.contacts_queue.with([&](auto& q) {
        if (cancel_stop) q.clear();
        if (!q.empty()) return true;
        st.contacts_scheduled.with([](auto& s) {
          s.clear();
          return 0;
        });
        // Reset before the running flag, so that a cancel meant for a following run is not wiped
        // by this one.
        st.contacts_sync_cancel.store(false);
        st.contacts_sync_running.store(false);
        return false;
      });
      if (more) {
        st.contacts_results.with([&](auto& r) {
          // Put back at the front to keep the order of work: with A and B done and C queued in the
          // gap, the final list reads A, B, C.
          r.insert(r.begin(), results.begin(), results.end());
          return 0;
        });
        continue;
      }
      // Loaded after the last save, so the closing event carries the store as the file now holds
      // it.
      ContactsState state = load_contacts_state(app);
      Json payload = Json::object();
      payload["state"] = contacts_state_to_json(state);
      Json list = Json::array();
      for (auto& r : results) list.push_back(sync_result_to_json(r));
      payload["results"] = std::move(list);
      (void)emit_event(app, cancel_stop ? "contacts:sync_canceled" : "contacts:sync_completed", payload);
      co_return;
    }
    const std::string email = *taken;
    auto account = find_account(app, email);
    // Read anew for each account, so the total grows when e-mails are appended during the run. The
    // index counts from 0.
    const std::uint64_t total = st.contacts_scheduled.with([](auto& s) { return s.size(); });
    const std::uint64_t index = st.contacts_completed.load();
    if (!account) {
      (void)take_contacts_sync_abandon_mark(app, email);
      // The mark was taken just above so that it does not linger and stop a later account with
      // this e-mail.
      emit_account_completed(app, email, std::string("account_not_found"), 0, index, "", total);
    } else if (take_contacts_sync_abandon_mark(app, account->email)) {
      emit_account_completed(app, email, std::string("disabled_during_sync"), 0, index, account->provider, total);
    } else {
      (void)emit_event(app, "contacts:sync_account_started", account_event(email, index, account->provider, total));
      clear_account_contacts_sync_error(app, account->id);
      AccountFetch fetch = co_await sync_account_contacts(app, *account);
      // Both conditions are read once into locals, so the decision to save and the event below
      // agree even if a cancel arrives in between.
      bool abandoned = take_contacts_sync_abandon_mark(app, account->email);
      bool canceled = st.contacts_sync_cancel.load();
      // For an abandoned or cancelled account the contacts are thrown away, but a fetch that
      // succeeded still updates the account's last sync time.
      if (!abandoned && !canceled)
        save_account_fetch(app, *account, fetch);
      else
        record_fetch_success(app, *account, fetch);
      std::optional<std::string> shown = abandoned  ? std::optional<std::string>("disabled_during_sync")
                                         : canceled ? std::optional<std::string>("canceled")
                                                    : fetch.result.error;
      emit_account_completed(app, fetch.result.account_email, shown,
                             abandoned || canceled ? 0 : fetch.result.fetched, index, fetch.result.provider, total);
      // Accounts that were not found, or were abandoned before their fetch, do not reach this
      // list; they are reported by their event alone.
      st.contacts_results.with([&](auto& r) {
        r.push_back(fetch.result);
        return 0;
      });
    }
    // Counts skipped accounts too, so the next index moves on whichever branch ran.
    st.contacts_completed.fetch_add(1);
  }
}

}  // namespace tovrand::contacts
