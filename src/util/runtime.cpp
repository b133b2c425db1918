/*
 * Runs coroutines on an io_context served by detached threads and reports exceptions that escape
 * them. An abortable task and its cancellation signal share a strand, while its handle reads
 * atomic flags and posts to that strand. The semaphore hands a released permit to the oldest
 * waiter, and the worker pool builds on it: each worker releases a semaphore that starts at zero,
 * and the caller acquires it once per worker before looking at the first error.
 */
#include "util/runtime.hpp"

#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/app_log.hpp"
#include "util/panic.hpp"

namespace tovrand {

namespace {

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  Runtime() {
    // hardware_concurrency may return 0 when the count is unknown; the clamp turns 0 or 1 into 2,
    // and 64 into 16.
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
    for (unsigned i = 0; i < n; ++i)
      threads.emplace_back([this] {
        // An exception from a handler leaves run(); it is reported and run() entered again, so the
        // thread is not lost. The work guard keeps run() from returning when the queue is empty.
        for (;;) {
          try {
            io.run();
            return;
          } catch (...) {
            report_task_panic("runtime worker", std::current_exception());
          }
        }
      });
    for (auto& t : threads) t.detach();
  }
};

}  // namespace

asio::io_context& runtime() {
  static Runtime* rt = new Runtime();  // never destroyed: tasks are dropped with the process
  return rt->io;
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(16);
  return *pool;
}

void report_task_panic(std::string_view what, std::exception_ptr e) {
  std::string msg = "unknown error";
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    msg = ex.what();
  } catch (...) {
  }
  write_stderr_line(panic_line(what, msg));
}

void spawn_detached(std::function<Task<void>()> make, std::string what) {
  asio::co_spawn(runtime(), std::move(make), [what = std::move(what)](std::exception_ptr e) {
    if (e) report_task_panic(what, e);
  });
}

// Shared by the handles and the task's closures, so it lives as long as either needs it. The
// signal is touched only on the strand; the flags are atomic because handles use them from other
// threads.
struct TaskHandle::State {
  explicit State(asio::io_context& io) : strand(asio::make_strand(io)) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> done{false};
  std::atomic<bool> aborted{false};
};

TaskHandle spawn_task(std::function<Task<void>()> make, std::string what) {
  TaskHandle h;
  h.state_ = std::make_shared<TaskHandle::State>(runtime());
  auto st = h.state_;
  // Spawn from inside the strand so the signal's slot is only touched there.
  asio::post(st->strand, [st, make = std::move(make), what = std::move(what)]() mutable {
    // abort() may come before this step runs; the task then never starts but still counts as
    // finished.
    if (st->aborted.load()) {
      st->done = true;
      return;
    }
    asio::co_spawn(st->strand, std::move(make),
                   asio::bind_cancellation_slot(st->signal.slot(), [st, what](std::exception_ptr e) {
                     st->done = true;
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& se) {
                       if (se.code() == asio::error::operation_aborted) return;  // aborted on purpose
                       report_task_panic(what, e);
                     } catch (...) {
                       report_task_panic(what, e);
                     }
                   }));
  });
  return h;
}

void TaskHandle::abort() const {
  if (!state_) return;
  auto st = state_;
  // Only the first abort posts. The strand keeps posts in order, so the emit comes after the spawn
  // step.
  if (st->aborted.exchange(true)) return;
  asio::post(st->strand, [st] { st->signal.emit(asio::cancellation_type::all); });
}

bool TaskHandle::finished() const { return !state_ || state_->done.load(); }

Task<void> throw_if_aborted() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// A plain function returning the awaitable: the initiation closure is never a temporary
// inside a coroutine's co_await (GCC 12 destroys such captures twice).
Task<void> AsyncSemaphore::acquire() {
  auto self = shared_from_this();
  auto initiate = [self](auto handler) {
    std::unique_lock lk(self->mu_);
    if (self->permits_ > 0) {
      --self->permits_;
      lk.unlock();
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
      return;
    }
    // std::function needs a copyable callable, and the handler may be move-only, so the closure
    // holds it through a shared_ptr.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    self->waiters_.emplace_back(self->next_ticket_++, [shared] {
      auto ex = asio::get_associated_executor(*shared);
      asio::post(ex, std::move(*shared));
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);
}

