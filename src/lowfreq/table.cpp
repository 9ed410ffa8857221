// Green's function tables by discrete wavenumber integration and point-source synthesis: see
// table.hpp for the notation and the sampling rules.
#include "lowfreq/table.hpp"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <numbers>
#include <thread>

#include "error.hpp"
#include "fft.hpp"
#include "lowfreq/sums.hpp"
#include "simd.hpp"
#include "wide_loops.hpp"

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
// J_0 + 2 (J_2 + J_4 + ...) = 1; it is stable downward and exact to rounding. (The standard library's functions call lgamma, which writes the global
// signgam: not safe on several threads at once.)
constexpr int kMillerMargin = 20;
constexpr double kMillerWidth = 160.0;
// Values of the recurrence are scaled down by this factor when they exceed it.
constexpr double kMillerRescale = 1e200;
// From this argument on J_0 and J_1 come from Hankel's asymptotic expansion (Abramowitz & Stegun
// 9.2.5): its k-th term is about k! / (2x)^k, so kHankelTerms terms at x >= 25 leave an error
// below 1e-15 of the amplitude sqrt(2 / (pi x)); the library's series is 50 times slower there.
constexpr double kHankelFrom = 25.0;
constexpr int kHankelTerms = 22;
// Depths of one frequency summed together: their sums share each tile of Bessel values
// (sum_rows) while it is in the cache, and every group of depths reads all the Bessel values
// again (26 MB at 2 Hz on the broadband benchmark): groups of 16 depths took 5-8 % off the tables
// of its 60 depths against groups of 8.
constexpr std::size_t kTaskDepths = 16;
// Table distances per stretch that a group of stations sums together (Synthesis::records): with
// 20 rows of n_freq doubles per distance, 16 distances and the 3 beyond that the last one's
// interpolation reads take about 370 KB at 2 Hz over a minute, which stays in the core's cache.
constexpr std::size_t kChunkDistances = 16;
// Rows of n_freq doubles per (depth, distance): the real parts of the ten integrals, each
// followed by its imaginary parts.
constexpr std::size_t kEntryRows = 2 * TableEntry{}.v.size();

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
      case 0: p += term; break;
      case 1: q += term; break;
      case 2: p -= term; break;
      default: q -= term; break;
    }
  }
  const double chi = x - (0.5 * nu + 0.25) * kPi;
  return std::sqrt(2.0 / (kPi * x)) * (p * std::cos(chi) - q * std::sin(chi));
}
// km-units (g/cm^3, km/s, km) to cm for a moment in dyn cm: 1e10 dyn/cm^2 per modulus unit times
// 1e10 cm^2 per km^2.
constexpr double kCmPerKmUnit = 1e-20;
// Bisection steps of the wavenumber cut-off: its bracket shrinks below 1e-12 of its width.
constexpr int kCutOffBisections = 40;
// Terms of the Taylor series of erfc off the real axis (|Im z| <= 1): the n-th is about
// (2 |x| |h|)^n / n! exp(-x^2) for large x, and h^n 2^(n/2) / sqrt(n!) for small x.
constexpr int kErfcTerms = 60;

// The slowest shear velocity in the layers from the surface down to the one holding `depth_km`.
double slowest_shear_above(std::span<const CrustLayer> crust, double depth_km) {
  const std::size_t s = layer_at(crust, depth_km);
  double slowest = crust[0].vs_km_s;
  for (std::size_t j = 0; j <= s; ++j) slowest = std::min(slowest, crust[j].vs_km_s);
  return slowest;
}

// J_0, J_1, J_2 at x = k_j r for wavenumbers k_j = (j + 1/2) dk and a list of distances, in
// blocks of sums::kBlock distances ([block][j][row][lane]; lanes past the last distance hold
// zeros), so that the sums over wavenumbers read consecutive memory.
struct BesselBlocks {
  std::size_t n_k = 0;
  std::size_t n_r = 0;
  std::size_t n_blocks = 0;
  std::vector<double> values;
  std::vector<double> inv_r;  // 1 / r (0 at r = 0), 1/km
  const double* block(std::size_t b) const { return values.data() + b * n_k * kBlockValues; }
  static constexpr std::size_t kBlockValues = sums::kRows * sums::kBlock;
};

