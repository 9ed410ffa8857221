// The maths of a row on 4 lanes with SLEEF's sse2 functions.
#include "maths.hpp"
#include "simd_lanes.hpp"
#include "simd_math_sse2.hpp"

namespace tolvane::simd {

extern constinit const MathSet kSse2Maths{"sse2", 4, &exp_lanes<Sse2Math>};

}  // namespace tolvane::simd
