// SLEEF's avx512f functions on GCC vectors of 16 floats, as the `Math` of the vector kernels
// (simd_lanes.hpp). Include only from a translation unit built for the instruction set
// (built with -mavx512f -mfma, reached only after the CPU has been checked for it; SLEEF's AVX2 and
// AVX-512F functions share one FMA-based algorithm, so these give the AVX2 values at twice the
// width).
#pragma once

#include <sleef.h>

#include "simd.hpp"

namespace tolvane::simd {
namespace {

struct Avx512Math {
  using Vec = Floats<16>;  // __m512 without may_alias
  static void sin_cos(Vec x, Vec& sin, Vec& cos) {
    const Sleef___m512_2 both = Sleef_sincosf16_u10avx512f(x);
    sin = both.x;
    cos = both.y;
  }
  static Vec acos(Vec x) { return Sleef_acosf16_u10avx512f(x); }
  static Vec exp(Vec x) { return Sleef_expf16_u10avx512f(x); }
};

}  // namespace
}  // namespace tolvane::simd
