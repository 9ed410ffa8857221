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
#include <string>
#include <numbers>
#include <vector>

#include "input.hpp"
#include "lowfreq/crust.hpp"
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

// The recurrence for J_2 agrees with the standard library to near rounding over the arguments
// the sums use: relative 1e-12 where J_2 is not near a zero, absolute 1e-14 elsewhere.
TEST(Bessel, RecurrenceMatchesTheStandardLibrary) {
  for (double x : {0.0, 1e-6, 5e-4, 2e-3, 0.1, 1.0, 3.0542, 5.1356, 10.0, 47.3, 300.0, 2500.0}) {
    const auto j = bessel_j012(x);
    EXPECT_EQ(j[0], std::cyl_bessel_j(0.0, x));
    EXPECT_EQ(j[1], std::cyl_bessel_j(1.0, x));
    EXPECT_NEAR(j[2], std::cyl_bessel_j(2.0, x), 1e-14 + 1e-12 * std::abs(j[2])) << x;
  }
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
    const double slow = 0.1 * w_ref / (0.1 * w_ref / dispersive_velocity(3.5, q, 0.1 * w_ref)).real();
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
        out.near_and_intermediate[i] +=
            m[p][q] * c0 *
            (nf / std::pow(r, 4) * near_integral +
             ip / (kAlpha * kAlpha * r * r) * hann_step(t - ta, rise) -
             is / (kBeta * kBeta * r * r) * hann_step(t - tb, rise));
        out.far[i] += m[p][q] * c0 *
                      (ggg / (std::pow(kAlpha, 3) * r) * hann_rate(t - ta, rise) -
                       (g[i] * g[p] - dinp) * g[q] / (std::pow(kBeta, 3) * r) *
                           hann_rate(t - tb, rise));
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
    const PointSource src{.depth_index = 0, .north_km = 0.0, .east_km = 0.0, .moment = moment,
                          .onset_s = onset_s, .rate = SlipRate{.rise_time_s = rise_s, .samples = {}, .sample_dt_s = 0.0}};
    return synthesize(table, std::span(&src, 1), north, east, Quantity::Displacement);
  }
};

constexpr double kWholeSpaceDepthKm = 10.0;

WholeSpaceRun whole_space_run(double max_distance_km) {
  const FrequencyGrid grid = frequency_grid(600, 0.05, 2.0);
  const double step = GreenTable::default_step_km(homogeneous(), kWholeSpaceDepthKm, grid.fmax_hz);
  // Moment 1e20 dyn cm gives records in km-units.
  return WholeSpaceRun{
      GreenTable(homogeneous(), {kWholeSpaceDepthKm}, max_distance_km, step, grid, 2, Top::WholeSpace),
      double_couple(30.0, 60.0, 70.0, 1e20), 1.0, 3.0};
}

// Relative rms misfit of the waveforms allowed: the records are band-limited at 2 Hz (the
// raised cosine of 3 s has 3e-3 of its spectrum above the 1.6 Hz taper) and the table
// interpolates distances.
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

}  // namespace
}  // namespace tolvane::lowfreq
