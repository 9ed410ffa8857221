// The maths of a row on 16 lanes with SLEEF's avx512f functions.
#include "maths.hpp"
#include "simd_lanes.hpp"
#include "simd_math_avx512.hpp"

namespace tolvane::simd {

extern constinit const MathSet kAvx512Maths{"avx512f", 16, &exp_lanes<Avx512Math>};

}  // namespace tolvane::simd
