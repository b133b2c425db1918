// The Gmail history watcher: a catch-up at every start, then a history pass every 5 s.
#include <algorithm>

#include "accounts/catchup.hpp"
#include "accounts/secrets.hpp"
#include "accounts/watchers.hpp"
#include "gmail/gmail.hpp"
#include "gmail/internal.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"

namespace tovrand::gmail {

namespace {

using std::chrono::seconds;

constexpr seconds kPassInterval{5};
constexpr seconds kAuthRetryWait{2};
constexpr seconds kRefreshExpiredIdle{3600};
constexpr seconds kBackoffStart{5};
constexpr seconds kBackoffMax{300};
constexpr std::string_view kNetworkFailurePrefix = "History request:";
constexpr std::uint32_t kMessageFailuresForStatus = 5;
constexpr std::uint32_t kNetworkFailuresForStatus = 3;
// Added messages whose download was refused are tried again on every later pass until
// they are read or gone: at most this many waiting at once. One that finds the list full is
// named as unreadable and left to the next start's catch-up, which lists it again (it was
// never handed over).
constexpr std::size_t kRetryListMax = 500;

std::uint64_t now_ms() {
  std::int64_t w = app_clock().wall_ms();
  return w > 0 ? static_cast<std::uint64_t>(w) : 0;
}

Task<void> wait(seconds d) { co_await app_clock().sleep(std::chrono::duration_cast<std::chrono::milliseconds>(d)); }

using mail::AccountStatus;

void report_status(const AppHandle& app, const std::string& account_id, AccountStatus status,
                   std::optional<std::string> message) {
  emit_account_status(app, mail::AccountStatusEvent{account_id, status, std::move(message)});
}

void emit_new_mail(const AppHandle& app, mail::InboxMessage m) {
  (void)emit_event(app, "mail:new", mail::to_json(mail::to_inbound_message(std::move(m), std::nullopt)));
}

struct AddedMessage {
  std::string id;
  std::optional<std::vector<std::string>> label_ids;
};

struct HistoryResponse {
  std::string history_id;
  std::vector<AddedMessage> added;  // every messagesAdded entry, in answer order
};

Result<HistoryResponse> parse_history(std::string_view body) {
  auto obj = detail::parse_object(body);
  if (!obj) return std::unexpected(obj.error());
  HistoryResponse out;
  auto id = json_string(*obj, "historyId");
  if (!id) return std::unexpected(id.error());
  out.history_id = std::move(*id);
  auto records = detail::object_list(*obj, "history");
  if (!records) return std::unexpected(records.error());
  for (const auto& record : *records) {
    auto added = detail::object_list(record, "messagesAdded");
    if (!added) return std::unexpected(added.error());
    for (const auto& entry : *added) {
      auto msg = entry.find("message");
      if (msg == entry.end()) return fail("missing field `message`");
      if (!msg->is_object()) return failf("invalid type for `message`: {}, expected an object", json_kind(*msg));
      auto mid = json_string(*msg, "id");
      if (!mid) return std::unexpected(mid.error());
      auto labels = detail::opt_string_list(*msg, "labelIds");
      if (!labels) return std::unexpected(labels.error());
      out.added.push_back(AddedMessage{std::move(*mid), std::move(*labels)});
    }
  }
  return out;
}

HttpRequest history_request(const std::string& token, const std::string& start_id) {
  detail::QueryParams params;
  params.emplace_back("startHistoryId", start_id);
  params.emplace_back("historyTypes", "messageAdded");
  params.emplace_back("labelId", "INBOX");
  return detail::bearer_request("GET", detail::api_url("/history", params), token);
}

Task<Result<HistoryResponse>> request_history(const std::string& token, const std::string& start_id) {
  auto resp = co_await detail::send(history_request(token, start_id));
  if (!resp) co_return failf("History request: {}", resp.error());
  if (resp->status == 401) co_return fail(std::string(kAuthExpired));
  if (resp->status == 404) co_return fail(std::string(kHistoryExpired));
  if (!resp->ok()) co_return failf("History {}: {}", resp->status_line(), resp->body);
  auto parsed = parse_history(resp->body);
  if (!parsed) co_return failf("Parse history: {}: {}", parsed.error(), resp->body);
  co_return std::move(*parsed);
}

// One added message, fetched whole. A message without From is still reported here.
// `gone` is set when Gmail answered that the message is no more (deleted since it was added).
Task<Result<mail::InboxMessage>> fetch_added(const std::string& account_id, const std::string& token,
                                             const std::string& id, bool& gone) {
  gone = false;
  auto resp = co_await detail::send(detail::raw_fetch_request(id, token));
  if (!resp) co_return failf("Message request: {}", resp.error());
  gone = resp->status == 404 || resp->status == 410;
  auto parsed = detail::parse_raw_message(resp->body, false);
  if (!parsed) co_return failf("Parse message: {}: {}", parsed.error(), resp->body);
  auto decoded = decode_raw(parsed->raw);
  if (!decoded) co_return failf("Decode raw message: {}", decoded.error());
  std::optional<std::string_view> date;
  if (parsed->internal_date) date = *parsed->internal_date;
  auto record = build_message(account_id, id, parsed->thread_id, date, std::nullopt, *decoded, EmptyFrom::Keep);
  co_return std::move(*record);
}

// The newest secret of the account: a refresh may have rotated the refresh token since the
// task got its copy.
void sync_secret(const AppHandle& app, Account& account) {
  if (auto secret = get_account_secret(app, account.id)) account.password = *secret;
}

Task<Result<std::string>> token_for(const AppHandle& app, Account& account) {
  sync_secret(app, account);
  co_return co_await get_valid_token(app, account);
}

std::optional<std::uint64_t> newest_date(const std::vector<mail::InboxMessage>& records) {
  std::optional<std::uint64_t> newest;
  for (const auto& r : records)
    if (r.internal_date_ms && (!newest || *r.internal_date_ms > *newest)) newest = r.internal_date_ms;
  return newest;
}

void record_last_polled(const AppHandle& app, Account& account) {
  std::uint64_t now = now_ms();
  account.last_polled_at = now;
  set_last_polled_at(app, account.id, now);
}

// What a pass could not read: the messages kept for the next pass and those the full list
// could not take, with the first reason.
struct Shortfall {
  std::uint64_t count = 0;
  std::optional<std::string> reason;
};

// The passes of one run of `poll_history`.
class HistoryPasses {
 public:
  HistoryPasses(AppHandle app, Account& account, DeliveredIds& delivered, std::string history_id)
      : app_(app), account_(account), delivered_(delivered), history_id_(std::move(history_id)) {}

