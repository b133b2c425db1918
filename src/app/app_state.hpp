#pragma once
// The one shared runtime state. Each member has its own lock or is atomic; an operation
// holds at most one member lock at a time (the contact-sync code alone may hold the
// queue and then take the scheduled list, in that order).
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "util/runtime.hpp"

namespace tovrand {

// A value behind its own mutex. `with` runs a function under the lock.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  template <class F>
  auto with(F&& f) {
    std::lock_guard lk(mu_);
    return f(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lk(mu_);
    return f(value_);
  }
  T snapshot() const {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

struct CachedToken {
  std::string access_token;
  std::int64_t expires_at_ms = 0;  // wall clock, Unix ms
};

// Wakes every task waiting on it. A notification latches: a wait armed after it wakes at
// once, so a cancel that lands just before a task starts listening is never lost.
class WakeSignal {
 public:
  // Runs `f` once on notification (at once, on this thread, when already notified).
  std::uint64_t subscribe(std::function<void()> f) {
    std::unique_lock lk(mu_);
    if (notified_) {
      lk.unlock();
      f();
      return 0;
    }
    waiters_.emplace_back(next_, std::move(f));
    return next_++;
  }
  void unsubscribe(std::uint64_t id) {
    std::lock_guard lk(mu_);
    std::erase_if(waiters_, [id](const auto& w) { return w.first == id; });
  }
  void notify_all() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> woken;
    {
      std::lock_guard lk(mu_);
      notified_ = true;
      woken.swap(waiters_);
    }
    for (auto& w : woken) w.second();
  }
  bool notified() const {
    std::lock_guard lk(mu_);
    return notified_;
  }

 private:
  mutable std::mutex mu_;
  bool notified_ = false;
  std::uint64_t next_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters_;
};

enum class UnsubscribeAttemptKind : std::uint8_t { Automatic = 0, Subscription = 1 };

// One registered unsubscribe attempt; the flag and the signal are shared with its run.
struct UnsubscribeAttempt {
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::shared_ptr<WakeSignal> cancel_signal;
  UnsubscribeAttemptKind kind = UnsubscribeAttemptKind::Automatic;
};

struct AvailableUpdate {
  std::string version;
  bool can_install = false;
};

struct ContactsSyncResult {
  std::string account_email;
  std::string provider;
  std::uint64_t fetched = 0;
  std::optional<std::string> error;
};

// Something an area keeps open for one account between its operations (the IMAP provider's
// logged-in connection of the mail actions). Dropping it from `held_connections` lets it go
// once its current user is done with it.
struct HeldAccountResource {
  virtual ~HeldAccountResource() = default;
};

struct AppState {
  Guarded<std::map<std::string, TaskHandle>> watchers;
  Guarded<std::map<std::string, CachedToken>> gmail_tokens;
  Guarded<std::map<std::string, CachedToken>> outlook_tokens;
  Guarded<std::map<std::string, std::shared_ptr<AsyncSemaphore>>> account_action_semaphores;
  // By account id; dropped when the account's watcher is stopped (disabled, removed, restarted).
  Guarded<std::map<std::string, std::shared_ptr<HeldAccountResource>>> held_connections;
  Guarded<std::map<std::string, UnsubscribeAttempt>> unsubscribe_attempts;
  std::shared_ptr<AsyncSemaphore> unsubscribe_slots = std::make_shared<AsyncSemaphore>(2);
  std::atomic<std::uint64_t> last_resume_emit_ms{0};
  Guarded<std::deque<std::string>> contacts_queue;
  Guarded<std::vector<std::string>> contacts_scheduled;
  std::atomic<std::uint64_t> contacts_completed{0};
  Guarded<std::vector<ContactsSyncResult>> contacts_results;
  Guarded<std::set<std::string>> contacts_abandon;
  std::atomic<bool> contacts_sync_running{false};
  std::atomic<bool> contacts_sync_cancel{false};
  Guarded<std::optional<AvailableUpdate>> available_update;
  Guarded<std::optional<std::int64_t>> verified_manifest_timestamp;
  Guarded<std::map<std::string, std::string>> imap_sent_mailboxes;
  Guarded<std::vector<std::pair<std::string, std::string>>> tray_briefing_statuses;
  std::atomic<bool> feedback_request_pending{false};
  // Each watched account's last "account:status": account id to (status, message).
  Guarded<std::map<std::string, std::pair<std::string, std::string>>> account_statuses;

  // The one-permit semaphore of an account key, created on first use.
  std::shared_ptr<AsyncSemaphore> account_action_semaphore(const std::string& key);
};

}  // namespace tovrand
