// The layered crust and its wavenumber kernels: see crust.hpp for the notation.
#include "lowfreq/crust.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "error.hpp"

namespace tolvane::lowfreq {
namespace {

// P velocity below which a first layer is the air layer the high-frequency engine puts on top
// (its P velocity is 0.001 km/s), km/s.
constexpr double kAirVelocityKmS = 0.01;

// Small dense complex matrices, row-major, sizes fixed at compile time.
template <int R, int C>
struct Mat {
  std::array<Cplx, static_cast<std::size_t>(R* C)> a{};
  Cplx& operator()(int i, int j) { return a[static_cast<std::size_t>(i * C + j)]; }
  const Cplx& operator()(int i, int j) const { return a[static_cast<std::size_t>(i * C + j)]; }
};

template <int R, int K, int C>
Mat<R, C> operator*(const Mat<R, K>& x, const Mat<K, C>& y) {
  Mat<R, C> out;
  for (int i = 0; i < R; ++i)
    for (int j = 0; j < C; ++j) {
      Cplx sum = 0.0;
      for (int l = 0; l < K; ++l) sum += mul(x(i, l), y(l, j));
      out(i, j) = sum;
    }
  return out;
}

// A diagonal matrix: its products with a matrix take one product per entry, the values of the
// full products (whose other terms add zeros).
template <int N>
struct Diagonal {
  std::array<Cplx, static_cast<std::size_t>(N)> d{};
};

template <int N, int C>
Mat<N, C> operator*(const Diagonal<N>& x, const Mat<N, C>& y) {
  Mat<N, C> out;
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < C; ++j) out(i, j) = mul(x.d[static_cast<std::size_t>(i)], y(i, j));
  return out;
}

template <int R, int N>
Mat<R, N> operator*(const Mat<R, N>& x, const Diagonal<N>& y) {
  Mat<R, N> out;
  for (int i = 0; i < R; ++i)
    for (int j = 0; j < N; ++j) out(i, j) = mul(x(i, j), y.d[static_cast<std::size_t>(j)]);
  return out;
}

template <int R, int C>
Mat<R, C> operator+(const Mat<R, C>& x, const Mat<R, C>& y) {
  Mat<R, C> out;
  for (std::size_t i = 0; i < out.a.size(); ++i) out.a[i] = x.a[i] + y.a[i];
  return out;
}

template <int R, int C>
Mat<R, C> operator-(const Mat<R, C>& x, const Mat<R, C>& y) {
  Mat<R, C> out;
  for (std::size_t i = 0; i < out.a.size(); ++i) out.a[i] = x.a[i] - y.a[i];
  return out;
}

template <int N>
Mat<N, N> identity() {
  Mat<N, N> out;
  for (int i = 0; i < N; ++i) out(i, i) = 1.0;
  return out;
}

// 1 / z as conj(z) / |z|^2: values here are far from overflow, and the library's division guards
// against it at a cost.
Cplx reciprocal(Cplx z) {
  const double n = z.real() * z.real() + z.imag() * z.imag();
  return {z.real() / n, -z.imag() / n};
}

// |re| + |im|: the pivot size, without the square root of the modulus.
double magnitude(Cplx z) {
  return std::abs(z.real()) + std::abs(z.imag());
}

// Solves A X = B by Gaussian elimination with partial pivoting.
template <int N, int C>
Mat<N, C> solve(Mat<N, N> A, Mat<N, C> B) {
  std::array<Cplx, static_cast<std::size_t>(N)> inverse_pivot;
  for (int col = 0; col < N; ++col) {
    int pivot = col;
    for (int r = col + 1; r < N; ++r)
      if (magnitude(A(r, col)) > magnitude(A(pivot, col))) pivot = r;
    if (pivot != col) {
      for (int j = 0; j < N; ++j) std::swap(A(col, j), A(pivot, j));
      for (int j = 0; j < C; ++j) std::swap(B(col, j), B(pivot, j));
    }
    ensure(A(col, col) != Cplx(0.0), "singular {}x{} system in the crust's propagator", N, N);
    const Cplx inv = reciprocal(A(col, col));
    inverse_pivot[static_cast<std::size_t>(col)] = inv;
    for (int r = col + 1; r < N; ++r) {
      const Cplx factor = mul(A(r, col), inv);
      if (factor == Cplx(0.0)) continue;
      for (int j = col; j < N; ++j) A(r, j) -= mul(factor, A(col, j));
      for (int j = 0; j < C; ++j) B(r, j) -= mul(factor, B(col, j));
    }
  }
  Mat<N, C> X;
  for (int r = N - 1; r >= 0; --r)
    for (int j = 0; j < C; ++j) {
      Cplx sum = B(r, j);
      for (int l = r + 1; l < N; ++l) sum -= mul(A(r, l), X(l, j));
      X(r, j) = mul(sum, inverse_pivot[static_cast<std::size_t>(r)]);
    }
  return X;
}

// Rows [row0, row0 + R) of a matrix.
template <int R, int N, int C>
Mat<R, C> rows(const Mat<N, C>& x, int row0) {
  Mat<R, C> out;
  for (int i = 0; i < R; ++i)
    for (int j = 0; j < C; ++j) out(i, j) = x(row0 + i, j);
  return out;
}

// Columns of the two blocks side by side.
template <int R, int C1, int C2>
Mat<R, C1 + C2> beside(const Mat<R, C1>& x, const Mat<R, C2>& y) {
  Mat<R, C1 + C2> out;
  for (int i = 0; i < R; ++i) {
    for (int j = 0; j < C1; ++j) out(i, j) = x(i, j);
    for (int j = 0; j < C2; ++j) out(i, C1 + j) = y(i, j);
  }
  return out;
}

// Eigenvector blocks of one layer for N waves (N = 2: P and SV; N = 1: SH): the
// displacement-stress vector (N displacement rows, then N stress rows) of unit down- and upgoing
// waves, and their vertical wavenumbers.
template <int N>
struct Eigen {
  Mat<2 * N, N> down;
  Mat<2 * N, N> up;
  std::array<Cplx, N> nu;

