// The scalar kernel set and the choice of the set a process uses.
#include "simd.hpp"

#include <array>
#include <cmath>

#include "radiation_kernels.hpp"

namespace tolvane::simd {

// The vector sets, each in a translation unit of its own built for its instruction set.
extern const KernelSet kSse2Kernels;
extern const KernelSet kAvx2Kernels;
extern const KernelSet kAvx512Kernels;

namespace {

void exp_scalar(const float* x, float* y, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) y[i] = std::exp(x[i]);
}

constexpr KernelSet kScalarKernels{"scalar", 1, &radiation::kernels::horizontal_projections,
                                   &radiation::kernels::vertical_magnitudes, &exp_scalar};

// The sets this CPU runs, scalar first, widest last.
struct Runnable {
  std::array<const KernelSet*, 4> sets{};
  std::size_t count = 0;

  Runnable() {
    sets[count++] = &kScalarKernels;
#if defined(TOLVANE_X86_KERNELS)
    if (cpu_runs(InstructionSet::Sse2)) sets[count++] = &kSse2Kernels;
    if (cpu_runs(InstructionSet::Avx2)) sets[count++] = &kAvx2Kernels;
    if (cpu_runs(InstructionSet::Avx512)) sets[count++] = &kAvx512Kernels;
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

const KernelSet& scalar_kernels() {
  return kScalarKernels;
}

std::span<const KernelSet* const> runnable_kernels() {
  const Runnable& r = runnable();
  return std::span(r.sets).first(r.count);
}

const KernelSet& active_kernels() {
  static const KernelSet& widest = *runnable_kernels().back();
  return widest;
}

}  // namespace tolvane::simd
