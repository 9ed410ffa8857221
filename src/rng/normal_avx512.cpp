// The normal fill on AVX-512F and DQ. Built with -mavx512f -mavx512dq: only reached after the CPU
// has been checked for both.
//
// The words of the stream do not depend on what the sampler makes of them, so the fill works in
// two passes over chunks of up to kChunk words. The first pass computes, without a branch on the
// data, every word of the chunk, its deviate as the fast path would give it, and whether it lies
// on the fast path. The second walks the chunk's rare misses in order, as the scalar sampler
// would: a miss in a wedge takes the next word as its height and keeps its own deviate if the
// point lies under the curve (the slow path's deviate is the fast path's value: same abscissa,
// same sign); every other case (the tail, a wedge whose height word lies beyond the chunk, a
// wedge test the bounding lines cannot decide) ends the chunk at the miss and hands it to the
// scalar slow path, after which the next chunk starts from the state it leaves. A branch that
// depends on a deviate's test is thus taken only in the second pass, on values already in memory,
// where a misprediction costs a few scalar instructions rather than the vector work in flight.
//
// Per block of 16 words (32 outputs of the generator) the first pass runs:
//   - 32 LCG states from the block's first by four 8-lane products with constant jumps;
//   - the 32 XSH-RR outputs on 32-bit lanes: the states' low and high halves packed by one
//     permute each, the xorshift as three shifts and one three-way xor, the rotation by vprorvd;
//     the low outputs of the 16 words in one vector, the high ones in another;
//   - the fast-path test on 32-bit lanes: the magnitude's top 32 bits are the word's high output,
//     compared with the top 32 bits of the layer's bound, looked up in registers (16 vectors of
//     the table, eight two-source permutes and a tree of blends by the layer's top three bits);
//     where the two are equal (about once in 2^32 words) the whole bound decides, in scalar code;
//   - the deviates: the words interleaved back into 64-bit lanes, the magnitude converted exactly
//     by vcvtuqq2pd, times the layer's width with the sign folded in (one gather from a table of
//     signed widths indexed by the layer and sign bits), rounded once to single precision.
#include <immintrin.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "rng/normal.hpp"
#include "rng/normal_fill.hpp"
#include "rng/pcg.hpp"

namespace tolvane::rng {
namespace {

constexpr std::size_t kBlock = 16;           // words per vector block
constexpr std::size_t kChunk = 16 * kBlock;  // words per chunk
constexpr std::size_t kMaskWords = kChunk / 64;

// k steps s -> s M + c of the LCG at once: s -> s M^k + c (M^(k-1) + ... + 1).
struct LcgJump {
  std::uint64_t multiplier;
  std::uint64_t increment_factor;
};

constexpr LcgJump lcg_jump(std::uint64_t steps) {
  LcgJump jump{1, 0};
  for (std::uint64_t k = 0; k < steps; ++k) {
    jump = {jump.multiplier * Pcg::kMultiplier, jump.increment_factor * Pcg::kMultiplier + 1};
  }
  return jump;
}

// Jumps of k words (2k steps), k = 0 ... kBlock.
constexpr std::array<LcgJump, kBlock + 1> kWordJumps = [] {
  std::array<LcgJump, kBlock + 1> jumps{};
  for (std::size_t k = 0; k <= kBlock; ++k) jumps[k] = lcg_jump(2 * k);
  return jumps;
}();

// Jumps from a block's first state to the states of its outputs: vector v, lane l holds the jump
// to state 2 k + (v >> 1) of word k = 8 (v & 1) + l, so that vectors 0 and 1 give the states of
// the words' low outputs (words 0-7 and 8-15), vectors 2 and 3 those of their high outputs.
constexpr std::array<std::array<LcgJump, 8>, 4> kOutputJumps = [] {
  std::array<std::array<LcgJump, 8>, 4> jumps{};
  for (std::size_t v = 0; v < 4; ++v) {
    for (std::size_t l = 0; l < 8; ++l) jumps[v][l] = lcg_jump(2 * (8 * (v & 1) + l) + (v >> 1));
  }
  return jumps;
}();

// The state k words after `state`, k = 0 ... kBlock, for the stream of one increment.
struct WordJumps {
  std::uint64_t increment[kBlock + 1];