  // diag(exp(-nu h)): the propagation over h km, every factor of modulus at most 1.
  Diagonal<N> decay(double h) const {
    Diagonal<N> out;
    for (std::size_t i = 0; i < N; ++i) out.d[i] = std::exp(-nu[i] * h);
    return out;
  }
};

// sqrt(k^2 - (w / v)^2) from w / v, the principal root: Re >= 0.
Cplx vertical_wavenumber(double k, Cplx w_over_v) {
  return std::sqrt(Cplx(k * k) - w_over_v * w_over_v);
}

Eigen<2> psv_eigen(const LayerAtFrequency& layer, double k) {
  const Cplx na = vertical_wavenumber(k, layer.wp);
  const Cplx nb = vertical_wavenumber(k, layer.ws);
  const Cplx mu = layer.mu;
  const Cplx rw2 = layer.rho_w2;
  const Cplx c = 2.0 * mu * k * k - rw2;
  Eigen<2> e;
  e.nu = {na, nb};
  // Rows U, V, P, Q; columns P, S.
  e.down(0, 0) = -na, e.down(1, 0) = k, e.down(2, 0) = c, e.down(3, 0) = -2.0 * mu * k * na;
  e.down(0, 1) = k, e.down(1, 1) = -nb, e.down(2, 1) = -2.0 * mu * k * nb, e.down(3, 1) = c;
  e.up(0, 0) = na, e.up(1, 0) = k, e.up(2, 0) = c, e.up(3, 0) = 2.0 * mu * k * na;
  e.up(0, 1) = k, e.up(1, 1) = nb, e.up(2, 1) = 2.0 * mu * k * nb, e.up(3, 1) = c;
  return e;
}

Eigen<1> sh_eigen(const LayerAtFrequency& layer, double k) {
  const Cplx nb = vertical_wavenumber(k, layer.ws);
  Eigen<1> e;
  e.nu = {nb};
  e.down(0, 0) = 1.0, e.down(1, 0) = -layer.mu * nb;
  e.up(0, 0) = 1.0, e.up(1, 0) = layer.mu * nb;
  return e;
}

// The S wave's entry of a P-SV diagonal.
Diagonal<1> s_wave(const Diagonal<2>& diagonal) {
  return Diagonal<1>{{diagonal.d[1]}};
}

// What the surface response to a source in layer s needs that does not depend on the source's
// depth within the layer: the reflection matrix RU and the surface operator at the layer's top,
// the reflection matrix RD of the layers below seen at its bottom, and the source layer's
// eigenvectors and their inverse (jumps -> wave amplitudes).
template <int N>
struct LayerResponse {
  Eigen<N> source;
  Mat<N, N> ru;       // at the top of layer s
  Mat<N, N> surface;  // upgoing amplitudes at the top of layer s -> surface displacement
  Mat<N, N> rd;       // at the bottom of layer s (zero in the half-space)
  Mat<2 * N, 2 * N> sigma;
};

template <int N, class MakeEigen>
LayerResponse<N> layer_response(std::span<const LayerAtFrequency> layers, std::size_t s, Top top,
                                MakeEigen make_eigen) {
  const std::size_t n = layers.size();
  LayerResponse<N> out;
  // Upward: from the surface down to the source layer, the reflection matrix RU and the surface
  // operator S (upgoing amplitudes at the current level -> surface displacement).
  Eigen<N> e = make_eigen(layers[0]);
  Mat<N, N> ru;
  Mat<N, N> surface;
  const Mat<N, N> d_disp = rows<N>(e.down, 0), u_disp = rows<N>(e.up, 0);
  if (top == Top::FreeSurface) {
    Mat<N, N> neg_u_stress = Mat<N, N>{} - rows<N>(e.up, N);
    ru = solve<N, N>(rows<N>(e.down, N), neg_u_stress);
    surface = d_disp * ru + u_disp;
  } else {
    surface = u_disp;
  }
  for (std::size_t j = 0; j < s; ++j) {
    const Eigen<N> next = make_eigen(layers[j + 1]);
    const Diagonal<N> lam = e.decay(layers[j].thickness);
    const Mat<N, N> m = lam * ru * lam;
    const Mat<2 * N, 2 * N> a = beside(e.down * m + e.up, Mat<2 * N, N>{} - next.down);
    const Mat<2 * N, N> x = solve<2 * N, N>(a, next.up);
    surface = surface * lam * rows<N>(x, 0);
    ru = rows<N>(x, N);
    e = next;
  }
  out.source = e;
  out.ru = ru;
  out.surface = surface;

  // Downward: from the half-space up to the source layer, the reflection matrix RD.
  if (s + 1 < n) {
    Eigen<N> lower = make_eigen(layers[n - 1]);
    Mat<N, N> rd_top;  // the half-space reflects nothing back up
    for (std::size_t j = n - 1; j > s; --j) {
      const Eigen<N> upper = j - 1 == s ? out.source : make_eigen(layers[j - 1]);
      const Mat<2 * N, 2 * N> a =
          beside(upper.up, Mat<2 * N, N>{} - (lower.down + lower.up * rd_top));
      const Mat<2 * N, N> x = solve<2 * N, N>(a, Mat<2 * N, N>{} - upper.down);
      const Mat<N, N> rd_bottom = rows<N>(x, 0);
      if (j - 1 == s) {
        out.rd = rd_bottom;
        break;
      }
      const Diagonal<N> lam = upper.decay(layers[j - 1].thickness);
      rd_top = lam * rd_bottom * lam;
      lower = upper;
    }
  }
  out.sigma = solve<2 * N, 2 * N>(beside(out.source.down, out.source.up), identity<2 * N>());
  return out;
}

// Surface displacement (N rows) for unit jumps of the 2N displacement-stress components (one
// column each) at a source whose layer's waves decay by `lam_above` from the top of the layer to
// the source and by `lam_below` from the source to the bottom (ignored in the half-space).
template <int N>
Mat<N, 2 * N> surface_response(const LayerResponse<N>& layer, bool half_space,
                               const Diagonal<N>& lam_above, const Diagonal<N>& lam_below) {
  const Mat<N, N> ru = lam_above * layer.ru * lam_above;
  const Mat<N, N> surface = layer.surface * lam_above;
  Mat<N, N> rd;
  if (!half_space) rd = lam_below * layer.rd * lam_below;
  // The source: jumps -> wave amplitudes (sigma = E^-1 jump); the upgoing wave just above the
  // source solves (I - RD RU) u = RD sigma_d - sigma_u.
  const Mat<N, 2 * N> rhs = rd * rows<N>(layer.sigma, 0) - rows<N>(layer.sigma, N);
  const Mat<N, 2 * N> upgoing = solve<N, 2 * N>(identity<N>() - rd * ru, rhs);
  return surface * upgoing;
}

// The source layer of a depth and the parts of it above and below the source, km.
struct SourcePlace {
  std::size_t layer;
  double above;
  double below;
};

SourcePlace place(std::span<const LayerAtFrequency> layers, double source_depth_km) {
  const std::size_t n = layers.size();
  std::size_t s = 0;  // source layer: the deepest whose top is at or above the source
  double top_s = 0.0;
  for (std::size_t j = 0; j + 1 < n; ++j) {
    if (top_s + layers[j].thickness > source_depth_km) break;
    top_s += layers[j].thickness;
    s = j + 1;
  }
  const double above = source_depth_km - top_s;
  return {s, above, s + 1 < n ? layers[s].thickness - above : 0.0};
}

}  // namespace

