#pragma once
// The vector instructions the parser's byte searches may use beyond the x86-64 baseline
// (SSE2): byte shuffles (SSSE3) for table lookups, and 32-byte vectors (AVX2). What the
// processor has is read once; every search keeps its SSE2 form, and tests lower the level to
// reach each form on machines that have more.
namespace tovrand::simd {

enum class Level { Sse2, Ssse3, Avx2 };

namespace detail {
extern Level current;  // read on every search: kept inline
}
inline Level level() { return detail::current; }
void limit(Level most);  // use at most this level (never more than the processor has)

inline bool byte_shuffle() { return level() >= Level::Ssse3; }
inline bool wide() { return level() >= Level::Avx2; }

}  // namespace tovrand::simd
