// Vectors of 8 floats and the transposition of an 8x8 block of them in registers, for loops that
// run one series per lane but read each series from a row of its own (or write one).
#pragma once

#include <cstddef>
#include <cstdint>

#include "simd.hpp"

namespace tolvane::simd {

// The 8x8 block of rows r transposed in place: afterwards r[j][i] is the former r[i][j]. The
// shuffles are those of the unpack, shuffle and 128-bit permute instructions.
inline void transpose8(Floats<8> (&r)[8]) {
  constexpr Vector<std::int32_t, 8> unpack_lo = {0, 8, 1, 9, 4, 12, 5, 13};
  constexpr Vector<std::int32_t, 8> unpack_hi = {2, 10, 3, 11, 6, 14, 7, 15};
  constexpr Vector<std::int32_t, 8> pairs_lo = {0, 1, 8, 9, 4, 5, 12, 13};
  constexpr Vector<std::int32_t, 8> pairs_hi = {2, 3, 10, 11, 6, 7, 14, 15};
  constexpr Vector<std::int32_t, 8> halves_lo = {0, 1, 2, 3, 8, 9, 10, 11};
  constexpr Vector<std::int32_t, 8> halves_hi = {4, 5, 6, 7, 12, 13, 14, 15};
  Floats<8> t[8], u[8];
  for (std::size_t i = 0; i < 4; ++i) {
    t[2 * i] = __builtin_shuffle(r[2 * i], r[2 * i + 1], unpack_lo);
    t[2 * i + 1] = __builtin_shuffle(r[2 * i], r[2 * i + 1], unpack_hi);
  }
  for (std::size_t h = 0; h < 2; ++h) {
    u[4 * h] = __builtin_shuffle(t[4 * h], t[4 * h + 2], pairs_lo);
    u[4 * h + 1] = __builtin_shuffle(t[4 * h], t[4 * h + 2], pairs_hi);
    u[4 * h + 2] = __builtin_shuffle(t[4 * h + 1], t[4 * h + 3], pairs_lo);
    u[4 * h + 3] = __builtin_shuffle(t[4 * h + 1], t[4 * h + 3], pairs_hi);
  }
  for (std::size_t j = 0; j < 4; ++j) {
    r[j] = __builtin_shuffle(u[j], u[j + 4], halves_lo);
    r[j + 4] = __builtin_shuffle(u[j], u[j + 4], halves_hi);
  }
}

}  // namespace tolvane::simd
