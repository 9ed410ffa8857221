// Spectrum plans and their lengths, the target amplitude and window, the random spectrum and its
// inversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "array.hpp"
#include "error.hpp"
#include "fft.hpp"
#include "fixtures.hpp"
#include "reference_chain.hpp"
#include "rng/source.hpp"
#include "site.hpp"
#include "stoc.hpp"

namespace tolvane::stoc {
namespace {

using fixtures::expect_internal_error;

// Bin 0 has frequency 0, so its log is negative infinity, and 0 raised to a negative exponent is
// positive infinity; the plan tests expect both.
constexpr float kInf = std::numeric_limits<float>::infinity();
// NaN serves three ways here: as an unusable window length, as a fill that makes any unwritten
// envelope entry fail a vector comparison (NaN never equals itself), and as a value that no fmax
// can match.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// 8 samples of 0.125 s span 1 s, so bins are 1 Hz apart and 8 / 2 + 1 = 5 bins run from 0 to 4 Hz.
// The path exponent is f^(1 − 0.6), so bin 4 gives 4^0.4 ≈ 1.7411. Envelope power 4 is time 4 ×
// 0.125 = 0.5 s raised to the window exponent of eps 0.2 and eta 0.05, about 1.2531.
TEST(SpectrumPlan, ArraysForEightSamplesAtOneEighthSecond) {
  const SpectrumPlan plan(8, 0.125f, 0.6f, 0.2f, 0.05f);
  EXPECT_EQ(plan.np2, 8u);
  EXPECT_EQ(plan.fold_count, 5u);
  EXPECT_EQ(plan.frequency_hz, (std::vector<float>{0, 1, 2, 3, 4}));
  EXPECT_EQ(plan.log_frequency_hz[0], -kInf);
  EXPECT_EQ(plan.log_frequency_hz[1], 0.0f);
  EXPECT_FLOAT_EQ(plan.log_frequency_hz[4], std::log(4.0f));
  EXPECT_EQ(plan.path_exponent[0], 0.0f);
  EXPECT_EQ(plan.path_exponent[1], 1.0f);
  EXPECT_NEAR(plan.path_exponent[4], 1.7411, 1e-4);
  ASSERT_EQ(plan.envelope_power.size(), 8u);
  EXPECT_EQ(plan.envelope_power[0], 0.0f);
  EXPECT_NEAR(plan.envelope_power[4], std::pow(0.5, 1.2531), 1e-4);
}

// Bin 0 holds 0^(1 − q): 0^0.4 = 0 for q 0.6, 0^0 = 1 for q 1, and 0^−0.5 = infinity for q 1.5.
TEST(SpectrumPlan, ZeroFrequencyPowerFollowsTheSignOfTheExponent) {
  const std::pair<float, float> cases[] = {{0.6f, 0.0f}, {1.0f, 1.0f}, {1.5f, kInf}};
  for (auto [q_exponent, bin0] : cases) {
    EXPECT_EQ(SpectrumPlan(8, 0.125f, q_exponent, 0.2f, 0.05f).path_exponent[0], bin0)
        << q_exponent;
  }
}

// window_exponent takes eps first and eta second, the same order as the last two arguments of the
// plan constructor.
TEST(SpectrumPlan, WindowExponentOfTheStandardWindow) {
  // -0.2 ln 0.05 = 0.59915 over (ln 0.2 - 1) 0.2 + 1 = 0.47811.
  EXPECT_NEAR(window_exponent(0.2f, 0.05f), 0.59915 / 0.47811, 1e-4);
}

// Lengths 0 and 1 cover an empty and a single-sample plan, and 3 and 15 cover odd ones; each is
// refused with a message that carries the length.
TEST(SpectrumPlan, OddOrShortLengthsAreInternalErrors) {
  for (std::uint64_t np2 : {0u, 1u, 3u, 15u}) {
    expect_internal_error(
        [&] { SpectrumPlan(np2, 0.01f, 0.6f, 0.2f, 0.05f); },
        format("a spectrum plan needs an even length of at least 2, got {}", np2));
  }
}

// The cases pin the rounding. A 10 s window at 0.01 s is 1000 samples and gives 2048, and 1 s is
// 100 samples and gives 224. A zero or NaN window, or a negative interval, falls back to the
// minimum length 2. 3e18 one-second samples give 3 · 2^61 without overflowing 64 bits.
TEST(SpectrumPlan, LengthForAWindow) {
  struct Case {
    float window_s, dt;
    std::uint64_t length;
  };
  const Case cases[] = {
      {10.0f, 0.01f, 2048}, {0.0f, 0.01f, 2},   {kNaN, 0.01f, 2},
      {10.0f, -0.01f, 2},   {1.0f, 0.01f, 224}, {3e18f, 1.0f, std::uint64_t{3} << 61},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SpectrumPlan::length_for(c.window_s, c.dt), c.length) << c.window_s << " " << c.dt;
  }
  // A zero sample interval saturates the request past every admissible length.
  EXPECT_THROW(SpectrumPlan::length_for(10.0f, 0.0f), InternalError);
}

// The samples left include the start sample itself, so a start of 4000 in 4096 leaves 4096 − 4000
// + 1 = 97. A start at or below 1 leaves the whole record, so the window's own 2048 applies. A
// 50-sample record caps the length at 112, and a start on or past the last sample yields the
// minimum 2.
TEST(SpectrumPlan, LengthForAnArrivalIsCappedByTheRestOfTheRecord) {
  struct Case {
    std::int32_t start_sample;
    std::uint64_t ndata, length;
  };
  const Case cases[] = {
      {4000, 4096, 224},  // 97 samples left: good_length(194)
      {1, 4096, 2048},   {0, 4096, 2048}, {-5, 4096, 2048}, {1, 50, 112},
      {0, 50, 112},      {4097, 4096, 2}, {5000, 4096, 2},  {4096, 4096, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SpectrumPlan::length_for_arrival(10.0f, 0.01f, c.start_sample, c.ndata), c.length)
        << c.start_sample << " " << c.ndata;
  }
}

// for_length builds a plan on the first request for a length and returns that same object
// afterwards. The 64-point plan keeps its address after the 80-point one is added, so references
// that callers hold survive later insertions.
TEST(PlanCache, BuildsEachLengthOnce) {
  PlanCache cache(0.01f, 0.6f, 0.2f, 0.05f);
  EXPECT_EQ(cache.plan_count(), 0u);
  const SpectrumPlan& first = cache.for_length(64);
  EXPECT_EQ(&cache.for_length(64), &first);
  EXPECT_EQ(cache.plan_count(), 1u);
  const SpectrumPlan& other = cache.for_length(80);
  EXPECT_EQ(other.np2, 80u);
  EXPECT_EQ(cache.plan_count(), 2u);
  EXPECT_EQ(&cache.for_length(64), &first);
  EXPECT_EQ(first.np2, 64u);
  // A cached plan is built from the cache's dt, q exponent, eps and eta, so its first frequency
  // step matches a plan built directly from those values.
  EXPECT_EQ(first.frequency_hz[1], SpectrumPlan(64, 0.01f, 0.6f, 0.2f, 0.05f).frequency_hz[1]);
}

// A strike-slip subevent 20 km away in a crust of 3.5 km/s and 2.8 g/cm^3.
constexpr RayPath kPath{.distance_km = 20.0f,
                        .window_s = 10.0f,
                        .shear_velocity_km_s = 3.5f,
                        .density_g_cm3 = 2.8f,
                        .corner_frequency_hz = 1.0f,
                        .subevent_moment = 1e22f,
                        .moment_scale = 4.0f,
                        .fmax_hz = 1000.0f,
                        .qbar = 0.0f};
// A kappa of 0 leaves the high-cut to fmax (1000 Hz on kPath) instead of the kappa exponential.
constexpr SourceModel kModel{.dt = 0.01f, .window_eps = 0.2f, .window_eta = 0.05f, .kappa_s = 0.0f};
// The path exponent is f^(1 − 0.6) = f^0.4; the amplitude test uses the same value in its
// diminution.
constexpr float kQExponent = 0.6f;

// length_for(10 s, 0.01 s) gives 2048 points. Bins are then 1 / 20.48 s ≈ 0.0488 Hz apart, and the
// last of the 1025 bins is 50 Hz.
SpectrumPlan standard_plan() {
  return SpectrumPlan(SpectrumPlan::length_for(kPath.window_s, kModel.dt), kModel.dt, kQExponent,
                      kModel.window_eps, kModel.window_eta);
}

// A new shape holds zeros at the requested capacity and dt 0; refresh sets dt from the model.
TEST(SpectrumShape, WithCapacityIsZeroFilled) {
  const SpectrumShape shape = SpectrumShape::with_capacity(6);
  EXPECT_EQ(shape.envelope, std::vector<float>(6, 0.0f));
  EXPECT_EQ(shape.amplitude, std::vector<double>(6, 0.0));
  EXPECT_EQ(shape.deviates, std::vector<float>(6, 0.0f));
  EXPECT_EQ(shape.dt, 0.0f);
}

// The squared envelope, summed with weight dt, must integrate to 1 over the 2048 samples. Its
// largest sample must lie within one sample of eps × window = 0.2 × 10 s = 2 s, which is sample
// 200.
TEST(SpectrumShape, EnvelopeHasUnitEnergyAndPeaksAtEpsilonTimesT) {
  const SpectrumPlan plan = standard_plan();
  ASSERT_EQ(plan.np2, 2048u);
  SpectrumShape shape = SpectrumShape::with_capacity(plan.np2);
  shape.refresh(plan, kModel, kPath);
  EXPECT_EQ(shape.dt, kModel.dt);
  double energy = 0.0;
  std::size_t peak = 0;
  for (std::size_t i = 0; i < plan.np2; ++i) {
    energy += static_cast<double>(shape.envelope[i]) * shape.envelope[i] * kModel.dt;
    if (shape.envelope[i] > shape.envelope[peak]) peak = i;
  }
  EXPECT_NEAR(energy, 1.0, 1e-3);
  EXPECT_NEAR(static_cast<double>(peak) * kModel.dt, 0.2 * kPath.window_s, kModel.dt);
  EXPECT_EQ(shape.amplitude[0], 0.0);
}

TEST(SpectrumShape, AmplitudeMatchesItsLowAndHighFrequencyLimits) {
  // Far below fc the subevent scaling raises the spectrum by C: C cc M w^2 D(f) / R; far above fc
  // it is cc M wc^2 D(f) / R. D is the diminution: exp(-pi qbar f^(1 - eta)) times the high-cut
  // 1/(1 + f/fmax) when kappa <= 0, or exp(-pi kappa f) otherwise.
  struct Case {
    float kappa_s, corner_frequency_hz, fmax_hz, qbar;
    bool low;
  };
  // The low cases put the corner at 50 Hz and read bin 1 (0.0488 Hz), about a thousand times
  // lower. The high cases put it at 0.05 Hz and read the 50 Hz bin, about a thousand times higher.
  // The cases cover a positive, zero and negative kappa, with and without qbar.
  const Case cases[] = {
      {0.0f, 50.0f, 1000.0f, 0.0f, true},
      {0.04f, 50.0f, 1000.0f, 0.01f, true},
      {-1.0f, 0.05f, 10.0f, 0.01f, false},
      {0.04f, 0.05f, 10.0f, 0.0f, false},
  };
  const SpectrumPlan plan = standard_plan();
  // The velocity goes from km/s to cm/s through the factor 1e5, and the distance below does the
  // same, so the expected level is in the units the ratio against the shape's amplitude needs.
  const double cc = 0.8946 / (4.0 * std::numbers::pi * kPath.density_g_cm3 *
                              std::pow(kPath.shear_velocity_km_s * 1e5, 3));
  const double distance_cm = kPath.distance_km * 1e5;
  for (const Case& c : cases) {
    SourceModel model = kModel;
    model.kappa_s = c.kappa_s;
    RayPath path = kPath;
    path.corner_frequency_hz = c.corner_frequency_hz;
    path.fmax_hz = c.fmax_hz;
    path.qbar = c.qbar;
    SpectrumShape shape = SpectrumShape::with_capacity(plan.np2);
    shape.refresh(plan, model, path);

    // Bin 1 is the lowest nonzero frequency; fold_count − 1 is the Nyquist bin.
    const std::size_t k = c.low ? 1 : plan.fold_count - 1;
    const double f = plan.frequency_hz[k];
    const double omega = 2.0 * std::numbers::pi * f;
    const double omega_c = 2.0 * std::numbers::pi * c.corner_frequency_hz;
    // A kappa of 0 or below selects the 1 / (1 + f / fmax) high-cut, so the case with kappa −1
    // takes the same branch as kappa 0.
    const double high_cut = c.kappa_s <= 0.0f ? 1.0 / (1.0 + f / c.fmax_hz)
                                              : std::exp(-std::numbers::pi * c.kappa_s * f);
    const double diminution =
        high_cut * std::exp(-std::numbers::pi * c.qbar * std::pow(f, 1.0 - kQExponent));
    // Below the corner, the level carries the moment scale C and the bin's own ω². Above it, the
    // corner's ωc² takes the place of ω² and C drops out.
    const double level = c.low ? path.moment_scale * cc * path.subevent_moment * omega * omega
                               : cc * path.subevent_moment * omega_c * omega_c;
    const double expected = level * diminution / distance_cm;
    EXPECT_NEAR(shape.amplitude[k] / expected, 1.0, 1e-4) << c.kappa_s << " " << c.low;
    EXPECT_EQ(shape.amplitude[0], 0.0);

    // A refresh with fmax 1 Hz must leave every bin bit-identical, which shows the high-cut term
    // plays no part once kappa is positive.
    if (c.kappa_s > 0.0f) {  // kappa replaces the high-cut: fmax plays no part
      const std::vector<double> before = shape.amplitude;
      path.fmax_hz = 1.0f;
      shape.refresh(plan, model, path);
      EXPECT_EQ(shape.amplitude, before) << c.kappa_s;
    }
  }
}

TEST(SpectrumShape, KeptWindowEqualsAFreshOne) {
  // A shape keeps its window while only the plan's length grows (a subfault's next ray) and
  // extends it; any other change of the window starts it again.
  const SpectrumPlan short_plan(1024, kModel.dt, kQExponent, kModel.window_eps, kModel.window_eta);
  const SpectrumPlan long_plan(2560, kModel.dt, kQExponent, kModel.window_eps, kModel.window_eta);
  const SpectrumPlan other_dt(2560, 0.02f, kQExponent, kModel.window_eps, kModel.window_eta);
  RayPath longer_window = kPath;
  longer_window.window_s = 12.0f;
  SourceModel other_model = kModel;
  other_model.dt = 0.02f;
  struct Step {
    const SpectrumPlan& plan;
    const SourceModel& model;
    const RayPath& path;
  };
  const std::vector<Step> steps = {
      {short_plan, kModel, kPath},         {long_plan, kModel, kPath},
      {short_plan, kModel, kPath},         {long_plan, kModel, longer_window},
      {long_plan, kModel, kPath},          {other_dt, other_model, kPath},
      {short_plan, kModel, longer_window}, {long_plan, kModel, longer_window},
  };
  SpectrumShape kept = SpectrumShape::with_capacity(long_plan.np2);
  // kept is refreshed through every step, while fresh starts empty each time. Only the first np2
  // envelope samples and the first fold_count amplitude bins are compared, because kept can still
  // hold entries past them from an earlier, longer plan. Both shapes have capacity 2560, the
  // longest plan.
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const Step& step = steps[s];
    kept.refresh(step.plan, step.model, step.path);
    SpectrumShape fresh = SpectrumShape::with_capacity(long_plan.np2);
    fresh.refresh(step.plan, step.model, step.path);
    const std::size_t n = step.plan.np2;
    EXPECT_TRUE(
        std::equal(fresh.envelope.begin(), fresh.envelope.begin() + n, kept.envelope.begin()))
        << "step " << s;
    EXPECT_TRUE(std::equal(fresh.amplitude.begin(), fresh.amplitude.begin() + step.plan.fold_count,
                           kept.amplitude.begin()))
        << "step " << s;
  }
}

