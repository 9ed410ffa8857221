// The vector normal fills (normal_fill.hpp says what they compute) in two passes over chunks of
// up to kChunk words of the stream, as a template over an instruction set's first pass.
//
// The words of the stream do not depend on what the sampler makes of them. The first pass
// computes, with no branch on the data, every word of the chunk, the deviate the fast path would
// make of it, and whether it certainly lies on the fast path. The second walks the rest in order,
// as the scalar sampler would: a word that may yet lie on the fast path (a first pass may test
// only the top bits of the bound) is decided by the whole bound; a miss in a wedge takes the next
// word as its height and keeps its own deviate if the point lies under the curve (the slow path's
// deviate is then the fast path's value: same abscissa, same sign), decided by the bounding lines
// where they can and by the exact test otherwise; the other misses (the tail, a wedge whose height
// word lies beyond the chunk) go to the scalar slow path, which draws its further words from the
// stream; the chunk goes on after them, or the next chunk starts where they end. The branches that
// depend on the deviates' tests are thus taken only in the second pass, on values already in
// memory, where a misprediction costs a few scalar instructions rather than the vector work in
// flight. Last, the kept deviates are moved together into the output.
//
// An instruction set provides
//   static constexpr std::size_t kBlock;     // words per block of its first pass, dividing 64
//   explicit Ops(std::uint64_t increment);   // what its blocks need for the stream
//   void first_pass(Chunk<kBlock>& chunk, std::size_t blocks) const;
//       // words, deviates and fast-path bits (Chunk::set_fast) of blocks 0 ... blocks - 1, each
//       // from its first state, chunk.block_state[b]
//   std::size_t move_kept(const Chunk<kBlock>& chunk, const std::uint64_t* keep, std::size_t end,
//                         float* out) const;
//       // the deviates of the words k < end whose bit in `keep` is set, in order; returns their
//       // count (move_kept_runs below does it without vectors)
//
// Internal linkage throughout, like simd_lanes.hpp: each vector translation unit builds its own
// copy with its own instruction-set flags, and calls no inline function of normal.hpp, which
// translation units of other instruction sets instantiate too.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "rng/normal.hpp"
#include "rng/normal_fill.hpp"
#include "rng/pcg.hpp"

namespace tolvane::rng {
namespace {

constexpr std::size_t kChunk = 256;  // words per chunk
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

// Jumps from a block's first state to the states of its 2 L words' outputs, for vectors of L
// lanes: vector v, lane l holds the jump to state 2 k + (v >> 1) of word k = L (v & 1) + l, so
// that vectors 0 and 1 give the states of the words' low outputs (words 0 to L - 1 and L to
// 2 L - 1), vectors 2 and 3 those of their high outputs.
template <std::size_t L>
constexpr std::array<std::array<LcgJump, L>, 4> output_jumps() {
  std::array<std::array<LcgJump, L>, 4> jumps{};
  for (std::size_t v = 0; v < 4; ++v) {
    for (std::size_t l = 0; l < L; ++l) jumps[v][l] = lcg_jump(2 * (L * (v & 1) + l) + (v >> 1));
  }
  return jumps;
}

// The state k words (2k steps) after a state, k = 0 ... B, for the stream of one increment.
template <std::size_t B>
struct WordJumps {
  static constexpr std::array<LcgJump, B + 1> kJumps = [] {
    std::array<LcgJump, B + 1> jumps{};
    for (std::size_t k = 0; k <= B; ++k) jumps[k] = lcg_jump(2 * k);
    return jumps;
  }();
  std::uint64_t increment[B + 1];

  explicit WordJumps(std::uint64_t c) {
    for (std::size_t k = 0; k <= B; ++k) increment[k] = c * kJumps[k].increment_factor;
  }
  std::uint64_t after(std::uint64_t state, std::size_t words) const {
    return state * kJumps[words].multiplier + increment[words];
  }
};

// One chunk's words, their deviates as the fast path gives them, and their fast-path bits, in
// blocks of B words.
template <std::size_t B>
struct Chunk {
  alignas(64) std::uint64_t words[kChunk];
  alignas(64) float deviates[kChunk];
  std::uint64_t fast[kMaskWords];
  std::uint64_t block_state[kChunk / B + 1];  // the state before each block, and after the last

