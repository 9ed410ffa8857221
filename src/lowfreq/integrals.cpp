// The wavenumber integrals of the table's entries: the cut-off, the coefficients of the sums, the
// Bessel values in blocks, and the entries from the sums (see integrals.hpp).
#include "lowfreq/integrals.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "error.hpp"
#include "lowfreq/bessel.hpp"
#include "lowfreq/parallel.hpp"

namespace tolvane::lowfreq {
namespace {

constexpr double kPi = std::numbers::pi;
// Bisection steps of the wavenumber cut-off: its bracket shrinks below 1e-12 of its width.
constexpr int kCutOffBisections = 40;

// The slowest shear velocity in the layers from the surface down to the one holding `depth_km`.
double slowest_shear_above(std::span<const CrustLayer> crust, double depth_km) {
  const std::size_t s = layer_at(crust, depth_km);
  double slowest = crust[0].vs_km_s;
  for (std::size_t j = 0; j <= s; ++j) slowest = std::min(slowest, crust[j].vs_km_s);
  return slowest;
}

// The decay exponent between a source at `depth_km` and the surface of the field of horizontal
// wavenumber k: over the layers above the source, the thickness crossed times the vertical
// wavenumber sqrt(k^2 - k_l^2) of every layer where the field is evanescent, with
// k_l = |w| / (fraction vs_l) past the slowest wave the layer carries.
double evanescent_decay(std::span<const CrustLayer> crust, double w_abs, double depth_km,
                        double k) {
  double total = 0.0, top = 0.0;
  for (std::size_t j = 0; j < crust.size() && top < depth_km; ++j) {
    const bool half_space = j + 1 == crust.size();
    const double crossed =
        half_space ? depth_km - top : std::min(crust[j].thickness_km, depth_km - top);
    const double k_l = w_abs / (kSlowestWaveFraction * crust[j].vs_km_s);
    if (k > k_l) total += std::sqrt(k * k - k_l * k_l) * crossed;
    top += crust[j].thickness_km;
  }
  return total;
}

// Kernels at k_0 ... k_{count-1}.
std::vector<SurfaceKernels> kernel_row(std::span<const LayerAtFrequency> layers, double depth_km,
                                       double dk, std::size_t count, Top top) {
  std::vector<SurfaceKernels> out(count);
  for (std::size_t j = 0; j < count; ++j)
    out[j] = surface_kernels(layers, (static_cast<double>(j) + 0.5) * dk, depth_km, top);
  return out;
}

Coefficients<double> coefficients(std::span<const SurfaceKernels> kernels, double dk) {
  Coefficients<double> c;
  c.size_for(kernels.size());
  for (std::size_t j = 0; j < kernels.size(); ++j) c.append(kernels[j], j, dk);
  return c;
}

// The source layer's moduli as the entries take them (the jumps a moment tensor makes carry
// them: crust.hpp), computed once per row.
struct SourceModuli {
  Cplx inv_mu, inv_lp2m;
  Cplx iso;  // -2 lambda / (lambda + 2 mu)
  explicit SourceModuli(const LayerAtFrequency& layer)
      : inv_mu(1.0 / layer.mu),
        inv_lp2m(1.0 / layer.lp2m),
        iso(-2.0 + 4.0 * layer.mu / layer.lp2m) {}
};

// The ten integrals at distance i of a block from its sums (lane `lane` of `acc`), with the
// source layer's moduli folded in.
template <class Real>
TableEntry finish(const Real* acc, std::size_t lane, double inv_r, const Coefficients<Real>& c,
                  const SourceModuli& source) {
  constexpr std::size_t kLanes = sums::kBlock<Real>;
  Cplx s[sums::kSums];
  for (std::size_t m = 0; m < sums::kSums; ++m)
    s[m] = Cplx(acc[2 * m * kLanes + lane], acc[(2 * m + 1) * kLanes + lane]);
  const Cplx *a = s, *b = s + sums::kWithJ0, *cc = s + sums::kWithJ0 + sums::kWithJ1;
  Cplx s5, s6, s8, s9;
  if (inv_r > 0.0) {
    s5 = a[2] + inv_r * b[3];
    s6 = a[3] - inv_r * b[3];
    s8 = 2.0 * b[1] + inv_r * cc[1];
    s9 = b[4] + inv_r * cc[1];
  } else {
    s5 = a[2] + 0.5 * c.at_zero;
    s6 = a[3] - 0.5 * c.at_zero;
    s8 = 2.0 * b[1];
    s9 = b[4];
  }
  TableEntry e;
  e.v[0] = a[1];
  e.v[1] = mul(a[0], source.inv_lp2m) + mul(source.iso, a[1]);
  e.v[2] = b[1];
  e.v[3] = mul(b[0], source.inv_lp2m) + mul(source.iso, b[1]);
  e.v[4] = mul(b[2], source.inv_mu);
  e.v[5] = mul(s5, source.inv_mu);
  e.v[6] = mul(s6, source.inv_mu);
  e.v[7] = cc[0];
  e.v[8] = s8;
  e.v[9] = s9;
  return e;
}

// Tiles of the sums: kTileBlocks blocks of distances against the rows of kTaskDepths depths,
// kTileWavenumbers wavenumbers at a time, so that the tile's Bessel values, coefficients and
// partial sums (about 0.2, 0.4 and 0.2 MB) stay in the core's cache while every row and block
// passes over them.
constexpr std::size_t kTileBlocks = 8;
constexpr std::size_t kTileWavenumbers = 128;

}  // namespace

template <class Real>
BesselBlocks<Real> bessel_blocks(std::span<const double> distances_km, double dk, std::size_t n_k,
                                 unsigned threads) {
  constexpr std::size_t kLanes = sums::kBlock<Real>;
  BesselBlocks<Real> b;
  b.n_k = n_k;
  b.n_r = distances_km.size();
  b.n_blocks = (b.n_r + kLanes - 1) / kLanes;
  b.values.assign(b.n_blocks * n_k * BesselBlocks<Real>::kBlockValues, Real(0));
  for (double r : distances_km) b.inv_r.push_back(r > 0.0 ? 1.0 / r : 0.0);
  parallel_for(b.n_r, threads, [&](std::size_t i) {
    const std::size_t block = i / kLanes, lane = i % kLanes;
    Real* out = b.values.data() + block * n_k * BesselBlocks<Real>::kBlockValues + lane;
    for (std::size_t j = 0; j < n_k; ++j) {
      const auto j012 = bessel_j012((static_cast<double>(j) + 0.5) * dk * distances_km[i]);
      for (std::size_t row = 0; row < sums::kRows; ++row)
        out[(j * sums::kRows + row) * kLanes] = static_cast<Real>(j012[row]);
    }
  });
  return b;
}

template BesselBlocks<float> bessel_blocks(std::span<const double>, double, std::size_t, unsigned);
template BesselBlocks<double> bessel_blocks(std::span<const double>, double, std::size_t, unsigned);

// The entries of every distance of `bessel` for the rows `rows` (depths at one frequency):
// out(row, i, entry) receives row `row`'s entry at distance i.
template <class Real>
void sum_rows(std::span<const Coefficients<Real>> rows,
              std::span<const LayerAtFrequency* const> sources, const BesselBlocks<Real>& bessel,
              const std::function<void(std::size_t, std::size_t, const TableEntry&)>& out) {
  constexpr std::size_t kLanes = sums::kBlock<Real>;
  constexpr std::size_t kAccumulators = sums::kAccumulators<Real>;
  std::size_t longest = 0;
  for (const Coefficients<Real>& c : rows) longest = std::max(longest, c.count);
  ensure(longest <= bessel.n_k, "the Bessel rows hold {} wavenumbers, {} are summed", bessel.n_k,
         longest);
  std::vector<SourceModuli> moduli;
  for (const LayerAtFrequency* layer : sources) moduli.emplace_back(*layer);
  const sums::SumKernels& kernels = sums::sum_kernels().active();
  sums::AddKernel<Real> add_block;
  if constexpr (std::is_same_v<Real, float>)
    add_block = kernels.add_single;
  else
    add_block = kernels.add;
  std::vector<Real> acc;
  for (std::size_t b0 = 0; b0 < bessel.n_blocks; b0 += kTileBlocks) {
    const std::size_t b1 = std::min(b0 + kTileBlocks, bessel.n_blocks);
    acc.assign(rows.size() * (b1 - b0) * kAccumulators, Real(0));
    for (std::size_t k0 = 0; k0 < longest; k0 += kTileWavenumbers)
      for (std::size_t f = 0; f < rows.size(); ++f) {
        const std::size_t k1 = std::min(k0 + kTileWavenumbers, rows[f].count);
        if (k1 <= k0) continue;
        const sums::Coefficients<Real> view = rows[f].view();
        for (std::size_t b = b0; b < b1; ++b)
          add_block(view, bessel.block(b), k0, k1,
                    &acc[(f * (b1 - b0) + (b - b0)) * kAccumulators]);
      }
    for (std::size_t f = 0; f < rows.size(); ++f)
      for (std::size_t b = b0; b < b1; ++b)
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
          const std::size_t i = b * kLanes + lane;
          if (i >= bessel.n_r) break;
          out(f, i,
              finish(&acc[(f * (b1 - b0) + (b - b0)) * kAccumulators], lane, bessel.inv_r[i],
                     rows[f], moduli[f]));
        }
  }
}

