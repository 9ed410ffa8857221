// SH and SV patterns against their closed forms, and the horizontal and vertical gain rows against
// conical averages computed independently in double precision from the same draws.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "error.hpp"
#include "radiation.hpp"
#include "radiation_kernels.hpp"
#include "reference_chain.hpp"

namespace tolvane::radiation {
namespace {

// Float radians per degree; angles from `degrees` are rounded to float once, and both the code
// under test and the double closed form then see the same rounded values.
constexpr float kDegree = 0.017453292f;
constexpr double kPi = std::numbers::pi;
// A few f32 roundings on coefficients of order 1.
constexpr double kPatternTolerance = 2e-6;
// Averages of 1000 f32 terms (of order 1) against the same averages in double.
constexpr double kAverageTolerance = 1e-5;
// Draws per average: the horizontal reference consumes 5 uniforms per sample (5000 in all), and
// the vertical reference reads this many entries from each uniform row.
constexpr std::uint64_t kSamples = 1000;

// Arguments are in degrees and are only scaled, never wrapped, so angles such as -40 or 400
// degrees reach the code as they are.
RadiationAngles degrees(float strike, float dip, float rake, float azimuth, float takeoff) {
  return {strike * kDegree, dip * kDegree, rake * kDegree, azimuth * kDegree, takeoff * kDegree};
}

// Double-precision SH and SV coefficients that the float pattern is compared against.
struct Closed {
  double sh;
  double sv;
};

// The double-couple coefficients written out from their textbook form.
Closed closed_form(double strike, double dip, double rake, double azimuth, double takeoff) {
  // p is the azimuth measured from strike; every term depends on azimuth and strike only through
  // this difference.
  const double l = rake, d = dip, i = takeoff, p = azimuth - strike;
  using std::cos, std::sin;
  return {
      .sh = cos(l) * cos(d) * cos(i) * sin(p) + cos(l) * sin(d) * sin(i) * cos(2 * p) +
            sin(l) * cos(2 * d) * cos(i) * cos(p) - 0.5 * sin(l) * sin(2 * d) * sin(i) * sin(2 * p),
      .sv = sin(l) * cos(2 * d) * cos(2 * i) * sin(p) - cos(l) * cos(d) * cos(2 * i) * cos(p) +
            0.5 * cos(l) * sin(d) * sin(2 * i) * sin(2 * p) -
            0.5 * sin(l) * sin(2 * d) * sin(2 * i) * (1 + sin(p) * sin(p)),
  };
}

// Widens the float angles of a `RadiationAngles` to double before evaluating, so the reference
// carries no further float rounding.
Closed closed_form(const RadiationAngles& a) {
  return closed_form(a.strike_rad, a.dip_rad, a.rake_rad, a.azimuth_rad, a.takeoff_rad);
}

// Shared by the pattern test and the kernel tests; the last two rows cover a degenerate geometry
// and angles outside their usual ranges.
const std::vector<RadiationAngles> kOrientations = {
    degrees(0, 90, 0, 0, 90),          // vertical strike-slip, broadside
    degrees(30, 45, 90, 75, 120),      // thrust, upgoing ray
    degrees(200, 60, -45, 10, 150),    // oblique normal
    degrees(350, 20, 180, 300, 100),   // shallow dip, rake reversed
    degrees(123, 77, -120, 250, 45),   // downgoing ray
    degrees(0, 0, 0, 0, 0),            // degenerate: horizontal fault, vertical ray
    degrees(-40, 89, 10, 400, 179.5),  // angles outside their usual ranges
};

// Returns the message of an `InternalError` thrown by `call`, or "no error" if it returns
// normally; exceptions of any other type pass through to the test.
template <class F>
std::string internal_error_of(F&& call) {
  try {
    call();
  } catch (const InternalError& e) {
    return e.what();
  }
  return "no error";
}

TEST(RadiationPattern, MatchesTheClosedForms) {
  for (const RadiationAngles& a : kOrientations) {
    const Closed expected = closed_form(a);
    const ShearRadiation pattern = radiation_pattern(a);
    EXPECT_NEAR(pattern.sh, expected.sh, kPatternTolerance) << a.strike_rad << " " << a.dip_rad;
    EXPECT_NEAR(pattern.sv, expected.sv, kPatternTolerance) << a.strike_rad << " " << a.dip_rad;
    // `sv_radiation` must give exactly the same float as the `sv` field, not just a close one.
    EXPECT_EQ(sv_radiation(a), pattern.sv);
  }
}

TEST(RadiationPattern, VerticalStrikeSlipRadiatesPureShBroadside) {
  // Strike 0, dip 90, rake 0, azimuth 0, take-off 90 degrees: the sines and cosines of 0 and 90
  // degrees come out exact, except the cosines of 90 degrees, which only come out near 0 after
  // float rounding.
  const AngleTerms t = AngleTerms::of(degrees(0, 90, 0, 0, 90));
  EXPECT_EQ(t.sin_rake, 0.0f);
  EXPECT_EQ(t.cos_rake, 1.0f);
  EXPECT_EQ(t.sin_dip, 1.0f);
  EXPECT_NEAR(t.cos_dip, 0.0f, 1e-7f);
  EXPECT_EQ(t.sin_takeoff, 1.0f);
  EXPECT_NEAR(t.cos_takeoff, 0.0f, 1e-7f);
  EXPECT_EQ(t.sin_az, 0.0f);
  EXPECT_EQ(t.cos_az, 1.0f);
  // With p = 0 only the cos(l)·sin(d)·sin(i)·cos(2p) term of SH survives, giving 1, and every SV
  // term holds a factor that is zero.
  EXPECT_NEAR(sh_from(t), 1.0f, 1e-7f);
  EXPECT_NEAR(sv_from(t), 0.0f, 1e-7f);
}

// The horizontal conical average from its definition, in double, on the draws of `reference`:
// per sample take-off, azimuth, strike, dip and rake each move by (0.5 - u) * pi/2.
double reference_rms(rng::DrawSource& reference, const RadiationAngles& a, double component_rad) {
  double sum = 0.0;
  for (std::uint64_t n = 0; n < kSamples; ++n) {
    double u[5];
    for (double& x : u) x = reference.uniform();
    // u = 0 moves an angle by +pi/4 and u = 1 by -pi/4, so each angle spreads over ±45 degrees.
    const auto moved = [](double angle, double uniform) {
      return (0.5 - uniform) * kPi / 2 + angle;
    };
    const double azimuth = moved(a.azimuth_rad, u[1]);
    const Closed c = closed_form(moved(a.strike_rad, u[2]), moved(a.dip_rad, u[3]),
                                 moved(a.rake_rad, u[4]), azimuth, moved(a.takeoff_rad, u[0]));
    // Projects onto the component at angle component_rad: sin(component - azimuth)·SH +
    // cos(component - azimuth)·SV, using the perturbed azimuth of this sample.
    const double p =
        c.sh * std::sin(component_rad - azimuth) + c.sv * std::cos(component_rad - azimuth);
    sum += p * p;
  }
  // The root of the mean square, always non-negative; the caller applies the sign.
  return std::sqrt(sum / kSamples);
}

TEST(HorizontalRadiation, FlatRowOfTheSignedRmsOfTheDrawnOrientations) {
  // Two kinds of draw source; each case respawns its own pair from one of them, so both kinds are
  // exercised.
  const rng::DrawSource pcg{rng::Pcg::seed(11)};
  const rng::DrawSource fixture{rng::FixtureDraws::seed(-3)};
  // Float -pi/2, the angle used here for the east component.
  constexpr float kEast = -1.5707964f;
  struct Case {
    const rng::DrawSource& kind;
    RadiationAngles angles;
    float component_rad;
    bool negative;
    const char* why;
  };
  const std::vector<Case> cases = {
      {pcg, degrees(0, 90, 0, 0, 90), kEast, true, "pure SH seen from the east: -1"},
      {pcg, degrees(30, 45, 90, 75, 120), 0.0f, false, "thrust, north component"},
      {fixture, degrees(200, 60, -45, 10, 150), kEast, true, "fixture stream, east component"},
      {fixture, degrees(123, 77, -120, 250, 45), 0.0f, true, "downgoing ray, north component"},
  };
  // Bins across zero frequency and the 0.5 to 2 Hz band: the gain does not depend on them.
  const std::vector<float> frequency_hz = {0.0f, 0.0055f, 0.5f, 1.0f, 1.9f, 2.0f, 25.0f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    constexpr std::uint64_t kSeed = 0x5EEDull;
    // Two streams respawned from the same seed are equal, so the reference below sees exactly the
    // draws that the spectrum consumed.
    rng::DrawSource stream = c.kind.respawn(kSeed);
    rng::DrawSource reference = c.kind.respawn(kSeed);
    std::vector<float> radiation(frequency_hz.size());
    horizontal_radiation_spectrum(stream, c.angles, frequency_hz, c.component_rad, kSamples,
                                  radiation);

    const Closed theory = closed_form(c.angles);
    // Worked case 1: SH = 1, SV = 0, offset = -pi/2 - 0, so projected = sin(-pi/2)·1 = -1 and the
    // expected gain is -rms.
    const double offset = double{c.component_rad} - c.angles.azimuth_rad;
    const double projected = std::sin(offset) * theory.sh + std::cos(offset) * theory.sv;
    // Near zero the float and double projections could disagree in sign, so each case must have a
    // clear sign.
    ASSERT_GT(std::abs(projected), 0.05) << "the case must have a clear sign";
    ASSERT_EQ(projected < 0, c.negative);

    const double rms = reference_rms(reference, c.angles, c.component_rad);
    // The sign comes from the projection of the unperturbed orientation, and the magnitude from
    // the conical rms.
    const double expected = projected < 0 ? -rms : rms;
    EXPECT_NEAR(radiation[0], expected, kAverageTolerance);
    // The horizontal gain is flat: every bin, including 0 Hz and 25 Hz, must equal bin 0 bit for
    // bit.
    for (float gain : radiation) EXPECT_EQ(gain, radiation[0]);
    // The reference consumed 5 × 1000 uniforms; if the spectrum drew more or fewer, the next draws
    // would differ.
    EXPECT_EQ(stream.uniform(), reference.uniform()) << "exactly 5 uniforms per sample drawn";
  }
}

// The stream must advance by exactly 5 uniforms per sample, however the samples split into blocks.
TEST(HorizontalRadiation, BlocksOfAnySizeDrawTheSameStream) {
  // 130 samples: two full blocks of 64 and a short one; the last draw must still line up.
  const rng::DrawSource root{rng::Pcg::seed(2)};
  rng::DrawSource stream = root.respawn(9);
  rng::DrawSource reference = root.respawn(9);
  std::vector<float> frequency_hz = {0.0f, 1.0f}, radiation(2);
  horizontal_radiation_spectrum(stream, degrees(10, 50, 70, 200, 110), frequency_hz, 0.0f, 130,
                                radiation);
  // 5 × 130 = 650 uniforms skip the reference to where the stream should stand after blocks of 64,
  // 64 and 2 samples.
  for (int n = 0; n < 5 * 130; ++n) reference.uniform();
  EXPECT_EQ(stream.uniform(), reference.uniform());
}

// The cone is the take-off ± 40 degrees, clamped to [90, 180] degrees.
TEST(VerticalTakeoffCone, FortyDegreesAroundTheRayWithinTheUpwardHalf) {
  struct Case {
    float takeoff_deg, min_deg, max_deg;
  };
  // 170 gives [130, 180] after clamping the top, 100 gives [90, 140] after clamping the bottom,
  // and 30 gives min 90 (max(-10, 90)) with max 70, left as computed.
  for (const Case& c : {Case{170, 130, 180}, Case{100, 90, 140}, Case{30, 90, 70}}) {
    const TakeoffCone cone = vertical_takeoff_cone(c.takeoff_deg * kDegree);
    EXPECT_NEAR(cone.min_rad / kDegree, c.min_deg, 1e-4) << c.takeoff_deg;
    EXPECT_NEAR(cone.max_rad / kDegree, c.max_deg, 1e-4) << c.takeoff_deg;
  }
}

// One row of kSamples float uniforms from a Pcg seeded with `seed`; rows from different seeds feed
// the take-off and azimuth draws.
std::vector<float> uniform_row(std::uint64_t seed) {
  rng::DrawSource source{rng::Pcg::seed(seed)};
  std::vector<float> row(kSamples);
  source.fill_uniform(row);
  return row;
}

// Half the mean of |SV * sin(i')| over the cone, in double: i' uniform in cos(i') between the
// cone's bounds (ua = 0 at the lower bound), azimuth uniform over the circle.
double reference_vertical_average(const RadiationAngles& a, const std::vector<float>& ua,
                                  const std::vector<float>& ub) {
  // The same clamped ±40 degree bounds that the cone test expects.
  const double low = std::max(a.takeoff_rad - 40 * kPi / 180, kPi / 2);
  const double high = std::min(a.takeoff_rad + 40 * kPi / 180, kPi);
  double sum = 0.0;
  for (std::size_t n = 0; n < kSamples; ++n) {
    // Interpolates cos(take-off) linearly: ua = 0 gives the lower bound and ua = 1 the upper, so
    // the take-off is uniform in cos(i').
    const double takeoff = std::acos(ua[n] * std::cos(high) + (1 - ua[n]) * std::cos(low));
    const double azimuth = ub[n] * 2 * kPi;
    sum += std::abs(closed_form(a.strike_rad, a.dip_rad, a.rake_rad, azimuth, takeoff).sv *
                    std::sin(takeoff));
  }
  // Half the mean of the absolute values, matching the definition given above.
  return sum / kSamples * 0.5;
}

// Bin 0 holds SV·sin(i) of the ray itself; above the blend the gain is the conical average, and
// within the blend it is a mix of the two.
TEST(VerticalRadiation, TheoreticalAtZeroFrequencyBlendingIntoTheConicalAverage) {
  const std::vector<float> ua = uniform_row(21), ub = uniform_row(22);
  // 0.001 and 0.01 Hz are the ends of the blend, 0.0055 Hz its midpoint.
  const std::vector<float> frequency_hz = {0.0f, 0.001f, 0.0055f, 0.01f, 0.05f, 12.0f};
  for (const RadiationAngles& a : {degrees(30, 45, 90, 75, 120), degrees(200, 60, -45, 10, 150),
                                   degrees(123, 77, -120, 250, 45)}) {
    std::vector<float> radiation(frequency_hz.size());
    vertical_radiation_spectrum(a, frequency_hz, ua, ub, kSamples, radiation);
    // Zero-frequency reference: SV of the unperturbed orientation times the sine of its take-off.
    const double theoretical = closed_form(a).sv * std::sin(double{a.takeoff_rad});
    const double conical = reference_vertical_average(a, ua, ub);
    EXPECT_NEAR(radiation[0], theoretical, kPatternTolerance);
    // 0.001 Hz is the lower end of the blend, where the gain is still exactly the zero-frequency
    // value.
    EXPECT_EQ(radiation[1], radiation[0]);
    // 0.0055 Hz is halfway between 0.001 and 0.01 Hz, so the expected gain weighs both values by
    // one half.
    EXPECT_NEAR(radiation[2], (theoretical + conical) / 2, kAverageTolerance);
    EXPECT_NEAR(radiation[3], conical, kAverageTolerance);
    EXPECT_NEAR(radiation[4], conical, kAverageTolerance);
    // Past the blend the gain is flat: 12 Hz must equal 0.05 Hz exactly.
    EXPECT_EQ(radiation[5], radiation[4]);
  }
}

// The gains depend only on the angles and the values of the rows: an earlier call with other
// angles must not change a later result.
TEST(VerticalRadiation, SameRowsSameGainsWhateverTheOrder) {
  const std::vector<float> ua = uniform_row(5), ub = uniform_row(6);
  const std::vector<float> ua_copy = ua, ub_copy = ub;
  const std::vector<float> frequency_hz = {0.0f, 0.004f, 3.0f};
  const RadiationAngles first = degrees(30, 45, 90, 75, 120), second = degrees(0, 90, 0, 0, 95);
  const auto gains = [&](const RadiationAngles& a, const std::vector<float>& rows_a,
                         const std::vector<float>& rows_b) {
    std::vector<float> radiation(frequency_hz.size());
    vertical_radiation_spectrum(a, frequency_hz, rows_a, rows_b, kSamples, radiation);
    return radiation;
  };
  const std::vector<float> first_alone = gains(first, ua, ub);
  const std::vector<float> second_then = gains(second, ua, ub);
  EXPECT_EQ(gains(first, ua_copy, ub_copy), first_alone);
  EXPECT_EQ(gains(second, ua_copy, ub_copy), second_then);
}

// Gains of the scalar reference and of a vector kernel set differ only through the last bits of
// their sines, cosines and arc cosines: a few units in the last place of the row's largest gain
// (the blend of the vertical row mixes two gains of that size and can cancel to a smaller one).
constexpr int kKernelUlps = 8;

// How far `got` is from `expected`, in units in the last place of the row's largest magnitude.
double row_ulps_apart(const std::vector<float>& got, const std::vector<float>& expected) {
  // Scaling by the largest expected magnitude keeps a small or cancelled bin from turning a tiny
  // absolute error into many ulps.
  float largest = 0.0f;
  for (const float g : expected) largest = std::max(largest, std::abs(g));
  // Example: for a largest gain of 1.0f the ulp is 2^-23, about 1.19e-7, so 8 ulps allow about
  // 9.5e-7.
  const double ulp = std::nextafter(largest, INFINITY) - largest;
  double worst = 0.0;
  for (std::size_t b = 0; b < got.size(); ++b) {
    worst = std::max(worst, std::abs(double{got[b]} - expected[b]) / ulp);
  }
  return worst;
}

// Horizontal and vertical rows from every runnable kernel set must stay within kKernelUlps of the
// scalar set, and must consume the same draws.
TEST(RadiationKernels, EveryRunnableSetAgreesWithTheScalarReference) {
  const kernels::KernelSet& reference = kernels::kernel_sets().scalar();
  // The scalar set is expected first among the runnable sets, and the active set last.
  ASSERT_EQ(kernels::kernel_sets().runnable().front(), &reference);
  EXPECT_EQ(&kernels::kernel_sets().active(), kernels::kernel_sets().runnable().back());
  std::vector<RadiationAngles> orientations = kOrientations;
  rng::DrawSource angle_draws{rng::Pcg::seed(77)};
  // Adds 40 drawn orientations: strike 0–360, dip 0–90, rake −180–180, azimuth 0–360, and take-off
  // 90–180 degrees, or 30–120 degrees when n is a multiple of 4.
  for (int n = 0; n < 40; ++n) {
    float u[5];
    for (float& x : u) x = angle_draws.uniform();
    // Every fourth ray goes down, the others up.
    orientations.push_back(degrees(360 * u[0], 90 * u[1], 360 * u[2] - 180, 360 * u[3],
                                   90 + 90 * u[4] - (n % 4 == 0 ? 60 : 0)));
  }
  const std::vector<float> ua = uniform_row(31), ub = uniform_row(32);
  const std::vector<float> frequency_hz = {0.0f, 0.0055f, 2.0f};
  const rng::DrawSource root{rng::Pcg::seed(3)};
  for (const kernels::KernelSet* set : kernels::kernel_sets().runnable()) {
    SCOPED_TRACE(set->name);
    // 1000 samples as in a run; 130 and 7 leave a last block, and a last vector, part full.
    for (const std::uint64_t samples : {kSamples, std::uint64_t{130}, std::uint64_t{7}}) {
      for (std::size_t k = 0; k < orientations.size(); ++k) {
        const RadiationAngles& a = orientations[k];
        std::vector<float> got(frequency_hz.size()), expected(frequency_hz.size());
        for (const float component_rad : {-1.5707964f, 0.0f}) {
          // Both streams are respawned from `k`, so the kernel set and the scalar reference start
          // from identical draws.
          rng::DrawSource stream = root.respawn(k), reference_stream = root.respawn(k);
          kernels::horizontal_radiation_spectrum(*set, stream, a, frequency_hz, component_rad,
                                                 samples, got);
          kernels::horizontal_radiation_spectrum(reference, reference_stream, a, frequency_hz,
                                                 component_rad, samples, expected);
          EXPECT_LE(row_ulps_apart(got, expected), kKernelUlps) << k << " " << samples;
          EXPECT_EQ(stream.uniform(), reference_stream.uniform()) << "the same draws consumed";
        }
        // The vertical row takes no stream; both calls read the same ua and ub rows.
        kernels::vertical_radiation_spectrum(*set, a, frequency_hz, ua, ub, samples, got);
        kernels::vertical_radiation_spectrum(reference, a, frequency_hz, ua, ub, samples, expected);
        EXPECT_LE(row_ulps_apart(got, expected), kKernelUlps) << k << " " << samples;
      }
    }
  }
}

// One `arrival_radiation` call must fill the two horizontal rows and the vertical row exactly as
// three separate builder calls would.
TEST(RadiationKernels, ArrivalGainsEqualTheThreeBuildersInTurn) {
  const std::vector<float> ua = uniform_row(41), ub = uniform_row(42);
  const std::vector<float> frequency_hz = {0.0f, 0.0055f, 2.0f};
  const std::array<float, 2> components = {-1.5707964f, 0.0f};
  const rng::DrawSource root{rng::Pcg::seed(4)};
  for (const kernels::KernelSet* set : kernels::kernel_sets().runnable()) {
    SCOPED_TRACE(set->name);
    for (const std::uint64_t samples : {kSamples, std::uint64_t{130}, std::uint64_t{7}}) {
      // A single scratch sized for `samples` is reused across all orientations, so nothing may
      // carry over from one orientation to the next.
      RadiationScratch scratch(samples);
      for (std::size_t k = 0; k < kOrientations.size(); ++k) {
        const RadiationAngles& a = kOrientations[k];
        rng::DrawSource stream = root.respawn(k), reference = root.respawn(k);
        std::vector<std::vector<float>> got(3, std::vector<float>(frequency_hz.size()));
        std::vector<std::vector<float>> expected = got;
        // The `reference` stream is drawn for the north-east pair in component order, east first,
        // then north, matching the order in which `arrival_radiation` is expected to draw.
        kernels::arrival_radiation(*set, stream, a, frequency_hz, components, ua, ub, samples,
                                   scratch, {got[0], got[1], got[2]});
        for (std::size_t c = 0; c < 2; ++c) {
          kernels::horizontal_radiation_spectrum(*set, reference, a, frequency_hz, components[c],
                                                 samples, expected[c]);
        }
        kernels::vertical_radiation_spectrum(*set, a, frequency_hz, ua, ub, samples, expected[2]);
        // The same kernel set is used on both sides, so the results must be equal exactly, not
        // within ulps.
        EXPECT_EQ(got, expected) << k << " " << samples;
        EXPECT_EQ(stream.uniform(), reference.uniform()) << "the same draws consumed";
      }
    }
  }
}

// The compact `ArrivalGains` must expand to the same values as the rows that `arrival_radiation`
// writes.
TEST(RadiationKernels, ArrivalGainsAreTheValuesOfTheArrivalRows) {
  const std::vector<float> ua = uniform_row(43), ub = uniform_row(44);
  // Bins at zero frequency, in the blend, at its upper end and above it.
  const std::vector<float> frequency_hz = {0.0f, 0.0055f, 0.01f, 0.0195f, 2.0f};
  const std::array<float, 2> components = {-1.5707964f, 0.0f};
  const rng::DrawSource root{rng::Pcg::seed(5)};
  for (const kernels::KernelSet* set : kernels::kernel_sets().runnable()) {
    SCOPED_TRACE(set->name);
    for (const std::uint64_t samples : {kSamples, std::uint64_t{7}}) {
      RadiationScratch scratch(samples);
      for (std::size_t k = 0; k < kOrientations.size(); ++k) {
        rng::DrawSource stream = root.respawn(k), twin = root.respawn(k);
        std::vector<std::vector<float>> rows(3, std::vector<float>(frequency_hz.size()));
        kernels::arrival_radiation(*set, stream, kOrientations[k], frequency_hz, components, ua, ub,
                                   samples, scratch, {rows[0], rows[1], rows[2]});
        // Computes the gains without frequency rows, from a twin stream at the same starting
        // point.
        const ArrivalGains gains = kernels::arrival_gains(*set, twin, kOrientations[k], components,
                                                          ua, ub, samples, scratch);
        EXPECT_EQ(stream.uniform(), twin.uniform()) << "the same draws consumed";
        std::vector<float> vertical(frequency_hz.size());
        gains.vertical_row(frequency_hz, vertical);
        EXPECT_EQ(vertical, rows[2]) << k;
        for (std::size_t bin = 0; bin < frequency_hz.size(); ++bin) {
          EXPECT_EQ(rows[0][bin], gains.horizontal[0]) << k << " " << bin;
          EXPECT_EQ(rows[1][bin], gains.horizontal[1]) << k << " " << bin;
          // With these bins `vertical_blend_bins` is 3 (0, 0.0055 and 0.01 Hz), so only 0.0195 and
          // 2 Hz must equal the conical gain exactly.
          if (bin >= vertical_blend_bins(frequency_hz)) {
            EXPECT_EQ(rows[2][bin], gains.vertical_conical) << k << " " << bin;
          }
        }
        // Bin 0 is 0 Hz, where the vertical row holds the theoretical gain.
        EXPECT_EQ(rows[2][0], gains.vertical_theoretical) << k;
      }
    }
  }
}

// Counts the bins from the start whose frequency is at most 0.01 Hz: 0.01 counts, 0.0101 does not,
// an empty row gives 0, and a row starting above 0.01 Hz also gives 0.
TEST(VerticalRadiation, BlendBinsEndAtTheLastFrequencyAtOrBelowOneHundredthHz) {
  const std::vector<std::pair<std::vector<float>, std::size_t>> cases = {
      {{}, 0},
      {{0.0f}, 1},
      {{0.0f, 0.005f, 0.01f, 0.0101f, 0.02f}, 3},
      {{0.0f, 0.0195f, 0.039f}, 1},
      {{0.02f, 0.03f}, 0},
  };
  for (const auto& [frequency_hz, blended] : cases) {
    EXPECT_EQ(vertical_blend_bins(frequency_hz), blended) << frequency_hz.size();
  }
}

TEST(RadiationGains, MalformedRowsAreInternalErrors) {
  const RadiationAngles a = degrees(30, 45, 90, 75, 120);
  // All-zero frequencies and rows; each short vector is one entry too short, which gives the 4 and
  // 999 in the messages.
  const std::vector<float> frequency_hz(5), rows(kSamples), short_rows(kSamples - 1);
  std::vector<float> radiation(5), short_radiation(4);
  rng::DrawSource stream{rng::Pcg::seed(1)};
  EXPECT_EQ(internal_error_of([&] {
              horizontal_radiation_spectrum(stream, a, frequency_hz, 0.0f, kSamples,
                                            short_radiation);
            }),
            "a radiation row of 4 bins for 5 frequencies");
  EXPECT_EQ(internal_error_of([&] {
              vertical_radiation_spectrum(a, frequency_hz, rows, rows, kSamples, short_radiation);
            }),
            "a radiation row of 4 bins for 5 frequencies");
  // Undersized take-off (first) and azimuth (second) rows are reported separately, each naming its
  // own row.
  EXPECT_EQ(internal_error_of([&] {
              vertical_radiation_spectrum(a, frequency_hz, short_rows, rows, kSamples, radiation);
            }),
            "the take-off row holds 999 uniforms for 1000 samples");
  EXPECT_EQ(internal_error_of([&] {
              vertical_radiation_spectrum(a, frequency_hz, rows, short_rows, kSamples, radiation);
            }),
            "the azimuth row holds 999 uniforms for 1000 samples");
}

}  // namespace
}  // namespace tolvane::radiation
