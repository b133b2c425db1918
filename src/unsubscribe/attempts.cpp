/*
 * Keeps a registry of running unsubscribe attempts in the app state and lets a coroutine wait for
 * a slot without being stuck in the queue. A guard enters its id with a shared cancel flag and
 * signal; a stop collects the handles of one kind under the registry's lock and fires them
 * afterwards. The slot wait is a race between permit, cancel, timer and task abort: whoever first
 * calls finish() sets the result, and later calls change nothing.
 */
#include "unsubscribe/attempts.hpp"

#include <mutex>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>

#include "util/clock.hpp"
#include "util/random.hpp"

namespace tovrand::unsub {

void register_unsubscribe_attempt(const AppHandle& app, const std::string& id, UnsubscribeAttemptKind kind,
                                  const CancelHandle& token) {
  app.st().unsubscribe_attempts.with([&](auto& m) {
    // Shares the flag and signal with the guard's token, so a cancel through the registry reaches
    // the running attempt. An entry with the same id is replaced.
    m[id] = UnsubscribeAttempt{token.cancelled, token.cancel_signal, kind};
  });
}

void unregister_unsubscribe_attempt(const AppHandle& app, const std::string& id) {
  app.st().unsubscribe_attempts.with([&](auto& m) { m.erase(id); });
}

// Copies the handles and leaves the entries in place; each one goes when its guard is destroyed.
Result<std::vector<CancelHandle>> take_unsubscribe_attempt_tokens(const AppHandle& app, UnsubscribeAttemptKind kind) {
  return app.st().unsubscribe_attempts.with([&](auto& m) {
    std::vector<CancelHandle> out;
    for (const auto& [id, a] : m)
      if (a.kind == kind) out.push_back(CancelHandle{a.cancelled, a.cancel_signal});
    return Result<std::vector<CancelHandle>>(std::move(out));
  });
}

void cancel_unsubscribe_tokens(const std::vector<CancelHandle>& handles) {
  for (const auto& h : handles) {
    // The flag is set before the signal, so whoever the signal wakes already finds it true.
    h.cancelled->exchange(true);
    h.cancel_signal->notify_all();
  }
}

UnsubscribeAttemptGuard::UnsubscribeAttemptGuard(AppHandle app, UnsubscribeAttemptKind kind)
    : app_(app),
      id_(uuid_v4()),
      token_{std::make_shared<std::atomic<bool>>(false), std::make_shared<WakeSignal>()} {
  register_unsubscribe_attempt(app_, id_, kind, token_);
}

UnsubscribeAttemptGuard::~UnsubscribeAttemptGuard() { unregister_unsubscribe_attempt(app_, id_); }

namespace {

enum class RaceEnd { Acquired, Cancelled, TimedOut, Aborted };

// The first of: a permit, the cancel signal, the time limit, the waiting task's abort.
struct SlotRace : std::enable_shared_from_this<SlotRace> {
  std::mutex mu;
  // Empty while the race is open; written once, under mu.
  std::optional<RaceEnd> end;
  std::function<void(RaceEnd)> resume;  // set once the waiting task is suspended
  std::shared_ptr<AsyncSemaphore> sem;

  // Returns true when this call decided the race.
  bool finish(RaceEnd e) {
    std::function<void(RaceEnd)> r;
    {
      std::lock_guard lk(mu);
      if (end) return false;
      end = e;
      // Moved out under the lock and called after it, so the callback never runs with mu held and
      // the race keeps no reference to the waiting handler.
      r = std::move(resume);
      resume = nullptr;
    }
    if (r) r(e);
    return true;
  }
};

// A plain function: the initiation closure never sits inside a coroutine's co_await.
asio::awaitable<RaceEnd> await_race(std::shared_ptr<SlotRace> race) {
  auto initiate = [race](auto handler) {
    using H = decltype(handler);
    // std::function needs a copyable target, so the move-only handler is held through a shared
    // pointer.
    auto shared = std::make_shared<H>(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(*shared);
    auto deliver = [shared, slot](RaceEnd e) mutable {
      auto ex = asio::get_associated_executor(*shared);
      // Posting resumes the coroutine on its own executor, not inside the finish() call of whoever
      // released the permit or sent the cancel.
      asio::post(ex, [shared, slot, e]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move (*shared)(e);
      });
    };
    if (slot.is_connected()) {
      std::weak_ptr<SlotRace> weak = race;
      slot.assign([weak](asio::cancellation_type) {
        if (auto r = weak.lock()) r->finish(RaceEnd::Aborted);
      });
    }
    std::unique_lock lk(race->mu);
    // The race can end before the coroutine is suspended, as the permit callback is registered
    // earlier. Check and store share one lock; otherwise finish() could slip between them and the
    // coroutine would never resume.
    if (race->end) {
      auto e = *race->end;
      lk.unlock();
      deliver(e);
      return;
    }
    race->resume = std::move(deliver);
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(RaceEnd)>(std::move(initiate), asio::use_awaitable);
}

Task<void> race_timer(std::shared_ptr<SlotRace> race, std::chrono::milliseconds limit) {
  auto sleeping = app_clock().sleep(limit);
  co_await std::move(sleeping);
  race->finish(RaceEnd::TimedOut);
}

}  // namespace

Task<SlotWaitOutcome> wait_for_unsubscribe_slot(std::shared_ptr<AsyncSemaphore> sem, CancelHandle token,
                                                std::optional<std::chrono::milliseconds> limit) {
  // This path does not look at the cancel flag, so a caller must check it after Acquired.
  if (sem->try_acquire()) co_return SlotWaitOutcome::Acquired;
  auto race = std::make_shared<SlotRace>();
  race->sem = sem;
  std::uint64_t ticket = sem->wait([race, sem] {
    // A permit that reaches an ended wait goes straight back.
    if (!race->finish(RaceEnd::Acquired)) sem->release();
  });
  std::uint64_t sub = token.cancel_signal->subscribe([race] { race->finish(RaceEnd::Cancelled); });
  TaskHandle timer;
  if (limit) {
    auto l = *limit;
    timer = spawn_task([race, l]() { return race_timer(race, l); }, "unsubscribe slot timer");
  }
  // Runs on every exit, the abort's exception included, so no queue entry, subscription or timer
  // outlives the wait.
  struct Cleanup {
    std::shared_ptr<AsyncSemaphore> sem;
    std::uint64_t ticket, sub;
    std::shared_ptr<WakeSignal> signal;
    TaskHandle timer;
    ~Cleanup() {
      sem->abandon_wait(ticket);  // no-op once its permit was handed over
      signal->unsubscribe(sub);
      timer.abort();
    }
  } cleanup{sem, ticket, sub, token.cancel_signal, timer};
  auto waiting = await_race(race);
  RaceEnd e = co_await std::move(waiting);
  switch (e) {
    case RaceEnd::Acquired: co_return SlotWaitOutcome::Acquired;
    case RaceEnd::Cancelled: co_return SlotWaitOutcome::Cancelled;
    case RaceEnd::TimedOut: co_return SlotWaitOutcome::TimedOut;
    case RaceEnd::Aborted: break;
  }
  // An abort has no SlotWaitOutcome; the exception unwinds the caller's coroutine as well.
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace tovrand::unsub
