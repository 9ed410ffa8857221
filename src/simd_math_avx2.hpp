// SLEEF's avx2 functions on GCC vectors of 8 floats, as the `Math` of the vector kernels
// (simd_lanes.hpp). Include only from a translation unit built for the instruction set
// (built with -mavx2 -mfma, reached only after the CPU has been checked for both; SLEEF's AVX2
// functions use FMA).
#pragma once

#include <sleef.h>

#include "simd.hpp"

namespace tolvane::simd {
namespace {

struct Avx2Math {
  using Vec = Floats<8>;  // __m256 without may_alias
  static void sin_cos(Vec x, Vec& sin, Vec& cos) {
    const Sleef___m256_2 both = Sleef_sincosf8_u10avx2(x);
    sin = both.x;
    cos = both.y;
  }
  static Vec acos(Vec x) { return Sleef_acosf8_u10avx2(x); }
  static Vec exp(Vec x) { return Sleef_expf8_u10avx2(x); }
};

}  // namespace
}  // namespace tolvane::simd
