// The normal fill on AVX-512F and DQ, in two passes over chunks of words (normal_chunks.hpp).
// Built with -mavx512f -mavx512dq: only reached after the CPU has been checked for both.
//
// Per block of 16 words (32 outputs of the generator) the first pass runs:
//   - 32 LCG states from the block's first by four 8-lane products with constant jumps;
//   - the 32 XSH-RR outputs on 32-bit lanes: the states' low and high halves packed by one
//     permute each, the xorshift as three shifts and one three-way xor, the rotation by vprorvd;
//     the low outputs of the 16 words in one vector, the high ones in another;
//   - the fast-path test on 32-bit lanes: the magnitude's top 8 bits are those of the word's high
//     output, compared with the top 8 bits of the layer's bound, looked up in registers (the 256
//     bytes in four vectors, two two-source permutes, a blend and a shift); a tie (about one word
//     in 250) is left to the second pass;
//   - the deviates: the words interleaved back into 64-bit lanes, the magnitude converted exactly
//     by vcvtuqq2pd, times the layer's width with the sign folded in (gathered from a table of
//     signed widths indexed by the layer and sign bits), rounded once to single precision.
// The kept deviates are moved together 16 at a time by vcompressps.

// GCC 12 takes the placeholders of the intrinsics' unused operands (_mm512_undefined_*) for
// uninitialised values once they are inlined here; the warning concerns the header, not this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "rng/normal_chunks.hpp"

namespace tolvane::rng {
namespace {

// XSH-RR outputs of 16 states, given as two vectors of 8: rotate_right(low 32 bits of
// (s ^ s >> 18) >> 27, s >> 59). On the halves of s (low l, high h) the low 32 bits of s >> 27 are
// l >> 27 | h << 5, those of s >> 45 are h >> 13, and the rotation is h >> 27.
inline __m512i outputs(__m512i first8, __m512i last8) {
  const __m512i low_halves =
      _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i high_halves =
      _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  const __m512i l = _mm512_permutex2var_epi32(first8, low_halves, last8);
  const __m512i h = _mm512_permutex2var_epi32(first8, high_halves, last8);
  constexpr int kXor3 = 0x96;
  const __m512i xorshifted = _mm512_ternarylogic_epi32(
      _mm512_srli_epi32(l, 27), _mm512_slli_epi32(h, 5), _mm512_srli_epi32(h, 13), kXor3);
  return _mm512_rorv_epi32(xorshifted, _mm512_srli_epi32(h, 27));
}

// The top 8 bits of the layers' bounds on 16 lanes, as the top byte of each lane (the rest zero):
// a high output below it has its top 8 bits below the bound's. The 256 bytes are held in four
// registers as 64 dwords of four layers each: the layer's bits 2-6 select the dword within a pair
// of registers, bit 7 the pair, bits 0-1 the byte, shifted up by 8 (3 - bits 0-1).
struct BoundLookup {
  __m512i table[4];

  BoundLookup() {
    for (std::size_t j = 0; j < 4; ++j) {
      table[j] = _mm512_loadu_si512(ziggurat::kFastBoundTop8.data() + 64 * j);
    }
  }
  __m512i operator()(__m512i low_outputs) const {
    const __m512i dword = _mm512_srli_epi32(low_outputs, 2);
    const __m512i first = _mm512_permutex2var_epi32(table[0], dword, table[1]);
    const __m512i second = _mm512_permutex2var_epi32(table[2], dword, table[3]);
    const __mmask16 bit7 = _mm512_test_epi32_mask(low_outputs, _mm512_set1_epi32(128));
    const __m512i four = _mm512_mask_blend_epi32(bit7, first, second);
    const __m512i up =
        _mm512_andnot_si512(_mm512_slli_epi32(low_outputs, 3), _mm512_set1_epi32(24));
    return _mm512_and_si512(_mm512_sllv_epi32(four, up),
                            _mm512_set1_epi32(static_cast<int>(0xFF000000u)));
  }
};

struct Avx512Ops {
  static constexpr std::size_t kBlock = 16;

