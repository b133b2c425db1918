#pragma once
// The one shared runtime state. Each member has its own lock or is atomic; an operation
// holds at most one member lock at a time (the contact-sync code alone may hold the
// queue and then take the scheduled list, in that order).
#include <atomic>
#include <cstdint>
#include <deque>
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

enum class UnsubscribeKind { Automatic, Subscription };

// Cancellation of one unsubscribe attempt; shared between the attempt and the canceller.
struct CancelToken {
  std::atomic<bool> cancelled{false};
  void cancel() { cancelled = true; }
  bool is_cancelled() const { return cancelled.load(); }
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

struct AppState {
  Guarded<std::map<std::string, TaskHandle>> watchers;
  Guarded<std::map<std::string, CachedToken>> gmail_tokens;
  Guarded<std::map<std::string, CachedToken>> outlook_tokens;
  Guarded<std::map<std::string, std::shared_ptr<AsyncSemaphore>>> account_action_semaphores;
  Guarded<std::map<std::string, std::pair<std::shared_ptr<CancelToken>, UnsubscribeKind>>> unsubscribe_attempts;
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
