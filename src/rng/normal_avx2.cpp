// The normal fill on AVX2, in two passes over chunks of words (normal_chunks.hpp). Built with
// -mavx2: only reached after the CPU has been checked for it.
//
// Per block of 8 words (16 outputs of the generator) the first pass computes the 16 LCG states
// from the block's first by products with constant jumps (AVX2 has no 64-bit product: three
// 32-bit ones per lane, the block state's halves broadcast once); the XSH-RR outputs on 32-bit
// lanes, the states' low and high halves packed by one shuffle each (in the order of words
// 0, 1, 4, 5, 2, 3, 6, 7, which the interleave of low and high outputs puts back in order), the
// rotation by two variable shifts; the fast-path test against the whole bound (gathered); and
// the deviates: the magnitude converted exactly in two parts (AVX2 has no conversion of 64-bit
// integers), times the layer's width with the sign folded in (gathered from the table of signed
// widths indexed by the layer and sign bits), rounded once to single precision. The kept
// deviates are moved together run by run.
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "rng/normal_chunks.hpp"

namespace tolvane::rng {
namespace {

// XSH-RR outputs of 8 states, given as two vectors of 4, in the order 0, 1, 4, 5, 2, 3, 6, 7:
// rotate_right(low 32 bits of (s ^ s >> 18) >> 27, s >> 59). On the halves of s (low l, high h)
// the low 32 bits of s >> 27 are l >> 27 | h << 5, those of s >> 45 are h >> 13, and the rotation
// is h >> 27; a rotation by 0 shifts the left part by 32, which gives 0.
__m256i outputs(__m256i first4, __m256i last4) {
  const __m256 a = _mm256_castsi256_ps(first4), b = _mm256_castsi256_ps(last4);
  const __m256i l = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88));
  const __m256i h = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xDD));
  const __m256i xorshifted = _mm256_xor_si256(
      _mm256_or_si256(_mm256_srli_epi32(l, 27), _mm256_slli_epi32(h, 5)), _mm256_srli_epi32(h, 13));
  const __m256i rotation = _mm256_srli_epi32(h, 27);
  return _mm256_or_si256(
      _mm256_srlv_epi32(xorshifted, rotation),
      _mm256_sllv_epi32(xorshifted, _mm256_sub_epi32(_mm256_set1_epi32(32), rotation)));
}

// The magnitudes, integers below 2^53, as doubles, exactly: the low 52 bits through the
// exponent of 2^52, the top bit added as 2^52 (both parts and their sum are exact).
__m256d exact_doubles(__m256i m) {
  const __m256i two_to_52 = _mm256_set1_epi64x(0x4330000000000000LL);
  const __m256i low52 = _mm256_set1_epi64x((std::int64_t{1} << 52) - 1);
  const __m256d low =
      _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(m, low52), two_to_52)),
                    _mm256_set1_pd(0x1p52));
  const __m256i top = _mm256_and_si256(
      _mm256_sub_epi64(_mm256_setzero_si256(), _mm256_srli_epi64(m, 52)), two_to_52);
  return _mm256_add_pd(low, _mm256_castsi256_pd(top));
}

struct Avx2Ops {
  static constexpr std::size_t kBlock = 8;

  static constexpr std::array<std::array<LcgJump, 4>, 4> kOutputJumps = output_jumps<4>();

  // The jumps' multipliers as their low and high 32 bits (each in the low half of its lane), and
  // their increments for the stream.
  __m256i multiplier_low[4], multiplier_high[4], plus[4];

  explicit Avx2Ops(std::uint64_t increment) {
    for (std::size_t v = 0; v < 4; ++v) {
      alignas(32) std::uint64_t low[4], high[4], addend[4];
      for (std::size_t l = 0; l < 4; ++l) {
        low[l] = kOutputJumps[v][l].multiplier & 0xFFFFFFFFu;
        high[l] = kOutputJumps[v][l].multiplier >> 32;
        addend[l] = increment * kOutputJumps[v][l].increment_factor;
      }
      multiplier_low[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(low));
      multiplier_high[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(high));
      plus[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(addend));
    }
  }

  void first_pass(Chunk<kBlock>& chunk, std::size_t blocks) const {
    // The layer table holds (bound, width) pairs of 8-byte entries: entry 2 i is a bound.
    const auto* bounds = reinterpret_cast<const long long*>(ziggurat::kLayerTable.data());
    const double* signed_width = ziggurat::kSignedWidth.data();
    const __m256i layer_bits = _mm256_set1_epi64x(ziggurat::kLayerMask);
    const __m256i layer_and_sign_bits = _mm256_set1_epi64x(2 * ziggurat::kLayers - 1);
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::uint64_t s = chunk.block_state[b];
      const __m256i low = _mm256_set1_epi64x(static_cast<long long>(s));
      const __m256i high = _mm256_set1_epi64x(static_cast<long long>(s >> 32));
      // s M mod 2^64 = low(s) low(M) + (low(s) high(M) + high(s) low(M)) 2^32.
      __m256i states[4];
      for (std::size_t v = 0; v < 4; ++v) {
        const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(low, multiplier_high[v]),
                                               _mm256_mul_epu32(high, multiplier_low[v]));
        states[v] = _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epu32(low, multiplier_low[v]),
                                                      _mm256_slli_epi64(cross, 32)),
                                     plus[v]);
      }
      const __m256i low_outputs = outputs(states[0], states[1]);
      const __m256i high_outputs = outputs(states[2], states[3]);
      __m256i words[2] = {_mm256_unpacklo_epi32(low_outputs, high_outputs),
                          _mm256_unpackhi_epi32(low_outputs, high_outputs)};
      unsigned fast = 0;
      for (std::size_t half = 0; half < 2; ++half) {
        const __m256i w = words[half];
        const __m256i magnitude = _mm256_srli_epi64(w, ziggurat::kMagnitudeShift);
        const __m256i bound = _mm256_i64gather_epi64(
            bounds, _mm256_slli_epi64(_mm256_and_si256(w, layer_bits), 1), 8);
        // Magnitudes and bounds are below 2^53, so the signed comparison is the unsigned one.
        const __m256i below = _mm256_cmpgt_epi64(bound, magnitude);
        fast |= static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(below))) << (4 * half);
        const __m256d width =
            _mm256_i64gather_pd(signed_width, _mm256_and_si256(w, layer_and_sign_bits), 8);
        const __m128 deviates = _mm256_cvtpd_ps(_mm256_mul_pd(exact_doubles(magnitude), width));
        _mm256_store_si256(reinterpret_cast<__m256i*>(chunk.words + kBlock * b + 4 * half), w);
        _mm_store_ps(chunk.deviates + kBlock * b + 4 * half, deviates);
      }
      chunk.set_fast(b, fast);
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