  explicit WordJumps(std::uint64_t c) {
    for (std::size_t k = 0; k <= kBlock; ++k) increment[k] = c * kWordJumps[k].increment_factor;
  }
  std::uint64_t after(std::uint64_t state, std::size_t words) const {
    return state * kWordJumps[words].multiplier + increment[words];
  }
};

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

// kLayerTable[layer].fast_bound >> 21 on 16 lanes, from the table held in 16 registers: the
// layer's low five bits select within a pair of registers, its top three bits the pair.
struct BoundLookup {
  __m512i table[16];

  BoundLookup() {
    for (std::size_t j = 0; j < 16; ++j) {
      table[j] = _mm512_loadu_si512(ziggurat::kFastBoundHigh.data() + 16 * j);
    }
  }
  __m512i operator()(__m512i layer) const {
    __m512i r[8];
    for (std::size_t j = 0; j < 8; ++j) {
      r[j] = _mm512_permutex2var_epi32(table[2 * j], layer, table[2 * j + 1]);
    }
    const __mmask16 bit5 = _mm512_test_epi32_mask(layer, _mm512_set1_epi32(32));
    const __mmask16 bit6 = _mm512_test_epi32_mask(layer, _mm512_set1_epi32(64));
    const __mmask16 bit7 = _mm512_test_epi32_mask(layer, _mm512_set1_epi32(128));
    for (std::size_t j = 0; j < 4; ++j) r[j] = _mm512_mask_blend_epi32(bit5, r[2 * j], r[2 * j + 1]);
    for (std::size_t j = 0; j < 2; ++j) r[j] = _mm512_mask_blend_epi32(bit6, r[2 * j], r[2 * j + 1]);
    return _mm512_mask_blend_epi32(bit7, r[0], r[1]);
  }
};

// One chunk's words, deviates (as the fast path gives them) and fast-path bits.
struct Chunk {
  alignas(64) std::uint64_t words[kChunk];
  alignas(64) float deviates[kChunk];
  std::uint64_t fast[kMaskWords];
  std::uint64_t block_state[kChunk / kBlock + 1];  // the state before each block, and after the last

  // The state before word k of the chunk, k = 0 ... the chunk's words.
  std::uint64_t state_before(std::size_t k, const WordJumps& jumps) const {
    return jumps.after(block_state[k / kBlock], k % kBlock);
  }
};

// The first pass: `blocks` blocks of words from `state`.
void compute_chunk(std::uint64_t state, std::size_t blocks, std::uint64_t increment,
                            const WordJumps& jumps, const BoundLookup& bound, Chunk& chunk) {
  __m512i to_state[4], plus[4];
  for (std::size_t v = 0; v < 4; ++v) {
    alignas(64) std::uint64_t multiplier[8], addend[8];
    for (std::size_t l = 0; l < 8; ++l) {
      multiplier[l] = kOutputJumps[v][l].multiplier;
      addend[l] = increment * kOutputJumps[v][l].increment_factor;
    }
    to_state[v] = _mm512_load_si512(multiplier);
    plus[v] = _mm512_load_si512(addend);
  }
  // Dword 2 l of the first vector is the low output of word l, dword 2 l + 1 its high output.
  const __m512i first_words =
      _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const __m512i last_words =
      _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  const __m512i layer_bits = _mm512_set1_epi32(static_cast<int>(ziggurat::kLayerMask));
  const __m512i layer_and_sign_bits = _mm512_set1_epi32(2 * ziggurat::kLayers - 1);
  const double* signed_width = ziggurat::kSignedWidth.data();

  std::uint64_t s = state;
  for (std::size_t b = 0; b < blocks; ++b) {
    chunk.block_state[b] = s;
    const __m512i start = _mm512_set1_epi64(static_cast<long long>(s));
    __m512i states[4];
    for (std::size_t v = 0; v < 4; ++v) {
      states[v] = _mm512_add_epi64(_mm512_mullo_epi64(start, to_state[v]), plus[v]);
    }
    const __m512i low = outputs(states[0], states[1]);
    const __m512i high = outputs(states[2], states[3]);
    const __m512i bounds = bound(_mm512_and_si512(low, layer_bits));
    const __mmask16 fast = _mm512_cmplt_epu32_mask(high, bounds);

    const __m512i words_first = _mm512_permutex2var_epi32(low, first_words, high);
    const __m512i words_last = _mm512_permutex2var_epi32(low, last_words, high);
    const __m512i index = _mm512_and_si512(low, layer_and_sign_bits);
    const __m512d x_first = _mm512_mul_pd(
        _mm512_cvtepu64_pd(_mm512_srli_epi64(words_first, ziggurat::kMagnitudeShift)),
        _mm512_i32gather_pd(_mm512_castsi512_si256(index), signed_width, 8));
    const __m512d x_last = _mm512_mul_pd(
        _mm512_cvtepu64_pd(_mm512_srli_epi64(words_last, ziggurat::kMagnitudeShift)),
        _mm512_i32gather_pd(_mm512_extracti64x4_epi64(index, 1), signed_width, 8));
    const __m512 deviates = _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(x_first)),
                                               _mm512_cvtpd_ps(x_last), 1);

