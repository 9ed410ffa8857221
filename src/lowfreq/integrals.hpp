// The wavenumber integrals of the low band: the ten integrals over horizontal wavenumber that
// give a point source's displacement at a distance, by discrete wavenumber summation.
//
// Notation (units as in crust.hpp; frequencies in rad/s):
//   w         complex angular frequency 2 pi f - i sigma (table.hpp)
//   L         spacing of the ring sources the discrete wavenumber sum stands for, km; dk = 2 pi / L
//   r         epicentral distance, km
//   z_s       source depth, km
//
// Wavenumber sum (Bouchon 1981): int_0^inf f(k) J_m(kr) k dk ~ sum_j f(k_j) J_m(k_j r) k_j dk with
// k_j = (j + 1/2) dk. It is the exact field of the source plus rings of alternating sign at radii
// L, 2L, ...; L = r_max + v_max T puts the first ring's waves outside the window at every
// station. The sum stops at k_max(w), where the field between the source and the surface has
// decayed by exp(-kEvanescentDecay): the decay is summed layer by layer over the layers above the
// source, each layer's thickness crossed times its vertical wavenumber sqrt(k^2 - k_l^2) wherever
// the field is evanescent there, k_l = |Re w| / (kSlowestWaveFraction v_s) past the slowest wave
// the layer carries (WavenumberRule::count). Deep sources under fast layers stop well before the
// slow surface layers' waves.
//
// The eleven sums per (depth, frequency, distance) run over blocks of Bessel values (sums.hpp),
// each over the wavenumbers in the order j = 0, 1, 2, ... whatever the tiles, the vector width or
// the thread count, so the integrals do not depend on them.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "lowfreq/crust.hpp"
#include "lowfreq/sums.hpp"

