// The CPU-feature query every registry of kernel sets goes through.
#include "simd.hpp"

namespace tolvane::simd {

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

}  // namespace tolvane::simd