    std::uint64_t* words = chunk.words + kBlock * b;
    _mm512_store_si512(words, words_first);
    _mm512_store_si512(words + 8, words_last);
    _mm512_store_ps(chunk.deviates + kBlock * b, deviates);
    unsigned exact = fast;
    // Top halves equal: the low 21 bits of magnitude and bound decide.
    const __mmask16 ties = _mm512_mask_cmpeq_epi32_mask(static_cast<__mmask16>(~fast), high, bounds);
    if (ties != 0) [[unlikely]] {
      for (std::size_t l = 0; l < kBlock; ++l) {
        const std::uint64_t w = words[l];
        if ((ties >> l & 1) != 0 &&
            (w >> ziggurat::kMagnitudeShift) < ziggurat::kLayerTable[w & ziggurat::kLayerMask].fast_bound) {
          exact |= 1u << l;
        }
      }
    }
    const std::size_t bit = kBlock * b;
    if (bit % 64 == 0) chunk.fast[bit / 64] = 0;
    chunk.fast[bit / 64] |= static_cast<std::uint64_t>(exact) << (bit % 64);
    s = jumps.after(s, kBlock);
  }
  chunk.block_state[blocks] = s;
}

// The first attempt at or after `from` that missed the fast path, or kChunk.
std::size_t next_miss(const std::uint64_t* fast, std::size_t from) {
  for (std::size_t q = from / 64; q < kMaskWords; ++q) {
    const std::uint64_t misses = ~fast[q] & (q == from / 64 ? ~std::uint64_t{0} << (from % 64) : ~std::uint64_t{0});
    if (misses != 0) return 64 * q + static_cast<std::size_t>(std::countr_zero(misses));
  }
  return kChunk;
}

// quick_wedge_decision(kWedgeLines[i], x, height) for the attempt of `word` with the height drawn
// from `height_word`, as the slow path computes them, the same operations in the same order, with
// the lines chosen by the layer's shape without a branch: +1 under the curve, -1 above, 0 undecided
// (and for layers of no single shape). Written out here rather than shared, since this translation
// unit's instruction set must not leak into inline functions that others also instantiate.
int wedge_decision(std::uint64_t word, std::uint64_t height_word) {
  using namespace ziggurat;
  const std::size_t i = word & kLayerMask;
  const double x = static_cast<double>(word >> kMagnitudeShift) * kLayerTable[i].width;
  const double below = kDensityAtEdge[i];
  const double above = kDensityAtEdge[i + 1];
  const double height =
      below + static_cast<double>(height_word >> kMagnitudeShift) * kTwoToMinus53 * (above - below);
  const WedgeLines& w = kWedgeLines[i];
  const double d = w.x_outer - x;
  const std::uint64_t chord = std::bit_cast<std::uint64_t>(w.below + d * w.chord_slope);
  const std::uint64_t tangent = std::bit_cast<std::uint64_t>(w.below + d * w.tangent_slope);
  const std::uint64_t convex = -static_cast<std::uint64_t>(w.shape > 0);
  const double lower = std::bit_cast<double>((tangent & convex) | (chord & ~convex));
  const double upper = std::bit_cast<double>((chord & convex) | (tangent & ~convex));
  const int under = height < lower * (1.0 - kWedgeMargin);
  const int over = height > upper * (1.0 + kWedgeMargin);
  return (w.shape != 0) * (under - (over & (1 - under)));
}

