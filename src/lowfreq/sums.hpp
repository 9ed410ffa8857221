// The sums over wavenumbers of the table's integrals, several distances side by side in the lanes
// of a vector. Every lane does the operations of the scalar loop for its own distance, in the
// same order, so the results do not depend on the lane count (two lanes on the baseline
// instruction set, four where the CPU has AVX2).
//
// Notation: for wavenumber j, coefficient m (see weighted_kernels in table.cpp) is the pair
// c[2m], c[2m + 1] (re, im); J0, J1, J2 the Bessel values at x = k_j r, ix = 1 / (k_j r).
#pragma once

#include <cstddef>

namespace tolvane::lowfreq::sums {

// Coefficients per wavenumber (complex) and sums per distance (complex).
inline constexpr std::size_t kCoefficients = 12;
inline constexpr std::size_t kSums = 10;

// Bessel rows of the table's distances ([distance][wavenumber]) and their scalars.
struct Rows {
  const double* j0;
  const double* j1;
  const double* j2;
  std::size_t n_k;        // row length
  const double* inv_k;    // 1 / k_j, km
  const double* inv_r;    // 1 / r, 1/km (0 at r = 0)
  const double* at_zero;  // 0.5 at r = 0, else 0
  std::size_t n_r;
};

// The ten sums (re, im interleaved: 20 doubles per distance, distances in order) over
// wavenumbers 0 .. count-1 at every distance of `rows`.
void sum_two_lanes(const double* coef, std::size_t count, const Rows& rows, double* out);
void sum_four_lanes(const double* coef, std::size_t count, const Rows& rows, double* out);

// Vectors of W doubles (GCC and Clang vector extensions).
template <int W>
struct Lanes;
template <>
struct Lanes<2> {
  typedef double type __attribute__((vector_size(16)));
};
template <>
struct Lanes<4> {
  typedef double type __attribute__((vector_size(32)));
};

template <int W>
void sum_lanes(const double* coef, std::size_t count, const Rows& rows, double* out) {
  using V = typename Lanes<W>::type;
  const std::size_t n_k = rows.n_k;
  for (std::size_t i = 0; i < rows.n_r; i += W) {
    // Distances past the last repeat it; their lanes are dropped.
    const double* J0[W];
    const double* J1[W];
    const double* J2[W];
    V inv_r, zero;
    for (int l = 0; l < W; ++l) {
      const std::size_t d = i + l < rows.n_r ? i + l : rows.n_r - 1;
      J0[l] = rows.j0 + d * n_k, J1[l] = rows.j1 + d * n_k, J2[l] = rows.j2 + d * n_k;
      inv_r[l] = rows.inv_r[d], zero[l] = rows.at_zero[d];
    }
    V r0{}, i0{}, r1{}, i1{}, r2{}, i2{}, r3{}, i3{}, r4{}, i4{};
    for (std::size_t j = 0; j < count; ++j) {
      const double* c = coef + j * kCoefficients * 2;
      V j0, j1;
      for (int l = 0; l < W; ++l) j0[l] = J0[l][j], j1[l] = J1[l][j];
      r0 += c[0] * j0, i0 += c[1] * j0;
      r1 += c[2] * j0, i1 += c[3] * j0;
      r2 += c[4] * j1, i2 += c[5] * j1;
      r3 += c[6] * j1, i3 += c[7] * j1;
      r4 += c[8] * j1, i4 += c[9] * j1;
    }
    V r5{}, i5{}, r6{}, i6{}, r7{}, i7{}, r8{}, i8{}, r9{}, i9{};
    for (std::size_t j = 0; j < count; ++j) {
      const double* c = coef + j * kCoefficients * 2;
      V j0, j1, j2;
      for (int l = 0; l < W; ++l) j0[l] = J0[l][j], j1[l] = J1[l][j], j2[l] = J2[l][j];
      const V ix = rows.inv_k[j] * inv_r;
      const V j1x = j1 * ix + zero, dj1 = j0 - j1x;
      const V j2x = j2 * ix, dj2 = j1 - 2.0 * j2x;
      r5 += c[10] * dj1, i5 += c[11] * dj1;
      r5 += c[12] * j1x, i5 += c[13] * j1x;
      r6 += c[10] * j1x, i6 += c[11] * j1x;
      r6 += c[12] * dj1, i6 += c[13] * dj1;
      r7 += c[14] * j2, i7 += c[15] * j2;
      r8 += c[16] * dj2, i8 += c[17] * dj2;
      r8 += c[18] * j2x, i8 += c[19] * j2x;
      r9 += c[20] * j2x, i9 += c[21] * j2x;
      r9 += c[22] * dj2, i9 += c[23] * dj2;
    }
    for (int l = 0; l < W && i + l < rows.n_r; ++l) {
      double* o = out + (i + l) * 2 * kSums;
      const V* sums[2 * kSums] = {&r0, &i0, &r1, &i1, &r2, &i2, &r3, &i3, &r4, &i4,
                                  &r5, &i5, &r6, &i6, &r7, &i7, &r8, &i8, &r9, &i9};
      for (std::size_t m = 0; m < 2 * kSums; ++m) o[m] = (*sums[m])[l];
    }
  }
}

}  // namespace tolvane::lowfreq::sums