template void sum_rows(std::span<const Coefficients<float>>,
                       std::span<const LayerAtFrequency* const>, const BesselBlocks<float>&,
                       const std::function<void(std::size_t, std::size_t, const TableEntry&)>&);
template void sum_rows(std::span<const Coefficients<double>>,
                       std::span<const LayerAtFrequency* const>, const BesselBlocks<double>&,
                       const std::function<void(std::size_t, std::size_t, const TableEntry&)>&);

double WavenumberRule::dk() const {
  return 2.0 * kPi / ring_spacing_km;
}

std::size_t WavenumberRule::count(Cplx w, std::span<const CrustLayer> crust,
                                  double source_depth_km) const {
  // k_max is where the field at the surface has decayed by exp(-decay): the decay grows with k,
  // lies between sqrt(k^2 - k_a^2) z_s (k_a of the slowest layer above the source) and k z_s,
  // and is found by bisection between the wavenumbers these bounds give.
  const double w_abs = std::abs(w.real());
  const double k_a = w_abs / (kSlowestWaveFraction * slowest_shear_above(crust, source_depth_km));
  const double k_z = decay / source_depth_km;
  double lo = k_z, hi = std::sqrt(k_a * k_a + k_z * k_z);
  for (int step = 0; step < kCutOffBisections; ++step) {
    const double mid = 0.5 * (lo + hi);
    (evanescent_decay(crust, w_abs, source_depth_km, mid) < decay ? lo : hi) = mid;
  }
  return static_cast<std::size_t>(std::ceil(hi / dk()));
}

