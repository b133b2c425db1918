#pragma once
// How a reader's time grows with its input: the best of a few runs at n and at 4n, as a
// ratio. Linear work gives about 4, quadratic about 16; tests compare generously (below 10)
// and never against an absolute time.
//
// The runs are timed in CPU time of this process, not on the wall clock: on a busy machine
// the wall clock also counts the turns other processes had on the CPU, which land on one
// side and not the other and made linear work look quadratic. What load still does (shared
// caches) only ever inflates the ratio, so a ratio that is not clearly linear is measured
// again, and the least of a few attempts counts.
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <functional>

namespace tovrand::test {

inline double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// `prepare(n)` builds the input outside the clock; `run()` is what is timed.
inline double growth_ratio(std::size_t n, const std::function<std::function<void()>(std::size_t)>& prepare,
                           int runs = 5) {
  auto best = [&](std::size_t size) {
    auto run = prepare(size);
    double b = 1e300;
    for (int i = 0; i < runs; ++i) {
      double t0 = process_cpu_seconds();
      run();
      b = std::min(b, process_cpu_seconds() - t0);
    }
    return b;
  };
  double ratio = 1e300;
  for (int attempt = 0; attempt < 4 && ratio >= 6; ++attempt) {
    double small = best(n);
    double large = best(4 * n);
    ratio = std::min(ratio, large / std::max(small, 1e-6));
  }
  return ratio;
}

inline constexpr double kLinearGrowthLimit = 10.0;

}  // namespace tovrand::test