void fill_avx512(std::uint64_t& state, std::uint64_t increment, float* out, std::size_t count) {
  const WordJumps jumps(increment);
  const BoundLookup bound;
  Chunk chunk;
  std::uint64_t s = state;
  std::size_t i = 0;
  while (i < count) {
    // At most as many words as deviates are wanted, so that every kept deviate is wanted.
    const std::size_t words = count - i < kChunk ? count - i : kChunk;
    const std::size_t blocks = (words + kBlock - 1) / kBlock;
    compute_chunk(s, blocks, increment, jumps, bound, chunk);

    // The second pass: the attempts in order, as the scalar sampler makes them. `keep` marks the
    // words whose deviates go out; a miss finished by the scalar slow path puts its deviate in
    // its own word's place.
    std::uint64_t keep[kMaskWords];
    for (std::size_t q = 0; q < kMaskWords; ++q) keep[q] = chunk.fast[q];
    const auto set = [&keep](std::size_t k, bool on) {
      keep[k / 64] = (keep[k / 64] & ~(std::uint64_t{1} << (k % 64))) |
                     static_cast<std::uint64_t>(on) << (k % 64);
    };
    std::size_t end = words;  // words whose deviates go out, if kept
    bool beyond = false;      // whether the slow path took words beyond the chunk's,
    std::uint64_t next = 0;   // and the state it left
    for (std::size_t pos = 0;;) {
      const std::size_t p = next_miss(chunk.fast, pos);
      if (p >= words) break;
      const std::uint64_t w = chunk.words[p];
      if ((w & ziggurat::kLayerMask) != 0 && p + 1 < words) {
        const int decision = wedge_decision(w, chunk.words[p + 1]);
        if (decision != 0) [[likely]] {
          set(p, decision > 0);
          set(p + 1, false);
          pos = p + 2;
          continue;
        }
      }
      // The tail, a wedge whose height word lies beyond the chunk, or a point near the curve.
      std::uint64_t state_after = chunk.state_before(p + 1, jumps);
      std::size_t further = 0;
      chunk.deviates[p] = ziggurat::pcg_normal_beyond_fast_path(w, state_after, increment, further);
      set(p, true);
      for (std::size_t k = p + 1; k <= p + further && k < words; ++k) set(k, false);
      pos = p + 1 + further;
      if (pos > words) {
        end = p + 1;
        beyond = true;
        next = state_after;
        break;
      }
    }
    // The kept deviates, in order.
    for (std::size_t first = 0; first < end; first += kBlock) {
      unsigned lanes = static_cast<unsigned>(keep[first / 64] >> (first % 64)) & 0xFFFFu;
      if (end - first < kBlock) lanes &= (1u << (end - first)) - 1;
      const unsigned kept = static_cast<unsigned>(std::popcount(lanes));
      _mm512_mask_storeu_ps(out + i, static_cast<__mmask16>((1u << kept) - 1),
                            _mm512_maskz_compress_ps(static_cast<__mmask16>(lanes),
                                                     _mm512_load_ps(chunk.deviates + first)));
      i += kept;
    }
    s = beyond ? next : chunk.state_before(words, jumps);
  }
  state = s;
}

}  // namespace

extern constinit const NormalFill kAvx512NormalFill{"avx512dq", kBlock, &fill_avx512};

}  // namespace tolvane::rng
