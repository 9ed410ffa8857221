// The vector maths of a row, one set per x86-64 instruction set.
//
// The maths sets hold the mathematical functions of whole rows that the spectra need: the scalar
// set calls the C library and is the reference; the vector sets evaluate the same functions over
// 4, 8 or 16 lanes with SLEEF's 1.0-ulp functions, so they differ from the reference only by those
// functions' last bits. The adapters of SLEEF's functions to GCC vectors, which the vector kernels
// of every area use, are in simd_math_<set>.hpp. The set in use is chosen once per process
// (simd.hpp).
#pragma once

#include <cstddef>

#include "simd.hpp"

namespace tolvane::simd {

// y[i] = exp(x[i]) for i < count, in single precision; y may be x.
using ExpKernel = void (*)(const float* x, float* y, std::size_t count);

struct MathSet {
  const char* name;
  std::size_t lanes;
  ExpKernel exp;
};

// The maths sets this CPU runs.
const Registry<MathSet>& maths();

}  // namespace tolvane::simd
