/*
 * Tunes glibc's allocator for the whole process; elsewhere both functions do nothing. An arena
 * limit already set through the environment takes precedence.
 */
#include "util/memory.hpp"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tovrand {

void limit_malloc_arenas() {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  if (const char* t = std::getenv("GLIBC_TUNABLES"); t && std::strstr(t, "glibc.malloc.arena_max")) return;
  mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tovrand
