// Low-frequency synthetics by wavenumber integration, checked against closed forms and the
// core's own independent parts: Okada's point-source static displacements, Aki & Richards'
// whole-space solution (near, intermediate and far field), layered ray travel times,
// reciprocity, and convergence of the wavenumber and distance sampling.
//
// Notation: km-units are displacements for g/cm^3, km/s and km with a moment of 1 (times the
// moment in dyn cm and 1e-20 for cm); M0 a scalar moment; alpha, beta, rho the P and S
// velocities (km/s) and density (g/cm^3) of a homogeneous medium.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "input.hpp"
#include "lowfreq/bessel.hpp"
#include "lowfreq/crust.hpp"
#include "lowfreq/integrals.hpp"
#include "lowfreq/parallel.hpp"
#include "lowfreq/sums.hpp"
#include "lowfreq/synthesis.hpp"
#include "lowfreq/table.hpp"
#include "ray.hpp"
#include "state.hpp"

namespace tolvane::lowfreq {
namespace {

constexpr double kPi = std::numbers::pi;

// A Poisson solid without attenuation (Q <= 0 means elastic).
constexpr double kAlpha = 6.0, kBeta = 3.4641016151377544, kRho = 2.7;

std::vector<CrustLayer> homogeneous() {
  return {CrustLayer{0.0, kAlpha, kBeta, kRho, 0.0, 0.0}};
}

// --- Bessel functions and dispersion -----------------------------------------------------------

// J_0 and J_1 from the power series (x < 1), Miller's recurrence (1 <= x < 25) and Hankel's
// expansion (x >= 25) against the library's long double functions: within 4e-15 (1 + x / 25) of
// the amplitude min(1, sqrt(2 / (pi x))); the rounding of Hankel's phase x - (nu/2 + 1/4) pi
// grows with x. J_2 by the recurrence 2 J_1 / x - J_0 (its series below x = 1e-3) within
// 1e-14 (1 + x / 25) of the amplitude. (The double library functions drift by up to 1e-11 just
// below x = 1000, where they change method.)
constexpr double kBesselAgreement = 4e-15;
constexpr double kBesselJ2Agreement = 1e-14;

TEST(Bessel, SeriesRecurrenceAndExpansionMatchTheStandardLibrary) {
  double worst = 0.0, worst_j2 = 0.0;
  std::vector<double> xs = {0.0, 1e-6, 5e-4, 2e-3, 0.1, 0.999, 1.0, 3.0542, 5.1356, 24.99};
  for (double x = 0.01; x < 3000.0; x *= 1.0137) xs.push_back(x);
  for (double x : xs) {
    const auto j = bessel_j012(x);
    const double amplitude = x > 0.0 ? std::min(1.0, std::sqrt(2.0 / (kPi * x))) : 1.0;
    for (int m = 0; m < 3; ++m) {
      const long double exact =
          std::cyl_bessel_jl(static_cast<long double>(m), static_cast<long double>(x));
      const double error = static_cast<double>(std::abs(j[m] - exact)) / amplitude;
      double& into = m < 2 ? worst : worst_j2;
      into = std::max(into, error / (1.0 + x / 25.0));
    }
  }
  std::printf("Bessel J0, J1: worst error %.1e (1 + x/25) of the amplitude, J2 %.1e\n", worst,
              worst_j2);
  EXPECT_LT(worst, kBesselAgreement);
  EXPECT_LT(worst_j2, kBesselJ2Agreement);
}

// Kjartansson's model: at the reference frequency the phase velocity is the model's, 1/Q is
// Im(v^2)/Re(v^2) at every frequency, and velocities rise with frequency; Q <= 0 is elastic.
TEST(Dispersion, PhaseVelocityAtTheReferenceAndConstantQ) {
  const double w_ref = 2.0 * kPi * kReferenceFrequencyHz;
  for (double q : {20.0, 100.0, 600.0}) {
    const Cplx v = dispersive_velocity(3.5, q, w_ref);
    EXPECT_NEAR(w_ref / (w_ref / v).real(), 3.5, 1e-12);
    for (double f : {0.05, 1.0, 7.0}) {
      const Cplx v2 = std::pow(dispersive_velocity(3.5, q, 2.0 * kPi * f), 2.0);
      EXPECT_NEAR(v2.imag() / v2.real(), 1.0 / q, 1e-12);
    }
    const double slow =
        0.1 * w_ref / (0.1 * w_ref / dispersive_velocity(3.5, q, 0.1 * w_ref)).real();
    EXPECT_LT(slow, 3.5);
  }
  EXPECT_EQ(dispersive_velocity(3.5, 0.0, 1.0), Cplx(3.5));
}

// --- Static offsets against Okada (1985) -------------------------------------------------------

// Okada's surface displacements of a point source of potency M0/mu in a half-space (his eqs. 25,
// 26 and 28), from the published formulas. Returns (east, north, up) in km-units.
std::array<double, 3> okada_point(double lambda, double mu, double depth, double strike_deg,
                                  double dip_deg, double rake_deg, double m0, double north,
                                  double east) {
  const double deg = kPi / 180.0;
  const double fs = strike_deg * deg, dip = dip_deg * deg, rake = rake_deg * deg;
  // Okada's frame: x along strike, y 90 degrees anticlockwise from it, z up.
  const double x = north * std::cos(fs) + east * std::sin(fs);
  const double y = north * std::sin(fs) - east * std::cos(fs);
  const double d = depth, sd = std::sin(dip), cd = std::cos(dip);
  const double p = y * cd + d * sd, q = y * sd - d * cd;
  const double R = std::sqrt(x * x + y * y + d * d);
  const double R3 = R * R * R, R5 = R3 * R * R, Rd = R + d;
  const double c = mu / (lambda + mu);
  const double I1 = c * y * (1.0 / (R * Rd * Rd) - x * x * (3.0 * R + d) / (R3 * Rd * Rd * Rd));
  const double I2 = c * x * (1.0 / (R * Rd * Rd) - y * y * (3.0 * R + d) / (R3 * Rd * Rd * Rd));
  const double I3 = c * x / R3 - I2;
  const double I4 = c * (-x * y * (2.0 * R + d) / (R3 * Rd * Rd));
  const double I5 = c * (1.0 / (R * Rd) - x * x * (2.0 * R + d) / (R3 * Rd * Rd));
  const double potency = m0 / mu;
  const double u1 = potency * std::cos(rake), u2 = potency * std::sin(rake);
  const double ux = -u1 / (2 * kPi) * (3 * x * x * q / R5 + I1 * sd) -
                    u2 / (2 * kPi) * (3 * x * p * q / R5 - I3 * sd * cd);
  const double uy = -u1 / (2 * kPi) * (3 * x * y * q / R5 + I2 * sd) -
                    u2 / (2 * kPi) * (3 * y * p * q / R5 - I1 * sd * cd);
  const double uz = -u1 / (2 * kPi) * (3 * x * d * q / R5 + I4 * sd) -
                    u2 / (2 * kPi) * (3 * d * p * q / R5 - I5 * sd * cd);
  const double un = ux * std::cos(fs) + uy * std::sin(fs);
  const double ue = ux * std::sin(fs) - uy * std::cos(fs);
  return {ue, un, uz};
}

// The static limit: the response at the small imaginary frequency -i kStaticRate. Smaller rates
// lose digits: the P and S eigenvectors become parallel as w -> 0 and the propagator's solves
// lose digits like (k beta / |w|)^4; at 3e-3 (and 5 km depth) the loss stays near 1e-4, at 1e-3
// it reaches 1e-3.
constexpr double kStaticRate = 3e-3;
// Ring spacing of the static sums, km: the rings' static field is (r / L)^2 = 1e-4 of the
// source's at 20 km, and alternates in sign.
constexpr double kStaticRingKm = 2000.0;
// Agreement with Okada, relative to the largest component.
constexpr double kOkadaTolerance = 5e-4;

struct StaticCase {
  double strike, dip, rake, north, east;
};

TEST(StaticOffset, HomogeneousHalfSpaceMatchesOkada) {
  const double depth = 5.0;
  const double mu = kRho * kBeta * kBeta, lambda = kRho * kAlpha * kAlpha - 2.0 * mu;
  const WavenumberRule rule{.ring_spacing_km = kStaticRingKm};
  const StaticCase cases[] = {{30.0, 60.0, 90.0, 3.0, 4.0},
                              {0.0, 90.0, 0.0, -6.0, 2.0},
                              {120.0, 30.0, -45.0, 0.5, -8.0},
                              {250.0, 45.0, 160.0, 10.0, 12.0}};
  double worst = 0.0;
  for (const StaticCase& c : cases) {
    const double r = std::hypot(c.north, c.east), phi = std::atan2(c.east, c.north);
    const double dist[] = {r};
    const TableEntry e =
        integrate(homogeneous(), Cplx(0.0, -kStaticRate), depth, dist, rule).front();
    const auto fk = displacement(e, double_couple(c.strike, c.dip, c.rake, 1.0), phi);
    const auto ok = okada_point(lambda, mu, depth, c.strike, c.dip, c.rake, 1.0, c.north, c.east);
    const double scale = std::max({std::abs(ok[0]), std::abs(ok[1]), std::abs(ok[2])});
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(fk[i].real(), ok[i], kOkadaTolerance * scale) << "component " << i;
      EXPECT_NEAR(fk[i].imag(), 0.0, 1e-9 * scale);
      worst = std::max(worst, std::abs(fk[i].real() - ok[i]) / scale);
    }
  }
  RecordProperty("worst_relative_misfit", std::to_string(worst));
  std::printf("static offset vs Okada: worst relative misfit %.2e\n", worst);
}

// --- The whole space against Aki & Richards ----------------------------------------------------

// Raised-cosine moment rate of unit area over `rise` s, and its integral.
double hann_rate(double t, double rise) {
  return t <= 0.0 || t >= rise ? 0.0 : (1.0 - std::cos(2.0 * kPi * t / rise)) / rise;
}
double hann_step(double t, double rise) {
  if (t <= 0.0) return 0.0;
  if (t >= rise) return 1.0;
  return (t - rise / (2.0 * kPi) * std::sin(2.0 * kPi * t / rise)) / rise;
}

// The terms of Aki & Richards' eq. 4.29 for a moment tensor m(t) = M F(t) in a homogeneous whole
// space, at time t after the onset, receiver at `offset` (north, east, down) km from the source.
struct WholeSpaceTerms {
  std::array<double, 3> near_and_intermediate;  // north, east, down
  std::array<double, 3> far;
};

WholeSpaceTerms aki_richards(const MomentTensor& mt, std::array<double, 3> offset, double t,
                             double rise) {
  const double m[3][3] = {{mt.nn, mt.ne, mt.nd}, {mt.ne, mt.ee, mt.ed}, {mt.nd, mt.ed, mt.dd}};
  const double r = std::sqrt(offset[0] * offset[0] + offset[1] * offset[1] + offset[2] * offset[2]);
  const double g[3] = {offset[0] / r, offset[1] / r, offset[2] / r};
  const double ta = r / kAlpha, tb = r / kBeta;
  // int_{r/alpha}^{r/beta} tau F(t - tau) dtau by Simpson's rule on 2000 intervals.
  const int n = 2000;
  double near_integral = 0.0;
  for (int i = 0; i <= n; ++i) {
    const double tau = ta + (tb - ta) * i / n;
    const double c = (i == 0 || i == n) ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0);
    near_integral += c * tau * hann_step(t - tau, rise);
  }
  near_integral *= (tb - ta) / n / 3.0;
  WholeSpaceTerms out{};
  const double c0 = 1.0 / (4.0 * kPi * kRho);
  for (int i = 0; i < 3; ++i)
    for (int p = 0; p < 3; ++p)
      for (int q = 0; q < 3; ++q) {
        const double dip_ = p == q, diq = i == q, dinp = i == p;
        const double ggg = g[i] * g[p] * g[q];
        const double nf = 15 * ggg - 3 * g[i] * dip_ - 3 * g[p] * diq - 3 * g[q] * dinp;
        const double ip = 6 * ggg - g[i] * dip_ - g[p] * diq - g[q] * dinp;
        const double is = 6 * ggg - g[i] * dip_ - g[p] * diq - 2 * g[q] * dinp;
        out.near_and_intermediate[i] += m[p][q] * c0 *
                                        (nf / std::pow(r, 4) * near_integral +
                                         ip / (kAlpha * kAlpha * r * r) * hann_step(t - ta, rise) -
                                         is / (kBeta * kBeta * r * r) * hann_step(t - tb, rise));
        out.far[i] +=
            m[p][q] * c0 *
            (ggg / (std::pow(kAlpha, 3) * r) * hann_rate(t - ta, rise) -
             (g[i] * g[p] - dinp) * g[q] / (std::pow(kBeta, 3) * r) * hann_rate(t - tb, rise));
      }
  return out;
}

