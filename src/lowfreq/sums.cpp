// The two-lane sums of the baseline instruction set, and the registry of the sums.
#include "lowfreq/sums.hpp"

namespace tolvane::lowfreq::sums {

#if defined(TOLVANE_X86_KERNELS)
// The wider sums, each in a translation unit of its own built for its instruction set.
extern const SumKernels kFourLanes;
extern const SumKernels kEightLanes;
#endif

namespace {

void add_two_lanes(const Coefficients<double>& c, const double* block, std::size_t k0,
                   std::size_t k1, double* acc) {
  add_lanes<double, 2>(c, block, k0, k1, acc);
}

void add_two_lanes_single(const Coefficients<float>& c, const float* block, std::size_t k0,
                          std::size_t k1, float* acc) {
  add_lanes<float, 4>(c, block, k0, k1, acc);
}

constexpr SumKernels kTwoLanes{"two lanes", 2, &add_two_lanes, &add_two_lanes_single};

}  // namespace

const simd::Registry<SumKernels>& sum_kernels() {
  using simd::InstructionSet;
  static const simd::Registry<SumKernels> kernels(kTwoLanes, {
#if defined(TOLVANE_X86_KERNELS)
    {InstructionSet::Avx2, &kFourLanes}, {InstructionSet::Avx512, &kEightLanes},
#endif
  });
  return kernels;
}

}  // namespace tolvane::lowfreq::sums