std::vector<CrustLayer> crust_from_model(std::span<const state::Layer> layers) {
  ensure(!layers.empty(), "a crust needs at least one layer");
  std::vector<CrustLayer> crust;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const state::Layer& l = layers[i];
    if (i == 0 && layers.size() > 1 && l.vp_km_s < kAirVelocityKmS) continue;
    crust.push_back(CrustLayer{.thickness_km = i + 1 == layers.size() ? 0.0 : l.thickness_km,
                               .vp_km_s = l.vp_km_s,
                               .vs_km_s = l.vsh_km_s,
                               .density_g_cm3 = l.density_g_cm3,
                               .qp = l.attenuation_p,
                               .qs = l.attenuation_s});
  }
  return crust;
}

double layer_top_km(std::span<const CrustLayer> crust, std::size_t index) {
  double top = 0.0;
  for (std::size_t j = 0; j < index && j + 1 < crust.size(); ++j) top += crust[j].thickness_km;
  return top;
}

std::size_t layer_at(std::span<const CrustLayer> crust, double depth_km) {
  std::size_t s = 0;
  double top = 0.0;
  for (std::size_t j = 0; j + 1 < crust.size(); ++j) {
    if (top + crust[j].thickness_km > depth_km) break;
    top += crust[j].thickness_km;
    s = j + 1;
  }
  return s;
}