// Whole-space synthetics: a source 10 km below the receiver level, layer 0 continuing upward.
struct WholeSpaceRun {
  GreenTable table;
  MomentTensor moment;
  double onset_s;
  double rise_s;
  std::vector<double> at(double north, double east) const {
    const PointSource src{
        .depth_index = 0,
        .north_km = 0.0,
        .east_km = 0.0,
        .moment = moment,
        .onset_s = onset_s,
        .rate = SlipRate{.rise_time_s = rise_s, .samples = {}, .sample_dt_s = 0.0}};
    return synthesize(table, std::span(&src, 1), north, east, Quantity::Displacement);
  }
};

constexpr double kWholeSpaceDepthKm = 10.0;

WholeSpaceRun whole_space_run(double max_distance_km) {
  const FrequencyGrid grid = frequency_grid(600, 0.05, 2.0);
  const double step = GreenTable::default_step_km(homogeneous(), kWholeSpaceDepthKm, grid.fmax_hz);
  // Moment 1e20 dyn cm gives records in km-units.
  return WholeSpaceRun{GreenTable(homogeneous(), {kWholeSpaceDepthKm}, max_distance_km, step, grid,
                                  2, Top::WholeSpace),
                       double_couple(30.0, 60.0, 70.0, 1e20), 1.0, 3.0};
}

