// The maths of a row on 8 lanes with SLEEF's avx2 functions.
#include "maths.hpp"
#include "simd_lanes.hpp"
#include "simd_math_avx2.hpp"

namespace tolvane::simd {

extern constinit const MathSet kAvx2Maths{"avx2", 8, &exp_lanes<Avx2Math>};

}  // namespace tolvane::simd
