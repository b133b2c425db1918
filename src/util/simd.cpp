#include "util/simd.hpp"

namespace tovrand::simd {

namespace {

bool cpu_has_byte_shuffle() {
#if defined(__SSE2__)
  __builtin_cpu_init();  // may run before the runtime's own constructors
  return __builtin_cpu_supports("ssse3");
#else
  return false;
#endif
}

bool g_byte_shuffle = cpu_has_byte_shuffle();

}  // namespace

bool byte_shuffle() { return g_byte_shuffle; }

void allow_byte_shuffle(bool allow) { g_byte_shuffle = allow && cpu_has_byte_shuffle(); }

}  // namespace tovrand::simd