TEST(WindowEnvelopes, SideBySideTheyEqualTheWindowsOfAShape) {
  // One window, a vector of them partly and wholly used; lengths that end on, before and after a
  // run of 8 samples, longest first or last, and the same window at two lengths.
  const SpectrumPlan plan(2560, kModel.dt, kQExponent, kModel.window_eps, kModel.window_eta);
  struct Window {
    float window_s;
    std::size_t length;
  };
  const std::vector<std::vector<Window>> cases = {
      {{10.0f, 2048}},
      {{3.0f, 8}, {12.0f, 2560}, {0.5f, 9}},
      {{10.0f, 2048}, {10.0f, 1024}, {7.0f, 15}, {2.0f, 16}, {5.0f, 17}},
      {{1.0f, 100},
       {2.0f, 200},
       {3.0f, 300},
       {4.0f, 400},
       {5.0f, 500},
       {6.0f, 600},
       {7.0f, 700},
       {60.0f, 2560}},
  };
  for (const std::vector<Window>& windows : cases) {
    std::vector<WindowTerms> terms;
    std::vector<std::vector<float>> rows;
    for (const Window& w : windows) {
      terms.push_back(WindowTerms::of(kModel, w.window_s));
      rows.emplace_back(w.length, kNaN);
    }
    // Each span views one row, so window_envelopes writes straight into rows filled with NaN; any
    // sample it leaves unwritten fails the comparison below.
    const std::vector<std::span<float>> envelopes(rows.begin(), rows.end());
    window_envelopes(plan.envelope_power, terms, envelopes);
    for (std::size_t s = 0; s < windows.size(); ++s) {
      RayPath path = kPath;
      path.window_s = windows[s].window_s;
      SpectrumShape shape = SpectrumShape::with_capacity(plan.np2);
      // The expected envelope for each window comes from a full shape refresh over the plan's 2560
      // samples, cut to the row's length.
      shape.refresh(plan, kModel, path);
      const std::vector<float> expected(shape.envelope.begin(),
                                        shape.envelope.begin() + windows[s].length);
      EXPECT_EQ(rows[s], expected) << windows.size() << " windows, window " << s;
    }
  }
  // Eight windows in one call pass in the last case above, while nine are refused.
  const std::vector<WindowTerms> nine(9, WindowTerms::of(kModel, 1.0f));
  std::vector<std::vector<float>> nine_rows(9, std::vector<float>(8));
  const std::vector<std::span<float>> nine_envelopes(nine_rows.begin(), nine_rows.end());
  EXPECT_THROW(window_envelopes(plan.envelope_power, nine, nine_envelopes), InternalError);
  // One factor more than the plan's 2560 powers of time is refused with a message that gives both
  // counts.
  std::vector<float> too_long(2561);
  const std::vector<std::span<float>> one_too_long = {too_long};
  expect_internal_error(
      [&] { window_envelopes(plan.envelope_power, std::span(nine).first(1), one_too_long); },
      "an envelope of 2561 factors from 2560 powers of time");
}

