// The radiation kernels on 4 lanes with SLEEF's sse2 functions.
#include "radiation_kernels.hpp"
#include "radiation_lanes.hpp"
#include "simd_math_sse2.hpp"

namespace tolvane::radiation::kernels {

extern constinit const KernelSet kSse2Kernels{"sse2", 4, &horizontal_lanes<simd::Sse2Math>,
                                              &vertical_lanes<simd::Sse2Math>};

}  // namespace tolvane::radiation::kernels
