// The normal fill on AVX2, in two passes over chunks of words (normal_chunks.hpp). Built with
// -mavx2: only reached after the CPU has been checked for it.
//
// Per block of 4 words (8 outputs of the generator) the first pass computes the low and the high
// outputs' states by 4-lane products with constant jumps, the XSH-RR outputs on 64-bit lanes
// (AVX2 has no rotation: two variable shifts), the fast-path test against the whole bound
// (gathered), and the deviates: the magnitude converted exactly in two parts (AVX2 has no
// conversion of 64-bit integers), times the layer's width with the sign folded in (gathered from
// the table of signed widths indexed by the layer and sign bits), rounded once to single precision.
// The kept deviates are moved together run by run.
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "rng/normal_chunks.hpp"

namespace tolvane::rng {
namespace {

using Words = std::uint64_t __attribute__((vector_size(32)));
using Doubles = double __attribute__((vector_size(32)));
using Floats = float __attribute__((vector_size(16)));

// PCG-XSH-RR output of each lane's state, in the low 32 bits of the lane. A rotation by 0 shifts
// the other half by 32 within the 64-bit lane, which the mask then clears.
Words lane_outputs(Words s) {
  const Words xorshifted = (((s >> 18) ^ s) >> 27) & 0xFFFFFFFFu;
  const Words rotation = s >> 59;
  return ((xorshifted >> rotation) | (xorshifted << (32 - rotation))) & 0xFFFFFFFFu;
}

// The magnitudes, integers below 2^53, as doubles, exactly: the low 52 bits through the
// exponent of 2^52, the top bit added as 2^52 (both parts and their sum are exact).
Doubles exact_doubles(Words m) {
  constexpr std::uint64_t kTwoTo52Bits = 0x4330000000000000ULL;
  constexpr std::uint64_t kLow52 = (std::uint64_t{1} << 52) - 1;
  const Doubles low = reinterpret_cast<Doubles>((m & kLow52) | kTwoTo52Bits) - 0x1p52;
  const Doubles top = reinterpret_cast<Doubles>((-(m >> 52)) & kTwoTo52Bits);
  return low + top;
}

struct Avx2Ops {
  static constexpr std::size_t kBlock = 4;

  Words to_low, low_increment, to_high, high_increment;

  // Word l of a block is the outputs of states 2 l (low half) and 2 l + 1 (high half).
  explicit Avx2Ops(std::uint64_t increment) {
    for (std::size_t l = 0; l < kBlock; ++l) {
      const LcgJump low = lcg_jump(2 * l), high = lcg_jump(2 * l + 1);
      to_low[l] = low.multiplier;
      low_increment[l] = increment * low.increment_factor;
      to_high[l] = high.multiplier;
      high_increment[l] = increment * high.increment_factor;
    }
  }

  void first_pass(Chunk<kBlock>& chunk, std::size_t blocks) const {
    // The layer table holds (bound, width) pairs of 8-byte entries: entry 2 i is a bound.
    const auto* bounds = reinterpret_cast<const long long*>(ziggurat::kLayerTable.data());
    const double* signed_width = ziggurat::kSignedWidth.data();
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::uint64_t s = chunk.block_state[b];
      const Words words = lane_outputs(s * to_low + low_increment) |
                          lane_outputs(s * to_high + high_increment) << 32;
      const Words magnitude = words >> ziggurat::kMagnitudeShift;
      const Words bound = reinterpret_cast<Words>(_mm256_i64gather_epi64(
          bounds, reinterpret_cast<__m256i>((words & ziggurat::kLayerMask) << 1), 8));
      // Magnitudes and bounds are below 2^53, so the signed comparison is the unsigned one.
      const __m256i below = _mm256_cmpgt_epi64(reinterpret_cast<__m256i>(bound),
                                               reinterpret_cast<__m256i>(magnitude));
      const Doubles width = reinterpret_cast<Doubles>(_mm256_i64gather_pd(
          signed_width, reinterpret_cast<__m256i>(words & (2 * ziggurat::kLayers - 1)), 8));
      const Floats deviates = __builtin_convertvector(exact_doubles(magnitude) * width, Floats);
      __builtin_memcpy(chunk.words + kBlock * b, &words, sizeof words);
      __builtin_memcpy(chunk.deviates + kBlock * b, &deviates, sizeof deviates);
      chunk.set_fast(b, static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(below))));
    }
  }

  std::size_t move_kept(const Chunk<kBlock>& chunk, const std::uint64_t* keep, std::size_t end,
                        float* out) const {
    return move_kept_runs(chunk.deviates, keep, end, out);
  }
};

}  // namespace

extern constinit const NormalFill kAvx2NormalFill{"avx2", Avx2Ops::kBlock,
                                                  &fill_in_chunks<Avx2Ops>};

}  // namespace tolvane::rng