  static constexpr std::array<std::array<LcgJump, 8>, 4> kOutputJumps = output_jumps<8>();

  __m512i to_state[4];
  __m512i plus[4];
  BoundLookup bound;

  explicit Avx512Ops(std::uint64_t increment) {
    for (std::size_t v = 0; v < 4; ++v) {
      alignas(64) std::uint64_t multiplier[8], addend[8];
      for (std::size_t l = 0; l < 8; ++l) {
        multiplier[l] = kOutputJumps[v][l].multiplier;
        addend[l] = increment * kOutputJumps[v][l].increment_factor;
      }
      to_state[v] = _mm512_load_si512(multiplier);
      plus[v] = _mm512_load_si512(addend);
    }
  }

  void first_pass(Chunk<kBlock>& chunk, std::size_t blocks) const {
    // Dword 2 l of the first vector is the low output of word l, dword 2 l + 1 its high output.
    const __m512i first_words =
        _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i last_words =
        _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    const __m512i layer_and_sign_bits = _mm512_set1_epi32(2 * ziggurat::kLayers - 1);
    const double* signed_width = ziggurat::kSignedWidth.data();
    for (std::size_t b = 0; b < blocks; ++b) {
      const __m512i start = _mm512_set1_epi64(static_cast<long long>(chunk.block_state[b]));
      __m512i states[4];
      for (std::size_t v = 0; v < 4; ++v) {
        states[v] = _mm512_add_epi64(_mm512_mullo_epi64(start, to_state[v]), plus[v]);
      }
      const __m512i low = outputs(states[0], states[1]);
      const __m512i high = outputs(states[2], states[3]);
      const __mmask16 fast = _mm512_cmplt_epu32_mask(high, bound(low));

      const __m512i words_first = _mm512_permutex2var_epi32(low, first_words, high);
      const __m512i words_last = _mm512_permutex2var_epi32(low, last_words, high);
      const __m512i index = _mm512_and_si512(low, layer_and_sign_bits);
      const __m512d x_first = _mm512_mul_pd(
          _mm512_cvtepu64_pd(_mm512_srli_epi64(words_first, ziggurat::kMagnitudeShift)),
          _mm512_i32gather_pd(_mm512_castsi512_si256(index), signed_width, 8));
      const __m512d x_last = _mm512_mul_pd(
          _mm512_cvtepu64_pd(_mm512_srli_epi64(words_last, ziggurat::kMagnitudeShift)),
          _mm512_i32gather_pd(_mm512_extracti64x4_epi64(index, 1), signed_width, 8));

      _mm512_store_si512(chunk.words + kBlock * b, words_first);
      _mm512_store_si512(chunk.words + kBlock * b + 8, words_last);
      _mm256_store_ps(chunk.deviates + kBlock * b, _mm512_cvtpd_ps(x_first));
      _mm256_store_ps(chunk.deviates + kBlock * b + 8, _mm512_cvtpd_ps(x_last));
      chunk.set_fast(b, fast);
    }
  }

  std::size_t move_kept(const Chunk<kBlock>& chunk, const std::uint64_t* keep, std::size_t end,
                        float* out) const {
    std::size_t n = 0;
    for (std::size_t first = 0; first < end; first += kBlock) {
      unsigned lanes = static_cast<unsigned>(keep[first / 64] >> (first % 64)) & 0xFFFFu;
      if (end - first < kBlock) lanes &= (1u << (end - first)) - 1;
      const unsigned kept = static_cast<unsigned>(std::popcount(lanes));
      const __m512 deviates = _mm512_load_ps(chunk.deviates + first);
      _mm512_mask_storeu_ps(out + n, static_cast<__mmask16>((1u << kept) - 1),
                            _mm512_maskz_compress_ps(static_cast<__mmask16>(lanes), deviates));
      n += kept;
    }
    return n;
  }
};

}  // namespace

extern constinit const NormalFill kAvx512NormalFill{"avx512dq", Avx512Ops::kBlock,
                                                    &fill_in_chunks<Avx512Ops>};

}  // namespace tolvane::rng
