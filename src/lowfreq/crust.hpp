// The layered anelastic crust of the low-frequency synthetics and its wavenumber kernels: the
// surface response to a jump of the displacement-stress vector at the source depth, for one
// horizontal wavenumber and one (complex) frequency.
//
// Notation (z positive down, time dependence exp(+i w t), lengths in km, velocities in km/s,
// densities in g/cm^3, moduli in g/cm^3 (km/s)^2, wavenumbers in 1/km, frequencies in rad/s):
//   w           complex angular frequency w_r - i sigma; sigma > 0 damps the time series
//   k           horizontal wavenumber
//   a, b        complex P and S velocities of a layer at w (causal constant-Q dispersion)
//   nu_a, nu_b  vertical wavenumbers sqrt(k^2 - w^2/a^2), sqrt(k^2 - w^2/b^2), Re >= 0
//   mu, lp2m    shear modulus rho b^2 and P modulus rho a^2 (lambda + 2 mu)
//   U, V, W     vertical, horizontal (poloidal) and toroidal displacement coefficients of the
//               surface harmonics R = z Y, S = grad(Y)/k, T = grad(Y) x z / k, Y = J_m(kr) e^{i m
//               phi}
//   P, Q, Tw    the matching coefficients of the traction on a horizontal plane
//   d, u        amplitudes of down- and upgoing waves (P then S), each referred to a level where
//               its exponential is 1, so that every propagation factor exp(-nu h) is at most 1
//   RU, RD      reflection matrices: upgoing -> downgoing seen from below the layers above
//               (free surface included), downgoing -> upgoing seen from above the layers below
//
// The propagator is the reflection-matrix recursion of Kennett (1983) and Luco & Apsel (1983):
// interface coefficients come from solving the continuity of the displacement-stress vector
// between the eigenvector matrices of the two layers, layer by layer, with every exponential
// decaying; no Haskell layer matrix (which grows like exp(nu h)) is ever formed.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "state.hpp"

namespace tolvane::lowfreq {

using Cplx = std::complex<double>;

// Frequency at which a layer's velocities are the ones of the velocity model, Hz. Attenuation
// disperses velocities around it (Kjartansson's constant-Q model); 1 Hz is where crustal models
// built from local earthquake travel times are usually meant to hold.
inline constexpr double kReferenceFrequencyHz = 1.0;

// a b written out: the same operations as the library's product, without its check for
// infinities and NaNs after each one (values here are finite), which keeps the compiler from
// scheduling the products freely.
inline Cplx mul(Cplx a, Cplx b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// A layer of the crust. The last layer of a crust is the half-space (its thickness is ignored).
struct CrustLayer {
  double thickness_km;
  double vp_km_s;
  double vs_km_s;
  double density_g_cm3;
  double qp;  // P quality factor; not finite or <= 0: no attenuation
  double qs;  // S quality factor
};

// The layers as the high-frequency engine cuts them at the Moho, without the air layer: each
// layer keeps its thickness, the last becomes the half-space. `layers` must be non-empty (the
// velocity-model rules guarantee it); an air layer (a first layer slower than 0.01 km/s in P) is
// dropped.
std::vector<CrustLayer> crust_from_model(std::span<const state::Layer> layers);

// Depth of the top of layer `index`, km: the sum of the thicknesses above it.
double layer_top_km(std::span<const CrustLayer> crust, std::size_t index);

// The layer that holds depth `depth_km`: the deepest layer whose top is at or above it.
std::size_t layer_at(std::span<const CrustLayer> crust, double depth_km);

// Complex velocity at complex angular frequency `w` (rad/s) of a wave with phase velocity
// `velocity_km_s` at the reference frequency and quality factor `q`: Kjartansson's model
// v(w) = c cos(pi g / 2) (i w / w_ref)^g with g = atan(1/q) / pi, which is causal and has a
// frequency-independent Q. `q` not finite or <= 0 gives the real velocity.
Cplx dispersive_velocity(double velocity_km_s, double q, Cplx w);

// The layer constants at one frequency.
struct LayerAtFrequency {
  Cplx vp;           // complex P velocity, km/s
  Cplx vs;           // complex S velocity, km/s
  Cplx mu;           // rho vs^2
  Cplx lp2m;         // rho vp^2
  Cplx wp, ws;       // w / vp and w / vs, 1/km
  Cplx rho_w2;       // rho w^2
  double rho;        // g/cm^3
  double thickness;  // km
};

std::vector<LayerAtFrequency> crust_at_frequency(std::span<const CrustLayer> crust, Cplx w);

// Surface displacement coefficients for unit jumps of the displacement-stress vector at the
// source depth (value below minus value above), at one wavenumber and frequency. The jumps a
// moment tensor makes are in U, V, Q (P-SV) and W, Tw (SH); a vertical force makes one in P.
struct SurfaceKernels {
  Cplx u_from_du, v_from_du;  // (U, V) at the receiver for a unit jump in U
  Cplx u_from_dv, v_from_dv;  // ... in V
  Cplx u_from_dp;             // U at the receiver for a unit jump in P (a vertical force)
  Cplx u_from_dq, v_from_dq;  // ... in Q
  Cplx w_from_dw;             // W at the receiver for a unit jump in W
  Cplx w_from_dt;             // ... in Tw
};

// How the medium ends above the receiver level z = 0.
enum class Top {
  FreeSurface,  // the Earth's surface: zero traction
  WholeSpace,   // layer 0 continues upward without end (for comparisons with whole-space formulas)
};

// The kernels at wavenumber `k` (1/km, > 0) for a source at `source_depth_km` (> 0) in the
// crust `layers` (evaluated at one frequency), receiver at depth 0.
SurfaceKernels surface_kernels(std::span<const LayerAtFrequency> layers, double k,
                               double source_depth_km, Top top = Top::FreeSurface);

// The kernels at wavenumber `k` for sources at each of `depths_km` (each > 0) into out[0 ..
// depths_km.size()), the same values as surface_kernels depth by depth: the recursions through
// the layers above and below a source layer are made once for all the depths it holds.
void surface_kernels_at_depths(std::span<const LayerAtFrequency> layers, double k,
                               std::span<const double> depths_km, Top top, SurfaceKernels* out);

}  // namespace tolvane::lowfreq