// The plan's 16 points exceed the capacity of 8 fixed at construction; refresh refuses it instead
// of growing the buffers.
TEST(SpectrumShape, PlanLongerThanTheBuffersIsAnInternalError) {
  const SpectrumPlan plan(16, 0.01f, kQExponent, 0.2f, 0.05f);
  SpectrumShape shape = SpectrumShape::with_capacity(8);
  expect_internal_error([&] { shape.refresh(plan, kModel, kPath); },
                        "a plan of length 16 does not fit a spectrum shape of capacity 8");
}

// Two streams with the same seed yield the same draws, so a test can run one as a twin and compare
// how many draws each path used.
rng::DrawSource test_stream(std::uint64_t seed) {
  return rng::DrawSource(rng::Pcg::seed(seed));
}

TEST(StochasticSpectrum, HermitianWithZeroMeanAndDrawsOneNormalPerSample) {
  const SpectrumPlan plan = standard_plan();
  SpectrumShape shape = SpectrumShape::with_capacity(plan.np2);
  shape.refresh(plan, kModel, kPath);
  Array2<Complex> rows(1, plan.np2);
  rng::DrawSource stream = test_stream(5);
  rng::DrawSource twin = test_stream(5);
  stochastic_spectrum(stream, plan, shape, rows.row(0));

  const std::span<const Complex> spectrum = rows.row(0);
  const std::size_t n = plan.np2;
  // Bin 0 is zero, which gives the series a zero mean.
  EXPECT_EQ(spectrum[0], Complex(0.0f, 0.0f));
  // Bins m and n − m must be exact conjugates. Bins 0 and n / 2 mirror onto themselves and are not
  // checked here.
  for (std::size_t m = 1; m < n / 2; ++m) ASSERT_EQ(spectrum[n - m], std::conj(spectrum[m])) << m;

  // The twin skips exactly np2 normals. If the next normal of both streams matches,
  // stochastic_spectrum drew one normal per sample, no more and no fewer.
  std::vector<float> skipped(n);
  twin.fill_normal(skipped);
  EXPECT_EQ(stream.normal(), twin.normal());
}

