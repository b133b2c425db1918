#pragma once
// Runs a parameterised test once per vector level the byte searches have (each level no
// higher than the processor's), so every form of a search is checked against the others.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "util/simd.hpp"

namespace tovrand::test {

class EachSimdLevel : public ::testing::TestWithParam<simd::Level> {
 protected:
  void SetUp() override { simd::limit(GetParam()); }
  void TearDown() override { simd::limit(simd::Level::Avx2); }
};

inline const auto kSimdLevels = ::testing::Values(simd::Level::Sse2, simd::Level::Ssse3, simd::Level::Avx2);

inline std::string level_name(simd::Level level) {
  switch (level) {
    case simd::Level::Sse2: return "Sse2";
    case simd::Level::Ssse3: return "Ssse3";
    case simd::Level::Avx2: return "Avx2";
  }
  return "Unknown";
}

inline std::string simd_level_name(const ::testing::TestParamInfo<simd::Level>& info) {
  return level_name(info.param);
}

}  // namespace tovrand::test

namespace tovrand::simd {
inline void PrintTo(Level level, std::ostream* os) { *os << test::level_name(level); }
}  // namespace tovrand::simd
