// Bessel functions J_0, J_1 and J_2 of the wavenumber sums: power series, Miller's downward
// recurrence and Hankel's expansion, each where it is exact to rounding.
#include "lowfreq/bessel.hpp"

#include <cmath>
#include <numbers>

namespace tolvane::lowfreq {
namespace {

constexpr double kPi = std::numbers::pi;
// Below this argument J_2 comes from its series x^2/8 - x^4/96 (error below 1e-16 there), as the
// recurrence 2 J_1/x - J_0 subtracts two numbers close to 1.
constexpr double kBesselSeriesBelow = 1e-3;
// Below this argument J_0 and J_1 come from their power series, whose terms (x/2)^(2k) / (k!)^2
// shrink from the first: no cancellation; kSeriesTerms terms leave less than 1e-17.
constexpr double kPowerSeriesBelow = 1.0;
constexpr int kSeriesTerms = 12;
// Between the power series and Hankel's expansion, J_0 and J_1 come from Miller's downward
// recurrence J_(k-1) = (2k / x) J_k - J_(k+1), started x + sqrt(kMillerWidth x) + kMillerMargin
// orders up (where J_k is below 1e-20 of J_0 and J_1) and normalised by
// J_0 + 2 (J_2 + J_4 + ...) = 1; it is stable downward and exact to rounding. (The standard
// library's functions call lgamma, which writes the global signgam: not safe on several threads at
// once.)
constexpr int kMillerMargin = 20;
constexpr double kMillerWidth = 160.0;
// Values of the recurrence are scaled down by this factor when they exceed it.
constexpr double kMillerRescale = 1e200;
// From this argument on J_0 and J_1 come from Hankel's asymptotic expansion (Abramowitz & Stegun
// 9.2.5): its k-th term is about k! / (2x)^k, so kHankelTerms terms at x >= 25 leave an error
// below 1e-15 of the amplitude sqrt(2 / (pi x)), far faster than the library's series there
// (docs/performance.md, "The low band").
constexpr double kHankelFrom = 25.0;
constexpr int kHankelTerms = 22;

// J_0(x) and J_1(x) by their power series, x < kPowerSeriesBelow.
std::array<double, 2> bessel_series(double x) {
  const double q = -0.25 * x * x;
  double term0 = 1.0, term1 = 0.5 * x, j0 = 1.0, j1 = 0.5 * x;
  for (int k = 1; k < kSeriesTerms; ++k) {
    term0 *= q / (static_cast<double>(k) * k);
    term1 *= q / (static_cast<double>(k) * (k + 1));
    j0 += term0;
    j1 += term1;
  }
  return {j0, j1};
}

// J_0(x) and J_1(x) by Miller's downward recurrence, kPowerSeriesBelow <= x < kHankelFrom.
std::array<double, 2> bessel_miller(double x) {
  int top = static_cast<int>(x + std::sqrt(kMillerWidth * x)) + kMillerMargin;
  top += top % 2;  // even, so that the normalising sum takes every even order
  double above = 0.0, current = 1e-300, sum = 0.0, j0 = 0.0, j1 = 0.0;
  for (int k = top; k > 0; --k) {
    const double below = 2.0 * k / x * current - above;
    above = current;
    current = below;  // J_(k-1), unnormalised
    if (std::abs(current) > kMillerRescale) {
      current /= kMillerRescale, above /= kMillerRescale, sum /= kMillerRescale;
      j1 /= kMillerRescale;
    }
    if (k - 1 == 1) j1 = current;
    if ((k - 1) % 2 == 0 && k - 1 > 0) sum += 2.0 * current;
  }
  j0 = current;
  sum += j0;
  return {j0 / sum, j1 / sum};
}

// J_nu(x), nu = 0 or 1, x >= kHankelFrom.
double bessel_hankel(int nu, double x) {
  const double mu = 4.0 * nu * nu;
  double p = 0.0, q = 0.0, term = 1.0;
  for (int k = 0; k < kHankelTerms; ++k) {
    if (k > 0) term *= (mu - (2.0 * k - 1.0) * (2.0 * k - 1.0)) / (8.0 * k * x);
    switch (k % 4) {
      case 0:
        p += term;
        break;
      case 1:
        q += term;
        break;
      case 2:
        p -= term;
        break;
      default:
        q -= term;
        break;
    }
  }
  const double chi = x - (0.5 * nu + 0.25) * kPi;
  return std::sqrt(2.0 / (kPi * x)) * (p * std::cos(chi) - q * std::sin(chi));
}

}  // namespace

std::array<double, 3> bessel_j012(double x) {
  double j0, j1;
  if (x >= kHankelFrom) {
    j0 = bessel_hankel(0, x), j1 = bessel_hankel(1, x);
  } else if (x >= kPowerSeriesBelow) {
    const auto miller = bessel_miller(x);
    j0 = miller[0], j1 = miller[1];
  } else {
    const auto series = bessel_series(x);
    j0 = series[0], j1 = series[1];
  }
  const double x2 = x * x;
  const double j2 = x < kBesselSeriesBelow ? x2 / 8.0 - x2 * x2 / 96.0 : 2.0 * j1 / x - j0;
  return {j0, j1, j2};
}

}  // namespace tolvane::lowfreq
