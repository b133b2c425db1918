// The Outlook watcher: a catch-up at every start, then a poll every 5 s.
#include <algorithm>
#include <set>

#include "accounts/catchup.hpp"
#include "accounts/watchers.hpp"
#include "outlook/outlook.hpp"
#include "outlook/raw_batch.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"

namespace tovrand::outlook {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollPause = 5s;
constexpr auto kAuthRetryWait = 2s;
constexpr auto kReauthIdle = 3600s;
constexpr auto kFirstBackoff = 5s;
constexpr auto kMaxBackoff = 300s;
constexpr std::uint64_t kMaxFailureWaitS = 60;
// Listed messages whose download was refused, kept for the next passes until they are read
// or gone: at most this many at once. One that finds the list full is named as unreadable
// and left to the next start's catch-up, which lists it again (it was never handed over).
constexpr std::size_t kRefusedMax = 500;

std::uint64_t now_ms() {
  std::int64_t w = app_clock().wall_ms();
  return w > 0 ? static_cast<std::uint64_t>(w) : 0;
}

std::string optional_number(std::optional<std::uint64_t> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

void emit_new_mail(const AppHandle& app, const mail::InboxMessage& record) {
  (void)emit_event(app, "mail:new", mail::to_json(mail::to_inbound_message(record, std::nullopt)));
}

struct Watcher {
  AppHandle app;
  Account account;
  std::chrono::seconds backoff = kFirstBackoff;
  // Kept across cycles and runs: a catch-up after a failure or a restart lists the last
  // 12 hours again.
  std::shared_ptr<DeliveredIds> kept = DeliveredIds::kept_for(account.id);
  DeliveredIds& delivered = *kept;
  // Listed but refused: tried again by every pass, also once the poll's window has moved
  // past them, until read or gone.
  std::vector<MessageRef> refused;

  struct Shortfall {
    std::uint64_t count = 0;
    std::optional<std::string> reason;
    void note(std::uint64_t n, const std::optional<std::string>& why) {
      count += n;
      if (!reason && why) reason = why;
    }
  };

  // Keeps `listed` (this pass's failed downloads) for the next pass, then tries once more
  // the ones kept before that this pass did not list: each alone, so that a message gone
  // meanwhile is told from one still refused.
  Task<std::vector<mail::InboxMessage>> retry_refused(const std::string& token, std::vector<MessageRef> listed,
                                                      Shortfall& shortfall) {
    std::vector<mail::InboxMessage> out;
    auto earlier = std::move(refused);
    refused.clear();
    // Counted by the pass's own tally already.
    Shortfall counted;
    for (auto& r : listed) keep_refused(std::move(r), counted);
    for (auto& ref : earlier) {
      if (delivered.contains(ref.id) || is_refused(ref.id)) continue;
      FetchTally tally;
      std::vector<MessageRef> one;
      one.push_back(ref);
      std::vector<MessageRef> not_read;
      auto got = co_await fetch_refs(token, one, &tally, &not_read);
      for (auto& r : got) out.push_back(std::move(r));
      // Answered that it is no more (404, 410): nothing is left to read.
      if (tally.unreadable == 0) continue;
      shortfall.note(1, tally.first_unreadable_reason);
      keep_refused(std::move(ref), counted);
    }
    co_return out;
  }
  bool is_refused(const std::string& id) const {
    return std::any_of(refused.begin(), refused.end(), [&](const MessageRef& r) { return r.id == id; });
  }
  void keep_refused(MessageRef ref, Shortfall& shortfall) {
    if (is_refused(ref.id)) return;
    if (refused.size() < kRefusedMax) {
      refused.push_back(std::move(ref));
      return;
    }
    ++shortfall.count;
    log("watch.refused_dropped", fmt::format("message_id={}", ref.id));
  }
  Task<std::vector<mail::InboxMessage>> fetch_refs(const std::string& token, const std::vector<MessageRef>& refs,
                                                   FetchTally* tally, std::vector<MessageRef>* not_read);

  void log(std::string_view stage, std::string_view detail) const { log_outlook_stage(stage, account.email, detail); }
  void status(mail::AccountStatus s, std::optional<std::string> message) const {
    emit_account_status(app, mail::AccountStatusEvent{account.id, s, std::move(message)});
  }

  void persist_last_polled(std::uint64_t at) {
    account.last_polled_at = at;
    set_last_polled_at(app, account.id, at);
  }
  void persist_checkpoint(std::uint64_t at) {
    account.catchup_since_ms = at;
    set_catchup_since_ms(app, account.id, at);
  }

  // One catch-up; fails with the token's or the listing's error text.
  Task<Status> catch_up() {
    auto token = co_await get_valid_token(app, account);
    if (!token) co_return fail(token.error());

    std::uint64_t now = now_ms();
    CatchupWindow window = catchup_window(now, account);
    std::uint64_t since = window.since_ms;
    std::uint64_t lookback = window.lookback_ms;
    log("watch.catchup.start", fmt::format("since={} catchup_since_ms={} lookback_ms={}", since,
                                           optional_number(account.catchup_since_ms), optional_number(lookback)));

    // What was decided before this window can no longer be listed.
    delivered.forget_received_before(since);
    FetchTally tally;
    std::vector<MessageRef> not_read;
    auto records = co_await fetch_since(*token, account.id, since, &delivered, &tally, &not_read);
    if (!records) co_return fail(records.error());
    // The catch-up names what it could not read; the passes try it again.
    refused.clear();
    Shortfall ignored;
    for (auto& r : not_read) keep_refused(std::move(r), ignored);

    std::optional<std::uint64_t> high_water;
    for (const auto& r : *records)
      if (r.internal_date_ms) high_water = std::max(high_water.value_or(0), *r.internal_date_ms);
    for (const auto& r : *records) emit_new_mail(app, r);
    delivered.save_if_added();
    status(mail::AccountStatus::Connected, std::nullopt);

    std::uint64_t polled = now_ms();
    persist_last_polled(polled);
    advance_catchup_checkpoint(app, account, high_water, polled);

    log("watch.catchup.done", fmt::format("count={} lookback_ms={}", records->size(), optional_number(lookback)));
    report_catchup(app, "outlook", account, records->size(), lookback, tally.unreadable,
                   tally.first_unreadable_reason.value_or(""));
    co_return Status{};
  }

  // Polls until a token failure, which is returned.
  Task<std::string> poll() {
    std::uint64_t failures = 0;
    for (;;) {
      co_await app_clock().sleep(kPollPause);
      auto token = co_await get_valid_token(app, account);
      if (!token) co_return token.error();

      std::uint64_t checkpoint = account.catchup_since_ms.value_or(0);
      std::uint64_t since = checkpoint > kPollOverlapMs ? checkpoint - kPollOverlapMs : 0;
      FetchTally tally;
      std::vector<MessageRef> not_read;
      auto records = co_await fetch_since(*token, account.id, since, &delivered, &tally, &not_read);
      if (!records && records.error() == kAuthExpired) {
        app.st().outlook_tokens.with([&](auto& cache) { cache.erase(account.id); });
        continue;
      }
      if (!records) {
        ++failures;
        if (failures == 1 || failures % 5 == 0)
          eprintln("[tovrand:outlook] poll error for {} (#{}): {}", account.email, failures, records.error());
        if (failures == 3) status(mail::AccountStatus::Error, std::string("Having trouble reaching Outlook"));
        co_await app_clock().sleep(std::chrono::seconds(std::min(5 * failures, kMaxFailureWaitS)));
        continue;
      }

      if (failures != 0) status(mail::AccountStatus::Connected, std::nullopt);
      failures = 0;
      Shortfall shortfall;
      shortfall.note(tally.unreadable, tally.first_unreadable_reason);
      auto retried = co_await retry_refused(*token, std::move(not_read), shortfall);
      for (auto& r : retried) records->push_back(std::move(r));
      for (const auto& r : *records) {
        log("new_msg", fmt::format("message_id={}", r.message_id.value_or("-")));
        emit_new_mail(app, r);
      }
      delivered.save_if_added();
      emit_mail_poll(app, account.id, "outlook", "poll", records->size(), std::nullopt, shortfall.count,
                     shortfall.reason.value_or(""));
      std::uint64_t now = now_ms();
      persist_last_polled(now);
      if (account.catchup_since_ms != now) persist_checkpoint(now);
    }
  }

  Task<void> run() {
    log("watcher.start", "");
    backoff = kFirstBackoff;
    for (;;) {
      std::string error;
      if (auto caught_up = co_await catch_up(); !caught_up) {
        error = caught_up.error();
      } else {
        error = co_await poll();
      }
      co_await after_failure(error);
    }
  }

  Task<void> after_failure(const std::string& error) {
    if (error == kAuthExpired) {
      app.st().outlook_tokens.with([&](auto& cache) { cache.erase(account.id); });
      log("watcher.auth_expired", "access token rejected; refreshing and retrying");
      status(mail::AccountStatus::Connecting, std::nullopt);
      co_await app_clock().sleep(kAuthRetryWait);
      co_return;
    }
    if (error == kRefreshExpired) {
      log("watcher.reauth_required", "refresh token expired; watcher idle for 1h until re-authorized");
      eprintln("[tovrand:outlook] refresh token expired for {}. user must re-authorize", account.email);
      status(mail::AccountStatus::NeedsReauth, std::string("Re-authorization required"));
      co_await app_clock().sleep(kReauthIdle);
      backoff = kFirstBackoff;
      co_return;
    }
    log("watcher.poll_error", error);
    eprintln("[tovrand:outlook] poll error for {}: {}", account.email, error);
    status(mail::AccountStatus::Error, error);
    co_await app_clock().sleep(backoff);
    backoff = std::min(backoff * 2, std::chrono::seconds(kMaxBackoff));
  }
};

const WatcherRegistrar outlook_watcher("outlook", run_watcher);

}  // namespace

namespace {

// Downloads `refs` and builds their records. The records go to the page, which decides
// them; a message downloaded that yields no record is done with at once (the same bytes
// would yield none again); one whose download failed goes to `not_read`.
Task<std::vector<mail::InboxMessage>> download(const std::string& token, const std::string& account_id,
                                               const std::vector<MessageRef>& refs, DeliveredIds* delivered,
                                               FetchTally* tally, std::vector<MessageRef>* not_read) {
  std::vector<mail::InboxMessage> records;
  if (refs.empty()) co_return records;
  std::set<std::string> downloaded;
  const std::function<void(FetchedMessage &&)> build = [&](FetchedMessage&& m) {
    downloaded.insert(m.job.id);
    auto record = build_message(m.raw, m.job.id, m.job.is_read, m.job.internal_date_ms, account_id);
    if (delivered) {
      if (record)
        delivered->add(m.job.id, m.job.internal_date_ms);
      else
        delivered->settle(m.job.id, m.job.internal_date_ms);
    }
    if (record) records.push_back(std::move(*record));
  };
  const std::function<void(std::size_t)> no_progress;
  auto outcome = co_await detail::fetch_raw_in_chunks(token, refs, build, no_progress);
  if (not_read)
    for (const auto& r : refs)
      if (!downloaded.count(r.id)) not_read->push_back(r);
  if (tally) *tally = std::move(outcome);
  co_return records;
}

}  // namespace

Task<std::vector<mail::InboxMessage>> Watcher::fetch_refs(const std::string& token, const std::vector<MessageRef>& refs,
                                                          FetchTally* tally, std::vector<MessageRef>* not_read) {
  co_return co_await download(token, account.id, refs, &delivered, tally, not_read);
}

Task<Result<std::vector<mail::InboxMessage>>> fetch_since(std::string token, std::string account_id,
                                                          std::uint64_t since_ms, DeliveredIds* delivered,
                                                          FetchTally* tally, std::vector<MessageRef>* not_read) {
  auto refs = co_await detail::list_inbox_after(token, since_ms);
  if (!refs) co_return fail(refs.error());
  if (delivered) std::erase_if(*refs, [delivered](const MessageRef& r) { return delivered->contains(r.id); });
  co_return co_await download(token, account_id, *refs, delivered, tally, not_read);
}

Task<void> run_watcher(AppHandle app, Account account) {
  Watcher w{app, std::move(account)};
  co_await w.run();
}

}  // namespace tovrand::outlook
