// The normal fill over vector lanes (normal_fill.hpp says what it computes), as a template over
// an instruction set's few operations that GCC's vector extensions do not express:
//   static constexpr std::size_t kLanes;                 // 64-bit lanes per vector
//   static Words gather_bounds(Words layer);             // kLayerTable[layer].fast_bound
//   static Doubles gather_widths(Words layer);           // kLayerTable[layer].width
//   static unsigned below(Words magnitude, Words bound); // bit l set when lane l is below
//
// Internal linkage throughout, like simd_lanes.hpp: each vector translation unit builds its own
// copy with its own instruction-set flags.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "rng/normal.hpp"
#include "rng/normal_fill.hpp"
#include "rng/pcg.hpp"

namespace tolvane::rng {
namespace {

// GCC takes no vector size that depends on a template parameter: one specialisation per width.
template <std::size_t L>
struct NormalLaneTypes;
template <>
struct NormalLaneTypes<4> {
  using Words = std::uint64_t __attribute__((vector_size(32)));
  using Doubles = double __attribute__((vector_size(32)));
  using Floats = float __attribute__((vector_size(16)));
};
template <>
struct NormalLaneTypes<8> {
  using Words = std::uint64_t __attribute__((vector_size(64)));
  using Doubles = double __attribute__((vector_size(64)));
  using Floats = float __attribute__((vector_size(32)));
};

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

// PCG-XSH-RR output of each lane's state, in the low 32 bits of the lane. A rotation by 0 shifts
// the other half by 32 within the 64-bit lane, which the mask then clears.
template <class Words>
Words lane_outputs(Words s) {
  const Words xorshifted = (((s >> 18) ^ s) >> 27) & 0xFFFFFFFFu;
  const Words rotation = s >> 59;
  return ((xorshifted >> rotation) | (xorshifted << (32 - rotation))) & 0xFFFFFFFFu;
}

// The magnitudes, integers below 2^53, as doubles, exactly: the low 52 bits through the
// exponent of 2^52, the top bit added as 2^52 (both parts and their sum are exact).
template <class Doubles, class Words>
Doubles exact_doubles(Words m) {
  constexpr std::uint64_t kTwoTo52Bits = 0x4330000000000000ULL;
  constexpr std::uint64_t kLow52 = (std::uint64_t{1} << 52) - 1;
  const Doubles low = reinterpret_cast<Doubles>((m & kLow52) | kTwoTo52Bits) - 0x1p52;
  const Doubles top = reinterpret_cast<Doubles>((-(m >> 52)) & kTwoTo52Bits);
  return low + top;
}

template <class Ops>
void fill_normal_lanes(std::uint64_t& state, std::uint64_t increment, float* out,
                       std::size_t count) {
  constexpr std::size_t L = Ops::kLanes;
  using Words = typename NormalLaneTypes<L>::Words;
  using Doubles = typename NormalLaneTypes<L>::Doubles;
  using Floats = typename NormalLaneTypes<L>::Floats;

  // Word k of the stream is the outputs of states s_2k (low half) and s_2k+1 (high half).
  Words to_low{}, low_increment{}, to_high{}, high_increment{};
  for (std::size_t l = 0; l < L; ++l) {
    const LcgJump low = lcg_jump(2 * l), high = lcg_jump(2 * l + 1);
    to_low[l] = low.multiplier;
    low_increment[l] = increment * low.increment_factor;
    to_high[l] = high.multiplier;
    high_increment[l] = increment * high.increment_factor;
  }
  // The state after k words, k = 0 ... L.
  std::uint64_t after_multiplier[L + 1], after_increment[L + 1];
  for (std::size_t k = 0; k <= L; ++k) {
    const LcgJump jump = lcg_jump(2 * k);
    after_multiplier[k] = jump.multiplier;
    after_increment[k] = increment * jump.increment_factor;
  }

  constexpr unsigned kAllLanes = (1u << L) - 1;
  std::uint64_t s = state;
  std::size_t i = 0;
  while (i < count) {
    const Words low_states = s * to_low + low_increment;
    const Words high_states = s * to_high + high_increment;
    const Words words = lane_outputs(low_states) | lane_outputs(high_states) << 32;
    const Words layer = words & ziggurat::kLayerMask;
    const Words magnitude = words >> ziggurat::kMagnitudeShift;
    const unsigned fast = Ops::below(magnitude, Ops::gather_bounds(layer));
    const Doubles x = exact_doubles<Doubles>(magnitude) * Ops::gather_widths(layer);
    const Words sign = (words >> ziggurat::kSignBit & 1) << 63;
    const Floats deviates = __builtin_convertvector(
        reinterpret_cast<Doubles>(reinterpret_cast<Words>(x) | sign), Floats);

    // The usual case, every lane on the fast path: the next state does not wait for the test, so
    // the next block's words are computed while this block's table look-ups are under way.
    if (fast == kAllLanes && count - i >= L) [[likely]] {
      __builtin_memcpy(out + i, &deviates, sizeof deviates);
      i += L;
      s = s * after_multiplier[L] + after_increment[L];
      continue;
    }
    const std::size_t wanted = count - i < L ? count - i : L;
    const std::size_t leading = static_cast<std::size_t>(std::countr_one(fast));
    const std::size_t kept = leading < wanted ? leading : wanted;
    for (std::size_t l = 0; l < kept; ++l) out[i + l] = deviates[l];
    i += kept;
    if (kept == wanted) {
      s = s * after_multiplier[kept] + after_increment[kept];
    } else {
      // Lane `kept` missed the fast path: its word is taken, the slow path goes on from there.
      s = s * after_multiplier[kept + 1] + after_increment[kept + 1];
      std::size_t further_words = 0;
      out[i++] = ziggurat::pcg_normal_beyond_fast_path(words[kept], s, increment, further_words);
    }
  }
  state = s;
}

}  // namespace
}  // namespace tolvane::rng
