// The sums over wavenumbers of the table's integrals, several distances side by side in the lanes
// of a vector. Every lane does the operations of the scalar loop for its own distance, in the
// same order (wavenumber j = 0, 1, 2, ... for every sum), so the results depend neither on the
// lane count (two lanes on the baseline instruction set, four with AVX2, eight with AVX-512, each
// kernel in a file of its own built for its set) nor on how the caller cuts the wavenumbers into
// chunks: the partial sums are kept in memory between chunks, and storing them is exact.
// The sums run in double precision or in float (the tables of table.hpp, Precision), the float
// ones on twice the lanes.
//
// Eleven complex sums per distance, grouped by the Bessel function they multiply (table.cpp,
// `Coefficients`, says which coefficient each carries): four with J0, five with J1, two with J2.
// The factors 1/(k r) of the derivative terms are split: 1/k sits in the coefficients and 1/r is
// applied once per distance after the sums.
#pragma once

#include <cstddef>
#include <cstring>

#include "simd.hpp"

namespace tolvane::lowfreq::sums {

// Distances per block of the Bessel values: a block holds, for every wavenumber, J0, J1 and J2
// of its kBlock distances side by side ([j][row][lane]), a 64-byte line per row: eight distances
// in double precision, sixteen in float.
template <class Real>
inline constexpr std::size_t kBlock = 64 / sizeof(Real);
inline constexpr std::size_t kRows = 3;
// Complex sums with J0, J1 and J2, and in all.
inline constexpr std::size_t kWithJ0 = 4;
inline constexpr std::size_t kWithJ1 = 5;
inline constexpr std::size_t kWithJ2 = 2;
inline constexpr std::size_t kSums = kWithJ0 + kWithJ1 + kWithJ2;
// Values of a block's partial sums: [sum][re, im][lane].
template <class Real>
inline constexpr std::size_t kAccumulators = kSums * 2 * kBlock<Real>;

// The coefficients of one (depth, frequency) row, (re, im) interleaved: `with_j0` holds
// 2 kWithJ0 values per wavenumber, `with_j1` 2 kWithJ1, `with_j2` 2 kWithJ2.
template <class Real>
struct Coefficients {
  const Real* with_j0;
  const Real* with_j1;
  const Real* with_j2;
};

// Adds the terms of wavenumbers k0 .. k1-1 to the partial sums `acc` (kAccumulators values) of
// one block of Bessel values (`block` points at its wavenumber 0).
template <class Real>
using AddKernel = void (*)(const Coefficients<Real>& c, const Real* block, std::size_t k0,
                           std::size_t k1, Real* acc);

// The sums of one instruction set, in double precision on `lanes` lanes and in float on twice as
// many.
struct SumKernels {
  const char* name;
  std::size_t lanes;
  AddKernel<double> add;
  AddKernel<float> add_single;
};

// The sums this CPU runs; every one gives the same bits.
const simd::Registry<SumKernels>& sum_kernels();

// The N complex sums with Bessel row `row` of W lanes starting at lane `lane`.
template <class Real, std::size_t W, std::size_t N>
__attribute__((always_inline)) inline void add_row(const Real* coef, const Real* block,
                                                   std::size_t row, std::size_t lane,
                                                   std::size_t k0, std::size_t k1, Real* acc) {
  using V = simd::Vector<Real, W>;
  constexpr std::size_t kLanes = kBlock<Real>;
  V re[N], im[N];
  for (std::size_t m = 0; m < N; ++m) {
    std::memcpy(&re[m], acc + (2 * m) * kLanes + lane, sizeof(V));
    std::memcpy(&im[m], acc + (2 * m + 1) * kLanes + lane, sizeof(V));
  }
  for (std::size_t j = k0; j < k1; ++j) {
    V b;
    std::memcpy(&b, block + (j * kRows + row) * kLanes + lane, sizeof(V));
    const Real* c = coef + j * 2 * N;
    for (std::size_t m = 0; m < N; ++m) {
      re[m] += c[2 * m] * b;
      im[m] += c[2 * m + 1] * b;
    }
  }
  for (std::size_t m = 0; m < N; ++m) {
    std::memcpy(acc + (2 * m) * kLanes + lane, &re[m], sizeof(V));
    std::memcpy(acc + (2 * m + 1) * kLanes + lane, &im[m], sizeof(V));
  }
}

template <class Real, std::size_t W>
__attribute__((always_inline)) inline void add_lanes(const Coefficients<Real>& c, const Real* block,
                                                     std::size_t k0, std::size_t k1, Real* acc) {
  constexpr std::size_t kLanes = kBlock<Real>;
  for (std::size_t lane = 0; lane < kLanes; lane += W) {
    add_row<Real, W, kWithJ0>(c.with_j0, block, 0, lane, k0, k1, acc);
    add_row<Real, W, kWithJ1>(c.with_j1, block, 1, lane, k0, k1, acc + 2 * kWithJ0 * kLanes);
    add_row<Real, W, kWithJ2>(c.with_j2, block, 2, lane, k0, k1,
                              acc + 2 * (kWithJ0 + kWithJ1) * kLanes);
  }
}

}  // namespace tolvane::lowfreq::sums