// Relative rms misfit of the waveforms allowed: the records are band-limited at 2 Hz (the
// raised cosine of 3 s has 3e-3 of its spectrum above the 1.6 Hz taper), the permanent offset
// wraps around the transform window weakened by exp(-2 pi) = 2e-3, and the table interpolates
// distances.
constexpr double kWholeSpaceMisfit = 1e-2;

TEST(WholeSpace, DisplacementMatchesAkiRichardsWithNearField) {
  const WholeSpaceRun run = whole_space_run(8.0);
  const double north = 5.0, east = 6.0;
  const std::vector<double> fk = run.at(north, east);
  const std::size_t n = run.table.grid().n_time;
  double diff = 0.0, norm = 0.0;
  for (std::size_t s = 0; s < n; ++s) {
    const double t = static_cast<double>(s) * run.table.grid().dt_s - run.onset_s;
    const WholeSpaceTerms ref =
        aki_richards(run.moment, {north, east, -kWholeSpaceDepthKm}, t, run.rise_s);
    // (east, north, up) against (north, east, down)
    const double r3[3] = {ref.near_and_intermediate[1] + ref.far[1],
                          ref.near_and_intermediate[0] + ref.far[0],
                          -(ref.near_and_intermediate[2] + ref.far[2])};
    for (int c = 0; c < 3; ++c) {
      // The records are in cm for 1e20 dyn cm; the reference in km-units times the moment.
      diff += std::pow(fk[c * n + s] - r3[c] * 1e-20, 2);
      norm += std::pow(r3[c] * 1e-20, 2);
    }
  }
  const double misfit = std::sqrt(diff / norm);
  std::printf("whole space vs Aki & Richards: relative rms misfit %.2e\n", misfit);
  EXPECT_LT(misfit, kWholeSpaceMisfit);
}

// The far-field P pulse has the area of the moment function: at 41 km the P window closes before
// S arrives; the near and intermediate fields (Aki & Richards) are taken off the records' pulse,
// and what is left must have the area M gamma.gamma / (4 pi rho alpha^3 r) of the raised cosine.
constexpr double kPulseAreaTolerance = 1e-2;

TEST(WholeSpace, FarFieldPulseAreaIsTheMoment) {
  const WholeSpaceRun run = whole_space_run(40.0);
  const double north = 40.0, east = 0.0;
  const double offset[3] = {north, east, -kWholeSpaceDepthKm};
  const double r = std::sqrt(north * north + east * east + kWholeSpaceDepthKm * kWholeSpaceDepthKm);
  const double g[3] = {offset[0] / r, offset[1] / r, offset[2] / r};
  const std::vector<double> fk = run.at(north, east);
  const FrequencyGrid& grid = run.table.grid();
  const std::size_t n = grid.n_time;
  const double t_p = run.onset_s + r / kAlpha;
  ASSERT_LT(t_p + run.rise_s + 0.5, run.onset_s + r / kBeta);
  double area = 0.0;
  for (std::size_t s = 0; s < n; ++s) {
    const double t = static_cast<double>(s) * grid.dt_s;
    if (t < t_p - 0.5 || t > t_p + run.rise_s + 0.5) continue;
    // Records in cm for 1e20 dyn cm are km-units.
    const double u_gamma = fk[n + s] * g[0] + fk[s] * g[1] - fk[2 * n + s] * g[2];
    const WholeSpaceTerms ref =
        aki_richards(run.moment, {offset[0], offset[1], offset[2]}, t - run.onset_s, run.rise_s);
    const double near = (ref.near_and_intermediate[0] * g[0] + ref.near_and_intermediate[1] * g[1] +
                         ref.near_and_intermediate[2] * g[2]) *
                        1e-20;
    area += (u_gamma - near) * grid.dt_s;
  }
  const MomentTensor& m = run.moment;
  const double gmg = (m.nn * g[0] * g[0] + m.ee * g[1] * g[1] + m.dd * g[2] * g[2] +
                      2.0 * (m.ne * g[0] * g[1] + m.nd * g[0] * g[2] + m.ed * g[1] * g[2])) *
                     1e-20;
  const double expected = gmg / (4.0 * kPi * kRho * std::pow(kAlpha, 3) * r);
  std::printf("far-field P pulse area / moment term: %.5f\n", area / expected);
  EXPECT_NEAR(area / expected, 1.0, kPulseAreaTolerance);
}

// --- A layered crust ---------------------------------------------------------------------------

struct LayerSpec {
  double thickness_km, vp, vs, rho, qp, qs;
};

// The simulation model the high-frequency engine reads: Moho cut at 4.4 km/s, air layer on top.
std::vector<state::Layer> simulation_model(std::initializer_list<LayerSpec> specs) {
  std::vector<state::InputLayer> in;
  for (const LayerSpec& l : specs)
    in.push_back(state::InputLayer{0.0f, static_cast<float>(l.thickness_km), l.vp, l.vs, l.rho,
                                   static_cast<float>(l.qp), static_cast<float>(l.qs)});
  auto built = input::build_velocity_model(in, 4.4);
  std::vector<state::InputLayer> cut = std::get<std::vector<state::InputLayer>>(built);
  std::vector<state::Layer> out;
  for (const state::InputLayer& l : input::insert_air_layer(cut))
    out.push_back(state::Layer::from_input(l));
  return out;
}

std::vector<state::Layer> three_layers() {
  return simulation_model({{2.0, 4.5, 2.6, 2.4, 200.0, 100.0},
                           {8.0, 5.8, 3.35, 2.7, 400.0, 200.0},
                           {30.0, 6.5, 3.75, 2.9, 600.0, 300.0},
                           {0.0, 8.0, 4.6, 3.3, 1000.0, 500.0}});
}

// A moment rate given by samples has the spectrum of the function they sample: a raised cosine
// sampled finely against its closed form, at every frequency of a long grid (the powers of the
// delays are taken by products, over hundreds of frequencies and samples).
TEST(SlipRate, SampledRaisedCosineHasTheClosedFormSpectrum) {
  const FrequencyGrid grid = frequency_grid(4000, 0.01, 5.0);
  const double rise = 1.3, dt = 0.002;
  SlipRate sampled{.rise_time_s = 0.0, .samples = {}, .sample_dt_s = dt};
  for (std::size_t n = 0; n * dt <= rise + 1e-12; ++n)
    sampled.samples.push_back(1.0 - std::cos(2.0 * std::numbers::pi * n * dt / rise));
  const std::vector<Cplx> closed =
      SlipRate{.rise_time_s = rise, .samples = {}, .sample_dt_s = 0.0}.spectra(grid);
  const std::vector<Cplx> from_samples = sampled.spectra(grid);
  ASSERT_EQ(closed.size(), grid.n_freq);
  for (std::size_t f = 0; f < grid.n_freq; ++f)
    EXPECT_LT(std::abs(from_samples[f] - closed[f]), 1e-5) << "frequency " << f;
}