TEST(StochasticSpectrum, MeanSquareOverTheTargetIsOneOverDtSquared) {
  // The noise spectrum is normalised to unit mean square over bins 0 ... F-1 and divided by dt, so
  // |S_k|^2 dt^2 / A_k^2 averages to 1 over the bins (bin 0, where A is 0, aside).
  const SpectrumPlan plan = standard_plan();
  SpectrumShape shape = SpectrumShape::with_capacity(plan.np2);
  RayPath path = kPath;
  path.qbar = 0.02f;
  shape.refresh(plan, kModel, path);
  Array2<Complex> rows(1, plan.np2);
  // Four independently seeded realisations are averaged to narrow the random spread of the mean
  // square.
  constexpr int kRealisations = 4;
  double mean = 0.0;
  for (int r = 0; r < kRealisations; ++r) {
    rng::DrawSource stream = test_stream(100 + r);
    stochastic_spectrum(stream, plan, shape, rows.row(0));
    double sum = 0.0;
    // Bin 0 is skipped because its target amplitude is 0, so the ratio there would divide by zero.
    for (std::size_t k = 1; k < plan.fold_count; ++k) {
      const double dt = kModel.dt;
      sum += std::norm(std::complex<double>(rows.row(0)[k])) * dt * dt /
             (shape.amplitude[k] * shape.amplitude[k]);
    }
    mean += sum / static_cast<double>(plan.fold_count - 1) / kRealisations;
  }
  // Only the small zero-frequency share of the noise is lost: a fraction of order 1/F.
  EXPECT_NEAR(mean, 1.0, 0.01);
}

