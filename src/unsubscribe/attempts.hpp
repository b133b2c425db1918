#pragma once
// Unsubscribe attempts (so the page can stop the runs of one kind), the two browser slots,
// and the slot wait that a cancel or a time limit can end.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand::unsub {

struct CancelHandle {
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::shared_ptr<WakeSignal> cancel_signal;
};

void register_unsubscribe_attempt(const AppHandle& app, const std::string& id, UnsubscribeAttemptKind kind,
                                  const CancelHandle& token);
void unregister_unsubscribe_attempt(const AppHandle& app, const std::string& id);
Result<std::vector<CancelHandle>> take_unsubscribe_attempt_tokens(const AppHandle& app, UnsubscribeAttemptKind kind);
void cancel_unsubscribe_tokens(const std::vector<CancelHandle>& handles);

// Registers a new attempt on construction and removes it on destruction, so every exit of
// a command (a dropped task included) takes its attempt out of the registry.
class UnsubscribeAttemptGuard {
 public:
  UnsubscribeAttemptGuard(AppHandle app, UnsubscribeAttemptKind kind);
  ~UnsubscribeAttemptGuard();
  UnsubscribeAttemptGuard(const UnsubscribeAttemptGuard&) = delete;
  UnsubscribeAttemptGuard& operator=(const UnsubscribeAttemptGuard&) = delete;
  const std::string& id() const { return id_; }
  const CancelHandle& token() const { return token_; }

 private:
  AppHandle app_;
  std::string id_;
  CancelHandle token_;
};

enum class SlotWaitOutcome { Acquired, Cancelled, TimedOut };

// Takes a free slot at once, or waits for one while listening to the cancel signal; with a
// limit the wait ends after it (counted from the failed first try, on the app clock). An
// abandoned wait leaves the queue, and a permit that reaches it afterwards goes back.
// On Acquired the caller owns one permit of `sem`.
Task<SlotWaitOutcome> wait_for_unsubscribe_slot(std::shared_ptr<AsyncSemaphore> sem, CancelHandle token,
                                                std::optional<std::chrono::milliseconds> limit);

}  // namespace tovrand::unsub
