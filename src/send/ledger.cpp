// The auto-reply ledger: auto_reply_state.json, read and rewritten whole under one async
// lock. It fails closed: when the file cannot be trusted or a reservation cannot be stored,
// no reply goes out, because a reply that is not on record could be sent twice.
#include <algorithm>
#include <vector>

#include "send/send.hpp"
#include "send/text.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace tovrand::send {

namespace fs = std::filesystem;

namespace {

// Handed back by check_auto_reply_allowed and passed on unchanged as the error of
// reserve_auto_reply. The leading tag sets it apart from the "auto_reply_cap:" refusal.
constexpr std::string_view kDedupeText =
    "auto_reply_dedupe: Auto-reply already sent to this sender; refusing to send a duplicate.";

// Members by name from an object, or by position from the array form.
const Json* member(const Json& v, std::string_view name, std::size_t index) {
  // The caller must have ruled out scalars and null first. A name that is not there and an index
  // past the end both give null, so a short array reads like an object with fields left out.
  if (v.is_object()) {
    auto it = v.find(std::string(name));
    return it == v.end() ? nullptr : &*it;
  }
  return index < v.size() ? &v[index] : nullptr;
}

// An absent member counts as 0, but one that is present and unusable is an error. An object
// without "version" therefore parses as version 0, which load_auto_reply_state then turns away.
Result<std::uint64_t> unsigned_member(const Json& v, std::string_view name, std::size_t index, std::uint64_t hi) {
  const Json* m = member(v, name, index);
  if (!m) return 0;
  auto n = json_unsigned_in(*m, hi);
  if (!n) return failf("{}: expected an unsigned integer up to {}, found {}", name, hi, json_kind(*m));
  return *n;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The division drops the time of day: 86399 gives "1970-01-01" and 86400 gives "1970-01-02". The
// daily cap therefore starts over at midnight UTC, not at the user's local midnight.
std::string utc_day(std::uint64_t unix_seconds) {
  CivilDate d = civil_from_days(static_cast<std::int64_t>(unix_seconds / 86400));
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

// ---- JSON forms -------------------------------------------------------------------------

Result<AccountAutoReplyState> deserialize_account_auto_reply_state(const Json& v) {
  if (!v.is_object() && !v.is_array()) return failf("account record: expected an object, found {}", json_kind(v));
  AccountAutoReplyState a;
  // A missing field keeps the default of the struct; only a field of the wrong type is refused.
  if (const Json* d = member(v, "daily_date", 0)) {
    if (!d->is_string()) return failf("daily_date: expected a string, found {}", json_kind(*d));
    a.daily_date = d->get<std::string>();
  }
  auto count = unsigned_member(v, "daily_count", 1, UINT32_MAX);
  if (!count) return fail(count.error());
  // The cast loses nothing, because unsigned_member has already bounded the value by UINT32_MAX.
  a.daily_count = static_cast<std::uint32_t>(*count);
  if (const Json* r = member(v, "replied_senders", 2)) {
    if (!r->is_object()) return failf("replied_senders: expected an object, found {}", json_kind(*r));
    for (const auto& [k, t] : r->items()) {
      auto n = json_unsigned_in(t, UINT64_MAX);
      // One bad time refuses the whole ledger here. Taking the good entries and leaving the bad
      // ones is left to salvage_auto_reply_state.
      if (!n) return failf("replied_senders.{}: expected an unsigned integer, found {}", k, json_kind(t));
      a.replied_senders[k] = *n;
    }
  }
  return a;
}

Result<AutoReplyState> deserialize_auto_reply_state(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(parsed.error());
  const Json& v = *parsed;
  if (!v.is_object() && !v.is_array()) return failf("expected an object, found {}", json_kind(v));
  AutoReplyState s;
  // Any version that fits is accepted at this point; the comparison with 1 belongs to
  // load_auto_reply_state, which logs the number it found.
  auto version = unsigned_member(v, "version", 0, UINT32_MAX);
  if (!version) return fail(version.error());
  s.version = static_cast<std::uint32_t>(*version);
  if (const Json* accounts = member(v, "accounts", 1)) {
    if (!accounts->is_object()) return failf("accounts: expected an object, found {}", json_kind(*accounts));
    for (const auto& [id, rec] : accounts->items()) {
      auto a = deserialize_account_auto_reply_state(rec);
      // Errors gain their path on the way up, as in "accounts.<id>: daily_date: expected a string,
      // ...".
      if (!a) return failf("accounts.{}: {}", id, a.error());
      s.accounts[id] = std::move(*a);
    }
  }
  return s;
}

// Writes the object form only. A ledger read from the array form changes to named members at its
// next save.
std::string serialize_auto_reply_state(const AutoReplyState& s) {
  Json accounts = Json::object();
  for (const auto& [id, a] : s.accounts) {
    Json senders = Json::object();
    for (const auto& [k, t] : a.replied_senders) senders[k] = t;
    Json rec = Json::object();
    rec["daily_date"] = a.daily_date;
    rec["daily_count"] = a.daily_count;
    rec["replied_senders"] = std::move(senders);
    accounts[id] = std::move(rec);
  }
  Json root = Json::object();
  root["version"] = s.version;
  root["accounts"] = std::move(accounts);
  return dump_json_pretty(root, 2);
}

namespace {

// What can still be read from a ledger the strict reader refused: the text read as UTF-8
// with replacement, each account and each answered sender taken where it parses. A count
// that cannot be read is taken as the cap (no more replies that day), a time that cannot be
// read as 0 (first to go when the list is full). None when the text is not JSON or names a
// version other than 1.
std::optional<AutoReplyState> salvage_auto_reply_state(std::string_view bytes) {
  // Invalid bytes are replaced before parsing, so one damaged string does not cost the rest of the
  // file. A sender key that held such bytes comes out changed and no longer matches its address.
  auto parsed = parse_json_strict(text::valid_utf8(bytes) ? std::string(bytes) : text::utf8_lossy(bytes));
  if (!parsed || (!parsed->is_object() && !parsed->is_array())) return std::nullopt;
  const Json& v = *parsed;
  // A missing version is let through here, although the strict road reads it as 0 and refuses it.
  // A version that is present must be exactly 1.
  if (const Json* version = member(v, "version", 0)) {
    auto n = json_unsigned_in(*version, UINT32_MAX);
    if (!n || *n != 1) return std::nullopt;
  }
  AutoReplyState s;
  s.version = 1;
  const Json* accounts = member(v, "accounts", 1);
  // Without usable accounts the result is an empty ledger, not nullopt, so reserve_auto_reply may
  // go on once the original has been copied aside.
  if (!accounts || !accounts->is_object()) return s;
  for (const auto& [id, rec] : accounts->items()) {
    if (!rec.is_object() && !rec.is_array()) continue;
    AccountAutoReplyState a;
    if (const Json* d = member(rec, "daily_date", 0); d && d->is_string()) a.daily_date = d->get<std::string>();
    if (const Json* c = member(rec, "daily_count", 1)) {
      auto n = json_unsigned_in(*c, UINT32_MAX);
      // The cap blocks replies only together with a daily_date equal to the current UTC day, since
      // check_auto_reply_allowed compares both.
      a.daily_count = n ? static_cast<std::uint32_t>(*n) : kAutoReplyDailyCap;
    }
    // Time 0 still keeps the sender as a key, and the duplicate check looks only at the key, so
    // this sender is not answered again.
    if (const Json* r = member(rec, "replied_senders", 2); r && r->is_object())
      for (const auto& [k, t] : r->items()) a.replied_senders[k] = json_unsigned_in(t, UINT64_MAX).value_or(0);
    s.accounts[id] = std::move(a);
  }
  return s;
}

}  // namespace

// ---- File -------------------------------------------------------------------------------

std::optional<fs::path> auto_reply_state_path() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "auto_reply_state.json";
}

// There are three outcomes: a usable state, unreadable with a salvaged copy, and unreadable with
// nothing. Callers must test unreadable before they use state, which holds only defaults in the
// last two cases.
LoadedLedger load_auto_reply_state(const fs::path& path) {
  LoadedLedger out;
  auto file = read_file_if_exists(path);
  if (!file) {
    app_logf("[tovrand:auto_reply] stage=load_read_failed error={}", file.error());
    out.unreadable = true;
    return out;
  }
  // No file means no reply has been recorded yet. That is not a failure: unreadable stays false
  // and the first reservation creates the file.
  if (!*file) return out;
  auto refuse = [&] {
    out.unreadable = true;
    out.salvaged = salvage_auto_reply_state(**file);
    return out;
  };
  if (!text::valid_utf8(**file)) {
    app_logf("[tovrand:auto_reply] stage=load_read_failed error={}", "stream did not contain valid UTF-8");
    return refuse();
  }
  auto state = deserialize_auto_reply_state(**file);
  if (!state) {
    app_logf("[tovrand:auto_reply] stage=load_parse_failed error={}", state.error());
    return refuse();
  }
  // Salvage applies its own version rule afterwards: a file naming version 2 yields nothing, while
  // one that names no version can still be recovered.
  if (state->version != 1) {
    app_logf("[tovrand:auto_reply] stage=load_version_mismatch found={} expected={}", state->version, 1);
    return refuse();
  }
  out.state = std::move(*state);
  return out;
}

// Replaces the whole file and logs a failure itself, so callers only have to turn the status into
// their own answer.
Status save_auto_reply_state(const fs::path& path, const AutoReplyState& state) {
  auto st = write_file_atomic(path, serialize_auto_reply_state(state));
  if (!st) {
    // write_file_atomic names the step that failed; the rename is the only "replace".
    bool rename = st.error().starts_with("cannot replace");
    app_logf("[tovrand:auto_reply] stage={} error={}", rename ? "save_rename_failed" : "save_write_failed", st.error());
  }
  return st;
}

// ---- Rules ------------------------------------------------------------------------------

std::optional<std::string> check_auto_reply_allowed(const AutoReplyState& state, const std::string& account_id,
                                                    std::string_view address, std::uint64_t now) {
  auto it = state.accounts.find(account_id);
  if (it == state.accounts.end()) return std::nullopt;
  const auto& rec = it->second;
  // Tested before the cap and without regard to time: a sender stays refused until the entry is
  // released, pushed out by the size limit, or removed with its account.
  if (rec.replied_senders.contains(ascii_lower(address))) return std::string(kDedupeText);
  // A count left from an earlier day is ignored here; record_auto_reply resets it at the next
  // reply.
  if (rec.daily_date == utc_day(now) && rec.daily_count >= kAutoReplyDailyCap)
    return fmt::format("auto_reply_cap: Auto-reply daily cap ({}) reached for this account; try again tomorrow.",
                       kAutoReplyDailyCap);
  return std::nullopt;
}

// Applies no rule of its own, so check_auto_reply_allowed must have passed on the same state under
// the same lock. The change is in memory until the caller saves it.
void record_auto_reply(AutoReplyState& state, const std::string& account_id, std::string_view address,
                       std::uint64_t now) {
  auto& rec = state.accounts[account_id];
  std::string today = utc_day(now);
  if (rec.daily_date != today) {
    rec.daily_date = std::move(today);
    // The first reply of a new day counts itself, hence 1 and not 0.
    rec.daily_count = 1;
  } else if (rec.daily_count < UINT32_MAX) {
    // The count stops at its maximum, because wrapping round to 0 would lift the cap.
    ++rec.daily_count;
  }
  rec.replied_senders[ascii_lower(address)] = now;
  if (rec.replied_senders.size() > kAutoReplySenderLimit) {
    std::vector<std::pair<std::uint64_t, std::string>> by_time;
    by_time.reserve(rec.replied_senders.size());
    for (auto& [k, t] : rec.replied_senders) by_time.emplace_back(t, k);
    // Moves the newest kAutoReplySenderLimit entries to the front without sorting them fully; what
    // lies behind is the oldest and is erased. With one sender too many, exactly the one with the
    // smallest time goes. Among equal times the choice is arbitrary. The keys were copied into
    // by_time, so erasing from the map does not disturb the loop.
    std::nth_element(by_time.begin(), by_time.begin() + kAutoReplySenderLimit, by_time.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto i = by_time.begin() + kAutoReplySenderLimit; i != by_time.end(); ++i) rec.replied_senders.erase(i->second);
  }
}

// Undoes one record_auto_reply, so call it once per reservation. Senders that the size limit
// pushed out meanwhile do not come back.
void release_auto_reply(AutoReplyState& state, const std::string& account_id, std::string_view address) {
  auto it = state.accounts.find(account_id);
  if (it == state.accounts.end()) return;
  it->second.replied_senders.erase(ascii_lower(address));
  // The guard keeps the unsigned count from wrapping below 0 to a huge value, which would read as
  // the cap being reached.
  if (it->second.daily_count > 0) --it->second.daily_count;
}

// ---- Sequences under the lock -----------------------------------------------------------

std::shared_ptr<AsyncSemaphore> auto_reply_state_lock() {
  // One permit shared by the whole process. Each load, change and save of the ledger must hold it,
  // or two writers would overwrite each other's entries.
  static const auto lock = std::make_shared<AsyncSemaphore>(1);
  return lock;
}

// Puts the reply on record before it is sent; give_back_auto_reply takes it off again when the
// send fails. Success means the record has been saved.
Task<Status> reserve_auto_reply(std::string account_id, std::string address, std::uint64_t now) {
  auto path = auto_reply_state_path();
  if (!path) co_return fail(std::string(kLedgerUnavailable));
  // Held until the coroutine ends, so load, check, record and save form one step. Of two
  // reservations for the same address, the second finds the entry of the first and is refused.
  auto permit = co_await acquire_permit(auto_reply_state_lock());
  auto loaded = load_auto_reply_state(*path);
  if (loaded.unreadable) {
    // Nothing to trust (not JSON, an unknown version): the file stays as it is and every
    // reservation is refused until it reads again, rather than forgetting who was answered.
    if (!loaded.salvaged) {
      app_logf("[tovrand:auto_reply] stage=refused_until_readable path={}", path->string());
      co_return fail(std::string(kLedgerUnavailable));
    }
    // The original is kept aside for the user; what could be read from it goes on.
    fs::path aside = *path;
    // Gives a name such as "auto_reply_state.json.bad-1700000000000". The lower bound of 0 covers
    // a clock set before 1970.
    aside += ".bad-" + std::to_string(std::max<std::int64_t>(0, app_clock().wall_ms()));
    std::error_code ec;
    // Without an overwrite option the copy fails when the target exists, so an earlier copy is
    // kept. Any failure ends the reservation before the original is replaced.
    fs::copy_file(*path, aside, ec);
    if (ec) {
      app_logf("[tovrand:auto_reply] stage=quarantine_failed error={}", ec.message());
      co_return fail(std::string(kLedgerUnavailable));
    }
    std::size_t senders = 0;
    for (const auto& [id, a] : loaded.salvaged->accounts) senders += a.replied_senders.size();
    app_logf("[tovrand:auto_reply] stage=salvaged senders={}", senders);
    loaded.state = std::move(*loaded.salvaged);
    // Saved before the rules are checked, so the file reads again even if this reply is then
    // refused, and the next call does not make another copy.
    if (!save_auto_reply_state(*path, loaded.state)) co_return fail(std::string(kLedgerUnavailable));
  }
  if (auto refusal = check_auto_reply_allowed(loaded.state, account_id, address, now)) co_return fail(*refusal);
  record_auto_reply(loaded.state, account_id, address, now);
  // If the save fails the new entry exists only in memory and is dropped, so the reply must not go
  // out.
  if (!save_auto_reply_state(*path, loaded.state)) co_return fail(std::string(kLedgerUnavailable));
  co_return Status{};
}

Task<void> give_back_auto_reply(std::string account_id, std::string address) {
  auto path = auto_reply_state_path();
  if (!path) co_return;
  auto permit = co_await acquire_permit(auto_reply_state_lock());
  auto loaded = load_auto_reply_state(*path);
  // The reservation then stands and the sender stays blocked, which errs on the side of not
  // answering twice.
  if (loaded.unreadable) co_return;
  release_auto_reply(loaded.state, account_id, address);
  // Nobody waits on a give-back (the send already failed); save_auto_reply_state logs it.
  if (!save_auto_reply_state(*path, loaded.state)) co_return;
}

// Drops the answered senders and the daily count together, so the same id starts afresh if it
// returns. An unreadable ledger is left untouched and still reported as success; only a failed
// save is an error.
Task<Status> forget_auto_reply_account(AppHandle, std::string account_id) {
  auto path = auto_reply_state_path();
  if (!path) co_return Status{};
  auto permit = co_await acquire_permit(auto_reply_state_lock());
  auto loaded = load_auto_reply_state(*path);
  if (loaded.unreadable) co_return Status{};
  // Nothing was stored for this account, so the file is not rewritten.
  if (loaded.state.accounts.erase(account_id) == 0) co_return Status{};
  if (auto st = save_auto_reply_state(*path, loaded.state); !st)
    co_return failf("Could not save auto_reply_state.json: {}", os_error_text(st.error()));
  co_return Status{};
}

}  // namespace tovrand::send
