#pragma once
// How a reader's time grows with its input: the best of a few runs at n and at 4n, as a
// ratio. Linear work gives about 4, quadratic about 16; tests compare generously (below 10)
// and never against an absolute time, so a loaded machine slows both sides alike.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>

namespace tovrand::test {

// `prepare(n)` builds the input outside the clock; `run()` is what is timed.
inline double growth_ratio(std::size_t n, const std::function<std::function<void()>(std::size_t)>& prepare,
                           int runs = 5) {
  auto best = [&](std::size_t size) {
    auto run = prepare(size);
    double b = 1e300;
    for (int i = 0; i < runs; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      run();
      b = std::min(b, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return b;
  };
  double small = best(n);
  double large = best(4 * n);
  return large / std::max(small, 1e-6);
}

inline constexpr double kLinearGrowthLimit = 10.0;

}  // namespace tovrand::test