bool AsyncSemaphore::try_acquire() {
  std::lock_guard lk(mu_);
  if (permits_ == 0) return false;
  --permits_;
  return true;
}

// Waiters queue only while permits_ is 0, and a release that finds one leaves the count alone, so
// free permits and queued waiters never coexist. The callback runs after the lock is dropped: it
// may call this semaphore again, and the mutex is not recursive.
void AsyncSemaphore::release() {
  std::function<void()> next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      ++permits_;
      return;
    }
    next = std::move(waiters_.front().second);
    waiters_.pop_front();
  }
  next();  // the permit passes straight to the waiter
}

std::uint64_t AsyncSemaphore::wait(std::function<void()> on_permit) {
  std::unique_lock lk(mu_);
  // A ticket is used up even when a permit is free; abandon_wait then finds no such waiter and
  // returns false, as the permit is already the caller's.
  std::uint64_t ticket = next_ticket_++;
  if (permits_ > 0) {
    --permits_;
    lk.unlock();
    on_permit();
    return ticket;
  }
  waiters_.emplace_back(ticket, std::move(on_permit));
  return ticket;
}

bool AsyncSemaphore::abandon_wait(std::uint64_t ticket) {
  std::lock_guard lk(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
    if (it->first == ticket) {
      waiters_.erase(it);
      return true;
    }
  return false;
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lk(mu_);
  return permits_;
}

Task<SemaphorePermit> acquire_permit(std::shared_ptr<AsyncSemaphore> sem) {
  auto acquiring = sem->acquire();
  // The permit object is built only after the wait succeeds, so a wait that throws gives nothing
  // back.
  co_await std::move(acquiring);
  co_return SemaphorePermit(std::move(sem));
}

namespace {

struct WorkerPoolState {
  std::size_t count = 0;
  std::function<Task<void>(std::size_t)> handler;
  std::atomic<std::size_t> next{0};
  std::shared_ptr<AsyncSemaphore> finished = std::make_shared<AsyncSemaphore>(0);
  std::mutex mu;
  std::exception_ptr first_error;
};

Task<void> pool_worker(std::shared_ptr<WorkerPoolState> st) {
  for (;;) {
    // Each index goes to one worker. With count 3 and two workers, `next` ends at 5, as each
    // worker draws one index past the end before it stops.
    std::size_t i = st->next.fetch_add(1);
    if (i >= st->count) co_return;
    try {
      auto call = st->handler(i);
      co_await std::move(call);
    } catch (...) {
      std::lock_guard lk(st->mu);
      if (!st->first_error) st->first_error = std::current_exception();
    }
  }
}

// Plain function: the completion closure never sits inside a coroutine's co_await.
void start_pool_workers(const std::shared_ptr<WorkerPoolState>& st, std::size_t workers) {
  for (std::size_t w = 0; w < workers; ++w)
    asio::co_spawn(runtime(), pool_worker(st), [st](std::exception_ptr) { st->finished->release(); });
}

}  // namespace

Task<void> run_worker_pool(std::size_t count, std::size_t limit, std::function<Task<void>(std::size_t)> handler) {
  if (count == 0) co_return;
  auto st = std::make_shared<WorkerPoolState>();
  st->count = count;
  st->handler = std::move(handler);
  // Count 3 with limit 0 gives one worker; with limit 8 it gives three.
  std::size_t workers = std::min(count, std::max<std::size_t>(limit, 1));
  start_pool_workers(st, workers);
  for (std::size_t w = 0; w < workers; ++w) {
    auto waiting = st->finished->acquire();
    co_await std::move(waiting);
  }
  // Read without the lock: every worker has ended by now.
  if (st->first_error) std::rethrow_exception(st->first_error);
}

}  // namespace tovrand