// A row of 14 entries cannot hold the 16 entries of the plan, so it is refused.
TEST(StochasticSpectrum, RowOfTheWrongLengthIsAnInternalError) {
  const SpectrumPlan plan(16, 0.01f, kQExponent, 0.2f, 0.05f);
  SpectrumShape shape = SpectrumShape::with_capacity(16);
  shape.refresh(plan, kModel, kPath);
  std::vector<Complex> row(14);
  rng::DrawSource stream = test_stream(1);
  expect_internal_error([&] { stochastic_spectrum(stream, plan, shape, row); },
                        "a spectrum row of 14 entries for a plan of length 16");
}

// The fused chain transforms real series (r2c and c2r) where the step-by-step chain transforms
// complex rows: the same quantity, rounded differently. Its samples stay within this fraction of
// the record's root-mean-square of the step-by-step ones (measured: below 1e-6).
constexpr double kRealTransformTolerance = 1e-5;

// The chain of one pair written step by step: three stochastic spectra (the vertical one with its
// own fmax, refreshing when it differs), the site gain, the radiation gains and the inversions.
struct StepByStep {
  // Each component gets one full copy of the shape's amplitude, taken after any refresh; the
  // comparisons read only the first fold_count bins.
  std::vector<std::vector<double>> amplitudes;
  Array2<float> series;
};

StepByStep chain_step_by_step(rng::DrawSource& stream, const SpectrumPlan& plan,
                              const SourceModel& model, const std::array<RayPath, 3>& paths,
                              const std::vector<float>& site_gain,
                              const std::array<std::vector<float>, 3>& radiation) {
  SpectrumShape shape = SpectrumShape::with_capacity(plan.np2);
  Array2<Complex> spectra(3, plan.np2);
  StepByStep out{{}, Array2<float>(3, plan.np2)};
  // NaN never equals an fmax, so the first component always refreshes. Later components refresh
  // only when their fmax differs from the one the shape was built for.
  float built_for = kNaN;
  for (std::size_t c = 0; c < 3; ++c) {
    if (!(paths[c].fmax_hz == built_for)) {
      shape.refresh(plan, model, paths[c]);
      built_for = paths[c].fmax_hz;
    }
    out.amplitudes.push_back(shape.amplitude);
    // The components draw from the stream in order 0, 1, 2. The fused chain below runs on the twin
    // of this stream, and the comparison relies on both drawing the same normals in the same
    // order.
    stochastic_spectrum(stream, plan, shape, spectra.row(c));
  }
  // The site gain goes onto every row before any radiation gain or inversion.
  for (std::size_t c = 0; c < 3; ++c) site::apply_site_amplification(spectra.row(c), site_gain);
  for (std::size_t c = 0; c < 3; ++c) {
    radiate_and_invert(spectra.row(c), radiation[c], out.series.row(c));
  }
  return out;
}