BesselBlocks bessel_blocks(std::span<const double> distances_km, double dk, std::size_t n_k,
                           unsigned threads) {
  BesselBlocks b;
  b.n_k = n_k;
  b.n_r = distances_km.size();
  b.n_blocks = (b.n_r + sums::kBlock - 1) / sums::kBlock;
  b.values.assign(b.n_blocks * n_k * BesselBlocks::kBlockValues, 0.0);
  for (double r : distances_km) b.inv_r.push_back(r > 0.0 ? 1.0 / r : 0.0);
  parallel_for(b.n_r, threads, [&](std::size_t i) {
    const std::size_t block = i / sums::kBlock, lane = i % sums::kBlock;
    double* out = b.values.data() + block * n_k * BesselBlocks::kBlockValues + lane;
    for (std::size_t j = 0; j < n_k; ++j) {
      const auto j012 = bessel_j012((static_cast<double>(j) + 0.5) * dk * distances_km[i]);
      for (std::size_t row = 0; row < sums::kRows; ++row)
        out[(j * sums::kRows + row) * sums::kBlock] = j012[row];
    }
  });
  return b;
}

// Kernels at k_0 ... k_{count-1}.
std::vector<SurfaceKernels> kernel_row(std::span<const LayerAtFrequency> layers,
                                       double depth_km, double dk, std::size_t count, Top top) {
  std::vector<SurfaceKernels> out(count);
  for (std::size_t j = 0; j < count; ++j)
    out[j] = surface_kernels(layers, (static_cast<double>(j) + 0.5) * dk, depth_km, top);
  return out;
}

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
// Z = sum (g_ww - g_vv) w_j, summed here in the order of j.
struct Coefficients {
  std::size_t count = 0;
  std::vector<double> with_j0, with_j1, with_j2;
  Cplx at_zero = 0.0;  // Z
  sums::Coefficients view() const { return {with_j0.data(), with_j1.data(), with_j2.data()}; }

  // Room for n wavenumbers.
  void size_for(std::size_t n) {
    with_j0.resize(n * 2 * sums::kWithJ0);
    with_j1.resize(n * 2 * sums::kWithJ1);
    with_j2.resize(n * 2 * sums::kWithJ2);
  }

