// The held connection of each account's mail actions: made on first use, reused by the
// actions that follow while they keep coming, closed after an idle time or when the
// account's entry is dropped (disabled, removed, watchers restarted).
#include <atomic>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "imap/internal.hpp"

namespace tovrand::imap {

namespace {

std::atomic<std::int64_t> g_idle_ms{30'000};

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
  std::weak_ptr<HeldImap> weak = h;
  timer->async_wait([weak, t = timer.get()](const boost::system::error_code& ec) {
    if (ec) return;
    auto h = weak.lock();
    if (!h) return;
    // In use: its user arms the time-out again when it is done.
    std::unique_lock lk(h->mu, std::try_to_lock);
    if (!lk || h->idle_timer.get() != t) return;
    if (h->held.conn.session.is_open())
      log_stage("action.connection.closed", std::nullopt, h->held.email,
                fmt::format("idle for {} ms", held_idle_time().count()));
    h->held.reset();
    h->idle_timer.reset();
  });
}

}  // namespace

std::chrono::milliseconds held_idle_time() { return std::chrono::milliseconds(g_idle_ms.load()); }
void set_held_idle_time(std::chrono::milliseconds idle) { g_idle_ms = idle.count(); }

std::vector<ActionOutcome> apply_held_actions(AppState& state, const std::string& account_id,
                                              const std::vector<ActionArgs>& batch) {
  auto h = held_for(state, account_id);
  std::lock_guard lk(h->mu);
  auto out = apply_actions(h->held, batch);
  arm_idle_close(h);
  return out;
}

}  // namespace tovrand::imap