TEST(PairChain, FusedPassesWithRealTransformsMatchTheStepByStepChain) {
  // 640 points give 321 bins, and the site gain wanders around 1 by up to 0.5 across them.
  const SpectrumPlan plan(640, kModel.dt, kQExponent, kModel.window_eps, kModel.window_eta);
  const std::size_t folds = plan.fold_count;
  std::vector<float> site_gain(folds);
  for (std::size_t k = 0; k < folds; ++k) site_gain[k] = 1.0f + 0.5f * std::sin(0.01f * k);
  // Two flat horizontal rows, one of them negative, and a vertical row that changes over the bins.
  std::array<std::vector<float>, 3> radiation = {std::vector<float>(folds, -0.61f),
                                                 std::vector<float>(folds, 0.47f),
                                                 std::vector<float>(folds, 0.3f)};
  // Only the first two vertical bins differ from the row's flat value.
  radiation[2][0] = 0.12f;
  radiation[2][1] = 0.2f;
  std::array<RayPath, 3> paths = {kPath, kPath, kPath};
  // With kappa 0, the vertical fmax of 15 Hz gives that component its own amplitude. With kappa
  // 0.04, fmax plays no part and all three components share one amplitude.
  paths[2].fmax_hz = 15.0f;
  for (const float kappa_s : {0.0f, 0.04f}) {  // the vertical amplitude differs only without kappa
    SCOPED_TRACE(kappa_s);
    SourceModel model = kModel;
    model.kappa_s = kappa_s;
    // stream feeds the step-by-step chain and twin feeds the fused one; both start from seed 8.
    rng::DrawSource stream = test_stream(8), twin = test_stream(8);
    const StepByStep reference =
        chain_step_by_step(stream, plan, model, paths, site_gain, radiation);

    SpectrumShape shape = SpectrumShape::with_capacity(plan.np2);
    shape.refresh(plan, model, paths[0]);
    std::vector<double> vertical_amplitude(folds, 0.0);
    // The vertical amplitude is computed on its own, into a zero-filled row of fold_count bins,
    // instead of through the shape.
    target_amplitude(plan, model, paths[2], vertical_amplitude);
    Array2<float> noise(3, plan.np2), series(3, plan.np2);
    // The fused path holds np2 real noise samples per component and half spectra of fold_count
    // bins, the layout of real-to-complex transforms.
    Array2<Complex> spectra(3, folds);
    // noise_spectra returns one scale per component, and each scale goes to shape_and_invert with
    // that component's spectrum.
    const std::array<float, 3> amp = noise_spectra(twin, plan, shape, noise, spectra);
    for (std::size_t c = 0; c < 3; ++c) {
      const std::vector<double>& amplitude = c < 2 ? shape.amplitude : vertical_amplitude;
      // The amplitudes the fused path uses must equal the step-by-step ones, bin for bin, over
      // fold_count bins.
      EXPECT_TRUE(std::equal(reference.amplitudes[c].begin(),
                             reference.amplitudes[c].begin() + folds, amplitude.begin()));
      shape_and_invert(spectra.row(c), amplitude, amp[c], site_gain, radiation[c], plan.taper,
                       series.row(c));
      double sum_sq = 0.0, worst = 0.0;
      for (std::size_t k = 0; k < plan.np2; ++k) {
        const double r = reference.series.row(c)[k];
        sum_sq += r * r;
        worst = std::max(worst, std::abs(series.row(c)[k] - r));
      }
      const double rms = std::sqrt(sum_sq / static_cast<double>(plan.np2));
      // The worst deviation is judged against the row's own root-mean-square, so rows of different
      // size meet the same relative bound.
      EXPECT_LT(worst, kRealTransformTolerance * rms) << c << ": worst / rms " << worst / rms;
    }
    // After both chains run, the next uniform from each stream agrees only if both chains used the
    // same number of draws.
    EXPECT_EQ(stream.uniform(), twin.uniform()) << "the same normals drawn";
  }
}

// The noise factors computed alongside the target amplitude are those of windowed_spectra and the
// amplitude that of target_amplitude, bit for bit: lengths whose bins end inside a group of four
// and inside a block of the exponential, with kappa and with the fmax high-cut.
TEST(PairChain, AmplitudeWithNoiseScalesEqualsTheSeparatePasses) {
  // These lengths give n / 2 + 1 = 5, 66, 132 and 321 bins.
  for (const std::uint64_t n : {8u, 130u, 262u, 640u}) {
    for (const float kappa_s : {0.0f, 0.04f}) {
      SCOPED_TRACE(testing::Message() << "N " << n << " kappa " << kappa_s);
      const SpectrumPlan plan(n, kModel.dt, kQExponent, kModel.window_eps, kModel.window_eta);
      const std::size_t folds = plan.fold_count;
      SourceModel model = kModel;
      model.kappa_s = kappa_s;
      SpectrumShape shape = SpectrumShape::with_capacity(n);
      shape.refresh(plan, model, kPath);
      rng::DrawSource stream = test_stream(11);
      Array2<float> noise(3, n);
      Array2<Complex> spectra(3, folds);
      // noise_spectra supplies the reference scales and the spectra that the fused pass then
      // reads.
      const std::array<float, 3> amp = noise_spectra(stream, plan, shape, noise, spectra);

      std::vector<double> amplitude(folds, 0.0);
      const std::array<float, 3> fused = target_amplitude_and_noise_scales(
          plan, model, kPath, amplitude, {spectra.row(0), spectra.row(1), spectra.row(2)});
      // Comparing bit patterns demands identical floats, so a different sign of zero or a last-bit
      // difference also fails.
      for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(fused[c]), std::bit_cast<std::uint32_t>(amp[c]))
            << c;
      }
      // Bin 0 is skipped; every other bin must match exactly.
      for (std::size_t k = 1; k < folds; ++k) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(amplitude[k]),
                  std::bit_cast<std::uint64_t>(shape.amplitude[k]))
            << k;
      }
    }
  }
}

