// Kernels of the conical radiation averages: what each computes, the sets of them per instruction
// set and the choice among them, the gains the averages give, and arrival_radiation with a given
// kernel set for tests that compare the sets.
//
// The scalar set calls the C library and is the reference. The vector sets (radiation_<set>.cpp)
// evaluate the same expressions in the same order over 4, 8 or 16 lanes with SLEEF's 1.0-ulp
// functions (simd_math_<set>.hpp), so they differ from the reference only by those functions'
// last bits. The set in use is chosen once per process from the CPU's features (simd.hpp).
//
// Both averages evaluate the radiation pattern on runs of samples and then sum the values one by
// one in sample order, so a kernel only decides how the values of a run are computed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "radiation.hpp"
#include "rng/source.hpp"
#include "simd.hpp"

namespace tolvane::radiation::kernels {

// Uniforms per horizontal sample, in draw order: take-off, azimuth, strike, dip, rake.
inline constexpr std::size_t kUniformsPerSample = 5;

// The horizontal kernel (HorizontalKernel below): projections[s], s < count, is the SH + SV
// pattern of the orientation perturbed by the five uniforms of sample s, projected onto the
// horizontal component at `component_rad`. `uniforms` holds them by position
// (DrawSource::fill_uniform_grouped): draw j of sample s at j * count + s.
void horizontal_projections(const RadiationAngles& angles, float component_rad,
                            const float* uniforms, std::size_t count, float* projections);

// What the samples of one vertical average share: the rake and dip terms, the strike and the
// cosines of the take-off cone's bounds.
struct VerticalFault {
  float sin_rake;
  float cos_rake;
  float sin_dip;
  float cos_dip;
  float strike_rad;
  float cos_min;  // cosine of the cone's lower take-off bound
  float cos_max;  // cosine of its upper bound
};

// The vertical kernel (VerticalKernel below): magnitudes[s], s < count, is |SV * sin(i')| for the
// take-off i' = acos(ua * cos_max + (1 - ua) * cos_min) and the azimuth ub * 2 pi.
void vertical_magnitudes(const VerticalFault& fault, const float* uniform_a, const float* uniform_b,
                         std::size_t count, float* magnitudes);

// These two, with the C library's functions, are the reference kernels of kernel_sets().scalar().

using HorizontalKernel = void (*)(const RadiationAngles& angles, float component_rad,
                                  const float* uniforms, std::size_t count, float* projections);
using VerticalKernel = void (*)(const VerticalFault& fault, const float* uniform_a,
                                const float* uniform_b, std::size_t count, float* magnitudes);

struct KernelSet {
  const char* name;
  std::size_t lanes;
  HorizontalKernel horizontal;
  VerticalKernel vertical;
};

// The kernel sets this CPU runs; the scalar one is the C library's, the reference.
const simd::Registry<KernelSet>& kernel_sets();

// The gain of a horizontal component whose direction is `component_rad`: the root-mean-square
// of the projected pattern over the samples, with the sign of the unperturbed projection. The
// blend weight towards the conical gain is 1 at every frequency, so the row is flat.
class HorizontalGain {
 public:
  HorizontalGain(const ShearRadiation& theoretical, const RadiationAngles& angles,
                 float component_rad);
  // The gain at every frequency from the sum of the squared projections of `sample_count` samples.
  float gain(float sum_of_squares, std::uint64_t sample_count) const;
  // Every entry of `radiation` set to that gain.
  void fill(float sum_of_squares, std::uint64_t sample_count, std::span<float> radiation) const;

 private:
  float polarity_;
  float theoretical_gain_;
};

// The vertical gain: theoretical SV * sin(i) at zero frequency, blending into half the conical
// mean of |SV * sin(i)| between 0.001 and 0.01 Hz.
class VerticalGain {
 public:
  explicit VerticalGain(const RadiationAngles& angles);
  // The same from the angles' sines and cosines, `terms` = AngleTerms::of(angles).
  VerticalGain(const RadiationAngles& angles, const AngleTerms& terms);
  const VerticalFault& fault() const { return fault_; }
  float theoretical_gain() const { return theoretical_gain_; }
  // The gain above 0.01 Hz from the sum of the magnitudes of `sample_count` samples.
  static float conical_gain(float sum_of_magnitudes, std::uint64_t sample_count);
  // radiation[k] at frequency_hz[k] from the sum of the magnitudes of `sample_count` samples.
  void fill(float sum_of_magnitudes, std::uint64_t sample_count,
            std::span<const float> frequency_hz, std::span<float> radiation) const;

 private:
  float theoretical_gain_;
  VerticalFault fault_;
};

// Internal assertions: a gain row has one entry per frequency; the vertical average's rows hold
// `sample_count` uniforms each.
void ensure_row_matches(std::span<const float> frequency_hz, std::span<float> radiation);
void ensure_rows_hold(std::span<const float> uniform_a, std::span<const float> uniform_b,
                      std::uint64_t sample_count);

// The gains of one arrival's three components with the kernels of `set` (arrival_radiation and
// arrival_gains of radiation.hpp take kernel_sets().active()).
ArrivalGains arrival_gains(const KernelSet& set, rng::DrawSource& rng,
                           const RadiationAngles& angles, const std::array<float, 2>& component_rad,
                           std::span<const float> uniform_a, std::span<const float> uniform_b,
                           std::uint64_t sample_count, RadiationScratch& scratch);
void arrival_radiation(const KernelSet& set, rng::DrawSource& rng, const RadiationAngles& angles,
                       std::span<const float> frequency_hz,
                       const std::array<float, 2>& component_rad, std::span<const float> uniform_a,
                       std::span<const float> uniform_b, std::uint64_t sample_count,
                       RadiationScratch& scratch, const std::array<std::span<float>, 3>& radiation);

}  // namespace tolvane::radiation::kernels