// Transform windows: the smallest even 7-smooth length, e.g. 6720 = 2^6 3 5 7 for 6600 (a
// power of two times 1, 3, 5 or 7 would be 7168), and the window holds the padding.
TEST(Taper, WindowsAreTheSmallestEvenSevenSmoothLengths) {
  EXPECT_EQ(smooth_even_length(6600), 6720u);
  EXPECT_EQ(smooth_even_length(2), 2u);
  EXPECT_EQ(smooth_even_length(11), 12u);
  EXPECT_EQ(smooth_even_length(22), 24u);
  const FrequencyGrid grid = frequency_grid(6000, 0.01, 2.0);
  EXPECT_EQ(grid.n_fft, smooth_even_length(6000 + 900));
}

// The taper's erfc off the real axis against SciPy's complex erfc (Faddeeva-function values,
// printed by scipy.special.erfc), where the taper takes it: Re z from -14 to 5, |Im z| <= 1.
TEST(Taper, ErfcNearTheRealAxisMatchesTheFaddeevaFunction) {
  const double cases[][4] = {
      {-13.6, -0.95, 2.0, 3.358661253918732e-82},
      {-7.9, -0.95, 2.0, 7.479924256871381e-29},
      {-2.2, -0.5, 2.001723653773109, 0.0016010730012308266},
      {0.3, -0.95, 0.23183653937624127, 1.2828687213658507},
      {3.5, -0.95, 1.4530990976642681e-06, 1.0269744075587492e-06},
      {1.0, 0.0, 0.15729920705028513, 0.0},
      {5.0, -0.2, -7.209482680864045e-13, 1.4273121732176885e-12},
  };
  for (const auto& c : cases) {
    const Cplx expected(c[2], c[3]);
    EXPECT_LT(std::abs(erfc_near_real_axis(Cplx(c[0], c[1])) - expected),
              1e-14 * std::max(1.0, std::abs(expected)))
        << "z = " << c[0] << " + " << c[1] << " i";
  }
}

// Records do not depend on the transform window: the taper is real and zero-phase for the
// undamped records whatever the damping, and the padding keeps its response from wrapping into
// them. A record of 40 s equals the first 40 s of one twice as long, in a layered crust, at a
// low and a high fmax, within 1e-4 of its peak (with the taper taken at the real frequency the
// two differed by 1-3 %, and the end of the shorter one by up to its whole peak).
TEST(Taper, RecordsDoNotDependOnTheWindow) {
  const std::vector<CrustLayer> crust = crust_from_model(three_layers());
  const PointSource source{.depth_index = 0,
                           .north_km = 0.0,
                           .east_km = 0.0,
                           .moment = double_couple(30.0, 60.0, 20.0, 1e24),
                           .onset_s = 0.0,
                           .rate = SlipRate{.rise_time_s = 1.0, .samples = {}, .sample_dt_s = 0.0}};
  for (double fmax : {0.5, 2.0}) {
    std::vector<std::vector<double>> records;
    for (std::size_t n_time : {800u, 1600u}) {
      const FrequencyGrid grid = frequency_grid(n_time, 0.05, fmax);
      const GreenTable table(crust, {6.0}, 12.0, GreenTable::default_step_km(crust, 6.0, fmax),
                             grid, 1);
      records.push_back(synthesize(table, std::span(&source, 1), 6.0, 8.0));
    }
    for (std::size_t c = 0; c < 3; ++c) {
      double peak = 0.0, worst = 0.0;
      for (std::size_t n = 0; n < 800; ++n) {
        peak = std::max(peak, std::abs(records[1][c * 1600 + n]));
        worst = std::max(worst, std::abs(records[0][c * 800 + n] - records[1][c * 1600 + n]));
      }
      EXPECT_LT(worst, 1e-4 * peak) << "fmax " << fmax << " component " << c;
    }
  }
}

// The quarter-wavelength velocity (the depth a vertical shear wave reaches in a quarter period,
// over that time): a layer thicker than its quarter wavelength gives its own velocity; 10 m of
// soil (0.3 km/s) over 2 km/s rock at 1 Hz gives (0.01 + 2.0 (0.25 - 0.01 / 0.3)) / 0.25 km/s, so
// the soil does not set the tables' distance step, which it made six times finer before.
TEST(Sampling, ThinSoftLayersDoNotSetTheDistanceStep) {
  const std::vector<CrustLayer> crust = {CrustLayer{0.01, 0.6, 0.3, 1.8, 50.0, 25.0},
                                         CrustLayer{2.0, 4.0, 2.0, 2.3, 200.0, 100.0},
                                         CrustLayer{0.0, 6.0, 3.5, 2.7, 400.0, 200.0}};
  const double soil = (0.01 + 2.0 * (0.25 - 0.01 / 0.3)) / 0.25;
  EXPECT_NEAR(quarter_wavelength_shear(crust, 0.0, 1.0), soil, 1e-12);
  EXPECT_NEAR(quarter_wavelength_shear(crust, 0.01, 1.0), 2.0, 1e-12);
  EXPECT_NEAR(quarter_wavelength_shear(crust, 0.0, 0.01),
              (2.01 + 3.5 * (25.0 - 0.01 / 0.3 - 1.0)) / 25.0, 1e-12);  // mostly the half-space
  EXPECT_NEAR(quarter_wavelength_shear(crust, 0.0, 40.0), 0.3, 1e-12);  // the soil carries 40 Hz
  EXPECT_NEAR(slowest_carried_shear(crust, 5.0, 1.0), soil, 1e-12);
  EXPECT_NEAR(GreenTable::default_step_km(crust, 5.0, 1.0), soil / 6.0, 1e-12);
}

TEST(Crust, TheEnginesModelWithoutItsAirLayer) {
  const std::vector<state::Layer> vmod = three_layers();
  ASSERT_EQ(vmod.size(), 5u);  // air, three crustal layers, the Moho half-space
  const std::vector<CrustLayer> crust = crust_from_model(vmod);
  ASSERT_EQ(crust.size(), 4u);
  EXPECT_EQ(crust[0].vp_km_s, 4.5);
  EXPECT_EQ(crust[3].thickness_km, 0.0);
  EXPECT_EQ(layer_top_km(crust, 3), 40.0);
  EXPECT_EQ(layer_at(crust, 1.99), 0u);
  EXPECT_EQ(layer_at(crust, 2.0), 1u);
  EXPECT_EQ(layer_at(crust, 55.0), 3u);
}

// Onsets picked where |velocity| first reaches this fraction of the component's peak before the
// next wave. The band is full up to 3.2 Hz (fmax 6.4 Hz): the source's raised cosine of 0.5 s
// (first spectral zero at 4 Hz) keeps the band limit's ringing ahead of the onsets near 3 % of
// the peak; a pick may still lag the ray by part of the rise.
constexpr double kOnsetFraction = 0.1;
constexpr double kOnsetToleranceS = 0.05;