  Task<std::string> run() {
    co_await wait(kPassInterval);
    for (;;) {
      auto token = co_await token_for(app_, account_);
      if (!token) co_return token.error();
      auto history = co_await request_history(*token, history_id_);
      if (!history) {
        const std::string& err = history.error();
        if (err.starts_with(kNetworkFailurePrefix)) {
          ++network_failures_;
          if (network_failures_ == kNetworkFailuresForStatus)
            report_status(app_, account_.id, AccountStatus::Error, std::string("Having trouble reaching Gmail"));
          co_await wait(network_failure_wait(network_failures_));
          continue;
        }
        if (err == kAuthExpired) {
          evict_cached_token(app_.st(), account_.id);
          co_await wait(kPassInterval);
          continue;
        }
        if (err == kHistoryExpired) {
          if (auto failed = co_await rebaseline(*token)) co_return std::move(*failed);
          co_await wait(kPassInterval);
          continue;
        }
        co_return err;
      }
      if (network_failures_ != 0) report_status(app_, account_.id, AccountStatus::Connected, std::nullopt);
      network_failures_ = 0;
      // Moved before any fetch: a message is never fetched twice because a pass repeats.
      history_id_ = history->history_id;

      shortfall_ = Shortfall{};
      co_await retry_failed(*token);
      for (const auto& added : history->added) {
        bool in_inbox = !added.label_ids ||
                        std::find(added.label_ids->begin(), added.label_ids->end(), "INBOX") != added.label_ids->end();
        // A message handed over already (by the catch-up, or an earlier record of this
        // answer) is not downloaded again.
        if (!in_inbox || delivered_.contains(added.id)) continue;
        co_await fetch_and_emit(*token, added.id);
      }
      delivered_.save_if_added();
      record_last_polled(app_, account_);
      shortfall_.count += retries_.size();
      emit_mail_poll(app_, account_.id, "gmail", "history", 0, std::nullopt, shortfall_.count,
                     shortfall_.reason.value_or(""));
      co_await wait(kPassInterval);
    }
  }

 private:
  Task<void> fetch_and_emit(const std::string& token, const std::string& id) {
    bool gone = false;
    auto record = co_await fetch_added(account_.id, token, id, gone);
    if (record) {
      delivered_.add(id, record->internal_date_ms);
      emit_new_mail(app_, std::move(*record));
      message_failures_ = 0;
      co_return;
    }
    ++message_failures_;
    eprintln("[tovrand:gmail] get headers (#{}): {}", message_failures_, record.error());
    if (message_failures_ >= kMessageFailuresForStatus)
      report_status(app_, account_.id, AccountStatus::Error, fmt::format("Failed to fetch messages: {}", record.error()));
    // Deleted since it was added: nothing is left to read.
    if (gone) co_return;
    // The history id has moved past this message: keep it for the next passes until it is
    // read or gone, and say so meanwhile.
    if (!shortfall_.reason) shortfall_.reason = record.error();
    if (std::find(retries_.begin(), retries_.end(), id) != retries_.end()) co_return;
    if (retries_.size() < kRetryListMax) {
      retries_.push_back(id);
    } else {
      ++shortfall_.count;
      eprintln("[tovrand:gmail] no room to keep message {} for {}: left to the next start's catch-up", id,
               account_.email);
    }
  }

