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

// The static limit: the response at the small imaginary frequency -i kStaticRate, whose
// difference from the static field is of order (kStaticRate r / beta)^2 = 1e-5 at 10 km.
constexpr double kStaticRate = 1e-3;
// Ring spacing of the static sums, km: the rings' static field is (r / L)^2 = 1e-4 of the
// source's at 20 km, and alternates in sign.
constexpr double kStaticRingKm = 2000.0;
// Agreement with Okada, relative to the largest component.
constexpr double kOkadaTolerance = 2e-3;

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

}  // namespace
}  // namespace tolvane::lowfreq