TEST(LayeredCrust, OnsetsFollowTheRayTravelTimes) {
  const std::vector<state::Layer> vmod = three_layers();
  const std::vector<CrustLayer> crust = crust_from_model(vmod);
  const double depth = 8.0, range = 6.0, onset = 0.5;
  const FrequencyGrid grid = frequency_grid(800, 0.025, 6.4);
  const GreenTable table(crust, {depth}, range, GreenTable::default_step_km(crust, depth, 6.4),
                         grid, 2);
  const PointSource src{.depth_index = 0,
                        .north_km = 0.0,
                        .east_km = 0.0,
                        .moment = double_couple(20.0, 50.0, 60.0, 1e24),
                        .onset_s = onset,
                        .rate = SlipRate{.rise_time_s = 0.5, .samples = {}, .sample_dt_s = 0.0}};
  const double north = range * std::cos(0.3), east = range * std::sin(0.3);
  const std::vector<double> v =
      synthesize(table, std::span(&src, 1), north, east, Quantity::Velocity);
  state::RayState ray;
  const double tp = ray::green_function(ray, vmod, depth, range, 1, state::WaveMode::P).stime;
  const double ts = ray::green_function(ray, vmod, depth, range, 1, state::WaveMode::Sh).stime;
  const std::size_t n = grid.n_time;
  auto pick = [&](auto component, double before_s) {
    double peak = 0.0;
    for (std::size_t s = 0; s * grid.dt_s < before_s; ++s)
      peak = std::max(peak, std::abs(component(s)));
    for (std::size_t s = 0; s < n; ++s)
      if (std::abs(component(s)) >= kOnsetFraction * peak)
        return static_cast<double>(s) * grid.dt_s;
    return -1.0;
  };
  const double t_p = pick([&](std::size_t s) { return v[2 * n + s]; }, onset + ts - 0.1);
  // The transverse component carries SH only (and near-field terms far below 10 %).
  const double t_s =
      pick([&](std::size_t s) { return -v[n + s] * std::sin(0.3) + v[s] * std::cos(0.3); },
           grid.dt_s * n);
  std::printf("onsets: P %.3f s (ray %.3f), S %.3f s (ray %.3f)\n", t_p, onset + tp, t_s,
              onset + ts);
  EXPECT_NEAR(t_p, onset + tp, kOnsetToleranceS);
  EXPECT_NEAR(t_s, onset + ts, kOnsetToleranceS);
}

// Interfaces between identical layers reflect nothing: a half-space cut into four layers gives
// the homogeneous half-space's integrals, for sources in a middle layer, on an interface's
// neighbourhood and in the bottom half-space (which walk different branches of the recursion).
constexpr double kInvisibleInterfaceTolerance = 1e-9;

TEST(LayeredCrust, InterfacesBetweenEqualLayersChangeNothing) {
  const CrustLayer rock{0.0, 5.8, 3.3, 2.7, 300.0, 150.0};
  std::vector<CrustLayer> cut(4, rock);
  cut[0].thickness_km = 1.3, cut[1].thickness_km = 2.1, cut[2].thickness_km = 4.0;
  const std::vector<CrustLayer> whole = {rock};
  const WavenumberRule rule{.ring_spacing_km = 300.0};
  const double distances[] = {0.0, 3.0, 11.0};
  for (double depth : {0.7, 3.45, 5.5, 9.0})
    for (double f : {0.0, 0.6, 1.7}) {
      const Cplx w(2.0 * kPi * f, -0.08);
      const auto a = integrate(cut, w, depth, distances, rule);
      const auto b = integrate(whole, w, depth, distances, rule);
      for (std::size_t i = 0; i < a.size(); ++i) {
        double size = 0.0;
        for (const Cplx& v : b[i].v) size = std::max(size, std::abs(v));
        for (std::size_t c = 0; c < 10; ++c)
          EXPECT_LT(std::abs(a[i].v[c] - b[i].v[c]), kInvisibleInterfaceTolerance * size)
              << depth << " km, " << f << " Hz, entry " << c;
      }
    }
}

// Reciprocity: in a whole space of two media (3 km of the first above the receiver level's
// interface... the first medium continuing upward, the second below 3 km), the vertical
// displacement at the receiver level of a vertical force 7 km deep equals the one at 7 km of a
// force at the receiver level. Turned upside down, the second is a force 7 km below a receiver
// in the second medium, which continues upward, over the first medium below 4 km.
constexpr double kReciprocityTolerance = 1e-8;

TEST(LayeredCrust, ReciprocityOfSourceAndReceiver) {
  const CrustLayer upper{3.0, 5.0, 2.9, 2.5, 150.0, 70.0};
  const CrustLayer lower{4.0, 6.2, 3.6, 2.8, 400.0, 180.0};
  const std::vector<CrustLayer> a = {upper, CrustLayer{0.0, lower.vp_km_s, lower.vs_km_s,
                                                       lower.density_g_cm3, lower.qp, lower.qs}};
  const std::vector<CrustLayer> b = {lower, CrustLayer{0.0, upper.vp_km_s, upper.vs_km_s,
                                                       upper.density_g_cm3, upper.qp, upper.qs}};
  const WavenumberRule rule{.ring_spacing_km = 400.0};
  for (double f : {0.05, 0.4, 1.3})
    for (double r : {0.0, 2.5, 9.0}) {
      const Cplx w(2.0 * kPi * f, -0.05);
      const Cplx ga = vertical_force_response(a, w, 7.0, r, rule, Top::WholeSpace);
      const Cplx gb = vertical_force_response(b, w, 7.0, r, rule, Top::WholeSpace);
      EXPECT_LT(std::abs(ga - gb), kReciprocityTolerance * std::abs(ga))
          << f << " Hz, " << r << " km";
    }
}
// --- Sampling rules and threads ------------------------------------------------------------------

// A small table of the layered crust: 16 s window, 2 Hz, a source 6 km deep, distances to 10 km.
GreenTable small_table(double step_km, unsigned threads, double ring_factor = 1.0,
                       double decay = kEvanescentDecay) {
  const std::vector<CrustLayer> crust = crust_from_model(three_layers());
  return GreenTable(crust, {6.0}, 10.0, step_km, frequency_grid(200, 0.05, 2.0), threads,
                    Top::FreeSurface, ring_factor, decay);
}

double rms_difference(const std::vector<double>& a, const std::vector<double>& b) {
  double diff = 0.0, norm = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff += (a[i] - b[i]) * (a[i] - b[i]);
    norm += b[i] * b[i];
  }
  return std::sqrt(diff / norm);
}

// Doubling the ring spacing L or raising the cut-off's decay from kEvanescentDecay (16) to 40
// changes the records by less than this (relative rms).
constexpr double kWavenumberConvergence = 1e-3;