// Subevent rows carried from pass to pass give every pass the amplitude (and noise factors) it
// computes without them, bit for bit: rays of one subfault that read the rows, and steps that
// change one of the subfault's terms or the plan's length or sample interval, which must not read
// what the rows hold. With kappa and with the fmax high-cut, the fused pass and the plain one.
TEST(PairChain, SharedSubeventTermsEqualEachPassAlone) {
  struct Step {
    const char* what;
    std::uint64_t n;
    float dt;
    RayPath path;
  };
  // with copies kPath and applies one change to the copy, so each step differs from the first ray
  // only where its lambda says.
  const auto with = [](auto change) {
    RayPath path = kPath;
    change(path);
    return path;
  };
  const std::vector<Step> steps = {
      {"first ray", 130, 0.01f, kPath},
      {"second ray", 130, 0.01f, with([](RayPath& p) {
         p.distance_km = 35.0f;
         p.qbar = 0.02f;
         p.fmax_hz = 15.0f;
       })},
      {"corner frequency", 130, 0.01f, with([](RayPath& p) { p.corner_frequency_hz = 1.5f; })},
      {"back to the first", 130, 0.01f, kPath},
      {"subevent moment", 130, 0.01f, with([](RayPath& p) { p.subevent_moment = 2e22f; })},
      {"moment scale", 130, 0.01f, with([](RayPath& p) { p.moment_scale = 3.0f; })},
      {"density", 130, 0.01f, with([](RayPath& p) { p.density_g_cm3 = 2.6f; })},
      {"shear velocity", 130, 0.01f, with([](RayPath& p) { p.shear_velocity_km_s = 3.2f; })},
      {"longer plan", 262, 0.01f, with([](RayPath& p) { p.shear_velocity_km_s = 3.2f; })},
      {"other sample interval", 262, 0.02f, with([](RayPath& p) { p.shear_velocity_km_s = 3.2f; })},
      {"its second ray", 262, 0.02f, with([](RayPath& p) {
         p.shear_velocity_km_s = 3.2f;
         p.distance_km = 50.0f;
       })},
  };
  for (const float kappa_s : {0.0f, 0.04f}) {
    for (const bool fused : {true, false}) {
      // One set of rows lives across all steps, sized for the largest plan's 262 / 2 + 1 = 132
      // bins, so each step meets whatever the earlier steps left behind.
      SubeventRows rows(262 / 2 + 1);
      for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message()
                     << step.what << ", kappa " << kappa_s << ", fused " << fused);
        const SpectrumPlan plan(step.n, step.dt, kQExponent, kModel.window_eps, kModel.window_eta);
        const std::size_t folds = plan.fold_count;
        SourceModel model = kModel;
        model.dt = step.dt;
        model.kappa_s = kappa_s;
        // The spectra are fixed sine and cosine values, not noise, so both calls in a step read
        // identical bins.
        Array2<Complex> spectra(3, folds);
        for (std::size_t c = 0; c < 3; ++c) {
          for (std::size_t k = 0; k < folds; ++k) {
            spectra.row(c)[k] = Complex(std::sin(0.3f * k + c), std::cos(0.7f * k * (c + 1)));
          }
        }
        const std::array<std::span<const Complex>, 3> bins = {spectra.row(0), spectra.row(1),
                                                              spectra.row(2)};
        // alone is computed without the rows and shared with them; from bin 1 up the two must
        // agree bit for bit.
        std::vector<double> alone(folds, 0.0), shared(folds, 0.0);
        if (fused) {
          const std::array<float, 3> expected =
              target_amplitude_and_noise_scales(plan, model, step.path, alone, bins);
          const std::array<float, 3> got =
              target_amplitude_and_noise_scales(plan, model, step.path, shared, bins, &rows);
          for (std::size_t c = 0; c < 3; ++c) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got[c]),
                      std::bit_cast<std::uint32_t>(expected[c]));
          }
        } else {
          target_amplitude(plan, model, step.path, alone);
          target_amplitude(plan, model, step.path, shared, &rows);
        }
        for (std::size_t k = 1; k < folds; ++k) {
          ASSERT_EQ(std::bit_cast<std::uint64_t>(shared[k]), std::bit_cast<std::uint64_t>(alone[k]))
              << k;
        }
      }
    }
  }
  // A 130-point plan has 66 bins, more than the 10 these rows hold, so it is refused.
  SubeventRows small(10);
  std::vector<double> amplitude(66);
  const SpectrumPlan plan(130, kModel.dt, kQExponent, kModel.window_eps, kModel.window_eta);
  expect_internal_error([&] { target_amplitude(plan, kModel, kPath, amplitude, &small); },
                        "66 bins do not fit subevent rows of 10");
}