  Task<void> retry_failed(const std::string& token) {
    auto pending = std::move(retries_);
    retries_.clear();
    for (const auto& id : pending)
      if (!delivered_.contains(id)) co_await fetch_and_emit(token, id);
  }

  // Gmail no longer knows our history id: catch up from the checkpoint and take a new
  // baseline. Returns the error that ends the run, if any.
  Task<std::optional<std::string>> rebaseline(const std::string& pass_token) {
    std::optional<std::uint64_t> start = account_.catchup_since_ms ? account_.catchup_since_ms : account_.last_polled_at;
    // The new baseline is read first, so mail arriving during the catch-up is seen by the
    // next pass.
    auto token = co_await token_for(app_, account_);
    if (!token) co_return token.error();
    auto profile = co_await get_profile(*token);
    if (!profile) co_return profile.error();
    if (start) {
      auto records = co_await fetch_since(pass_token, account_.id, *start, &delivered_);
      co_await throw_if_aborted();
      if (!records) co_return records.error();
      auto newest = newest_date(*records);
      for (auto& r : *records) emit_new_mail(app_, std::move(r));
      delivered_.save_if_added();
      record_last_polled(app_, account_);
      advance_catchup_checkpoint(app_, account_, newest, *account_.last_polled_at);
    }
    history_id_ = profile->history_id;
    co_return std::nullopt;
  }

  AppHandle app_;
  Account& account_;
  DeliveredIds& delivered_;
  std::string history_id_;
  std::uint32_t network_failures_ = 0;
  std::uint32_t message_failures_ = 0;
  std::vector<std::string> retries_;
  Shortfall shortfall_;
};

}  // namespace

seconds next_backoff(seconds current) { return std::min(current * 2, kBackoffMax); }

seconds network_failure_wait(std::uint32_t n) {
  return seconds(std::min<std::uint64_t>(5ull * n, 60)) + kPassInterval;
}

Task<std::string> poll_history(AppHandle app, Account& account) {
  DeliveredIds delivered;
  co_return co_await poll_history(app, account, delivered);
}

Task<std::string> poll_history(AppHandle app, Account& account, DeliveredIds& delivered) {
  auto token = co_await token_for(app, account);
  if (!token) co_return token.error();

  // The baseline comes before the catch-up listing: mail arriving in between is then
  // reported by the first pass instead of falling between the two.
  auto profile = co_await get_profile(*token);
  if (!profile) {
    if (profile.error() == kAuthExpired) evict_cached_token(app.st(), account.id);
    co_return profile.error();
  }

  CatchupWindow window = catchup_window(now_ms(), account);
  // What was decided before this window can no longer be listed.
  delivered.forget_received_before(window.since_ms);
  FetchTally tally;
  auto records = co_await fetch_since(*token, account.id, window.since_ms, &delivered, &tally);
  // The raw downloads behind the listing do not check for a stop themselves.
  co_await throw_if_aborted();
  if (!records) {
    if (records.error() == kAuthExpired) evict_cached_token(app.st(), account.id);
    co_return records.error();
  }
  std::uint64_t count = records->size();
  auto newest = newest_date(*records);
  for (auto& r : *records) emit_new_mail(app, std::move(r));
  delivered.save_if_added();

  report_status(app, account.id, AccountStatus::Connected, std::nullopt);

  std::uint64_t polled = now_ms();
  account.last_polled_at = polled;
  set_last_polled_at(app, account.id, polled);
  advance_catchup_checkpoint(app, account, newest, polled);
  report_catchup(app, "gmail", account, count, window.lookback_ms, tally.unreadable,
                 tally.first_unreadable_reason.value_or(""));

  HistoryPasses passes(app, account, delivered, profile->history_id);
  co_return co_await passes.run();
}

Task<void> run_watcher(AppHandle app, Account account) {
  seconds backoff = kBackoffStart;
  // Every restart of the passes catches up on the last 12 hours again; what was handed
  // over before, in this run or an earlier one, is not downloaded again.
  auto delivered = DeliveredIds::kept_for(account.id);
  for (;;) {
    std::string err = co_await poll_history(app, account, *delivered);
    if (err == kAuthExpired) {
      report_status(app, account.id, AccountStatus::Connecting, std::nullopt);
      co_await wait(kAuthRetryWait);
      continue;
    }
    if (err == kRefreshExpired) {
      eprintln("[tovrand:gmail] refresh token expired for {}. user must re-authorize", account.email);
      report_status(app, account.id, AccountStatus::NeedsReauth, std::string("Re-authorization required"));
      co_await wait(kRefreshExpiredIdle);
      backoff = kBackoffStart;
      continue;
    }
    eprintln("[tovrand:gmail] poll error for {}: {}", account.email, err);
    report_status(app, account.id, AccountStatus::Error, err);
    co_await wait(backoff);
    backoff = next_backoff(backoff);
  }
}

namespace {
const WatcherRegistrar gmail_watcher("gmail", WatcherBody(run_watcher));
}  // namespace

}  // namespace tovrand::gmail