  // The state before word k of the chunk, k = 0 ... the chunk's words.
  std::uint64_t state_before(std::size_t k, const WordJumps<B>& jumps) const {
    return jumps.after(block_state[k / B], k % B);
  }
  // The fast-path bits of block b, bit l for word l of the block.
  void set_fast(std::size_t b, std::uint64_t bits) {
    const std::size_t first = B * b;
    if (first % 64 == 0) fast[first / 64] = 0;
    fast[first / 64] |= bits << (first % 64);
  }
};

// quick_wedge_decision(kWedgeLines[i], x, wedge_height(i, height_word)) for the attempt of `word`,
// as the slow path computes them, the same operations in the same order, with the lines chosen by
// the layer's shape without a branch: +1 under the curve, -1 above, 0 undecided (and for the
// layers of no single shape).
inline int wedge_decision(std::uint64_t word, std::uint64_t height_word) {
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

// The deviates of the words k < end whose bit in `keep` is set, in order, copied run by run.
inline std::size_t move_kept_runs(const float* deviates, const std::uint64_t* keep, std::size_t end,
                                  float* out) {
  std::size_t n = 0;
  for (std::size_t k = 0; k < end;) {
    std::size_t dropped = end;  // the first word at or after k not kept
    for (std::size_t q = k / 64; 64 * q < end; ++q) {
      std::uint64_t bits = ~keep[q];
      if (q == k / 64) bits &= ~std::uint64_t{0} << (k % 64);
      if (bits != 0) {
        const std::size_t at = 64 * q + static_cast<std::size_t>(std::countr_zero(bits));
        dropped = at < end ? at : end;
        break;
      }
    }
    for (std::size_t j = k; j < dropped; ++j) out[n++] = deviates[j];
    k = dropped + 1;
  }
  return n;
}

template <class Ops>
void fill_in_chunks(std::uint64_t& state, std::uint64_t increment, float* out, std::size_t count) {
  constexpr std::size_t B = Ops::kBlock;
  static_assert(64 % B == 0 && kChunk % 64 == 0);
  const WordJumps<B> jumps(increment);
  const Ops ops(increment);
  Chunk<B> chunk;
  std::uint64_t s = state;
  std::size_t i = 0;
  while (i < count) {
    // At most as many words as deviates are wanted, so that every kept deviate is wanted.
    const std::size_t words = count - i < kChunk ? count - i : kChunk;
    const std::size_t blocks = (words + B - 1) / B;
    for (std::size_t b = 0; b < blocks; ++b, s = jumps.after(s, B)) chunk.block_state[b] = s;
    chunk.block_state[blocks] = s;
    ops.first_pass(chunk, blocks);

    // The second pass: the attempts in order, as the scalar sampler makes them. `keep` marks the
    // words whose deviates go out; the scalar slow path puts its deviate in its first word's place.
    std::uint64_t keep[kMaskWords + 1];  // and a spare for the word after the chunk's last
    for (std::size_t q = 0; q < kMaskWords; ++q) keep[q] = chunk.fast[q];
    std::size_t end = words;  // the words whose deviates may go out
    bool beyond = false;      // whether the slow path took words beyond the chunk's,
    std::uint64_t next = 0;   // and the state it left
    std::size_t pos = 0;      // the next word that starts an attempt
    for (std::size_t q = 0; 64 * q < words && !beyond; ++q) {
      std::uint64_t candidates = ~chunk.fast[q];
      if (words - 64 * q < 64) candidates &= (std::uint64_t{1} << (words - 64 * q)) - 1;
      for (; candidates != 0; candidates &= candidates - 1) {
        const std::size_t p = 64 * q + static_cast<std::size_t>(std::countr_zero(candidates));
        if (p < pos) continue;  // the height word of a wedge, or taken by the slow path
        const std::uint64_t w = chunk.words[p];
        const std::size_t layer = w & ziggurat::kLayerMask;
        const unsigned fast =
            (w >> ziggurat::kMagnitudeShift) < ziggurat::kLayerTable[layer].fast_bound;
        const bool height_in_chunk = p + 1 < words;
        const std::uint64_t height_word = chunk.words[height_in_chunk ? p + 1 : p];
        const int decision = wedge_decision(w, height_word);
        if (fast | ((layer != 0) & height_in_chunk)) [[likely]] {
          unsigned accepted = decision > 0;
          if ((fast == 0) & (decision == 0)) [[unlikely]] {
            accepted = ziggurat::pcg_wedge_under_curve(w, height_word);
          }
          keep[p / 64] |= static_cast<std::uint64_t>(fast | accepted) << (p % 64);
          keep[(p + 1) / 64] &= ~(static_cast<std::uint64_t>(1 - fast) << ((p + 1) % 64));
          pos = p + 2 - fast;
          continue;
        }
        // The tail, or a wedge whose height word lies beyond the chunk.
        std::uint64_t after = chunk.state_before(p + 1, jumps);
        std::size_t further = 0;
        chunk.deviates[p] = ziggurat::pcg_normal_beyond_fast_path(w, after, increment, further);
        keep[p / 64] |= std::uint64_t{1} << (p % 64);
        for (std::size_t k = p + 1; k <= p + further && k < words; ++k) {
          keep[k / 64] &= ~(std::uint64_t{1} << (k % 64));
        }
        pos = p + 1 + further;
        if (pos > words) {
          end = p + 1;
          beyond = true;
          next = after;
          break;
        }
      }
    }
    i += ops.move_kept(chunk, keep, end, out + i);
    s = beyond ? next : chunk.state_before(words, jumps);
  }
  state = s;
}

}  // namespace
}  // namespace tolvane::rng
