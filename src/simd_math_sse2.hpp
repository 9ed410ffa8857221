// SLEEF's sse2 functions on GCC vectors of 4 floats, as the `Math` of the vector kernels
// (simd_lanes.hpp). Include only from a translation unit built for the instruction set
// (every x86-64 CPU has SSE2).
#pragma once

#include <sleef.h>

#include "simd.hpp"

namespace tolvane::simd {
namespace {

struct Sse2Math {
  using Vec = Floats<4>;  // __m128 without may_alias
  static void sin_cos(Vec x, Vec& sin, Vec& cos) {
    const Sleef___m128_2 both = Sleef_sincosf4_u10sse2(x);
    sin = both.x;
    cos = both.y;
  }
  static Vec acos(Vec x) { return Sleef_acosf4_u10sse2(x); }
  static Vec exp(Vec x) { return Sleef_expf4_u10sse2(x); }
};

}  // namespace
}  // namespace tolvane::simd