TEST(PairChain, GainsGivenAsAHeadAndOneValueEqualTheirFullRow) {
  constexpr std::size_t n = 64, folds = n / 2 + 1;
  std::mt19937 engine(10);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<Complex> bins(folds);
  std::vector<double> amplitude(folds);
  std::vector<float> site_gain(folds), head_values(folds);
  for (std::size_t k = 0; k < folds; ++k) {
    bins[k] = {value(engine), value(engine)};
    amplitude[k] = 1.0 + value(engine);
    site_gain[k] = 1.0f + 0.5f * value(engine);
    head_values[k] = value(engine);
  }
  // No head (a flat gain), one bin, a few, and every bin.
  for (const std::size_t head : {std::size_t{0}, std::size_t{1}, std::size_t{5}, folds}) {
    // The full row holds the head values and then −0.37, the value BinGains gives every bin past
    // its head.
    std::vector<float> row(folds, -0.37f);
    std::copy_n(head_values.begin(), head, row.begin());
    Array2<Complex> spectra(2, folds);
    std::copy(bins.begin(), bins.end(), spectra.row(0).begin());
    std::copy(bins.begin(), bins.end(), spectra.row(1).begin());
    std::vector<float> from_row(n), from_gains(n);
    // The same bins go through once with the full row and once as a head plus a constant; the two
    // series must be exactly equal.
    shape_and_invert_unscaled(spectra.row(0), amplitude, 2.5f, site_gain, row, from_row);
    shape_and_invert_unscaled(spectra.row(1), amplitude, 2.5f, site_gain,
                              BinGains{.head = std::span(row).first(head), .rest = -0.37f},
                              from_gains);
    EXPECT_EQ(from_gains, from_row) << head;
  }
  // A head of 34 entries exceeds the 33 bins of a 64-point transform; the message lists the three
  // 33-entry rows and the 34-entry head.
  std::vector<float> long_head(folds + 1), series(n);
  Array2<Complex> spectra(1, folds);
  expect_internal_error(
      [&] {
        shape_and_invert_unscaled(spectra.row(0), amplitude, 1.0f, site_gain,
                                  BinGains{.head = long_head, .rest = 1.0f}, series);
      },
      "rows of 33, 33, 33 and 34 entries for a transform of length 64");
}

TEST(RadiateAndInvert, UnitGainsReturnTheSeriesOverTheScaleTapered) {
  // The taper covers the last N/10 samples with (1 + cos(pi (i + 1) / L)) / 2.
  const std::pair<std::size_t, std::vector<double>> cases[] = {
      {8, {}},
      {20, {0.5, 0.0}},
      {40, {0.8535534, 0.5, 0.1464466, 0.0}},
  };
  std::mt19937 engine(9);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  // A length of 8 gives 8 / 10 = 0 tapered samples. A length of 20 gives L = 2: (1 + cos(π/2)) / 2
  // = 0.5, then 0. A length of 40 gives L = 4, starting at (1 + cos(π/4)) / 2 ≈ 0.8536.
  for (const auto& [n, taper] : cases) {
    std::vector<float> x(n);
    for (float& v : x) v = value(engine);
    Array2<Complex> rows(1, n);
    const std::span<Complex> spectrum = rows.row(0);
    // The real series enters as a complex row with zero imaginary parts. After the forward
    // transform, unit gains should give it back divided by 0.4473 and tapered.
    for (std::size_t k = 0; k < n; ++k) spectrum[k] = x[k];
    fft::forward(spectrum);
    const std::vector<float> gains(n / 2 + 1, 1.0f);
    std::vector<float> series(n);
    radiate_and_invert(spectrum, gains, series);
    for (std::size_t k = 0; k < n; ++k) {
      // For a length of 40, the taper starts at sample 36 and runs through the last sample.
      const std::size_t tail_start = n - taper.size();
      const double factor = k < tail_start ? 1.0 : taper[k - tail_start];
      EXPECT_NEAR(series[k], x[k] / 0.4473 * factor, 2e-5) << n << " " << k;
    }
  }
}

TEST(RadiateAndInvert, NegativeFrequenciesTakeTheGainOfTheirTwin) {
  // A cosine at bin m lives in bins m and N - m; with gain 1 + k at bin k both halves must be
  // scaled by 1 + m for the series to stay a cosine.
  constexpr std::size_t n = 8;
  std::vector<float> gains(n / 2 + 1);
  for (std::size_t k = 0; k < gains.size(); ++k) gains[k] = 1.0f + static_cast<float>(k);
  // m runs from 0 to n / 2, which includes DC and Nyquist; each of those occupies a single bin
  // instead of a pair.
  for (std::size_t m = 0; m <= n / 2; ++m) {
    Array2<Complex> rows(1, n);
    const std::span<Complex> spectrum = rows.row(0);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = std::cos(2.0 * std::numbers::pi * static_cast<double>(m * i) / n);
      spectrum[i] = static_cast<float>(x[i]);
    }
    fft::forward(spectrum);
    std::vector<float> series(n);
    radiate_and_invert(spectrum, gains, series);
    for (std::size_t i = 0; i < n; ++i) {
      // The tolerance scales with the gain 1 + m, as the expected values do.
      EXPECT_NEAR(series[i], (1.0 + m) * x[i] / 0.4473, 1e-5 * (1.0 + m)) << m << " " << i;
    }
  }
}

TEST(RadiateAndInvert, MismatchedRowsAreInternalErrors) {
  struct Case {
    std::size_t spectrum, gains, series;
    std::string message;
  };
  // Five gains stand for a transform of 2 × (5 − 1) = 8 points, so a 6-entry spectrum or a
  // 7-sample series is refused. A single gain is below the 2 bins required.
  const Case cases[] = {
      {8, 1, 8, "the radiation gains need at least 2 bins, got 1"},
      {6, 5, 6, "a spectrum row of 6 entries is shorter than 8 bins"},
      {8, 5, 7, "a time-series row of 7 entries for a transform of length 8"},
  };
  for (const Case& c : cases) {
    std::vector<Complex> spectrum(c.spectrum);
    std::vector<float> gains(c.gains, 1.0f);
    std::vector<float> series(c.series);
    expect_internal_error([&] { radiate_and_invert(spectrum, gains, series); }, c.message);
  }
}

}  // namespace
}  // namespace tolvane::stoc
