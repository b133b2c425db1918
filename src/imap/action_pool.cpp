// The held connection of each account's mail actions: made on first use, reused by the
// actions that follow while they keep coming, closed after an idle time or when the
// account's entry is dropped (disabled, removed, watchers restarted).
#include <atomic>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "imap/command_writer.hpp"
#include "imap/internal.hpp"

namespace tovrand::imap {

namespace {

// Keeps one logged-in IMAP connection per account in the application state and lends it to one
// caller at a time. The entry points at the end go through with_held, which finds or makes the
// entry, locks it, runs the work and arms the idle timer. A HeldUse works on a connection borrowed
// this way: open comes first, then select, and reopen after a loss.
std::atomic<std::int64_t> g_idle_ms{30'000};

// mu guards held and idle_timer. The map and a running action share ownership, so an entry dropped
// in mid-action closes its connection only once that action lets go.
struct HeldImap : HeldAccountResource {
  std::mutex mu;
  HeldConnection held;
  std::shared_ptr<asio::steady_timer> idle_timer;
  ~HeldImap() override {
    std::lock_guard lk(mu);
    if (idle_timer) idle_timer->cancel();
    if (held.conn.session.is_open()) log_stage("action.connection.closed", std::nullopt, held.email, "dropped");
    held.reset();
  }
};

std::shared_ptr<HeldImap> held_for(AppState& state, const std::string& account_id) {
  return state.held_connections.with([&](auto& m) {
    auto& slot = m[account_id];
    // The cast gives null for a slot just created and for one holding another kind of resource;
    // either is replaced.
    auto held = std::dynamic_pointer_cast<HeldImap>(slot);
    if (!held) {
      held = std::make_shared<HeldImap>();
      slot = held;
    }
    return held;
  });
}

// Under the entry's lock: the next idle time-out replaces the last one.
void arm_idle_close(const std::shared_ptr<HeldImap>& h) {
  if (h->idle_timer) h->idle_timer->cancel();
  if (!h->held.conn.session.is_open()) {
    h->idle_timer.reset();
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(runtime(), held_idle_time());
  h->idle_timer = timer;
  // Weak, so that a pending wait does not keep a dropped entry and its connection alive.
  std::weak_ptr<HeldImap> weak = h;
  timer->async_wait([weak, t = timer.get()](const boost::system::error_code& ec) {
    if (ec) return;
    auto h = weak.lock();
    if (!h) return;
    // In use: its user arms the time-out again when it is done.
    std::unique_lock lk(h->mu, std::try_to_lock);
    // A handler already queued when its timer is cancelled still runs without an error; comparing
    // timers stops it from closing a connection that was used since.
    if (!lk || h->idle_timer.get() != t) return;
    if (h->held.conn.session.is_open())
      log_stage("action.connection.closed", std::nullopt, h->held.email,
                fmt::format("idle for {} ms", held_idle_time().count()));
    h->held.reset();
    h->idle_timer.reset();
  });
}

// Runs `use` on the account's held connection under the entry's lock; the idle time-out is
// armed again however it ends.
template <class F>
auto with_held(AppState& state, const std::string& account_id, F&& use) {
  auto h = held_for(state, account_id);
  std::lock_guard lk(h->mu);
  // Declared after the lock, so it is destroyed first and the timer is replaced while the entry is
  // still locked.
  struct Rearm {
    const std::shared_ptr<HeldImap>& h;
    ~Rearm() { arm_idle_close(h); }
  } rearm{h};
  return use(h->held);
}

}  // namespace

HeldUse::HeldUse(HeldConnection& held, std::string email, std::string password)
    : held_(held), email_(std::move(email)), password_(std::move(password)) {}

// A changed password forces a new login even when the old session is open. The entry is emptied
// before connecting, so a failed login leaves nothing held.
Status HeldUse::open() {
  if (held_.conn.session.is_open() && held_.email == email_ && held_.password == password_) return {};
  held_.reset();
  auto conn = connect(email_, password_);
  if (!conn) return fail(conn.error());
  held_.conn = std::move(*conn);
  held_.email = email_;
  held_.password = password_;
  return {};
}

// Only INBOX's status is remembered: INBOX twice in a row sends one SELECT, while INBOX, Archive,
// INBOX sends three.
ImapResult<MailboxStatus> HeldUse::select(std::string_view mailbox) {
  mailbox_ = std::string(mailbox);
  selected_ = false;
  uid_validity_.reset();
  const bool inbox = mailbox == "INBOX";
  if (inbox && held_.inbox && session().is_open()) {
    selected_ = true;
    uid_validity_ = held_.inbox->uid_validity;
    return *held_.inbox;
  }
  // Cleared before the command, since even a refused SELECT leaves INBOX no longer selected.
  held_.inbox.reset();
  auto arg = quoted_mailbox(mailbox);
  if (!arg) return std::unexpected(arg.error());
  auto st = session().select(*arg);
  if (!st) return st;
  selected_ = true;
  uid_validity_ = st->uid_validity;
  if (inbox) held_.inbox = *st;
  return st;
}

// Works once per HeldUse. True means UIDs read earlier still hold.
bool HeldUse::reopen() {
  if (reopened_) return false;
  reopened_ = true;
  log_stage("action.reconnect", std::nullopt, email_, "the held connection was lost; opening it again");
  held_.reset();
  auto conn = connect(email_, password_);
  if (!conn) return false;
  held_.conn = std::move(*conn);
  held_.email = email_;
  held_.password = password_;
  if (!mailbox_) return true;
  auto arg = quoted_mailbox(*mailbox_);
  auto st = arg ? session().select(*arg) : ImapResult<MailboxStatus>(std::unexpected(arg.error()));
  // With UIDVALIDITY 7 before and 9 now, the old UIDs could name other messages, so the new
  // connection is closed too.
  if (!st || (selected_ && st->uid_validity != uid_validity_)) {
    held_.reset();
    return false;
  }
  selected_ = true;
  uid_validity_ = st->uid_validity;
  if (*mailbox_ == "INBOX") held_.inbox = *st;
  return true;
}

std::chrono::milliseconds held_idle_time() { return std::chrono::milliseconds(g_idle_ms.load()); }
// Takes effect when a timer is next armed; a wait already running keeps its old length.
void set_held_idle_time(std::chrono::milliseconds idle) { g_idle_ms = idle.count(); }

std::vector<ActionOutcome> apply_held_actions(AppState& state, const std::string& account_id,
                                              const std::vector<ActionArgs>& batch) {
  // The lock is held for the whole batch, so another batch or sweep for this account waits its
  // turn.
  return with_held(state, account_id, [&](HeldConnection& held) { return apply_actions(held, batch); });
}

Result<std::uint32_t> sweep_unread_held(AppState& state, const std::string& account_id, std::string_view email,
                                        std::string_view password) {
  return with_held(state, account_id, [&](HeldConnection& held) { return sweep_unread(held, email, password); });
}

Result<std::uint32_t> trash_from_sender_held(AppState& state, const std::string& account_id, std::string_view email,
                                             std::string_view password, std::string_view provider,
                                             std::string_view sender) {
  return with_held(state, account_id,
                   [&](HeldConnection& held) { return trash_from_sender(held, email, password, provider, sender); });
}

}  // namespace tovrand::imap
