#pragma once
// Process-wide allocator policy.

namespace tovrand {

// The most glibc malloc arenas the process keeps (the main one included).
inline constexpr int kMallocArenas = 2;

// Caps glibc's malloc arenas at kMallocArenas; call first thing in main, before any thread
// starts. glibc gives each new thread an arena of its own up to eight per core, and the
// runtime's and the blocking pool's threads (up to 32) each parse a whole inbox now and then:
// every arena kept the pages of its largest fetch as free memory, so the process grew with
// every thread a fetch happened to land on (about 20 MiB over 60 Inbox Cleaner fetches)
// before it levelled off. A limit the user set (MALLOC_ARENA_MAX, or glibc.malloc.arena_max
// in GLIBC_TUNABLES) is kept. Does nothing outside glibc.
void limit_malloc_arenas();

// Gives the free pages glibc holds in every arena back to the system (malloc_trim). Costs
// 0.2-1.2 ms on a 35 MiB heap; for after a large piece of work, not for every call.
void release_free_memory();

}  // namespace tovrand
