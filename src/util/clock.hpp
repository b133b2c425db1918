#pragma once
// Every "now" and every wait goes through this clock, so tests can run the long waits
// (5 s polls, 60 s back-offs, 3,600 s idles) without waiting.
#include <chrono>
#include <cstdint>
#include <memory>

#include "util/runtime.hpp"

namespace tovrand {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t wall_ms() const = 0;    // Unix time in milliseconds
  virtual std::int64_t steady_ms() const = 0;  // monotonic milliseconds
  // Suspends the calling task; cancellable through the task's cancellation slot.
  virtual Task<void> sleep(std::chrono::milliseconds d) = 0;
};

Clock& app_clock();
// Replaces the process clock (tests); nullptr restores the system clock.
void set_clock(std::shared_ptr<Clock> c);

// A clock that only moves when told to or when a task sleeps: each sleep advances both
// readings by its duration at once (after a yield), so waits are observable and instant.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::int64_t wall_ms = 1'700'000'000'000, std::int64_t steady_ms = 1'000'000);
  std::int64_t wall_ms() const override;
  std::int64_t steady_ms() const override;
  Task<void> sleep(std::chrono::milliseconds d) override;
  void advance(std::chrono::milliseconds d);        // both clocks
  void advance_wall(std::chrono::milliseconds d);   // wall clock only (a sleep of the machine)
  std::int64_t total_slept_ms() const;
 private:
  std::atomic<std::int64_t> wall_, steady_, slept_{0};
};

}  // namespace tovrand
