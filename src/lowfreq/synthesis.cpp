// Point-source synthesis over a Green's function table: the sources' factors, the station sums
// a vector of frequencies at a time, and the inverse transforms (see synthesis.hpp).
#include "lowfreq/synthesis.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <numbers>
#include <thread>
#include <type_traits>
#include <variant>

#include "error.hpp"
#include "lowfreq/parallel.hpp"
#include "simd.hpp"
#include "units.hpp"
#include "wide_loops.hpp"

namespace tolvane::lowfreq {
namespace {

constexpr double kPi = std::numbers::pi;
// Table entries in km-units (g/cm^3, km/s, km) to cm for a moment in dyn cm: the moduli in
// dyn/cm^2 times the areas in cm^2.
constexpr double kCmPerKmUnit = 1.0 / (units::kDynPerCm2PerModulus * units::kCm2PerKm2);
// Table distances per stretch that the stations sum together (Synthesis::records): with 20 rows
// of n_freq doubles per distance, 16 distances and the 3 beyond that the last one's
// interpolation reads take about 410 KB at 2 Hz over a minute, which stays in the core's cache.
constexpr std::size_t kChunkDistances = 16;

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
    fftw_plan plan =
        in == nullptr || out == nullptr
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

MomentTensor double_couple(double strike_deg, double dip_deg, double rake_deg, double m0) {
  const double deg = kPi / 180.0;
  const double fs = strike_deg * deg, d = dip_deg * deg, l = rake_deg * deg;
  const double sd = std::sin(d), cd = std::cos(d), s2d = std::sin(2.0 * d), c2d = std::cos(2.0 * d);
  const double sl = std::sin(l), cl = std::cos(l);
  const double sf = std::sin(fs), cf = std::cos(fs), s2f = std::sin(2.0 * fs),
               c2f = std::cos(2.0 * fs);
  return MomentTensor{.nn = -m0 * (sd * cl * s2f + s2d * sl * sf * sf),
                      .ne = m0 * (sd * cl * c2f + 0.5 * s2d * sl * s2f),
                      .nd = -m0 * (cd * cl * cf + c2d * sl * sf),
                      .ee = m0 * (sd * cl * s2f - s2d * sl * cf * cf),
                      .ed = -m0 * (cd * cl * sf - c2d * sl * cf),
                      .dd = m0 * s2d * sl};
}

namespace {

// Distance of a station dn km north and de km east of a source (the key of its table stretch and
// its interpolation weights take the same value).
double epicentral_km(double dn, double de) {
  return std::sqrt(dn * dn + de * de);
}

// The weights of the entries in u_z (z0a, z0b, z1, z2) and u_r (r0a, r0b, r1, r2), the same,
// and in u_phi (t1, t2) for a moment tensor at azimuth phi (see TableEntry); sin phi, cos phi.
struct Weights {
  double zr[4], phi[2];
  double s1, c1;
};

// The weights at the azimuth of a station dn km north and de km east of a source, r km away:
// cos phi = dn / r and sin phi = de / r, the double angle's from them (phi 0 at r = 0).
Weights weights(const MomentTensor& m, double dn, double de, double r) {
  const double c1 = r > 0.0 ? dn / r : 1.0, s1 = r > 0.0 ? de / r : 0.0;
  const double c2 = c1 * c1 - s1 * s1, s2 = 2.0 * s1 * c1;
  const double iso = m.nn + m.ee, half_diff = 0.5 * (m.nn - m.ee);
  const double a1 = m.nd * c1 + m.ed * s1, b1 = m.ed * c1 - m.nd * s1;
  const double a2 = half_diff * c2 + m.ne * s2, b2 = half_diff * s2 - m.ne * c2;
  return Weights{.zr = {iso, m.dd, a1, a2}, .phi = {b1, b2}, .s1 = s1, .c1 = c1};
}

// The weights of one source's four table distances in u_z and u_r (zr) and in u_phi, each the
// Lagrange weight times the moment tensor's weight at the azimuth; sin phi, cos phi: computed in
// double, held in the precision of the sums.
template <class Real>
struct SourceWeights {
  Real zr[4][4], phi[4][2];
  Real s1, c1;
};

// Frequencies of add_source side by side, in vectors (GCC and Clang vector extensions, as wide
// as each clone's instruction set allows): eight in double, sixteen in float, the last eight
// of a row in a vector of eight. The rows, factors and spectra of the sums hold their
// frequencies padded with zeros to a whole number of kPadFrequencies, and the threads take
// blocks of kBlockFrequencies (the last block up to the padded end), so that every frequency is
// summed in a whole vector, none alone.
template <class Real>
using Frequencies = simd::Vector<Real, 64 / sizeof(Real)>;
constexpr std::size_t kPadFrequencies = 8;
constexpr std::size_t kBlockFrequencies = 16;

std::size_t padded_frequencies(std::size_t n_freq) {
  return (n_freq + kPadFrequencies - 1) / kPadFrequencies * kPadFrequencies;
}

template <typename V>
__attribute__((always_inline)) inline V load(const auto* from) {
  V v;
  std::memcpy(&v, from, sizeof v);
  return v;
}

// to[0 ..] += v, in double: float vectors are widened (exactly) half by half.
template <typename V>
__attribute__((always_inline)) inline void add_to(double* to, V v) {
  if constexpr (std::is_same_v<V, simd::Floats<16>>) {
    simd::Floats<8> half[2];
    std::memcpy(half, &v, sizeof v);
    add_to(to, __builtin_convertvector(half[0], simd::Doubles<8>));
    add_to(to + 8, __builtin_convertvector(half[1], simd::Doubles<8>));
  } else if constexpr (std::is_same_v<V, simd::Floats<8>>) {
    add_to(to, __builtin_convertvector(v, simd::Doubles<8>));
  } else {
    const V sum = load<V>(to) + v;
    std::memcpy(to, &sum, sizeof sum);
  }
}

// The frequencies from f of add_source (as many as V holds), u_z, u_r and u_phi in registers.
template <typename V, class Real>
__attribute__((always_inline)) inline void add_frequencies(const Real* __restrict rows,
                                                           const Real* __restrict factor,
                                                           std::size_t n, std::size_t f,
                                                           const SourceWeights<Real>& w,
                                                           double* __restrict spectra) {
  constexpr std::size_t kSpan = kEntryRows;  // rows per distance
  V uz[2] = {}, ur[2] = {}, uphi[2] = {};
  for (std::size_t p = 0; p < 4; ++p)
    for (std::size_t part = 0; part < 2; ++part) {
      const Real* e = rows + (p * kSpan + part) * n + f;
      uz[part] += w.zr[p][0] * load<V>(e) + w.zr[p][1] * load<V>(e + 2 * n) +
                  w.zr[p][2] * load<V>(e + 8 * n) + w.zr[p][3] * load<V>(e + 14 * n);
      ur[part] += w.zr[p][0] * load<V>(e + 4 * n) + w.zr[p][1] * load<V>(e + 6 * n) +
                  w.zr[p][2] * load<V>(e + 10 * n) + w.zr[p][3] * load<V>(e + 16 * n);
      uphi[part] += w.phi[p][0] * load<V>(e + 12 * n) + w.phi[p][1] * load<V>(e + 18 * n);
    }
  // east = u_r sin phi + u_phi cos phi, north = u_r cos phi - u_phi sin phi (a - b s is
  // a + b (-s) to the bit), up = -u_z; each out += factor x, widened to double.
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

// Adds one source's (east, north, up) spectra at frequencies f0 .. f1 - 1 to `spectra` (six
// rows of n doubles: east real, east imaginary, north ..., up ...): its four distances' rows
// (GreenTable::interpolate_rows) weighted into u_z, u_r and u_phi, turned to east and north,
// times the source's factor (n real parts, then n imaginary parts), in the precision of the
// rows and factors. A vector of frequencies at a time: f0 and f1 are whole multiples of
// kPadFrequencies, the rows padded to them. Every frequency sees the operations of the
// complex arithmetic written out, in the same order, in whichever lane it falls.
template <class Real>
__attribute__((always_inline)) inline void add_frequency_range(
    const Real* __restrict rows, const Real* __restrict factor, std::size_t n, std::size_t f0,
    std::size_t f1, const SourceWeights<Real>& w, double* __restrict spectra) {
  constexpr std::size_t lanes = sizeof(Frequencies<Real>) / sizeof(Real);
  std::size_t f = f0;
  for (; f + lanes <= f1; f += lanes)
    add_frequencies<Frequencies<Real>>(rows, factor, n, f, w, spectra);
  if constexpr (lanes > kPadFrequencies)
    if (f < f1)
      add_frequencies<simd::Vector<Real, kPadFrequencies>>(rows, factor, n, f, w, spectra);
}

TOLVANE_WIDE_LOOPS void add_source(const double* __restrict rows, const double* __restrict factor,
                                   std::size_t n, std::size_t f0, std::size_t f1,
                                   const SourceWeights<double>& w, double* __restrict spectra) {
  add_frequency_range(rows, factor, n, f0, f1, w, spectra);
}

TOLVANE_WIDE_LOOPS void add_source(const float* __restrict rows, const float* __restrict factor,
                                   std::size_t n, std::size_t f0, std::size_t f1,
                                   const SourceWeights<float>& w, double* __restrict spectra) {
  add_frequency_range(rows, factor, n, f0, f1, w, spectra);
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
    : table_(table), sources_(sources), stride_(padded_frequencies(table.grid().n_freq)) {
  const FrequencyGrid& g = table.grid();
  for (std::size_t k = 0; k < sources.size(); ++k)
    ensure(sources[k].depth_index < table.depths_km().size(),
           "source {} has depth row {}; the table has {}", k, sources[k].depth_index,
           table.depths_km().size());
  if (table.precision() == Precision::Single) factors_ = std::vector<float>();
  std::visit(
      [&](auto& factors) {
        using Real = typename std::decay_t<decltype(factors)>::value_type;
        factors.resize(sources.size() * 2 * stride_);
        parallel_for(sources.size(), threads, [&](std::size_t k) {
          const std::vector<Cplx> rate = sources[k].rate.spectra(g);
          const std::vector<Cplx> onset = delays(g, sources[k].onset_s);
          Real* factor = &factors[k * 2 * stride_];
          for (std::size_t f = 0; f < g.n_freq; ++f) {
            const Cplx v = rate[f] * onset[f];
            factor[f] = static_cast<Real>(v.real());
            factor[stride_ + f] = static_cast<Real>(v.imag());
          }
        });
      },
      factors_);
}

std::vector<double> synthesize(const GreenTable& table, std::span<const PointSource> sources,
                               double station_north_km, double station_east_km, Quantity quantity) {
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
  const std::size_t n_sta = north_km.size(), n_freq = table_.grid().n_freq;
  const std::size_t n_blocks_max = (stride_ + kBlockFrequencies - 1) / kBlockFrequencies;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  const SourceOrder order = source_order(north_km, east_km);
  // One block of frequencies per thread, each a whole number of kBlockFrequencies.
  const std::size_t n_blocks = std::min<std::size_t>(threads, n_blocks_max);
  std::vector<double> spectra(n_sta * 6 * stride_);
  parallel_for(n_blocks, threads, [&](std::size_t block) {
    const std::size_t f0 = block * n_blocks_max / n_blocks * kBlockFrequencies;
    const std::size_t f1 =
        std::min(stride_, (block + 1) * n_blocks_max / n_blocks * kBlockFrequencies);
    std::visit(
        [&](const auto& factors) {
          add_spectra(factors, north_km, east_km, order, f0, f1, spectra);
        },
        factors_);
  });
  const std::vector<Cplx> weights = record_weights(quantity);
  const std::vector<double> growth = undamping();
  parallel_for(n_sta, threads, [&](std::size_t s) {
    take(s, to_record(&spectra[s * 6 * stride_], weights, growth));
  });
}

Synthesis::SourceOrder Synthesis::source_order(std::span<const double> north_km,
                                               std::span<const double> east_km) const {
  const std::size_t n_chunks = (table_.distance_count() + kChunkDistances - 1) / kChunkDistances;
  const std::size_t n_depths = table_.depths_km().size();
  const std::size_t n_keys = n_depths * n_chunks;
  const std::size_t n_sta = north_km.size();
  SourceOrder out{.n_depths = n_depths, .order = {}, .start = {}};
  out.order.resize(n_sta);
  out.start.resize(n_sta);
  for (std::size_t s = 0; s < n_sta; ++s) {
    std::vector<std::uint32_t> keys(sources_.size());
    std::vector<std::uint32_t>& start = out.start[s];
    start.assign(n_keys + 1, 0);
    for (std::size_t k = 0; k < sources_.size(); ++k) {
      const PointSource& src = sources_[k];
      const double r = epicentral_km(north_km[s] - src.north_km, east_km[s] - src.east_km);
      keys[k] = static_cast<std::uint32_t>(table_.lagrange(r).first / kChunkDistances * n_depths +
                                           src.depth_index);
      ++start[keys[k] + 1];
    }
    for (std::size_t key = 0; key < n_keys; ++key) start[key + 1] += start[key];
    std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
    out.order[s].resize(sources_.size());
    for (std::size_t k = 0; k < sources_.size(); ++k)
      out.order[s][next[keys[k]]++] = static_cast<std::uint32_t>(k);
  }
  return out;
}

template <class Real>
void Synthesis::add_spectra(const std::vector<Real>& factors, std::span<const double> north_km,
                            std::span<const double> east_km, const SourceOrder& order,
                            std::size_t f0, std::size_t f1, std::vector<double>& spectra) const {
  const GreenTable& table = table_;
  const std::size_t n_freq = table.grid().n_freq, n_sta = north_km.size();
  const std::size_t n_depths = order.n_depths;
  const std::size_t n_keys = order.start.empty() ? 0 : order.start[0].size() - 1;
  // Key by key, every station in turn: the table's entries of one stretch and depth are read
  // from memory once, interpolated between the table's grid depths (or taken at the grid depth
  // that is the source's) and turned to rows along the frequencies in the sums' precision, and
  // then summed from the cache. Single-precision tables are summed in float on twice the lanes,
  // each source's part widened to double before it joins the station's spectra, where the
  // sources' parts cancel.
  std::vector<Real> rows;  // of one key, from the stretch's first distance on
  for (std::size_t key = 0; key < n_keys; ++key) {
    const std::size_t chunk = key / n_depths, depth = key % n_depths;
    bool used = false;
    for (std::size_t s = 0; s < n_sta && !used; ++s)
      used = order.start[s][key] < order.start[s][key + 1];
    if (!used) continue;
    // The stretch's distances and the three beyond its last that interpolation reads.
    const std::size_t first = chunk * kChunkDistances;
    const std::size_t count = std::min(kChunkDistances + 3, table.distance_count() - first);
    rows.resize(count * kEntryRows * stride_);
    table.interpolate_rows(depth, first, count, f0, std::min(f1, n_freq), rows.data(), stride_);
    for (std::size_t s = 0; s < n_sta; ++s)
      for (std::uint32_t i = order.start[s][key]; i < order.start[s][key + 1]; ++i) {
        const std::size_t k = order.order[s][i];
        const PointSource& src = sources_[k];
        const double dn = north_km[s] - src.north_km, de = east_km[s] - src.east_km;
        const double r = epicentral_km(dn, de);
        // What does not change with frequency: the interpolation weights
        // (GreenTable::interpolate) and the weights of the entries in u_z, u_r and u_phi (see
        // displacement), multiplied.
        const GreenTable::Lagrange lagrange = table.lagrange(r);
        const Weights wt = weights(src.moment, dn, de, r);
        SourceWeights<Real> sw{};
        sw.s1 = static_cast<Real>(wt.s1), sw.c1 = static_cast<Real>(wt.c1);
        for (std::size_t p = 0; p < 4; ++p) {
          for (std::size_t m = 0; m < 4; ++m)
            sw.zr[p][m] = static_cast<Real>(lagrange.l[p] * wt.zr[m]);
          for (std::size_t m = 0; m < 2; ++m)
            sw.phi[p][m] = static_cast<Real>(lagrange.l[p] * wt.phi[m]);
        }
        add_source(&rows[(lagrange.first - first) * kEntryRows * stride_],
                   &factors[k * 2 * stride_], stride_, f0, f1, sw, &spectra[s * 6 * stride_]);
      }
  }
}

std::vector<Cplx> Synthesis::record_weights(Quantity quantity) const {
  const FrequencyGrid& g = table_.grid();
  // Moment function M(t) = M0 times the integral of the unit-area rate: its transform is the
  // rate's over i w. Displacement needs (i w)^-1, velocity 1, acceleration i w.
  const int power = quantity == Quantity::Displacement ? -1
                    : quantity == Quantity::Velocity   ? 0
                                                       : 1;
  std::vector<Cplx> out(g.n_freq);
  for (std::size_t f = 0; f < g.n_freq; ++f) {
    const Cplx iw = Cplx(0.0, 1.0) * g.w(f);
    out[f] = std::pow(iw, power) * g.taper(f) * (g.df_hz() * kCmPerKmUnit);
  }
  return out;
}

std::vector<double> Synthesis::undamping() const {
  const FrequencyGrid& g = table_.grid();
  std::vector<double> out(g.n_time);
  for (std::size_t n = 0; n < g.n_time; ++n)
    out[n] = std::exp(g.sigma * static_cast<double>(n) * g.dt_s);
  return out;
}

std::vector<double> Synthesis::to_record(const double* spectra, const std::vector<Cplx>& weights,
                                         const std::vector<double>& growth) const {
  const FrequencyGrid& g = table_.grid();
  const std::size_t n_freq = g.n_freq;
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
    const double* re = &spectra[2 * c * stride_];
    const double* im = re + stride_;
    for (std::size_t f = 0; f < half; ++f) {
      const Cplx v = f < n_freq ? Cplx(re[f], im[f]) * weights[f] : Cplx(0.0);
      spec[f][0] = v.real();
      spec[f][1] = v.imag();
    }
    fftw_execute_dft_c2r(inverse_plan(g.n_fft), spec, series);
    for (std::size_t n = 0; n < g.n_time; ++n) out[c * g.n_time + n] = series[n] * growth[n];
  }
  fftw_free(spec);
  fftw_free(series);
  return out;
}

}  // namespace tolvane::lowfreq
