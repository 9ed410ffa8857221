// Green's function tables: the frequency grid and its taper, the table's tasks and its
// interpolation (see table.hpp for the notation and the sampling rules).
#include "lowfreq/table.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>

#include "error.hpp"
#include "lowfreq/parallel.hpp"
#include "wide_loops.hpp"

namespace tolvane::lowfreq {
namespace {

constexpr double kPi = std::numbers::pi;
// Depths of one frequency summed together: their sums share each tile of Bessel values
// (sum_rows) while it is in the cache, and every group of depths reads all the Bessel values
// again (docs/performance.md, "The low band", has what larger groups saved).
constexpr std::size_t kTaskDepths = 16;
// Terms of the Taylor series of erfc off the real axis (|Im z| <= 1): the n-th is about
// (2 |x| |h|)^n / n! exp(-x^2) for large x, and h^n 2^(n/2) / sqrt(n!) for small x.
constexpr int kErfcTerms = 60;

// The weights of the four-point Lagrange polynomial through 0, 1, 2 and 3 at t.
void lagrange_weights(double t, double l[4]) {
  l[0] = -(t - 1.0) * (t - 2.0) * (t - 3.0) / 6.0;
  l[1] = t * (t - 2.0) * (t - 3.0) / 2.0;
  l[2] = -t * (t - 1.0) * (t - 3.0) / 2.0;
  l[3] = t * (t - 1.0) * (t - 2.0) / 6.0;
}

// Frequencies whose values interpolate_rows weighs side by side before it turns them to rows
// along the frequencies: their tile (8 x 19 distances x 20 values, 24 KB at most for the
// station sums' stretches) stays in the first-level cache.
constexpr std::size_t kTileFrequencies = 8;

// out[v] = the values of one or four grid depths (each `stride` after the last) weighted by l,
// in this order at any vector width.
template <class Real>
__attribute__((always_inline)) inline void weigh(const Real* __restrict rows, std::size_t stride,
                                                 const DepthWeights& w, std::size_t values,
                                                 double* __restrict out) {
  if (w.count == 1) {
    for (std::size_t v = 0; v < values; ++v) out[v] = rows[v];
    return;
  }
  for (std::size_t v = 0; v < values; ++v)
    out[v] = w.l[0] * rows[v] + w.l[1] * rows[stride + v] + w.l[2] * rows[2 * stride + v] +
             w.l[3] * rows[3 * stride + v];
}

TOLVANE_WIDE_LOOPS void weigh_values(const float* rows, std::size_t stride, const DepthWeights& w,
                                     std::size_t values, double* out) {
  weigh(rows, stride, w, values, out);
}

TOLVANE_WIDE_LOOPS void weigh_values(const double* rows, std::size_t stride, const DepthWeights& w,
                                     std::size_t values, double* out) {
  weigh(rows, stride, w, values, out);
}

}  // namespace

Cplx FrequencyGrid::w(std::size_t j) const {
  return {2.0 * kPi * static_cast<double>(j) * df_hz(), -sigma};
}

Cplx FrequencyGrid::taper(std::size_t j) const {
  const double f = static_cast<double>(j) * df_hz();
  if (f >= fmax_hz) return 0.0;
  const double f1 = kTaperStart * fmax_hz;
  const double per_hz = (kTaperErfAtStart + kTaperErfAtEnd) / (fmax_hz - f1);
  const Cplx x(-kTaperErfAtStart + per_hz * (f - f1), -per_hz * sigma / (2.0 * kPi));
  return 0.5 * erfc_near_real_axis(x);
}

Cplx erfc_near_real_axis(Cplx z) {
  // erfc(x + i h) = erfc(x) + 2 / sqrt(pi) exp(-x^2) sum_{n >= 1} (-i h)^n / n! H_{n-1}(x), from
  // d^n/dx^n erfc(x) = (-1)^n 2 / sqrt(pi) H_{n-1}(x) exp(-x^2) (Hermite polynomials H). At
  // |h| <= 1 and any x the terms fall below 1e-17 of the sum's largest by kErfcTerms.
  ensure(std::abs(z.imag()) <= 1.0, "erfc series asked for at Im z = {}", z.imag());
  const double x = z.real();
  const Cplx step(0.0, -z.imag());
  Cplx power = 1.0, sum = 0.0;
  double h_prev = 0.0, h = 1.0;  // H_{n-2}, H_{n-1}
  for (int n = 1; n <= kErfcTerms; ++n) {
    power *= step / static_cast<double>(n);
    sum += power * h;
    const double next = 2.0 * x * h - 2.0 * (n - 1) * h_prev;
    h_prev = h;
    h = next;
  }
  return std::erfc(x) + 2.0 / std::sqrt(kPi) * std::exp(-x * x) * sum;
}

std::size_t smooth_even_length(std::size_t at_least) {
  for (std::size_t n = at_least + at_least % 2;; n += 2) {
    std::size_t rest = n;
    for (std::size_t p : {2u, 3u, 5u, 7u})
      while (rest % p == 0) rest /= p;
    if (rest == 1) return n;
  }
}

FrequencyGrid frequency_grid(std::size_t n_time, double dt_s, double fmax_hz) {
  ensure(n_time >= 2 && dt_s > 0.0 && fmax_hz > 0.0 && fmax_hz <= 0.5 / dt_s,
         "a frequency grid needs 2 or more samples and 0 < fmax <= Nyquist (n = {}, dt = {} s, "
         "fmax = {} Hz)",
         n_time, dt_s, fmax_hz);
  FrequencyGrid g{};
  const double padding = std::ceil(kTaperResponseLength / (fmax_hz * dt_s));
  g.n_fft = smooth_even_length(n_time + static_cast<std::size_t>(padding));
  g.n_time = n_time;
  g.dt_s = dt_s;
  const double window = static_cast<double>(g.n_fft) * dt_s;
  g.sigma = kDampingPerWindow / window;
  g.fmax_hz = fmax_hz;
  g.n_freq = std::min(static_cast<std::size_t>(std::floor(fmax_hz * window)) + 1, g.n_fft / 2 + 1);
  return g;
}

GreenTable::GreenTable(std::vector<CrustLayer> crust, std::vector<double> depths_km,
                       double max_distance_km, double distance_step_km, FrequencyGrid grid,
                       unsigned threads, Top top, double ring_factor, double decay,
                       Precision precision, double depth_points_per_wavelength)
    : crust_(std::move(crust)), depths_(std::move(depths_km)), grid_(grid) {
  ensure(!crust_.empty() && !depths_.empty() && distance_step_km > 0.0 && max_distance_km >= 0.0,
         "a Green table needs layers, depths and a positive distance step");
  for (double z : depths_) ensure(z > 0.0, "source depth {} km is not below the surface", z);
  depth_grid_ = depth_grid(crust_, depths_, grid_.fmax_hz, depth_points_per_wavelength);
  const std::vector<double>& depths = depth_grid_.depths_km;
  const double window = static_cast<double>(grid_.n_fft) * grid_.dt_s;
  rule_ = wavenumber_rule(crust_, max_distance_km, window);
  rule_.ring_spacing_km *= ring_factor;
  rule_.decay = decay;
  step_ = distance_step_km;
  n_dist_ = std::max<std::size_t>(
      4, static_cast<std::size_t>(std::ceil(max_distance_km / distance_step_km)) + 1);
  const std::size_t size = depths.size() * n_dist_ * kEntryRows * grid_.n_freq;
  if (precision == Precision::Single) {
    data_.emplace<Single>(size);
    fill<float>(threads, top);
  } else {
    data_.emplace<Double>(size);
    fill<double>(threads, top);
  }
}

// The entries of every grid depth, frequency and distance, the sums over wavenumbers in Real.
template <class Real>
void GreenTable::fill(unsigned threads, Top top) {
  const std::vector<double>& depths = depth_grid_.depths_km;
  // The largest wavenumber count of any (depth, frequency) fixes the Bessel rows, shared by all.
  std::size_t max_count = 0;
  for (double z : depths)
    max_count = std::max(max_count, rule_.count(grid_.w(grid_.n_freq - 1), crust_, z));
  const double dk = rule_.dk();
  std::vector<double> distances(n_dist_);
  for (std::size_t i = 0; i < n_dist_; ++i) distances[i] = static_cast<double>(i) * step_;
  const BesselBlocks<Real> bessel = bessel_blocks<Real>(distances, dk, max_count, threads);

  // One task per frequency, highest first (the costliest): the kernels of every depth at each
  // wavenumber (one recursion through the layers per source layer), then the sums at every
  // distance for kTaskDepths depths at a time, tile by tile.
  parallel_for(grid_.n_freq, threads, [&](std::size_t task) {
    const std::size_t f = grid_.n_freq - 1 - task;
    const Cplx w = grid_.w(f);
    const std::vector<LayerAtFrequency> layers = crust_at_frequency(crust_, w);
    std::vector<std::size_t> counts;
    for (std::size_t d = 0; d < depths.size(); ++d)
      counts.push_back(rule_.count(w, crust_, depths[d]));
    const std::size_t longest = *std::max_element(counts.begin(), counts.end());
    std::vector<Coefficients<Real>> rows(depths.size());
    for (std::size_t d = 0; d < depths.size(); ++d) rows[d].size_for(counts[d]);
    std::vector<double> active;
    std::vector<std::size_t> active_index;
    std::vector<SurfaceKernels> kernels(depths.size());
    for (std::size_t j = 0; j < longest; ++j) {
      active.clear();
      active_index.clear();
      for (std::size_t d = 0; d < depths.size(); ++d)
        if (j < counts[d]) active.push_back(depths[d]), active_index.push_back(d);
      surface_kernels_at_depths(layers, (static_cast<double>(j) + 0.5) * dk, active, top,
                                kernels.data());
      for (std::size_t a = 0; a < active.size(); ++a)
        rows[active_index[a]].append(kernels[a], j, dk);
    }
    std::vector<const LayerAtFrequency*> sources;
    for (double z : depths) sources.push_back(&layers[layer_at(crust_, z)]);
    for (std::size_t d0 = 0; d0 < depths.size(); d0 += kTaskDepths) {
      const std::size_t d1 = std::min(d0 + kTaskDepths, depths.size());
      sum_rows<Real>(
          std::span(rows).subspan(d0, d1 - d0), std::span(sources).subspan(d0, d1 - d0), bessel,
          [&](std::size_t d, std::size_t i, const TableEntry& e) { store(d0 + d, f, i, e); });
    }
  });
}

std::size_t GreenTable::bytes() const {
  return std::visit([](const auto& data) { return data.size() * sizeof(data[0]); }, data_);
}

std::size_t GreenTable::offset(std::size_t grid_depth, std::size_t freq, std::size_t dist) const {
  ensure(grid_depth < depth_grid_.depths_km.size() && freq < grid_.n_freq && dist < n_dist_,
         "table entry ({}, {}, {}) is outside the table", grid_depth, freq, dist);
  return ((grid_depth * grid_.n_freq + freq) * n_dist_ + dist) * kEntryRows;
}

void GreenTable::interpolate_rows(std::size_t depth, std::size_t dist, std::size_t count,
                                  std::size_t f0, std::size_t f1, double* out,
                                  std::size_t stride) const {
  rows_into(depth, dist, count, f0, f1, out, stride);
}

void GreenTable::interpolate_rows(std::size_t depth, std::size_t dist, std::size_t count,
                                  std::size_t f0, std::size_t f1, float* out,
                                  std::size_t stride) const {
  rows_into(depth, dist, count, f0, f1, out, stride);
}

template <class Out>
void GreenTable::rows_into(std::size_t depth, std::size_t dist, std::size_t count, std::size_t f0,
                           std::size_t f1, Out* out, std::size_t stride) const {
  ensure(depth < depths_.size() && count > 0 && dist + count <= n_dist_ && f0 <= f1 &&
             f1 <= grid_.n_freq && stride >= grid_.n_freq,
         "rows of depth {} at distances {} to {} and frequencies {} to {} are outside the table",
         depth, dist, dist + count, f0, f1);
  const DepthWeights& w = depth_weights(depth);
  ensure(w.count == 1 || w.count == 4, "a depth takes one grid depth or four, not {}", w.count);
  // The grid depths of a depth are consecutive: their entries lie a depth's entries apart.
  const std::size_t depth_stride = grid_.n_freq * n_dist_ * kEntryRows;
  const std::size_t values = count * kEntryRows;
  std::vector<double> tile(kTileFrequencies * values);
  std::visit(
      [&](const auto& data) {
        for (std::size_t t = f0; t < f1; t += kTileFrequencies) {
          const std::size_t nf = std::min(kTileFrequencies, f1 - t);
          for (std::size_t i = 0; i < nf; ++i)
            weigh_values(data.data() + offset(w.first, t + i, dist), depth_stride, w, values,
                         &tile[i * values]);
          for (std::size_t v = 0; v < values; ++v)
            for (std::size_t i = 0; i < nf; ++i)
              out[v * stride + t + i] = static_cast<Out>(tile[i * values + v]);
        }
      },
      data_);
}

TableEntry GreenTable::at(std::size_t depth, std::size_t freq, std::size_t dist) const {
  ensure(depth < depths_.size() && freq < grid_.n_freq,
         "table depth {} or frequency {} is outside the table", depth, freq);
  const DepthWeights& w = depth_weights(depth);
  return std::visit(
      [&](const auto& data) {
        TableEntry e{};
        for (std::size_t q = 0; q < w.count; ++q) {
          const auto* values = data.data() + offset(w.first + q, freq, dist);
          for (std::size_t c = 0; c < e.v.size(); ++c)
            e.v[c] += w.l[q] * Cplx(values[2 * c], values[2 * c + 1]);
        }
        return e;
      },
      data_);
}

void GreenTable::store(std::size_t grid_depth, std::size_t freq, std::size_t dist,
                       const TableEntry& entry) {
  std::visit(
      [&](auto& data) {
        using Real = std::remove_reference_t<decltype(data[0])>;
        Real* values = data.data() + offset(grid_depth, freq, dist);
        for (std::size_t c = 0; c < entry.v.size(); ++c) {
          values[2 * c] = static_cast<Real>(entry.v[c].real());
          values[2 * c + 1] = static_cast<Real>(entry.v[c].imag());
        }
      },
      data_);
}

GreenTable::Lagrange GreenTable::lagrange(double r_km) const {
  const double x = r_km / step_;
  ensure(x >= 0.0 && x <= static_cast<double>(n_dist_ - 1) + 1e-9,
         "distance {} km is beyond the table's {} km", r_km,
         static_cast<double>(n_dist_ - 1) * step_);
  const std::size_t i = static_cast<std::size_t>(x);
  const std::size_t i0 = std::min(i > 0 ? i - 1 : 0, n_dist_ - 4);
  Lagrange out{i0, {}};
  lagrange_weights(x - static_cast<double>(i0), out.l);
  return out;
}

TableEntry GreenTable::interpolate(std::size_t depth, std::size_t freq, double r_km) const {
  const Lagrange w = lagrange(r_km);
  TableEntry out{};
  for (std::size_t p = 0; p < 4; ++p)
    for (std::size_t c = 0; c < 10; ++c) out.v[c] += w.l[p] * at(depth, freq, w.first + p).v[c];
  return out;
}

DepthGrid depth_grid(std::span<const CrustLayer> crust, std::span<const double> depths_km,
                     double fmax_hz, double points_per_wavelength) {
  DepthGrid out;
  out.weights.resize(depths_km.size());
  for (std::size_t layer = 0; layer < crust.size(); ++layer) {
    std::vector<std::size_t> mine;
    for (std::size_t d = 0; d < depths_km.size(); ++d)
      if (layer_at(crust, depths_km[d]) == layer) mine.push_back(d);
    if (mine.empty()) continue;
    const auto [lo, hi] = std::minmax_element(
        mine.begin(), mine.end(), [&](auto a, auto b) { return depths_km[a] < depths_km[b]; });
    const double top = depths_km[*lo], span = depths_km[*hi] - top;
    const std::size_t first = out.depths_km.size();
    std::size_t points = mine.size();
    if (points_per_wavelength > 0.0) {
      const double most = std::min(crust[layer].vs_km_s / (fmax_hz * points_per_wavelength),
                                   kDepthStepPerDepth * top);
      points = std::max<std::size_t>(4, static_cast<std::size_t>(std::ceil(span / most)) + 1);
    }
    if (points >= mine.size()) {  // every depth computed
      for (std::size_t a = 0; a < mine.size(); ++a) {
        out.weights[mine[a]] = {first + a, 1, {1.0, 0.0, 0.0, 0.0}};
        out.depths_km.push_back(depths_km[mine[a]]);
      }
      continue;
    }
    const double step = span / static_cast<double>(points - 1);
    for (std::size_t i = 0; i < points; ++i)
      out.depths_km.push_back(i + 1 == points ? top + span : top + static_cast<double>(i) * step);
    for (std::size_t d : mine) {
      const double x = (depths_km[d] - top) / step;
      const std::size_t i = std::min(static_cast<std::size_t>(x), points - 1);
      const std::size_t i0 = std::min(i > 0 ? i - 1 : 0, points - 4);
      DepthWeights& w = out.weights[d];
      w = {first + i0, 4, {}};
      lagrange_weights(x - static_cast<double>(i0), w.l);
    }
  }
  return out;
}

double quarter_wavelength_shear(std::span<const CrustLayer> crust, double top_km, double f_hz) {
  const double travel_s = 0.25 / f_hz;
  double left_s = travel_s, depth_km = top_km, bottom_km = 0.0;
  for (std::size_t j = 0; j < crust.size(); ++j) {
    const bool half_space = j + 1 == crust.size();
    bottom_km =
        half_space ? std::numeric_limits<double>::infinity() : bottom_km + crust[j].thickness_km;
    if (bottom_km <= depth_km) continue;
    const double crossing_s = (bottom_km - depth_km) / crust[j].vs_km_s;
    if (crossing_s >= left_s) return (depth_km + left_s * crust[j].vs_km_s - top_km) / travel_s;
    left_s -= crossing_s;
    depth_km = bottom_km;
  }
  return crust.back().vs_km_s;  // not reached: the half-space takes any time left
}

double slowest_carried_shear(std::span<const CrustLayer> crust, double depth_km, double f_hz) {
  double slowest = quarter_wavelength_shear(crust, 0.0, f_hz), top_km = 0.0;
  for (std::size_t j = 0; j + 1 < crust.size(); ++j) {
    top_km += crust[j].thickness_km;
    if (top_km > depth_km) break;
    slowest = std::min(slowest, quarter_wavelength_shear(crust, top_km, f_hz));
  }
  return slowest;
}

double GreenTable::default_step_km(std::span<const CrustLayer> crust, double max_depth_km,
                                   double fmax_hz) {
  return slowest_carried_shear(crust, max_depth_km, fmax_hz) /
         (fmax_hz * kDistancePointsPerWavelength);
}

}  // namespace tolvane::lowfreq
