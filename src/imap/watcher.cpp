// The iCloud watcher: cycles of connect, catch-up and watch (IDLE or NOOP polling), ended
// by an error (back-off) or a stale connection after the machine slept (reconnect).
//
// Every IMAP step runs on the blocking pool. The closures handed to the pool capture only
// a pointer to the watcher's state, which outlives every step because the task waits for
// each one to finish.
#include "imap/watcher.hpp"

#include "accounts/catchup.hpp"

#include <boost/asio/this_coro.hpp>

#include "accounts/watchers.hpp"
#include "imap/internal.hpp"

namespace tovrand::imap {

namespace {

using std::chrono::milliseconds;

// How long a stopped watcher waits for the server to finish its IDLE and LOGOUT.
constexpr milliseconds kStopGrace{2'000};

struct WatchState {
  AppHandle app;
  Account account;
  std::string password;
  WatchTimings timings;
  milliseconds backoff{0};
  std::optional<ImapConnection> conn;
  MailboxStatus status;
  std::uint32_t last_seen_uid = 0;
  ImapWatchMode mode = ImapWatchMode::Poll;

  void log(std::string_view stage, std::string_view detail) const {
    log_stage(stage, account.id, account.email, detail);
  }
  void close() {
    if (conn) conn->close();
    conn.reset();
  }
};

// How a cycle ended: a reconnect (stale connection) or an error text.
struct CycleEnd {
  bool reconnect = false;
  std::string error;
};

std::uint64_t wall_now() {
  std::int64_t ms = app_clock().wall_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Runs `f` on the blocking pool; a step that throws instead of returning becomes its text.
template <class T, class F>
Task<Result<T>> on_pool(F f) {
  return run_blocking([f = std::move(f)]() mutable -> Result<T> {
    try {
      return f();
    } catch (const std::exception& e) {
      return failf("blocking task failed: {}", e.what());
    } catch (...) {
      return fail("blocking task failed: unknown error");
    }
  });
}

Result<MailboxStatus> connect_and_select(WatchState* s) {
  auto conn = connect(s->account.email, s->password);
  if (!conn) return fail(conn.error());
  auto st = select_inbox(conn->session);
  if (!st) {
    conn->close();
    return fail(st.error());
  }
  s->conn = std::move(*conn);
  return st;
}

// One IDLE: start it, wait for a server line (or the read time-out), end it with DONE,
// and set the read timeout back.
Status idle_once(WatchState* s) {
  ImapConnection& c = *s->conn;
  if (auto r = c.session.idle_start(); !r) return failf("IDLE failed: {}", r.error().debug());
  if (auto r = c.socket.set_read_timeout(s->timings.idle_read_timeout); !r) return failf("IDLE wait failed: {}", r.error());
  auto woke = c.session.idle_wait(s->timings.idle_total);
  if (!woke) return failf("IDLE wait failed: {}", woke.error().debug());
  if (*woke == IdleWake::Stopped) {
    // The watcher is being stopped: leave the server at once and cleanly instead of
    // holding the connection until the next wake-up.
    (void)c.socket.set_read_timeout(kStopGrace);
    if (c.session.idle_done()) (void)c.session.logout();
    c.close();
    return fail("watcher stopped");
  }
  if (auto r = c.session.idle_done(); !r) return failf("IDLE wait failed: {}", r.error().debug());
  if (auto r = c.socket.set_read_timeout(kReadTimeout); !r)
    return failf("failed to re-assert read timeout after IDLE: {}", r.error());
  return {};
}

std::optional<std::uint64_t> newest_date(const std::vector<mail::InboxMessage>& records,
                                         std::optional<std::uint64_t> newest) {
  for (const auto& m : records)
    if (m.internal_date_ms && (!newest || *m.internal_date_ms > *newest)) newest = m.internal_date_ms;
  return newest;
}

void emit_all(WatchState& s, const std::vector<mail::InboxMessage>& records) {
  for (const auto& m : records) emit_mail_new(s.app, m, s.status.uid_validity);
}

void mark_polled(WatchState& s) {
  std::uint64_t now = wall_now();
  s.account.last_polled_at = now;
  set_last_polled_at(s.app, s.account.id, now);
}

// After a pass: the checkpoint only moves up to the newest message seen.
void raise_checkpoint(WatchState& s, std::optional<std::uint64_t> newest) {
  if (!newest) return;
  if (s.account.catchup_since_ms && *s.account.catchup_since_ms >= *newest) return;
  s.account.catchup_since_ms = newest;
  set_catchup_since_ms(s.app, s.account.id, *newest);
}

std::string_view mode_word(ImapWatchMode m) { return m == ImapWatchMode::Idle ? "idle" : "poll"; }

// True (and reported) when the wall clock moved on by more than the stale limit since the
// last completed pass: the machine slept and the connection cannot be trusted.
bool stale(WatchState& s) {
  if (!s.account.last_polled_at) return false;
  std::uint64_t now = wall_now();
  std::uint64_t elapsed = now > *s.account.last_polled_at ? now - *s.account.last_polled_at : 0;
  if (elapsed <= static_cast<std::uint64_t>(s.timings.stale_after.count())) return false;
  s.log("watch.stale_resume", fmt::format("elapsed_ms={} mode={}, forcing reconnect", elapsed, mode_word(s.mode)));
  if (s.mode == ImapWatchMode::Idle)
    emit_mail_poll(s.app, s.account.id, s.account.provider, "idle", 0,
                   fmt::format("stale resume after {} ms, reconnecting", elapsed));
  emit_app_resumed(s.app, "stale_resume", std::nullopt);
  return true;
}

// The watch phase of Idle mode; returns how the cycle ended.
Task<CycleEnd> watch_idle(WatchState* s) {
  auto cancel = co_await boost::asio::this_coro::cancellation_state;
  for (;;) {
    s->log("watch.idle.wait", "waiting for IDLE notification");
    // Stopping the task ends the IDLE wait at once; the pool step then says DONE and
    // LOGOUT. The hook and the abort both run on the task's strand, so an abort is either
    // seen here already or reaches the hook.
    co_await throw_if_aborted();
    auto slot = cancel.slot();
    if (slot.is_connected())
      slot.assign([stop = s->conn->socket.stop_trigger()](boost::asio::cancellation_type) { stop(); });
    auto waited = co_await on_pool<std::monostate>([s]() -> Result<std::monostate> {
      if (auto r = idle_once(s); !r) return fail(r.error());
      return std::monostate{};
    });
    if (slot.is_connected()) slot.clear();
    co_await throw_if_aborted();
    if (!waited) co_return CycleEnd{false, waited.error()};
    if (stale(*s)) co_return CycleEnd{true, {}};
    s->log("watch.idle.wakeup", "server wakeup received, fetching new mail");
    auto fresh = co_await on_pool<std::vector<mail::InboxMessage>>(
        [s] { return fetch_new(s->conn->session, s->account.id, s->last_seen_uid, kFetchItems); });
    co_await throw_if_aborted();
    if (!fresh) co_return CycleEnd{false, fresh.error()};
    emit_all(*s, *fresh);
    raise_checkpoint(*s, newest_date(*fresh, std::nullopt));
    emit_mail_poll(s->app, s->account.id, s->account.provider, "idle", fresh->size(), std::nullopt);
    mark_polled(*s);
  }
}

// The watch phase of Poll mode.
Task<CycleEnd> watch_poll(WatchState* s) {
  for (;;) {
    co_await app_clock().sleep(s->timings.poll_interval);
    s->log("watch.poll.noop", "sending NOOP");
    auto noop = co_await on_pool<std::monostate>([s]() -> Result<std::monostate> {
      if (auto r = imap_noop("NOOP", s->conn->session); !r) return fail(r.error());
      return std::monostate{};
    });
    co_await throw_if_aborted();
    if (!noop) co_return CycleEnd{false, noop.error()};
    if (stale(*s)) co_return CycleEnd{true, {}};
    auto fresh = co_await on_pool<std::vector<mail::InboxMessage>>(
        [s] { return fetch_new(s->conn->session, s->account.id, s->last_seen_uid, kFetchItems); });
    co_await throw_if_aborted();
    if (!fresh) co_return CycleEnd{false, fresh.error()};
    emit_all(*s, *fresh);
    raise_checkpoint(*s, newest_date(*fresh, std::nullopt));
    emit_mail_poll(s->app, s->account.id, s->account.provider, "poll", fresh->size(), std::nullopt);
    mark_polled(*s);
  }
}

// One cycle: connect and select, catch up, then watch until something ends it.
Task<CycleEnd> run_cycle(WatchState* s) {
  s->log("watch.connect.start", "connecting and selecting INBOX");
  emit_account_status(s->app, s->account.id, "connecting", std::nullopt);
  auto start = steady_now_ms();
  auto selected = co_await on_pool<MailboxStatus>([s] { return connect_and_select(s); });
  co_await throw_if_aborted();
  if (!selected) co_return CycleEnd{false, selected.error()};
  s->status = *selected;
  s->log("watch.connect.done", fmt::format("connected in {} ms", elapsed_ms(start)));

  s->last_seen_uid = s->status.uid_next ? (*s->status.uid_next == 0 ? 0 : *s->status.uid_next - 1) : 0;
  auto idle = co_await on_pool<bool>([s]() -> Result<bool> { return supports_idle(s->conn->session); });
  co_await throw_if_aborted();
  s->mode = idle && *idle ? ImapWatchMode::Idle : ImapWatchMode::Poll;
  s->log("watch.mode", fmt::format("mode={} last_seen_uid={}", s->mode == ImapWatchMode::Idle ? "Idle" : "Poll",
                                   s->last_seen_uid));

  // The catch-up reaches at least 12 hours back, further when the checkpoint is older.
  std::uint64_t count = 0;
  CatchupWindow window = catchup_window(wall_now(), s->account);
  std::uint64_t since = window.since_ms;
  s->log("watch.catchup.start",
         fmt::format("since={} catchup_since_ms={}", since, debug_optional(s->account.catchup_since_ms)));
  auto caught = co_await on_pool<std::vector<mail::InboxMessage>>(
      [s, since] { return fetch_since(s->conn->session, s->account.id, s->account.provider, since); });
  co_await throw_if_aborted();
  if (!caught) co_return CycleEnd{false, caught.error()};
  for (const auto& m : *caught)
    if (m.uid && *m.uid > s->last_seen_uid) s->last_seen_uid = *m.uid;
  count += caught->size();
  std::optional<std::uint64_t> newest = newest_date(*caught, std::nullopt);
  emit_all(*s, *caught);
  s->log("watch.catchup.done", fmt::format("checkpoint_uid={}", s->last_seen_uid));

  // Mail that arrived between the SELECT and the date search.
  auto fresh = co_await on_pool<std::vector<mail::InboxMessage>>(
      [s] { return fetch_new(s->conn->session, s->account.id, s->last_seen_uid, kFetchItems); });
  co_await throw_if_aborted();
  if (!fresh) co_return CycleEnd{false, fresh.error()};
  count += fresh->size();
  newest = newest_date(*fresh, newest);
  emit_all(*s, *fresh);
  s->log("watch.catchup_messages.done", fmt::format("initial catch-up complete count={}", count));

  mark_polled(*s);
  advance_catchup_checkpoint(s->app, s->account, newest, *s->account.last_polled_at);

  emit_account_status(s->app, s->account.id, "connected", std::nullopt);
  report_catchup(s->app, s->account.provider, s->account, count, window.lookback_ms);

  if (s->mode == ImapWatchMode::Poll) co_return co_await watch_poll(s);
  CycleEnd end = co_await watch_idle(s);
  if (!end.reconnect)
    emit_mail_poll(s->app, s->account.id, s->account.provider, "idle", 0, end.error);
  co_return end;
}

}  // namespace

bool supports_idle(ImapSession& session) {
  auto caps = session.capability();
  return caps && has_capability(*caps, "IDLE");
}

Task<void> run_watcher_with(AppHandle app, Account account, std::string app_password, WatchTimings timings) {
  auto state = std::make_shared<WatchState>();
  WatchState* s = state.get();
  s->app = app;
  s->account = std::move(account);
  s->password = std::move(app_password);
  s->timings = timings;
  s->backoff = timings.backoff_start;
  s->log("watch.start", "starting IMAP watch loop");
  for (;;) {
    CycleEnd end = co_await run_cycle(s);
    s->close();
    if (end.reconnect) {
      s->backoff = timings.backoff_start;
      continue;
    }
    emit_account_status(app, s->account.id, "error", end.error);
    co_await app_clock().sleep(s->backoff);
    s->backoff = std::min(s->backoff * 2, timings.backoff_max);
  }
}

Task<void> run_watcher(AppHandle app, Account account, std::string app_password) {
  return run_watcher_with(std::move(app), std::move(account), std::move(app_password), WatchTimings{});
}

namespace {
const WatcherRegistrar imap_watcher("icloud", run_watcher);
}  // namespace

}  // namespace tovrand::imap
