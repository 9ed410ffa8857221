// The scalar normal fill, the slow path the vector fills share, and the choice of the fill.
#include "rng/normal_fill.hpp"

#include <array>

#include "rng/pcg.hpp"

namespace tolvane::rng {

#if defined(TOLVANE_X86_KERNELS)
// The vector fills, each in a translation unit of its own built for its instruction set.
extern const NormalFill kAvx2NormalFill;
extern const NormalFill kAvx512NormalFill;
#endif

namespace {

void fill_scalar(std::uint64_t& state, std::uint64_t increment, float* out, std::size_t count) {
  Pcg g = Pcg::at(state, increment);
  for (std::size_t i = 0; i < count; ++i) out[i] = g.normal();
  state = g.state();
}

constexpr NormalFill kScalarNormalFill{"scalar", 1, &fill_scalar};

}  // namespace

namespace ziggurat {
namespace {
// The generator's words, counted.
struct CountedWords {
  Pcg generator;
  std::size_t count = 0;
  std::uint64_t next_word() {
    ++count;
    return generator.next_word();
  }
};
}  // namespace

float pcg_normal_beyond_fast_path(std::uint64_t word, std::uint64_t& state, std::uint64_t increment,
                                  std::size_t& further_words) {
  CountedWords words{Pcg::at(state, increment)};
  const float x = static_cast<float>(beyond_fast_path(word, words));
  state = words.generator.state();
  further_words = words.count;
  return x;
}

bool pcg_wedge_under_curve(std::uint64_t word, std::uint64_t height_word) {
  const std::size_t i = word & kLayerMask;
  const double x = static_cast<double>(word >> kMagnitudeShift) * kLayerTable[i].width;
  return under_curve(x, wedge_height(i, height_word));
}

// Computed here, in the baseline instruction set, at start-up: the vector fills' translation units
// run no code before their CPU has been checked.
const std::array<std::uint8_t, kLayers> kFastBoundTop8 = [] {
  std::array<std::uint8_t, kLayers> top{};
  for (std::size_t i = 0; i < kLayers; ++i) {
    top[i] = static_cast<std::uint8_t>(kLayerTable[i].fast_bound >> (64 - 8 - kMagnitudeShift));
  }
  return top;
}();

const std::array<double, 2 * kLayers> kSignedWidth = [] {
  std::array<double, 2 * kLayers> width{};
  for (std::size_t i = 0; i < kLayers; ++i) {
    width[i] = kLayerTable[i].width;
    width[kLayers + i] = -kLayerTable[i].width;
  }
  return width;
}();
}  // namespace ziggurat

const simd::Registry<NormalFill>& normal_fills() {
  using simd::InstructionSet;
  static const simd::Registry<NormalFill> fills(kScalarNormalFill, {
#if defined(TOLVANE_X86_KERNELS)
    {InstructionSet::Avx2, &kAvx2NormalFill}, {InstructionSet::Avx512Dq, &kAvx512NormalFill},
#endif
  });
  return fills;
}

}  // namespace tolvane::rng