namespace tolvane::lowfreq {

// Slowest surface wave, as a fraction of the slowest shear velocity above the source (Rayleigh
// waves travel at about 0.92 of it; the margin covers dispersion and attenuation).
inline constexpr double kSlowestWaveFraction = 0.85;
// Decay exp(-kEvanescentDecay) of the evanescent field between source and surface at k_max,
// summed layer by layer (WavenumberRule::count). The shallowest sources set the cost; 16 is the
// smallest value whose records stay within 1e-4 of their rms of those of a far cut-off
// (docs/performance.md, "The low band").
inline constexpr double kEvanescentDecay = 16.0;

// Wavenumber sampling.
struct WavenumberRule {
  double ring_spacing_km;  // L
  double decay = kEvanescentDecay;
  double dk() const;
  // Number of wavenumbers summed at complex frequency w for a source at depth z_s in `crust`.
  std::size_t count(Cplx w, std::span<const CrustLayer> crust, double source_depth_km) const;
};

// The rule for distances up to `max_distance_km` over a window of `window_s` s.
WavenumberRule wavenumber_rule(std::span<const CrustLayer> crust, double max_distance_km,
                               double window_s);

// The ten integrals at one (depth, frequency, distance), in km-units (multiply by the moment in
// dyn cm and by 1e-20 for cm):
//   u_z   = (Mnn + Mee) z0a + Mdd z0b + (Mnd cos phi + Med sin phi) z1
//           + ((Mnn - Mee)/2 cos 2phi + Mne sin 2phi) z2
//   u_r   = the same with r0a, r0b, r1, r2
//   u_phi = (Med cos phi - Mnd sin phi) t1 + ((Mnn - Mee)/2 sin 2phi - Mne cos 2phi) t2
// with M the moment tensor in (north, east, down), phi the azimuth from the source to the station
// (clockwise from north), u_z positive down, u_r away from the source, u_phi clockwise seen from
// above.
struct TableEntry {
  std::array<Cplx, 10> v;  // z0a, z0b, r0a, r0b, z1, r1, t1, z2, r2, t2
};

// The integrals at one frequency for a source at `source_depth_km`, at each distance (km).
std::vector<TableEntry> integrate(std::span<const CrustLayer> crust, Cplx w, double source_depth_km,
                                  std::span<const double> distances_km, const WavenumberRule& rule,
                                  Top top = Top::FreeSurface);

// Vertical displacement (positive down, km-units: times the force in dyn and 1e-10 for cm) at
// distance `r_km` of a unit vertical force (positive down) at `source_depth_km`.
Cplx vertical_force_response(std::span<const CrustLayer> crust, Cplx w, double source_depth_km,
                             double r_km, const WavenumberRule& rule, Top top = Top::FreeSurface);

// The parts a table (table.hpp) builds its entries from, many depths and distances at once.

// J_0, J_1, J_2 at x = k_j r for wavenumbers k_j = (j + 1/2) dk and a list of distances, in
// blocks of sums::kBlock distances ([block][j][row][lane]; lanes past the last distance hold
// zeros), so that the sums over wavenumbers read consecutive memory; computed in double and
// stored as Real.
template <class Real>
struct BesselBlocks {
  std::size_t n_k = 0;
  std::size_t n_r = 0;
  std::size_t n_blocks = 0;
  std::vector<Real> values;
  std::vector<double> inv_r;  // 1 / r (0 at r = 0), 1/km
  const Real* block(std::size_t b) const { return values.data() + b * n_k * kBlockValues; }
  static constexpr std::size_t kBlockValues = sums::kRows * sums::kBlock<Real>;
};

// The Bessel values of the distances (km) at the first n_k wavenumbers of step dk, computed on
// `threads` threads (0: the hardware's).
template <class Real>
BesselBlocks<Real> bessel_blocks(std::span<const double> distances_km, double dk, std::size_t n_k,
                                 unsigned threads);

// The coefficients of the sums for one (depth, frequency), each times the quadrature weight
// w_j = k dk / (2 pi) (g the kernels of crust.hpp):
//   with J0:  A0 g_uu       A1 k/2 g_uq     A2 g_vv         A3 g_ww
//   with J1:  B0 -g_vu      B1 -k/2 g_vq    B2 g_uv         B3 (g_ww - g_vv) / k
//             B4 k g_wt
//   with J2:  C0 -k g_uq    C1 2 (g_vq - g_wt)
// The entries' m = 1 and m = 2 terms need J1' = J0 - J1/x, J1/x, J2' = J1 - 2 J2/x and J2/x
// (x = k r); written out they are (r > 0)
//   s5 = sum A2 J0 + B3 J1 / r      s6 = sum A3 J0 - B3 J1 / r
//   s8 = 2 sum B1 J1 + C1 J2 / r    s9 = sum B4 J1 + C1 J2 / r
// (-k g_vq is 2 B1 exactly, so its sum is twice B1's, bit for bit, and is not summed again)
// and at r = 0, where J1/x = 1/2, J1 = J2 = 0: s5 = sum A2 + Z / 2, s6 = sum A3 - Z / 2 with
// Z = sum (g_ww - g_vv) w_j, summed here in double in the order of j. The coefficients are
// computed in double and stored as Real.
template <class Real>
struct Coefficients {
  std::size_t count = 0;
  std::vector<Real> with_j0, with_j1, with_j2;
  Cplx at_zero = 0.0;  // Z
  sums::Coefficients<Real> view() const { return {with_j0.data(), with_j1.data(), with_j2.data()}; }

  // Room for n wavenumbers.
  void size_for(std::size_t n) {
    with_j0.resize(n * 2 * sums::kWithJ0);
    with_j1.resize(n * 2 * sums::kWithJ1);
    with_j2.resize(n * 2 * sums::kWithJ2);
  }

  // Sets wavenumber j (the next one) from its kernels.
  void append(const SurfaceKernels& g, std::size_t j, double dk);
};

// The entries of every distance of `bessel` for the rows `rows` (depths at one frequency):
// out(row, i, entry) receives row `row`'s entry at distance i. The sums run in Real.
template <class Real>
void sum_rows(std::span<const Coefficients<Real>> rows,
              std::span<const LayerAtFrequency* const> sources, const BesselBlocks<Real>& bessel,
              const std::function<void(std::size_t, std::size_t, const TableEntry&)>& out);

}  // namespace tolvane::lowfreq
