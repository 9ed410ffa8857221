// The scalar maths set and the registry of the maths sets.
#include "maths.hpp"

#include <cmath>

namespace tolvane::simd {

#if defined(TOLVANE_X86_KERNELS)
// The vector sets, each in a translation unit of its own built for its instruction set.
extern const MathSet kSse2Maths;
extern const MathSet kAvx2Maths;
extern const MathSet kAvx512Maths;
#endif

namespace {

void exp_scalar(const float* x, float* y, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) y[i] = std::exp(x[i]);
}

constexpr MathSet kScalarMaths{"scalar", 1, &exp_scalar};

}  // namespace

const Registry<MathSet>& maths() {
  static const Registry<MathSet> sets(kScalarMaths, {
#if defined(TOLVANE_X86_KERNELS)
    {InstructionSet::Sse2, &kSse2Maths}, {InstructionSet::Avx2, &kAvx2Maths},
        {InstructionSet::Avx512, &kAvx512Maths},
#endif
  });
  return sets;
}

}  // namespace tolvane::simd