  // Sets wavenumber j (the next one) from its kernels.
  void append(const SurfaceKernels& g, std::size_t j, double dk) {
    double* j0 = &with_j0[j * 2 * sums::kWithJ0];
    double* j1 = &with_j1[j * 2 * sums::kWithJ1];
    double* j2 = &with_j2[j * 2 * sums::kWithJ2];
    const auto put = [](double*& into, Cplx v) {
      *into++ = v.real();
      *into++ = v.imag();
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
};

Coefficients coefficients(std::span<const SurfaceKernels> kernels, double dk) {
  Coefficients c;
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
TableEntry finish(const double* acc, std::size_t lane, double inv_r, const Coefficients& c,
                  const SourceModuli& source) {
  Cplx s[sums::kSums];
  for (std::size_t m = 0; m < sums::kSums; ++m)
    s[m] = Cplx(acc[2 * m * sums::kBlock + lane], acc[(2 * m + 1) * sums::kBlock + lane]);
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

// The entries of every distance of `bessel` for the rows `rows` (depths at one frequency):
// out(row, i, entry) receives row `row`'s entry at distance i.
void sum_rows(std::span<const Coefficients> rows, std::span<const LayerAtFrequency* const> sources,
              const BesselBlocks& bessel,
              const std::function<void(std::size_t, std::size_t, const TableEntry&)>& out) {
  std::size_t longest = 0;
  for (const Coefficients& c : rows) longest = std::max(longest, c.count);
  ensure(longest <= bessel.n_k, "the Bessel rows hold {} wavenumbers, {} are summed", bessel.n_k,
         longest);
  std::vector<SourceModuli> moduli;
  for (const LayerAtFrequency* layer : sources) moduli.emplace_back(*layer);
  const sums::AddKernel add_block = sums::sum_kernels().active().add;
  std::vector<double> acc;
  for (std::size_t b0 = 0; b0 < bessel.n_blocks; b0 += kTileBlocks) {
    const std::size_t b1 = std::min(b0 + kTileBlocks, bessel.n_blocks);
    acc.assign(rows.size() * (b1 - b0) * sums::kAccumulators, 0.0);
    for (std::size_t k0 = 0; k0 < longest; k0 += kTileWavenumbers)
      for (std::size_t f = 0; f < rows.size(); ++f) {
        const std::size_t k1 = std::min(k0 + kTileWavenumbers, rows[f].count);
        if (k1 <= k0) continue;
        const sums::Coefficients view = rows[f].view();
        for (std::size_t b = b0; b < b1; ++b)
          add_block(view, bessel.block(b), k0, k1,
                    &acc[(f * (b1 - b0) + (b - b0)) * sums::kAccumulators]);
      }
    for (std::size_t f = 0; f < rows.size(); ++f)
      for (std::size_t b = b0; b < b1; ++b)
        for (std::size_t lane = 0; lane < sums::kBlock; ++lane) {
          const std::size_t i = b * sums::kBlock + lane;
          if (i >= bessel.n_r) break;
          out(f, i,
              finish(&acc[(f * (b1 - b0) + (b - b0)) * sums::kAccumulators], lane,
                     bessel.inv_r[i], rows[f], moduli[f]));
        }
  }
}

// Plans of the double-precision complex-to-real transform, one per length, made with
// FFTW_ESTIMATE (so every run makes the same plan) under a lock and kept for the process;
// executing a plan on new arrays is thread-safe.
class InversePlans {
 public:
  ~InversePlans() {
    for (auto& [n, plan] : plans_) fftw_destroy_plan(plan);
  }

  fftw_plan get(std::size_t n) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = plans_.find(n);
    if (found != plans_.end()) return found->second;
    fftw_complex* in = fftw_alloc_complex(n / 2 + 1);
    double* out = fftw_alloc_real(n);
    fftw_plan plan = in == nullptr || out == nullptr
                         ? nullptr
                         : fftw_plan_dft_c2r_1d(static_cast<int>(n), in, out,
                                                FFTW_ESTIMATE | FFTW_UNALIGNED | FFTW_DESTROY_INPUT);
    fftw_free(in);
    fftw_free(out);
    ensure(plan != nullptr, "no inverse transform plan of length {}", n);
    plans_.emplace(n, plan);
    return plan;
  }

 private:
  std::mutex lock_;
  std::map<std::size_t, fftw_plan> plans_;
};

fftw_plan inverse_plan(std::size_t n) {
  static InversePlans plans;
  return plans.get(n);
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

double WavenumberRule::dk() const {
  return 2.0 * kPi / ring_spacing_km;
}

namespace {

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

}  // namespace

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

std::vector<TableEntry> integrate(std::span<const CrustLayer> crust, Cplx w,
                                  double source_depth_km, std::span<const double> distances_km,
                                  const WavenumberRule& rule, Top top) {
  const std::vector<LayerAtFrequency> layers = crust_at_frequency(crust, w);
  const std::size_t count = rule.count(w, crust, source_depth_km);
  const Coefficients row =
      coefficients(kernel_row(layers, source_depth_km, rule.dk(), count, top), rule.dk());
  const LayerAtFrequency* source = &layers[layer_at(crust, source_depth_km)];
  std::vector<TableEntry> out(distances_km.size());
  sum_rows(std::span(&row, 1), std::span(&source, 1),
           bessel_blocks(distances_km, rule.dk(), count, 1),
           [&](std::size_t, std::size_t i, const TableEntry& e) { out[i] = e; });
  return out;
}

void parallel_for(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t)>& task) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t n_threads = std::min<std::size_t>(threads, count);
  if (n_threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < n_threads; ++t)
    pool.emplace_back([&] {
      for (;;) {
        const std::size_t i = next.fetch_add(1);
        if (i >= count) return;
        try {
          task(i);
        } catch (...) {
          std::lock_guard<std::mutex> guard(failure_lock);
          if (!failure) failure = std::current_exception();
          next.store(count);
        }
      }
    });
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

GreenTable::GreenTable(std::vector<CrustLayer> crust, std::vector<double> depths_km,
                       double max_distance_km, double distance_step_km, FrequencyGrid grid,
                       unsigned threads, Top top, double ring_factor, double decay)
    : crust_(std::move(crust)), depths_(std::move(depths_km)), grid_(grid) {
  ensure(!crust_.empty() && !depths_.empty() && distance_step_km > 0.0 && max_distance_km >= 0.0,
         "a Green table needs layers, depths and a positive distance step");
  for (double z : depths_) ensure(z > 0.0, "source depth {} km is not below the surface", z);
  const double window = static_cast<double>(grid_.n_fft) * grid_.dt_s;
  rule_ = wavenumber_rule(crust_, max_distance_km, window);
  rule_.ring_spacing_km *= ring_factor;
  rule_.decay = decay;
  step_ = distance_step_km;
  n_dist_ = std::max<std::size_t>(
      4, static_cast<std::size_t>(std::ceil(max_distance_km / distance_step_km)) + 1);
  data_.resize(depths_.size() * n_dist_ * kEntryRows * grid_.n_freq);

  // The largest wavenumber count of any (depth, frequency) fixes the Bessel rows, shared by all.
  std::size_t max_count = 0;
  for (double z : depths_)
    max_count = std::max(max_count, rule_.count(grid_.w(grid_.n_freq - 1), crust_, z));
  const double dk = rule_.dk();
  std::vector<double> distances(n_dist_);
  for (std::size_t i = 0; i < n_dist_; ++i) distances[i] = static_cast<double>(i) * step_;
  const BesselBlocks bessel = bessel_blocks(distances, dk, max_count, threads);

  // One task per frequency, highest first (the costliest): the kernels of every depth at each
  // wavenumber (one recursion through the layers per source layer), then the sums at every
  // distance for kTaskDepths depths at a time, tile by tile.
  parallel_for(grid_.n_freq, threads, [&](std::size_t task) {
    const std::size_t f = grid_.n_freq - 1 - task;
    const Cplx w = grid_.w(f);
    const std::vector<LayerAtFrequency> layers = crust_at_frequency(crust_, w);
    std::vector<std::size_t> counts;
    for (std::size_t d = 0; d < depths_.size(); ++d)
      counts.push_back(rule_.count(w, crust_, depths_[d]));
    const std::size_t longest = *std::max_element(counts.begin(), counts.end());
    std::vector<Coefficients> rows(depths_.size());
    for (std::size_t d = 0; d < depths_.size(); ++d) rows[d].size_for(counts[d]);
    std::vector<double> active;
    std::vector<std::size_t> active_index;
    std::vector<SurfaceKernels> kernels(depths_.size());
    for (std::size_t j = 0; j < longest; ++j) {
      active.clear();
      active_index.clear();
      for (std::size_t d = 0; d < depths_.size(); ++d)
        if (j < counts[d]) active.push_back(depths_[d]), active_index.push_back(d);
      surface_kernels_at_depths(layers, (static_cast<double>(j) + 0.5) * dk, active, top,
                                kernels.data());
      for (std::size_t a = 0; a < active.size(); ++a)
        rows[active_index[a]].append(kernels[a], j, dk);
    }
    std::vector<const LayerAtFrequency*> sources;
    for (double z : depths_) sources.push_back(&layers[layer_at(crust_, z)]);
    for (std::size_t d0 = 0; d0 < depths_.size(); d0 += kTaskDepths) {
      const std::size_t d1 = std::min(d0 + kTaskDepths, depths_.size());
      sum_rows(std::span(rows).subspan(d0, d1 - d0), std::span(sources).subspan(d0, d1 - d0),
               bessel, [&](std::size_t d, std::size_t i, const TableEntry& e) {
                 store(d0 + d, f, i, e);
               });
    }
  });
}

const double* GreenTable::rows(std::size_t depth, std::size_t dist) const {
  ensure(depth < depths_.size() && dist < n_dist_, "table rows ({}, {}) are outside the table",
         depth, dist);
  return data_.data() + (depth * n_dist_ + dist) * kEntryRows * grid_.n_freq;
}

TableEntry GreenTable::at(std::size_t depth, std::size_t freq, std::size_t dist) const {
  ensure(freq < grid_.n_freq, "table frequency {} is outside the table", freq);
  const double* row = rows(depth, dist) + freq;
  TableEntry e;
  for (std::size_t c = 0; c < e.v.size(); ++c)
    e.v[c] = Cplx(row[2 * c * grid_.n_freq], row[(2 * c + 1) * grid_.n_freq]);
  return e;
}

void GreenTable::store(std::size_t depth, std::size_t freq, std::size_t dist,
                       const TableEntry& entry) {
  double* row = data_.data() + (depth * n_dist_ + dist) * kEntryRows * grid_.n_freq + freq;
  for (std::size_t c = 0; c < entry.v.size(); ++c) {
    row[2 * c * grid_.n_freq] = entry.v[c].real();
    row[(2 * c + 1) * grid_.n_freq] = entry.v[c].imag();
  }
}

GreenTable::Lagrange GreenTable::lagrange(double r_km) const {
  const double x = r_km / step_;
  ensure(x >= 0.0 && x <= static_cast<double>(n_dist_ - 1) + 1e-9,
         "distance {} km is beyond the table's {} km", r_km,
         static_cast<double>(n_dist_ - 1) * step_);
  const std::size_t i = static_cast<std::size_t>(x);
  const std::size_t i0 = std::min(i > 0 ? i - 1 : 0, n_dist_ - 4);
  const double t = x - static_cast<double>(i0);
  return {i0,
          {-(t - 1.0) * (t - 2.0) * (t - 3.0) / 6.0, t * (t - 2.0) * (t - 3.0) / 2.0,
           -t * (t - 1.0) * (t - 3.0) / 2.0, t * (t - 1.0) * (t - 2.0) / 6.0}};
}

TableEntry GreenTable::interpolate(std::size_t depth, std::size_t freq, double r_km) const {
  const Lagrange w = lagrange(r_km);
  TableEntry out{};
  for (std::size_t p = 0; p < 4; ++p)
    for (std::size_t c = 0; c < 10; ++c) out.v[c] += w.l[p] * at(depth, freq, w.first + p).v[c];
  return out;
}

double quarter_wavelength_shear(std::span<const CrustLayer> crust, double top_km, double f_hz) {
  const double travel_s = 0.25 / f_hz;
  double left_s = travel_s, depth_km = top_km, bottom_km = 0.0;
  for (std::size_t j = 0; j < crust.size(); ++j) {
    const bool half_space = j + 1 == crust.size();
    bottom_km = half_space ? std::numeric_limits<double>::infinity()
                           : bottom_km + crust[j].thickness_km;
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

MomentTensor double_couple(double strike_deg, double dip_deg, double rake_deg, double m0) {
  const double deg = kPi / 180.0;
  const double fs = strike_deg * deg, d = dip_deg * deg, l = rake_deg * deg;
  const double sd = std::sin(d), cd = std::cos(d), s2d = std::sin(2.0 * d), c2d = std::cos(2.0 * d);
  const double sl = std::sin(l), cl = std::cos(l);
  const double sf = std::sin(fs), cf = std::cos(fs), s2f = std::sin(2.0 * fs), c2f = std::cos(2.0 * fs);
  return MomentTensor{.nn = -m0 * (sd * cl * s2f + s2d * sl * sf * sf),
                      .ne = m0 * (sd * cl * c2f + 0.5 * s2d * sl * s2f),
                      .nd = -m0 * (cd * cl * cf + c2d * sl * sf),
                      .ee = m0 * (sd * cl * s2f - s2d * sl * cf * cf),
                      .ed = -m0 * (cd * cl * sf - c2d * sl * cf),
                      .dd = m0 * s2d * sl};
}

namespace {

// The weights of the entries in u_z (z0a, z0b, z1, z2) and u_r (r0a, r0b, r1, r2), the same,
// and in u_phi (t1, t2) for a moment tensor at azimuth phi (see TableEntry); sin phi, cos phi.
struct Weights {
  double zr[4], phi[2];
  double s1, c1;
};

Weights weights(const MomentTensor& m, double phi) {
  const double c1 = std::cos(phi), s1 = std::sin(phi);
  const double c2 = std::cos(2.0 * phi), s2 = std::sin(2.0 * phi);
  const double iso = m.nn + m.ee, half_diff = 0.5 * (m.nn - m.ee);
  const double a1 = m.nd * c1 + m.ed * s1, b1 = m.ed * c1 - m.nd * s1;
  const double a2 = half_diff * c2 + m.ne * s2, b2 = half_diff * s2 - m.ne * c2;
  return Weights{.zr = {iso, m.dd, a1, a2}, .phi = {b1, b2}, .s1 = s1, .c1 = c1};
}

// The weights of one source's four table distances in u_z and u_r (zr) and in u_phi, each the
// Lagrange weight times the moment tensor's weight at the azimuth; sin phi, cos phi.
struct SourceWeights {
  double zr[4][4], phi[4][2];
  double s1, c1;
};

// Frequencies of add_source side by side, in vectors (GCC and Clang vector extensions, as wide
// as each clone's instruction set allows), or one frequency alone (V = double).
using Frequencies = simd::Doubles<8>;
constexpr std::size_t kFrequencies = sizeof(Frequencies) / sizeof(double);

template <typename V>
__attribute__((always_inline)) inline V load(const double* from) {
  V v;
  std::memcpy(&v, from, sizeof v);
  return v;
}

template <typename V>
__attribute__((always_inline)) inline void add_to(double* to, V v) {
  const V sum = load<V>(to) + v;
  std::memcpy(to, &sum, sizeof sum);
}

// The frequencies from f of add_source (as many as V holds), u_z, u_r and u_phi in registers.
template <typename V>
__attribute__((always_inline)) inline void add_frequencies(const double* __restrict rows,
                                                           const double* __restrict factor,
                                                           std::size_t n, std::size_t f,
                                                           const SourceWeights& w,
                                                           double* __restrict spectra) {
  constexpr std::size_t kSpan = kEntryRows;  // rows per distance
  V uz[2] = {}, ur[2] = {}, uphi[2] = {};
  for (std::size_t p = 0; p < 4; ++p)
    for (std::size_t part = 0; part < 2; ++part) {
      const double* e = rows + (p * kSpan + part) * n + f;
      uz[part] += w.zr[p][0] * load<V>(e) + w.zr[p][1] * load<V>(e + 2 * n) +
                  w.zr[p][2] * load<V>(e + 8 * n) + w.zr[p][3] * load<V>(e + 14 * n);
      ur[part] += w.zr[p][0] * load<V>(e + 4 * n) + w.zr[p][1] * load<V>(e + 6 * n) +
                  w.zr[p][2] * load<V>(e + 10 * n) + w.zr[p][3] * load<V>(e + 16 * n);
      uphi[part] += w.phi[p][0] * load<V>(e + 12 * n) + w.phi[p][1] * load<V>(e + 18 * n);
    }
  // east = u_r sin phi + u_phi cos phi, north = u_r cos phi - u_phi sin phi (a - b s is
  // a + b (-s) to the bit), up = -u_z; each out += factor x.
  const V fr = load<V>(factor + f), fi = load<V>(factor + n + f);
  const V east_r = ur[0] * w.s1 + uphi[0] * w.c1, east_i = ur[1] * w.s1 + uphi[1] * w.c1;
  const V north_r = ur[0] * w.c1 + uphi[0] * -w.s1, north_i = ur[1] * w.c1 + uphi[1] * -w.s1;
  const V up_r = -uz[0], up_i = -uz[1];
  double* out = spectra + f;
  add_to(out, fr * east_r - fi * east_i);
  add_to(out + n, fr * east_i + fi * east_r);
  add_to(out + 2 * n, fr * north_r - fi * north_i);
  add_to(out + 3 * n, fr * north_i + fi * north_r);
  add_to(out + 4 * n, fr * up_r - fi * up_i);
  add_to(out + 5 * n, fr * up_i + fi * up_r);
}

// Adds one source's (east, north, up) spectra to `spectra` (six rows of n doubles: east real,
// east imaginary, north ..., up ...): its four distances' rows of the table (GreenTable::rows)
// weighted into u_z, u_r and u_phi, turned to east and north, times the source's factor (n real
// parts, then n imaginary parts). Eight frequencies at a time; every frequency sees the
// operations of the complex arithmetic written out, in the same order, at any vector width.
TOLVANE_WIDE_LOOPS void add_source(const double* __restrict rows, const double* __restrict factor,
                                   std::size_t n, const SourceWeights& w,
                                   double* __restrict spectra) {
  std::size_t f = 0;
  for (; f + kFrequencies <= n; f += kFrequencies)
    add_frequencies<Frequencies>(rows, factor, n, f, w, spectra);
  for (; f < n; ++f) add_frequencies<double>(rows, factor, n, f, w, spectra);
}

}  // namespace

std::array<Cplx, 3> displacement(const TableEntry& entry, const MomentTensor& m, double phi) {
  const double c1 = std::cos(phi), s1 = std::sin(phi);
  const double c2 = std::cos(2.0 * phi), s2 = std::sin(2.0 * phi);
  const double iso = m.nn + m.ee, half_diff = 0.5 * (m.nn - m.ee);
  const double a1 = m.nd * c1 + m.ed * s1, b1 = m.ed * c1 - m.nd * s1;
  const double a2 = half_diff * c2 + m.ne * s2, b2 = half_diff * s2 - m.ne * c2;
  const auto& e = entry.v;
  const Cplx uz = iso * e[0] + m.dd * e[1] + a1 * e[4] + a2 * e[7];
  const Cplx ur = iso * e[2] + m.dd * e[3] + a1 * e[5] + a2 * e[8];
  const Cplx ut = b1 * e[6] + b2 * e[9];
  return {ur * s1 + ut * c1, ur * c1 - ut * s1, -uz};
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

namespace {

// exp(-i w tau) at the grid's frequencies: exp(-sigma tau) times the powers of
// exp(-i 2 pi df tau), by repeated products (the rounding grows by about one unit in the last
// place per frequency, far below the tables' interpolation error).
std::vector<Cplx> delays(const FrequencyGrid& g, double tau) {
  std::vector<Cplx> out(g.n_freq);
  const Cplx step = std::exp(Cplx(0.0, -2.0 * kPi * g.df_hz() * tau));
  Cplx value = std::exp(-g.sigma * tau);
  for (Cplx& v : out) {
    v = value;
    value *= step;
  }
  return out;
}

}  // namespace

std::vector<Cplx> SlipRate::spectra(const FrequencyGrid& g) const {
  std::vector<Cplx> out(g.n_freq);
  if (samples.empty()) {
    const std::vector<Cplx> after_rise = delays(g, rise_time_s);  // exp(-i w rise)
    const double b = 2.0 * kPi / rise_time_s;
    for (std::size_t f = 0; f < g.n_freq; ++f) {
      const Cplx a = Cplx(0.0, 1.0) * g.w(f);
      // (1 - exp(-a rise)) / (a rise) * b^2 / (a^2 + b^2), one quotient taken as a product by
      // conj(d) / |d|^2 (the library's division guards against overflow at a cost; d is far
      // from it).
      const Cplx d = a * rise_time_s * (a * a + b * b);
      out[f] = (1.0 - after_rise[f]) * (b * b) * std::conj(d) / std::norm(d);
    }
    return out;
  }
  // The trapezoid sum of the samples times exp(-i w n dt), the powers taken by products.
  const std::vector<Cplx> per_sample = delays(g, sample_dt_s);
  double area = 0.0;
  for (std::size_t n = 0; n < samples.size(); ++n)
    area += (n == 0 || n + 1 == samples.size() ? 0.5 : 1.0) * samples[n];
  for (std::size_t f = 0; f < g.n_freq; ++f) {
    Cplx sum = 0.0, delay = 1.0;
    for (std::size_t n = 0; n < samples.size(); ++n) {
      sum += (n == 0 || n + 1 == samples.size() ? 0.5 : 1.0) * samples[n] * delay;
      delay *= per_sample[f];
    }
    out[f] = sum / area;
  }
  return out;
}

Synthesis::Synthesis(const GreenTable& table, std::span<const PointSource> sources,
                     unsigned threads)
    : table_(table), sources_(sources) {
  const FrequencyGrid& g = table.grid();
  factors_.resize(sources.size() * 2 * g.n_freq);
  for (std::size_t k = 0; k < sources.size(); ++k)
    ensure(sources[k].depth_index < table.depths_km().size(),
           "source {} has depth row {}; the table has {}", k, sources[k].depth_index,
           table.depths_km().size());
  parallel_for(sources.size(), threads, [&](std::size_t k) {
    const std::vector<Cplx> rate = sources[k].rate.spectra(g);
    const std::vector<Cplx> onset = delays(g, sources[k].onset_s);
    double* factor = &factors_[k * 2 * g.n_freq];
    for (std::size_t f = 0; f < g.n_freq; ++f) {
      const Cplx v = rate[f] * onset[f];
      factor[f] = v.real();
      factor[g.n_freq + f] = v.imag();
    }
  });
}

std::vector<double> synthesize(const GreenTable& table, std::span<const PointSource> sources,
                               double station_north_km, double station_east_km,
                               Quantity quantity) {
  return Synthesis(table, sources).record(station_north_km, station_east_km, quantity);
}

std::vector<double> Synthesis::record(double station_north_km, double station_east_km,
                                      Quantity quantity) const {
  std::vector<double> out;
  records(std::span(&station_north_km, 1), std::span(&station_east_km, 1), quantity, 1,
          [&](std::size_t, const std::vector<double>& record) { out = record; });
  return out;
}

void Synthesis::records(
    std::span<const double> north_km, std::span<const double> east_km, Quantity quantity,
    unsigned threads,
    const std::function<void(std::size_t, const std::vector<double>&)>& take) const {
  ensure(north_km.size() == east_km.size(), "{} station norths for {} easts", north_km.size(),
         east_km.size());
  const std::size_t n_sta = north_km.size();
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t n_groups = std::min<std::size_t>(threads, n_sta);
  parallel_for(n_groups, threads, [&](std::size_t group) {
    const std::size_t first = group * n_sta / n_groups, last = (group + 1) * n_sta / n_groups;
    const std::vector<double> spectra =
        group_spectra(north_km.subspan(first, last - first), east_km.subspan(first, last - first));
    for (std::size_t s = first; s < last; ++s)
      take(s, to_record(&spectra[(s - first) * 6 * table_.grid().n_freq], quantity));
  });
}

std::vector<double> Synthesis::group_spectra(std::span<const double> north_km,
                                             std::span<const double> east_km) const {
  const GreenTable& table = table_;
  const std::size_t n_freq = table.grid().n_freq;
  const std::size_t n_chunks = (table.distance_count() + kChunkDistances - 1) / kChunkDistances;
  const std::size_t n_keys = table.depths_km().size() * n_chunks;
  const std::size_t n_sta = north_km.size();
  // Each station's sources ordered by (depth, chunk of the table's distances they read), then
  // by their index: order[s][start[s][key] .. start[s][key + 1]) holds those of one key.
  std::vector<std::vector<std::uint32_t>> order(n_sta), start(n_sta);
  for (std::size_t s = 0; s < n_sta; ++s) {
    std::vector<std::uint32_t> keys(sources_.size());
    start[s].assign(n_keys + 1, 0);
    for (std::size_t k = 0; k < sources_.size(); ++k) {
      const PointSource& src = sources_[k];
      const double r = std::hypot(north_km[s] - src.north_km, east_km[s] - src.east_km);
      keys[k] = static_cast<std::uint32_t>(src.depth_index * n_chunks +
                                           table.lagrange(r).first / kChunkDistances);
      ++start[s][keys[k] + 1];
    }
    for (std::size_t key = 0; key < n_keys; ++key) start[s][key + 1] += start[s][key];
    std::vector<std::uint32_t> next(start[s].begin(), start[s].end() - 1);
    order[s].resize(sources_.size());
    for (std::size_t k = 0; k < sources_.size(); ++k)
      order[s][next[keys[k]]++] = static_cast<std::uint32_t>(k);
  }
  // Key by key, every station of the group in turn: the table's rows of one depth and chunk are
  // read from memory once for the group and then from the cache.
  std::vector<double> spectra(n_sta * 6 * n_freq);
  for (std::size_t key = 0; key < n_keys; ++key)
    for (std::size_t s = 0; s < n_sta; ++s)
      for (std::uint32_t i = start[s][key]; i < start[s][key + 1]; ++i) {
        const std::size_t k = order[s][i];
        const PointSource& src = sources_[k];
        const double dn = north_km[s] - src.north_km, de = east_km[s] - src.east_km;
        const double r = std::hypot(dn, de);
        const double phi = r > 0.0 ? std::atan2(de, dn) : 0.0;
        // What does not change with frequency: the interpolation weights
        // (GreenTable::interpolate) and the weights of the entries in u_z, u_r and u_phi (see
        // displacement), multiplied.
        const GreenTable::Lagrange lagrange = table.lagrange(r);
        const Weights wt = weights(src.moment, phi);
        SourceWeights sw{};
        sw.s1 = wt.s1, sw.c1 = wt.c1;
        for (std::size_t p = 0; p < 4; ++p) {
          for (std::size_t m = 0; m < 4; ++m) sw.zr[p][m] = lagrange.l[p] * wt.zr[m];
          for (std::size_t m = 0; m < 2; ++m) sw.phi[p][m] = lagrange.l[p] * wt.phi[m];
        }
        add_source(table.rows(src.depth_index, lagrange.first), &factors_[k * 2 * n_freq],
                   n_freq, sw, &spectra[s * 6 * n_freq]);
      }
  return spectra;
}

std::vector<double> Synthesis::to_record(const double* spectra, Quantity quantity) const {
  const FrequencyGrid& g = table_.grid();
  const std::size_t n_freq = g.n_freq;
  // Moment function M(t) = M0 times the integral of the unit-area rate: its transform is the
  // rate's over i w. Displacement needs (i w)^-1, velocity 1, acceleration i w.
  const int power = quantity == Quantity::Displacement ? -1 : quantity == Quantity::Velocity ? 0 : 1;
  const std::size_t half = g.n_fft / 2 + 1;
  std::vector<double> out(3 * g.n_time);
  fftw_complex* spec = fftw_alloc_complex(half);
  double* series = fftw_alloc_real(g.n_fft);
  if (spec == nullptr || series == nullptr) {
    fftw_free(spec);
    fftw_free(series);
    throw std::bad_alloc();
  }
  for (std::size_t c = 0; c < 3; ++c) {
    const double* re = &spectra[2 * c * n_freq];
    const double* im = re + n_freq;
    for (std::size_t f = 0; f < half; ++f) {
      Cplx v = 0.0;
      if (f < n_freq) {
        const Cplx iw = Cplx(0.0, 1.0) * g.w(f);
        v = Cplx(re[f], im[f]) * std::pow(iw, power) * g.taper(f) * (g.df_hz() * kCmPerKmUnit);
      }
      spec[f][0] = v.real();
      spec[f][1] = v.imag();
    }
    fftw_execute_dft_c2r(inverse_plan(g.n_fft), spec, series);
    for (std::size_t n = 0; n < g.n_time; ++n)
      out[c * g.n_time + n] = series[n] * std::exp(g.sigma * static_cast<double>(n) * g.dt_s);
  }
  fftw_free(spec);
  fftw_free(series);
  return out;
}

}  // namespace tolvane::lowfreq
