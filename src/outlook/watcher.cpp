// The Outlook watcher: a catch-up at every start, then a poll every 5 s.
#include <algorithm>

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
  DeliveredIds delivered = DeliveredIds::kept_for(account.id);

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

    FetchTally tally;
    auto records = co_await fetch_since(*token, account.id, since, &delivered, &tally);
    if (!records) co_return fail(records.error());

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
      auto records = co_await fetch_since(*token, account.id, since, &delivered);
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
      for (const auto& r : *records) {
        log("new_msg", fmt::format("message_id={}", r.message_id.value_or("-")));
        emit_new_mail(app, r);
      }
      delivered.save_if_added();
      emit_mail_poll(app, account.id, "outlook", "poll", records->size(), std::nullopt);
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

Task<Result<std::vector<mail::InboxMessage>>> fetch_since(std::string token, std::string account_id,
                                                          std::uint64_t since_ms, DeliveredIds* delivered,
                                                          FetchTally* tally) {
  auto refs = co_await detail::list_inbox_after(token, since_ms);
  if (!refs) co_return fail(refs.error());
  if (delivered) std::erase_if(*refs, [delivered](const MessageRef& r) { return delivered->contains(r.id); });
  std::vector<mail::InboxMessage> records;
  if (refs->empty()) co_return records;
  // A message downloaded once is done with, also when it yields no record: the same bytes
  // would yield none again.
  const std::function<void(FetchedMessage &&)> build = [&](FetchedMessage&& m) {
    if (delivered) delivered->add(m.job.id);
    auto record = build_message(m.raw, m.job.id, m.job.is_read, m.job.internal_date_ms, account_id);
    if (record) records.push_back(std::move(*record));
  };
  const std::function<void(std::size_t)> no_progress;
  auto outcome = co_await detail::fetch_raw_in_chunks(token, *refs, build, no_progress);
  if (tally) *tally = std::move(outcome);
  co_return records;
}

Task<void> run_watcher(AppHandle app, Account account) {
  Watcher w{app, std::move(account)};
  co_await w.run();
}

}  // namespace tovrand::outlook
