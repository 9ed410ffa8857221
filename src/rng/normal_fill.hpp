// Fills of standard normals from the PCG generator's words, one fill per instruction set, and the
// choice among them.
//
// Every fill gives exactly what a loop over Pcg::normal() gives, deviate for deviate, and leaves
// the generator in the same state: the vector fills compute the words of a chunk of consecutive
// attempts at once (by jumps of the LCG) with their fast-path deviates, then take the attempts in
// order, deciding the wedge tests in place (the height is the next word) and handing the other
// misses to the scalar slow path, which draws its further words from the generator in order as
// the loop would (normal_chunks.hpp). The fast path is integer arithmetic, one exact conversion and
// one product in double precision, rounded once to single precision, so every instruction set gives
// the same bits. The fill in use is chosen once per process from the CPU's features (simd.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rng/normal.hpp"
#include "simd.hpp"

namespace tolvane::rng {

// Fills out[0, count) with normals from the PCG stream (state, increment) and advances `state`
// past every word taken.
using NormalFillKernel = void (*)(std::uint64_t& state, std::uint64_t increment, float* out,
                                  std::size_t count);

struct NormalFill {
  const char* name;
  std::size_t lanes;  // attempts computed at once by one block of vector operations
  NormalFillKernel fill;
};

// The fills this CPU runs; the scalar one, the loop over Pcg::normal(), is the reference.
const simd::Registry<NormalFill>& normal_fills();

namespace ziggurat {
// One deviate from an attempt whose word `word` missed the fast path, as standard_normal finishes
// it: the slow paths draw their further words from the stream, whose `state` follows `word`, and
// count them in `further_words`. Built for the baseline instruction set, so the vector fills can
// call it.
float pcg_normal_beyond_fast_path(std::uint64_t word, std::uint64_t& state, std::uint64_t increment,
                                  std::size_t& further_words);
// The exact wedge test (under_curve) of the attempt of `word`, which missed the fast path in a
// layer other than 0, with the height drawn from `height_word`, the next word of the stream: for
// the points the bounding lines leave undecided. Built for the baseline instruction set, like the
// one above.
bool pcg_wedge_under_curve(std::uint64_t word, std::uint64_t height_word);

// Tables the vector fills derive from kLayerTable:
// the top 8 of the 53 bits of each layer's fast-path bound, fast_bound >> 45: a magnitude whose top
// 8 bits (those of the word's high half) are below lies on the fast path, one whose top 8 bits are
// above does not, and on a tie the whole bound decides;
extern const std::array<std::uint8_t, kLayers> kFastBoundTop8;
// the widths with the sign applied, indexed by the word's layer and sign bits (bits 0-8).
extern const std::array<double, 2 * kLayers> kSignedWidth;
}  // namespace ziggurat

}  // namespace tolvane::rng