WavenumberRule wavenumber_rule(std::span<const CrustLayer> crust, double max_distance_km,
                               double window_s) {
  double fastest = 0.0;
  for (const CrustLayer& l : crust) fastest = std::max(fastest, l.vp_km_s);
  return WavenumberRule{.ring_spacing_km = max_distance_km + fastest * window_s};
}

template <class Real>
void Coefficients<Real>::append(const SurfaceKernels& g, std::size_t j, double dk) {
  Real* j0 = &with_j0[j * 2 * sums::kWithJ0];
  Real* j1 = &with_j1[j * 2 * sums::kWithJ1];
  Real* j2 = &with_j2[j * 2 * sums::kWithJ2];
  const auto put = [](Real*& into, Cplx v) {
    *into++ = static_cast<Real>(v.real());
    *into++ = static_cast<Real>(v.imag());
  };
  const double k = (static_cast<double>(j) + 0.5) * dk;
  const double w = k * dk / (2.0 * kPi);
  const Cplx shear_difference = w * (g.w_from_dw - g.v_from_dv);
  put(j0, w * g.u_from_du);
  put(j0, w * 0.5 * k * g.u_from_dq);
  put(j0, w * g.v_from_dv);
  put(j0, w * g.w_from_dw);
  put(j1, -w * g.v_from_du);
  put(j1, -w * 0.5 * k * g.v_from_dq);
  put(j1, w * g.u_from_dv);
  put(j1, shear_difference / k);
  put(j1, w * k * g.w_from_dt);
  put(j2, -w * k * g.u_from_dq);
  put(j2, 2.0 * w * (g.v_from_dq - g.w_from_dt));
  at_zero += shear_difference;
  count = j + 1;
}

template struct Coefficients<float>;
template struct Coefficients<double>;

std::vector<TableEntry> integrate(std::span<const CrustLayer> crust, Cplx w, double source_depth_km,
                                  std::span<const double> distances_km, const WavenumberRule& rule,
                                  Top top) {
  const std::vector<LayerAtFrequency> layers = crust_at_frequency(crust, w);
  const std::size_t count = rule.count(w, crust, source_depth_km);
  const Coefficients<double> row =
      coefficients(kernel_row(layers, source_depth_km, rule.dk(), count, top), rule.dk());
  const LayerAtFrequency* source = &layers[layer_at(crust, source_depth_km)];
  std::vector<TableEntry> out(distances_km.size());
  sum_rows(std::span(&row, 1), std::span(&source, 1),
           bessel_blocks<double>(distances_km, rule.dk(), count, 1),
           [&](std::size_t, std::size_t i, const TableEntry& e) { out[i] = e; });
  return out;
}

Cplx vertical_force_response(std::span<const CrustLayer> crust, Cplx w, double source_depth_km,
                             double r_km, const WavenumberRule& rule, Top top) {
  const std::vector<LayerAtFrequency> layers = crust_at_frequency(crust, w);
  const std::size_t count = rule.count(w, crust, source_depth_km);
  const double dk = rule.dk();
  Cplx sum = 0.0;
  for (std::size_t j = 0; j < count; ++j) {
    const double k = (static_cast<double>(j) + 0.5) * dk;
    const SurfaceKernels g = surface_kernels(layers, k, source_depth_km, top);
    // A force F down makes the jump -F in the normal traction.
    sum -= k * dk / (2.0 * kPi) * g.u_from_dp * bessel_j012(k * r_km)[0];
  }
  return sum;
}
}  // namespace tolvane::lowfreq
