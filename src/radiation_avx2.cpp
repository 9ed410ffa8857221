// The radiation kernels on 8 lanes with SLEEF's avx2 functions.
#include "radiation_kernels.hpp"
#include "radiation_lanes.hpp"
#include "simd_math_avx2.hpp"

namespace tolvane::radiation::kernels {

extern constinit const KernelSet kAvx2Kernels{"avx2", 8, &horizontal_lanes<simd::Avx2Math>,
                                              &vertical_lanes<simd::Avx2Math>};

}  // namespace tolvane::radiation::kernels
