// CPU detection and the vector maths of a row, one set per x86-64 instruction set.
//
// `cpu_runs` answers which instruction sets this CPU runs, for every area that keeps kernels of
// its own per instruction set (the radiation averages, the normal fill). The maths sets hold the
// mathematical functions of whole rows that the spectra need: the scalar set calls the C library
// and is the reference; the vector sets evaluate the same functions over 4, 8 or 16 lanes with
// SLEEF's 1.0-ulp functions, so they differ from the reference only by those functions' last
// bits. The adapters of SLEEF's functions to GCC vectors, which the vector kernels of every area
// use, are in simd_math_<set>.hpp. The set in use is chosen once per process from the CPU's
// features: every run on one machine takes the same maths, whatever the build, thread or batch.
#pragma once

#include <cstddef>
#include <span>

namespace tolvane::simd {

// The x86-64 instruction sets kernels are built for, and whether this CPU (and its OS, which must
// save the wider registers) runs them. Every set answers no on other CPUs and in builds without
// vector kernels.
enum class InstructionSet { Sse2, Avx2, Avx512, Avx512Dq };
bool cpu_runs(InstructionSet set);

// y[i] = exp(x[i]) for i < count, in single precision; y may be x.
using ExpKernel = void (*)(const float* x, float* y, std::size_t count);

struct MathSet {
  const char* name;
  std::size_t lanes;
  ExpKernel exp;
};

// The C library's functions: the reference, and the fallback where no vector set runs.
const MathSet& scalar_maths();
// Every set this CPU can run, the scalar one first and the widest last.
std::span<const MathSet* const> runnable_maths();
// The widest runnable set, chosen on the first call and kept for the process.
const MathSet& active_maths();

}  // namespace tolvane::simd
