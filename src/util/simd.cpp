#include "util/simd.hpp"

namespace tovrand::simd {

namespace {

Level cpu_level() {
#if defined(__SSE2__)
  __builtin_cpu_init();  // may run before the runtime's own constructors
  if (__builtin_cpu_supports("avx2")) return Level::Avx2;
  if (__builtin_cpu_supports("ssse3")) return Level::Ssse3;
#endif
  return Level::Sse2;
}

const Level g_cpu = cpu_level();

}  // namespace

// Zero (SSE2) until the line below has run: a search during another file's start-up takes
// the baseline form.
Level detail::current = g_cpu;

void limit(Level most) { detail::current = most < g_cpu ? most : g_cpu; }

}  // namespace tovrand::simd
