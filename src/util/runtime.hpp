#pragma once
// The async runtime (one io_context run by a thread group), the blocking pool, task
// handles that can be aborted, and a small async semaphore.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovrand {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

// Started on first use; lives until the process ends.
asio::io_context& runtime();
asio::thread_pool& blocking_pool();
namespace detail {
template <class R>
Task<R> invoke_on_pool(std::function<R()> fn) {
  co_return fn();
}
// The pool task is not tied to the caller's cancellation: blocking work cannot be
// interrupted, and a pool task cancelled after its work finished throws out of the pool
// thread (std::terminate). An aborted caller stops at its next suspension point instead.
template <class R>
Task<R> run_blocking_fn(std::function<R()> fn) {
  co_return co_await asio::co_spawn(blocking_pool(), invoke_on_pool<R>(std::move(fn)),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}
}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller with its value (exceptions propagate).
// Not a coroutine itself, and no closure with captures is ever a coroutine's parameter or
// frame member: GCC 12 destroys such captured members twice.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto holder = std::make_shared<F>(std::move(f));
  return detail::run_blocking_fn<R>(std::function<R()>([holder]() -> R { return (*holder)(); }));
}

// Reports an exception that escaped a task (the task ends; the process goes on).
void report_task_panic(std::string_view what, std::exception_ptr e);

// Spawns a task on the runtime; an escaping exception is reported, never terminates.
void spawn_detached(std::function<Task<void>()> make, std::string what);

// A running task that can be aborted at its next suspension point.
class TaskHandle {
 public:
  TaskHandle() = default;
  void abort() const;
  bool finished() const;
  bool valid() const { return state_ != nullptr; }
  struct State;
 private:
  friend TaskHandle spawn_task(std::function<Task<void>()>, std::string);
  std::shared_ptr<State> state_;
};
TaskHandle spawn_task(std::function<Task<void>()> make, std::string what);

// Throws operation_aborted when the current task was aborted (checked after blocking work).
Task<void> throw_if_aborted();

// Counting semaphore whose waiters suspend instead of blocking a thread.
class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
 public:
  explicit AsyncSemaphore(std::size_t permits) : permits_(permits) {}
  Task<void> acquire();
  bool try_acquire();
  // A wait that its owner may abandon: `on_permit` runs once, on the releasing thread, when a
  // permit is handed over (at once when one is free). Returns the waiter's ticket.
  std::uint64_t wait(std::function<void()> on_permit);
  // Takes a queued waiter out; false when its permit was already handed to it, in which
  // case its `on_permit` ran (or runs) and the permit is the owner's to give back.
  bool abandon_wait(std::uint64_t ticket);
  void release();
  std::size_t available() const;
 private:
  mutable std::mutex mu_;
  std::size_t permits_;
  std::uint64_t next_ticket_ = 1;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> waiters_;
};

// Holds one permit until destroyed.
class SemaphorePermit {
 public:
  explicit SemaphorePermit(std::shared_ptr<AsyncSemaphore> s) : sem_(std::move(s)) {}
  SemaphorePermit(SemaphorePermit&& o) noexcept : sem_(std::move(o.sem_)) {}
  SemaphorePermit(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { if (sem_) sem_->release(); }
 private:
  std::shared_ptr<AsyncSemaphore> sem_;
};
Task<SemaphorePermit> acquire_permit(std::shared_ptr<AsyncSemaphore> sem);

// Runs handler(i) for every i in [0, count) with at most max(1, limit) calls in flight:
// each worker takes the next unclaimed index, so a new call starts as soon as one ends.
// Resolves when every call has ended (at once for count 0). A handler that throws does not
// stop the others; the first exception is rethrown after all have ended, so callers that
// need every result catch their own errors. Results belong in per-index slots.
Task<void> run_worker_pool(std::size_t count, std::size_t limit, std::function<Task<void>(std::size_t)> handler);

}  // namespace tovrand