TEST(Sampling, RecordsConvergeInTheWavenumberRule) {
  const double step = GreenTable::default_step_km(crust_from_model(three_layers()), 6.0, 2.0);
  const PointSource src{.depth_index = 0,
                        .north_km = 0.0,
                        .east_km = 0.0,
                        .moment = double_couple(10.0, 70.0, -30.0, 1e23),
                        .onset_s = 0.5,
                        .rate = SlipRate{.rise_time_s = 0.8, .samples = {}, .sample_dt_s = 0.0}};
  const GreenTable base = small_table(step, 2);
  const GreenTable wide = small_table(step, 2, 2.0);
  const GreenTable deep = small_table(step, 2, 1.0, 40.0);
  for (double east : {1.0, 9.0}) {
    const auto r0 = synthesize(base, std::span(&src, 1), 1.5, east, Quantity::Velocity);
    const double d_ring =
        rms_difference(synthesize(wide, std::span(&src, 1), 1.5, east, Quantity::Velocity), r0);
    const double d_cut =
        rms_difference(synthesize(deep, std::span(&src, 1), 1.5, east, Quantity::Velocity), r0);
    std::printf("wavenumber rule at %.1f km: ring spacing x2 %.1e, decay 40 %.1e\n",
                std::hypot(1.5, east), d_ring, d_cut);
    EXPECT_LT(d_ring, kWavenumberConvergence);
    EXPECT_LT(d_cut, kWavenumberConvergence);
  }
}

// The cut-off is where the evanescent decay between source and surface reaches
// kEvanescentDecay. In one layer that decay is sqrt(k^2 - k_a^2) z_s, so the cut-off has a closed
// form; under a slow surface layer a source in a fast layer stops earlier than that closed form
// with the slow layer's k_a, and later than the bound k z_s.
TEST(Sampling, WavenumberCutOffFollowsTheEvanescentDecay) {
  const WavenumberRule rule{.ring_spacing_km = 500.0};
  const double dk = rule.dk();
  const auto closed_form = [&](double w, double vs, double z) {
    const double k_a = w / (kSlowestWaveFraction * vs);
    return static_cast<std::size_t>(
        std::ceil(std::sqrt(k_a * k_a + std::pow(kEvanescentDecay / z, 2)) / dk));
  };
  const std::vector<CrustLayer> uniform = {{0.0, 6.0, 3.5, 2.7, 300.0, 150.0}};
  const std::vector<CrustLayer> slow_top = {{1.0, 3.0, 1.5, 2.2, 100.0, 50.0},
                                            {0.0, 6.0, 3.5, 2.7, 300.0, 150.0}};
  for (double f : {0.0, 0.5, 2.0})
    for (double z : {1.5, 8.0}) {
      const double w = 2.0 * std::numbers::pi * f;
      const Cplx wc(w, -0.1);
      EXPECT_EQ(rule.count(wc, uniform, z), closed_form(w, 3.5, z)) << f << " Hz, " << z << " km";
      const std::size_t layered = rule.count(wc, slow_top, z);
      EXPECT_LE(layered, closed_form(w, 1.5, z)) << f << " Hz, " << z << " km";
      EXPECT_GE(layered, closed_form(0.0, 1.5, z)) << f << " Hz, " << z << " km";
      if (f == 2.0 && z == 8.0) EXPECT_LT(layered, closed_form(w, 1.5, z) * 3 / 4);
    }
}

// Four-point Lagrange interpolation between the table's distances: with the default spacing (6
// points per shortest S wavelength at fmax) the error at midpoints stays below 0.4 % of the
// entry's size at fmax (0.14 % measured); halving the spacing divides it by about 16 (at least 8).
constexpr double kInterpolationError = 4e-3;
constexpr double kInterpolationOrderRatio = 8.0;

double midpoint_error(const GreenTable& table, std::size_t freq) {
  const std::vector<CrustLayer>& crust = table.crust();
  double worst = 0.0, size = 0.0;
  for (std::size_t i = 3; i + 4 < table.distance_count(); i += 5) {
    const double r = (static_cast<double>(i) + 0.5) * table.distance_step_km();
    const double dist[] = {r};
    const TableEntry direct =
        integrate(crust, table.grid().w(freq), table.depths_km()[0], dist, table.rule()).front();
    const TableEntry interp = table.interpolate(0, freq, r);
    for (std::size_t c = 0; c < 10; ++c) {
      worst = std::max(worst, std::abs(interp.v[c] - direct.v[c]));
      size = std::max(size, std::abs(direct.v[c]));
    }
  }
  return worst / size;
}

TEST(Sampling, DistanceInterpolationErrorAndOrder) {
  const double step = GreenTable::default_step_km(crust_from_model(three_layers()), 6.0, 2.0);
  const GreenTable coarse = small_table(step, 2);
  const GreenTable fine = small_table(0.5 * step, 2);
  const std::size_t top = coarse.grid().n_freq - 1;
  for (std::size_t f : {top / 2, top}) {
    const double e_coarse = midpoint_error(coarse, f), e_fine = midpoint_error(fine, f);
    std::printf("interpolation at %.2f Hz: %.1e (step %.3f km), %.1e (half step)\n",
                static_cast<double>(f) * coarse.grid().df_hz(), e_coarse, step, e_fine);
    EXPECT_LT(e_coarse, kInterpolationError);
    EXPECT_GT(e_coarse / e_fine, kInterpolationOrderRatio);
  }
}

// Every entry is summed by one thread in a fixed order: any thread count gives the same bits.
TEST(Threads, TablesDoNotDependOnTheThreadCount) {
  const double step = 0.25;
  const GreenTable one = small_table(step, 1);
  const GreenTable three = small_table(step, 3);
  for (std::size_t f = 0; f < one.grid().n_freq; ++f)
    for (std::size_t i = 0; i < one.distance_count(); ++i)
      for (std::size_t c = 0; c < 10; ++c) {
        ASSERT_EQ(one.at(0, f, i).v[c].real(), three.at(0, f, i).v[c].real());
        ASSERT_EQ(one.at(0, f, i).v[c].imag(), three.at(0, f, i).v[c].imag());
      }
}

