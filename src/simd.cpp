// CPU detection, the scalar maths set and the choice of the set a process uses.
#include "simd.hpp"

#include <array>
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

// The sets this CPU runs, scalar first, widest last.
struct Runnable {
  std::array<const MathSet*, 4> sets{};
  std::size_t count = 0;

  Runnable() {
    sets[count++] = &kScalarMaths;
#if defined(TOLVANE_X86_KERNELS)
    if (cpu_runs(InstructionSet::Sse2)) sets[count++] = &kSse2Maths;
    if (cpu_runs(InstructionSet::Avx2)) sets[count++] = &kAvx2Maths;
    if (cpu_runs(InstructionSet::Avx512)) sets[count++] = &kAvx512Maths;
#endif
  }
};

const Runnable& runnable() {
  static const Runnable sets;
  return sets;
}

}  // namespace

// The AVX sets need the OS to save the wider registers too, which the compiler's CPU test checks
// along with the instruction bits. The AVX2 kernels are built with FMA as well.
bool cpu_runs(InstructionSet set) {
#if defined(TOLVANE_X86_KERNELS)
  __builtin_cpu_init();
  switch (set) {
    case InstructionSet::Sse2:
      return true;  // part of x86-64
    case InstructionSet::Avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case InstructionSet::Avx512:
      return __builtin_cpu_supports("avx512f");
    case InstructionSet::Avx512Dq:  // AVX-512F with the 64-bit products and conversions
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  }
#endif
  (void)set;
  return false;
}

const MathSet& scalar_maths() {
  return kScalarMaths;
}

std::span<const MathSet* const> runnable_maths() {
  const Runnable& r = runnable();
  return std::span(r.sets).first(r.count);
}

const MathSet& active_maths() {
  static const MathSet& widest = *runnable_maths().back();
  return widest;
}

}  // namespace tolvane::simd
