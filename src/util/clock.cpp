/*
 * Serves the time from one process-wide slot: app_clock returns the clock stored there, or a
 * static system clock while the slot is empty. The mutex guards the slot, not the use of the
 * clock. ManualClock keeps its readings in atomics, moved by hand or at the end of a sleep.
 */
#include "util/clock.hpp"

#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace tovrand {

namespace {

class SystemClock : public Clock {
 public:
  std::int64_t wall_ms() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  std::int64_t steady_ms() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  Task<void> sleep(std::chrono::milliseconds d) override {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }
};

std::mutex g_mu;
std::shared_ptr<Clock> g_clock;

}  // namespace

Clock& app_clock() {
  static SystemClock sys;
  std::lock_guard lk(g_mu);
  // The reference carries no share of ownership, so a clock that was set must be kept alive until
  // its callers are done, even after set_clock replaces it.
  return g_clock ? *g_clock : static_cast<Clock&>(sys);
}

void set_clock(std::shared_ptr<Clock> c) {
  std::lock_guard lk(g_mu);
  g_clock = std::move(c);
}

ManualClock::ManualClock(std::int64_t wall_ms, std::int64_t steady_ms) : wall_(wall_ms), steady_(steady_ms) {}
std::int64_t ManualClock::wall_ms() const { return wall_.load(); }
std::int64_t ManualClock::steady_ms() const { return steady_.load(); }
void ManualClock::advance(std::chrono::milliseconds d) {
  wall_ += d.count();
  steady_ += d.count();
}
void ManualClock::advance_wall(std::chrono::milliseconds d) { wall_ += d.count(); }
std::int64_t ManualClock::total_slept_ms() const { return slept_.load(); }

Task<void> ManualClock::sleep(std::chrono::milliseconds d) {
  // Yield through a zero timer so the sleep stays a cancellable suspension point.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await t.async_wait(asio::use_awaitable);
  // Reached only when the wait completes: a cancelled sleep throws above and moves neither the
  // readings nor the slept total.
  advance(d);
  slept_ += d.count();
}

}  // namespace tovrand
