// S-wave radiation of a double couple and the gains it puts on each component's spectrum.
//
// The theoretical SH and SV coefficients follow from the fault orientation and the ray's azimuth
// and take-off angle. Real sources are not that regular, so the gains use a conical average: the
// root-mean-square of the pattern over randomly perturbed orientations for the horizontal
// components, and the mean magnitude over a cone of take-off angles for the vertical one.
//
// Notation: lambda rake, delta dip, i take-off angle (from the downward vertical, > pi/2 leaves
// upward), phi = azimuth - strike (azimuths clockwise from north). All angles in radians, all
// arithmetic in single precision.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "rng/source.hpp"

namespace tolvane::radiation {

// Fault orientation and ray direction of one arrival, radians.
struct RadiationAngles {
  float strike_rad;
  float dip_rad;
  float rake_rad;
  float azimuth_rad;  // of the station seen from the subfault
  float takeoff_rad;  // of the ray at the source, from the downward vertical
};

// Sines and cosines of rake, dip, take-off and phi = azimuth - strike.
struct AngleTerms {
  float sin_rake;
  float cos_rake;
  float sin_dip;
  float cos_dip;
  float sin_takeoff;
  float cos_takeoff;
  float sin_az;  // sin(phi)
  float cos_az;  // cos(phi)

  static AngleTerms of(RadiationAngles angles);
};

// SH and SV radiation coefficients (dimensionless, at most 1 in magnitude for SH).
struct ShearRadiation {
  float sh;
  float sv;
};

// cl*cd*ci*sphi + cl*sd*si*cos2phi + sl*cos2delta*ci*cphi - sl*sin2delta*si*sin2phi/2.
float sh_from(const AngleTerms& t);
// sl*cos2delta*cos2i*sphi - cl*cd*cos2i*cphi + cl*sd*sin2i*sin2phi/2
// - sl*sin2delta*sin2i*(1 + sphi^2)/2.
float sv_from(const AngleTerms& t);

ShearRadiation radiation_pattern(const RadiationAngles& angles);
float sv_radiation(const RadiationAngles& angles);

// Work rows of arrival_radiation, for `sample_count` samples per average.
struct RadiationScratch {
  explicit RadiationScratch(std::uint64_t sample_count);
  std::vector<float> uniforms;  // the draws of both horizontal averages, by position
  std::vector<float> values;    // the projections and magnitudes of the three averages
};

// The gain rows of one arrival's three components. radiation[0] and radiation[1] are the gains of
// the horizontal components whose directions are `component_rad[0]` and `component_rad[1]` (the
// azimuth offset of the component: -pi/2 east, 0 north): the root-mean-square of the projected
// SH + SV pattern over `sample_count` orientations perturbed by up to +-pi/4 each, with the sign
// of the unperturbed projection, drawing 5 * sample_count uniforms from `rng` for each, in that
// order. radiation[2] is the gain of the vertical component: the theoretical SV * sin(i) at zero
// frequency, blending linearly up to 0.01 Hz into half the mean of |SV * sin(i)| over
// `sample_count` rays spread uniformly in cos(i) over the take-off cone and uniformly in azimuth,
// from `uniform_a` (take-off) and `uniform_b` (azimuth), uniforms in [0, 1) of at least
// `sample_count` entries each. The three averages are summed side by side, each in its own sample
// order. Every row has one entry per entry of `frequency_hz` (Hz).
void arrival_radiation(rng::DrawSource& rng, const RadiationAngles& angles,
                       std::span<const float> frequency_hz,
                       const std::array<float, 2>& component_rad, std::span<const float> uniform_a,
                       std::span<const float> uniform_b, std::uint64_t sample_count,
                       RadiationScratch& scratch, const std::array<std::span<float>, 3>& radiation);

// The gains of one arrival's three components as arrival_radiation computes them, before they
// are spread over rows of bins: the horizontal gains are one value at every frequency, and the
// vertical gain differs from its conical value only at 0.01 Hz and below.
struct ArrivalGains {
  std::array<float, 2> horizontal;  // the gain of each horizontal component, at every frequency
  float vertical_theoretical;       // SV * sin(i) of the ray, the vertical gain up to 0.001 Hz
  float vertical_conical;           // the vertical gain above 0.01 Hz (and at a NaN frequency)

  // The vertical gain at each entry of `frequency_hz` (Hz), into `radiation` of the same length.
  void vertical_row(std::span<const float> frequency_hz, std::span<float> radiation) const;
};

// The gains of arrival_radiation for the same arguments and the same draws, without the rows.
ArrivalGains arrival_gains(rng::DrawSource& rng, const RadiationAngles& angles,
                           const std::array<float, 2>& component_rad,
                           std::span<const float> uniform_a, std::span<const float> uniform_b,
                           std::uint64_t sample_count, RadiationScratch& scratch);

// The leading entries of a non-decreasing row of frequencies (Hz) up to the last one at or below
// 0.01 Hz: past them the vertical gain is ArrivalGains::vertical_conical.
std::size_t vertical_blend_bins(std::span<const float> frequency_hz);

// Take-off range of the vertical average: +-40 degrees around the ray, clipped to the upward half
// (pi/2 to pi). For a downgoing ray the clipped bounds cross (max_rad < min_rad); the samples
// then fall between the cosines of the two.
struct TakeoffCone {
  float min_rad;
  float max_rad;
};
TakeoffCone vertical_takeoff_cone(float takeoff_rad);

}  // namespace tolvane::radiation