// Kernels of several depths at once (one recursion per source layer) are those of each depth on
// its own, to the bit: depths in three layers and the half-space, unsorted, at several
// wavenumbers.
TEST(Threads, KernelsOfManyDepthsAreThoseOfEachDepth) {
  const std::vector<CrustLayer> crust = crust_from_model(three_layers());
  const std::vector<LayerAtFrequency> layers = crust_at_frequency(crust, Cplx(7.0, -0.2));
  const double bottom = layer_top_km(crust, crust.size() - 1);
  const std::vector<double> depths = {6.0, 0.3, bottom + 4.0, 2.0, 6.5, bottom - 0.1, 0.9};
  for (double k : {0.05, 1.3, 9.0}) {
    std::vector<SurfaceKernels> together(depths.size());
    surface_kernels_at_depths(layers, k, depths, Top::FreeSurface, together.data());
    for (std::size_t d = 0; d < depths.size(); ++d) {
      const SurfaceKernels alone = surface_kernels(layers, k, depths[d]);
      const Cplx a[] = {alone.u_from_du, alone.v_from_du, alone.u_from_dv,
                        alone.v_from_dv, alone.u_from_dp, alone.u_from_dq,
                        alone.v_from_dq, alone.w_from_dw, alone.w_from_dt};
      const SurfaceKernels& t = together[d];
      const Cplx b[] = {t.u_from_du, t.v_from_du, t.u_from_dv, t.v_from_dv, t.u_from_dp,
                        t.u_from_dq, t.v_from_dq, t.w_from_dw, t.w_from_dt};
      for (std::size_t c = 0; c < 9; ++c) {
        ASSERT_EQ(a[c].real(), b[c].real()) << "k " << k << ", depth " << depths[d] << ", " << c;
        ASSERT_EQ(a[c].imag(), b[c].imag()) << "k " << k << ", depth " << depths[d] << ", " << c;
      }
    }
  }
}

// A table of several depths holds, for each, the entries of that depth's own table (the sums of
// several depths share tiles, each in its own order).
TEST(Threads, TablesOfManyDepthsAreThoseOfEachDepth) {
  const std::vector<CrustLayer> crust = crust_from_model(three_layers());
  const FrequencyGrid grid = frequency_grid(100, 0.05, 1.0);
  const std::vector<double> depths = {6.0, 1.0, 3.5};
  const GreenTable all(crust, depths, 6.0, 0.3, grid, 2);
  for (std::size_t d = 0; d < depths.size(); ++d) {
    const GreenTable one(crust, {depths[d]}, 6.0, 0.3, grid, 1);
    for (std::size_t f = 0; f < grid.n_freq; ++f)
      for (std::size_t i = 0; i < one.distance_count(); ++i)
        for (std::size_t c = 0; c < 10; ++c) {
          ASSERT_EQ(all.at(d, f, i).v[c].real(), one.at(0, f, i).v[c].real());
          ASSERT_EQ(all.at(d, f, i).v[c].imag(), one.at(0, f, i).v[c].imag());
        }
  }
}

// A table's grid of depths: 40 source depths 3 to 9 km deep in the second layer (vs 3.35 km/s)
// at 1 Hz give a uniform grid from the shallowest to the deepest, no coarser than the depth rule
// (an eighth of 3 km) nor the wavelength rule, whose Lagrange weights reproduce cubics in depth
// from grid depths of the same layer; the two depths in the first layer, and every depth when
// the grid is turned off, are computed themselves.
TEST(Sampling, DepthGridInterpolatesWithinEachLayer) {
  const std::vector<CrustLayer> crust = crust_from_model(three_layers());
  std::vector<double> depths = {1.5, 0.4};
  for (std::size_t i = 0; i < 40; ++i) depths.push_back(9.0 - 6.0 * static_cast<double>(i) / 39.0);
  const auto on_grid = [](const DepthWeights& w) { return w.count == 1 && w.l[0] == 1.0; };
  const DepthGrid exact = depth_grid(crust, depths, 1.0, 0.0);
  ASSERT_EQ(exact.depths_km.size(), depths.size());
  for (std::size_t d = 0; d < depths.size(); ++d) {
    ASSERT_TRUE(on_grid(exact.weights[d])) << "depth " << depths[d];
    EXPECT_EQ(exact.depths_km[exact.weights[d].first], depths[d]);
  }
  const DepthGrid grid = depth_grid(crust, depths, 1.0, kDepthPointsPerWavelength);
  const double most = std::min(3.35 / kDepthPointsPerWavelength, kDepthStepPerDepth * 3.0);
  const std::vector<double>& g = grid.depths_km;
  ASSERT_EQ(g.size(), 2 + static_cast<std::size_t>(std::ceil(6.0 / most)) + 1);
  EXPECT_EQ(g[2], 3.0);
  EXPECT_EQ(g.back(), 9.0);
  for (std::size_t i = 3; i < g.size(); ++i) {
    EXPECT_NEAR(g[i] - g[i - 1], g[3] - g[2], 1e-12);
    EXPECT_LE(g[i] - g[i - 1], most);
  }
  for (std::size_t d = 0; d < depths.size(); ++d) {
    const DepthWeights& w = grid.weights[d];
    if (depths[d] < 2.0) {
      ASSERT_TRUE(on_grid(w)) << "depth " << depths[d];
      EXPECT_EQ(g[w.first], depths[d]);
      continue;
    }
    ASSERT_EQ(w.count, 4u) << "depth " << depths[d];
    for (int power = 0; power <= 3; ++power) {
      double sum = 0.0;
      for (std::size_t q = 0; q < 4; ++q) {
        ASSERT_EQ(layer_at(crust, g[w.first + q]), layer_at(crust, depths[d]));
        sum += w.l[q] * std::pow(g[w.first + q], power);
      }
      EXPECT_NEAR(sum, std::pow(depths[d], power), 1e-11 * std::pow(9.0, power))
          << "depth " << depths[d] << ", power " << power;
    }
  }
}

// A source between grid depths has the record of its grid depths' records weighted by its
// Lagrange weights (the station sums interpolate the table's rows in depth), whatever the
// threads and groups of stations: 12 depths 4 to 6 km deep at 1 Hz, computed on 4 grid depths,
// against a table of the grid depths themselves. In double precision, where the weighing is
// exact to rounding (single-precision sums round each source's part to float).
TEST(Threads, RecordsBetweenGridDepthsAreTheirGridDepthsWeighted) {
  const std::vector<CrustLayer> crust = crust_from_model(three_layers());
  std::vector<double> depths;
  for (std::size_t i = 0; i < 12; ++i) depths.push_back(4.0 + 2.0 * static_cast<double>(i) / 11.0);
  const FrequencyGrid grid = frequency_grid(200, 0.05, 1.0);
  const auto table = [&](const std::vector<double>& at) {
    return GreenTable(crust, at, 30.0, 0.3, grid, 2, Top::FreeSurface, 1.0, kEvanescentDecay,
                      Precision::Double);
  };
  const GreenTable between = table(depths);
  ASSERT_LT(between.grid_depths_km().size(), depths.size());
  const GreenTable grid_only = table(between.grid_depths_km());
  const auto source = [](std::size_t depth, double north, double east) {
    return PointSource{.depth_index = depth,
                       .north_km = north,
                       .east_km = east,
                       .moment = double_couple(40.0, 60.0, 70.0, 1e20),
                       .onset_s = 0.5,
                       .rate = SlipRate{.rise_time_s = 0.8, .samples = {}, .sample_dt_s = 0.0}};
  };
  const std::vector<double> north = {0.0, 12.0, -5.0, 20.0}, east = {0.5, 9.0, 14.0, -3.0};
  for (std::size_t d : {0u, 3u, 5u, 11u}) {
    const std::vector<PointSource> sources = {source(d, 1.0, -2.0), source(d, -3.0, 4.0)};
    const Synthesis synthesis(between, sources, 2);
    const DepthWeights& w = between.depth_weights(d);
    for (unsigned threads : {1u, 3u})
      synthesis.records(north, east, Quantity::Velocity, threads,
                        [&](std::size_t s, const std::vector<double>& record) {
                          ASSERT_EQ(record, synthesis.record(north[s], east[s], Quantity::Velocity))
                              << "depth " << d << ", station " << s << ", " << threads
                              << " threads";
                        });
    for (std::size_t s = 0; s < north.size(); ++s) {
      std::vector<double> weighted(3 * grid.n_time, 0.0);
      for (std::size_t q = 0; q < w.count; ++q) {
        std::vector<PointSource> at_grid = sources;
        for (PointSource& p : at_grid) p.depth_index = w.first + q;
        const std::vector<double> one =
            synthesize(grid_only, at_grid, north[s], east[s], Quantity::Velocity);
        for (std::size_t i = 0; i < one.size(); ++i) weighted[i] += w.l[q] * one[i];
      }
      EXPECT_LT(rms_difference(synthesis.record(north[s], east[s], Quantity::Velocity), weighted),
                1e-12)
          << "depth " << d << ", station " << s;
    }
  }
}

