// The radiation kernels on 16 lanes with SLEEF's avx512f functions.
#include "radiation_kernels.hpp"
#include "radiation_lanes.hpp"
#include "simd_math_avx512.hpp"

namespace tolvane::radiation::kernels {

extern constinit const KernelSet kAvx512Kernels{"avx512f", 16, &horizontal_lanes<simd::Avx512Math>,
                                                &vertical_lanes<simd::Avx512Math>};

}  // namespace tolvane::radiation::kernels