Cplx dispersive_velocity(double velocity_km_s, double q, Cplx w) {
  if (!(q > 0.0) || !std::isfinite(q)) return velocity_km_s;
  const double g = std::atan(1.0 / q) / std::numbers::pi;
  const double w_ref = 2.0 * std::numbers::pi * kReferenceFrequencyHz;
  const Cplx iw = Cplx(0.0, 1.0) * w / w_ref;
  return velocity_km_s * std::cos(std::numbers::pi * g / 2.0) * std::pow(iw, g);
}

std::vector<LayerAtFrequency> crust_at_frequency(std::span<const CrustLayer> crust, Cplx w) {
  std::vector<LayerAtFrequency> out;
  out.reserve(crust.size());
  for (const CrustLayer& l : crust) {
    const Cplx vp = dispersive_velocity(l.vp_km_s, l.qp, w);
    const Cplx vs = dispersive_velocity(l.vs_km_s, l.qs, w);
    out.push_back(LayerAtFrequency{.vp = vp,
                                   .vs = vs,
                                   .mu = l.density_g_cm3 * vs * vs,
                                   .lp2m = l.density_g_cm3 * vp * vp,
                                   .wp = w / vp,
                                   .ws = w / vs,
                                   .rho_w2 = l.density_g_cm3 * w * w,
                                   .rho = l.density_g_cm3,
                                   .thickness = l.thickness_km});
  }
  return out;
}

SurfaceKernels surface_kernels(std::span<const LayerAtFrequency> layers, double k,
                               double source_depth_km, Top top) {
  SurfaceKernels out;
  surface_kernels_at_depths(layers, k, std::span(&source_depth_km, 1), top, &out);
  return out;
}

void surface_kernels_at_depths(std::span<const LayerAtFrequency> layers, double k,
                               std::span<const double> depths_km, Top top, SurfaceKernels* out) {
  ensure(!layers.empty() && k > 0.0, "kernels need layers and k > 0 (k = {})", k);
  for (double z : depths_km)
    ensure(z > 0.0, "kernels need a buried source (k = {}, depth = {} km)", k, z);
  const auto psv_of = [&](const LayerAtFrequency& l) { return psv_eigen(l, k); };
  const auto sh_of = [&](const LayerAtFrequency& l) { return sh_eigen(l, k); };
  const std::size_t n = layers.size();
  std::vector<SourcePlace> at;
  at.reserve(depths_km.size());
  for (double z : depths_km) at.push_back(place(layers, z));
  for (std::size_t s = 0; s < n; ++s) {
    if (std::none_of(at.begin(), at.end(), [&](const SourcePlace& p) { return p.layer == s; }))
      continue;
    const LayerResponse<2> psv_layer = layer_response<2>(layers, s, top, psv_of);
    const LayerResponse<1> sh_layer = layer_response<1>(layers, s, top, sh_of);
    for (std::size_t d = 0; d < depths_km.size(); ++d) {
      if (at[d].layer != s) continue;
      // The SH wave is the P-SV system's S wave: its decays are the same numbers.
      const bool half_space = s + 1 == n;
      const Diagonal<2> above = psv_layer.source.decay(at[d].above);
      const Diagonal<2> below = half_space ? Diagonal<2>{} : psv_layer.source.decay(at[d].below);
      const Mat<2, 4> psv = surface_response<2>(psv_layer, half_space, above, below);
      const Mat<1, 2> sh = surface_response<1>(sh_layer, half_space, s_wave(above), s_wave(below));
      out[d] = SurfaceKernels{.u_from_du = psv(0, 0),
                              .v_from_du = psv(1, 0),
                              .u_from_dv = psv(0, 1),
                              .v_from_dv = psv(1, 1),
                              .u_from_dp = psv(0, 2),
                              .u_from_dq = psv(0, 3),
                              .v_from_dq = psv(1, 3),
                              .w_from_dw = sh(0, 0),
                              .w_from_dt = sh(0, 1)};
    }
  }
}

}  // namespace tolvane::lowfreq