// Stations summed in groups (one per thread, each reading a stretch of the table for all its
// stations) get the records each gets alone, to the bit; and a record is the sum of its
// sources' own records (none skipped or counted twice by the grouping), with sources at two
// depths and distances across several stretches of the table.
TEST(Threads, RecordsDoNotDependOnTheOtherStationsOrTheThreads) {
  const std::vector<CrustLayer> crust = crust_from_model(three_layers());
  const GreenTable table(crust, {3.0, 6.0}, 30.0, 0.3, frequency_grid(200, 0.05, 1.0), 2);
  std::vector<PointSource> sources;
  for (std::size_t k = 0; k < 7; ++k)
    sources.push_back(
        PointSource{.depth_index = k % 2,
                    .north_km = 1.1 * static_cast<double>(k),
                    .east_km = -0.7 * static_cast<double>(k),
                    .moment = double_couple(30.0 * k, 50.0, 90.0 - 20.0 * k, 1e20),
                    .onset_s = 0.3 * static_cast<double>(k),
                    .rate = SlipRate{.rise_time_s = 0.8, .samples = {}, .sample_dt_s = 0.0}});
  const std::vector<double> north = {0.0, 12.0, -5.0, 20.0, 3.0},
                            east = {0.5, 9.0, 14.0, -3.0, 3.0};
  const Synthesis synthesis(table, sources, 2);
  for (unsigned threads : {1u, 2u, 3u}) {
    std::vector<std::vector<double>> together(north.size());
    synthesis.records(north, east, Quantity::Velocity, threads,
                      [&](std::size_t s, const std::vector<double>& record) {
                        ASSERT_TRUE(together[s].empty()) << "station " << s << " twice";
                        together[s] = record;
                      });
    for (std::size_t s = 0; s < north.size(); ++s)
      ASSERT_EQ(together[s], synthesis.record(north[s], east[s], Quantity::Velocity))
          << "station " << s << ", " << threads << " threads";
  }
  for (std::size_t s = 0; s < north.size(); ++s) {
    std::vector<double> sum(3 * table.grid().n_time, 0.0);
    for (std::size_t k = 0; k < sources.size(); ++k) {
      const std::vector<double> one =
          synthesize(table, std::span(&sources[k], 1), north[s], east[s]);
      for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += one[i];
    }
    EXPECT_LT(rms_difference(synthesis.record(north[s], east[s]), sum), 1e-12) << "station " << s;
  }
}

// The sums over wavenumbers give the same bits with two, four and eight lanes of doubles and
// twice as many of floats (each lane does the scalar operations of its own distance in the same
// order), whether the wavenumbers come in one pass or in chunks, and match a plain scalar loop.
template <class Real>
void expect_sums_of_the_scalar_loop(sums::AddKernel<Real> sums::SumKernels::*add) {
  constexpr std::size_t kLanes = sums::kBlock<Real>;
  const std::size_t n_k = 37;
  std::vector<Real> j0c(n_k * 2 * sums::kWithJ0), j1c(n_k * 2 * sums::kWithJ1),
      j2c(n_k * 2 * sums::kWithJ2), block(n_k * sums::kRows * kLanes);
  for (std::size_t i = 0; i < j0c.size(); ++i) j0c[i] = static_cast<Real>(std::sin(1.7 * i + 0.3));
  for (std::size_t i = 0; i < j1c.size(); ++i) j1c[i] = static_cast<Real>(std::cos(0.7 * i + 0.1));
  for (std::size_t i = 0; i < j2c.size(); ++i) j2c[i] = static_cast<Real>(std::sin(2.3 * i + 0.9));
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<Real>(std::cos(0.9 * i) / (1.0 + 0.01 * i));
  const sums::Coefficients<Real> c{j0c.data(), j1c.data(), j2c.data()};
  // The scalar loop: sum m of row `row` at lane l, wavenumbers in order.
  std::vector<Real> scalar(sums::kAccumulators<Real>, Real(0));
  const std::size_t first[3] = {0, sums::kWithJ0, sums::kWithJ0 + sums::kWithJ1};
  const std::size_t count[3] = {sums::kWithJ0, sums::kWithJ1, sums::kWithJ2};
  const Real* coef[3] = {j0c.data(), j1c.data(), j2c.data()};
  for (std::size_t row = 0; row < 3; ++row)
    for (std::size_t m = 0; m < count[row]; ++m)
      for (std::size_t part = 0; part < 2; ++part)
        for (std::size_t l = 0; l < kLanes; ++l) {
          Real sum = 0;
          for (std::size_t j = 0; j < n_k; ++j)
            sum += coef[row][(j * count[row] + m) * 2 + part] *
                   block[(j * sums::kRows + row) * kLanes + l];
          scalar[(2 * (first[row] + m) + part) * kLanes + l] = sum;
        }
  for (const sums::SumKernels* kernels : sums::sum_kernels().runnable())
    for (std::size_t split : {n_k, std::size_t{13}, std::size_t{1}}) {
      std::vector<Real> acc(sums::kAccumulators<Real>, Real(0));
      for (std::size_t k0 = 0; k0 < n_k; k0 += split)
        (kernels->*add)(c, block.data(), k0, std::min(k0 + split, n_k), acc.data());
      for (std::size_t i = 0; i < acc.size(); ++i)
        ASSERT_EQ(acc[i], scalar[i]) << kernels->name << ", chunks of " << split << ", value " << i;
    }
}

TEST(Threads, SumsDoNotDependOnTheVectorWidthOrTheChunks) {
  expect_sums_of_the_scalar_loop<double>(&sums::SumKernels::add);
  expect_sums_of_the_scalar_loop<float>(&sums::SumKernels::add_single);
}

}  // namespace
}  // namespace tolvane::lowfreq
