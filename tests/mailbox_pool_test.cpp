// The worker pool behind the multi-account commands: at most `limit` calls in flight, the
// next index starting as soon as one ends, every index once, and a failure that lets the
// others finish.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <set>

#include "util/runtime.hpp"

namespace tovrand {
namespace {

// Runs the pool with a handler that records how many calls overlap and which indexes it was given.
// Calls may run on several threads, so the counters are atomic and the set is locked; it is a
// multiset so that an index run twice shows up.
struct Tracker {
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
  std::mutex mu;
  std::multiset<std::size_t> seen;
};

Task<void> sleepy(std::shared_ptr<Tracker> t, std::size_t i, bool throws) {
  int now = ++t->in_flight;
  int peak = t->peak.load();
  // A failed exchange reloads peak, so the loop ends once this call's count is stored or another
  // call has stored one as high.
  while (now > peak && !t->peak.compare_exchange_weak(peak, now)) {
  }
  // Waits of 10, 20 or 30 ms make the calls end at different times.
  asio::steady_timer timer(runtime(), std::chrono::milliseconds(10 + (i % 3) * 10));
  co_await timer.async_wait(asio::use_awaitable);
  {
    std::lock_guard lk(t->mu);
    t->seen.insert(i);
  }
  --t->in_flight;
  // Thrown last, so the failing call is also recorded and counted out.
  if (throws) throw std::runtime_error("handler failed");
}

void run(std::size_t count, std::size_t limit, const std::shared_ptr<Tracker>& t,
         std::optional<std::size_t> failing = {}) {
  // An empty failing equals no index.
  std::function<Task<void>(std::size_t)> handler = [t, failing](std::size_t i) { return sleepy(t, i, failing == i); };
  auto fut = asio::co_spawn(runtime(), run_worker_pool(count, limit, std::move(handler)), asio::use_future);
  // A pool that hangs fails here instead of blocking in get(), which rethrows the handler's
  // exception.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  fut.get();
}

TEST(WorkerPool, LimitsCallsInFlightAndRunsEveryIndexOnce) {
  struct Row {
    std::size_t count, limit;
    int peak;
  };
  // The peak is the smaller of count and limit, with limit 0 acting as 1: five calls then run
  // singly.
  for (Row row : {Row{7, 3, 3}, Row{2, 4, 2}, Row{5, 0, 1}, Row{0, 3, 0}}) {
    SCOPED_TRACE(fmt::format("count={} limit={}", row.count, row.limit));
    auto t = std::make_shared<Tracker>();
    run(row.count, row.limit, t);
    EXPECT_EQ(t->peak.load(), row.peak);
    std::multiset<std::size_t> want;
    for (std::size_t i = 0; i < row.count; ++i) want.insert(i);
    EXPECT_EQ(t->seen, want);
  }
}

TEST(WorkerPool, AFailingCallIsRethrownAfterTheOthersEnded) {
  auto t = std::make_shared<Tracker>();
  EXPECT_THROW(run(6, 2, t, 1), std::runtime_error);
  EXPECT_EQ(t->seen.size(), 6u);
  EXPECT_EQ(t->in_flight.load(), 0);
}

}  // namespace
}  // namespace tovrand
