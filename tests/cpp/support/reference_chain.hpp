// The chain of one (subfault, ray) pair written step by step, one component and one step at a time,
// as the method describes it: the reference the fused passes of the core are tested against.
// Linked into the tests only. Declared in the namespaces of the areas they belong to.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "array.hpp"
#include "radiation.hpp"
#include "radiation_kernels.hpp"
#include "rng/source.hpp"
#include "stoc.hpp"

namespace tolvane::stoc {

// Fills `spectrum` (exactly plan.np2 entries) with one realisation of the target spectrum of the
// last refresh of `shape`, drawing np2 normals from `rng`: the noise, its trend correction, the
// window, the complex forward transform, the normalisation to unit mean-square amplitude over the
// bins 0 ... F - 1 and the scaling to the target amplitude, then the negative frequencies as the
// conjugates of the positive ones. The result is Hermitian; bin 0 is 0 up to rounding.
void stochastic_spectrum(rng::DrawSource& rng, const SpectrumPlan& plan, SpectrumShape& shape,
                         std::span<Complex> spectrum);

// Applies the gains `radiation` (F entries, at least 2) to the non-negative bins of `spectrum`
// (N >= 2F - 2 entries) and to their negative twins, transforms back (complex) and writes the real
// part, scaled by 1/(N * 0.4473) and tapered over the last N/10 samples, into `time_series`
// (N entries).
void radiate_and_invert(std::span<Complex> spectrum, std::span<const float> radiation,
                        std::span<float> time_series);
// The same with the taper factors given (a plan's `taper`, N/10 entries).
void radiate_and_invert(std::span<Complex> spectrum, std::span<const float> radiation,
                        std::span<const float> taper, std::span<float> time_series);

// The fused component chain of the core as one call: shape_and_invert_unscaled, then the scaling
// and taper of InverseScaling in place.
void shape_and_invert(std::span<Complex> spectrum, std::span<const double> amplitude, float amp,
                      std::span<const float> site_gain, std::span<const float> radiation,
                      std::span<const float> taper, std::span<float> time_series);

}  // namespace tolvane::stoc

namespace tolvane::site {

// Multiplies the bins DC .. Nyquist of a spectrum of even length np2 by `gain` (np2/2 + 1
// entries) and overwrites the negative-frequency half with the complex conjugates.
void apply_site_amplification(std::span<Complex> spectrum, std::span<const float> gain);

}  // namespace tolvane::site

namespace tolvane::radiation {

// Gain row of a horizontal component whose direction is `component_rad` (the azimuth offset of the
// component: -pi/2 east, 0 north): the root-mean-square of the projected SH + SV pattern over
// `sample_count` orientations perturbed by up to +-pi/4 each, with the sign of the unperturbed
// projection. Draws 5 * sample_count uniforms from `rng`. `radiation` has one entry per entry of
// `frequency_hz` (Hz).
void horizontal_radiation_spectrum(rng::DrawSource& rng, const RadiationAngles& angles,
                                   std::span<const float> frequency_hz, float component_rad,
                                   std::uint64_t sample_count, std::span<float> radiation);

// Gain row of the vertical component: the theoretical SV * sin(i) at zero frequency, blending
// linearly up to 0.01 Hz into half the mean of |SV * sin(i)| over `sample_count` rays spread
// uniformly in cos(i) over the take-off cone and uniformly in azimuth. `uniform_a` (take-off) and
// `uniform_b` (azimuth) are uniforms in [0, 1), at least `sample_count` each.
void vertical_radiation_spectrum(const RadiationAngles& angles, std::span<const float> frequency_hz,
                                 std::span<const float> uniform_a, std::span<const float> uniform_b,
                                 std::uint64_t sample_count, std::span<float> radiation);

namespace kernels {

// Samples per block of the single-component builders: small enough for stack buffers.
inline constexpr std::size_t kBlockSamples = 64;

// The builders above with the kernels of `set` (those take kernel_sets().active()).
void horizontal_radiation_spectrum(const KernelSet& set, rng::DrawSource& rng,
                                   const RadiationAngles& angles,
                                   std::span<const float> frequency_hz, float component_rad,
                                   std::uint64_t sample_count, std::span<float> radiation);
void vertical_radiation_spectrum(const KernelSet& set, const RadiationAngles& angles,
                                 std::span<const float> frequency_hz,
                                 std::span<const float> uniform_a, std::span<const float> uniform_b,
                                 std::uint64_t sample_count, std::span<float> radiation);

}  // namespace kernels
}  // namespace tolvane::radiation
