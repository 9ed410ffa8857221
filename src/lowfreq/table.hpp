// Green's function tables of the layered crust: for each source depth, frequency and distance of a
// uniform grid, the ten wavenumber integrals of integrals.hpp, which give the three displacement
// components for any moment tensor (the m = 0, 1, 2 azimuthal orders; see `TableEntry`).
//
// Notation (units as in crust.hpp; times in s, frequencies in Hz unless written w, rad/s):
//   T         length of the transform window, s; df = 1/T
//   sigma     damping of the complex frequency w = 2 pi f - i sigma, 1/s; the series computed is
//             u(t) exp(-sigma t), multiplied back by exp(sigma t) after the inverse transform
//
// Distances between grid points are interpolated by four-point Lagrange polynomials; with
// `kDistancePointsPerWavelength` = 6 points per shortest shear wavelength the relative error for a
// wave travelling at that velocity is at most about 0.0234 (2 pi / 6)^4 = 2.8 % at fmax, falling
// like f^4 below. The grid stays this fine at every frequency: the entries of shallow sources also
// vary over distances of the order of the source depth (the evanescent terms up to k_max).
// docs/performance.md ("The low band") gives the errors measured on the tables' entries and what
// a coarser grid below fmax / 2 did to the records.
//
// Cost and order of the sums. A table task is one frequency: the kernels of all depths at each
// wavenumber share the recursions through the layers above and below each source layer
// (crust.hpp, surface_kernels_at_depths); the eleven sums per (depth, distance) (integrals.hpp,
// sums.hpp) run in tiles of Bessel values and coefficients that stay in the core's cache, in a
// fixed order, so tables do not depend on the tiles, the vector width or the thread count.
// Entries are stored [depth][frequency][distance][integral][re, im], 80 bytes per (depth,
// frequency, distance) in single precision, so that a task writes whole cache lines; the
// synthesis (synthesis.hpp) takes a stretch of distances of one source depth at a time,
// interpolated and turned to rows along the frequencies ([distance][integral][re, im]
// [frequency], interpolate_rows), and runs along them in the widest vectors of the CPU.
//
// Precision. The sums over wavenumbers run in float (Bessel values, coefficients and partial
// sums; sums.hpp) on twice the lanes, the entries are finished in double and stored as float,
// and the synthesis interpolates them between grid depths in double, weighs each source's part
// in float and adds it to the station's spectra in double. On the broadband benchmark the
// records stay within 2e-5 of their rms of those of double sums and tables (docs/performance.md,
// "The low band"; the rule is 2e-4, a fifth of the tables' interpolation error), which
// `Precision::Double` computes as the reference.
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <variant>
#include <vector>

#include "lowfreq/crust.hpp"
#include "lowfreq/integrals.hpp"

namespace tolvane::lowfreq {

// Damping of the complex frequency per transform window: sigma = kDampingPerWindow / T, so that
// waves wrapped around from beyond the window come back weakened by exp(-2 pi) = 0.0019.
inline constexpr double kDampingPerWindow = 6.283185307179586;
// The synthesised spectra end at fmax, so the records are the true motion seen through a
// zero-phase low-pass, whose impulse response reaches before each arrival. In the damped series
// u(t) exp(-sigma t) that acausal part of the earliest arrivals wraps around to the window's end,
// where undoing the damping multiplies it by exp(sigma T) = exp(2 pi) = 535: with a half-cosine
// taper, whose response decays only like 1/t^3, the last seconds of near records grew into a
// burst as large as the motion itself, the more so the lower fmax. Two things keep it out of
// the records:
//  - the taper is a complementary error function, whose response decays like a Gaussian
//    (kTaperStart, kTaperErfAtStart, kTaperErfAtEnd);
//  - the window is the record plus kTaperResponseLength / fmax seconds, which the records do not
//    keep: whatever wraps around from before an arrival by less than that lands there.
// The taper's response falls below 3e-7 of its peak kTaperResponseLength / fmax seconds from it
// (times 535, below 2e-4); the length grows like 1 / (1 - kTaperStart), the inverse of the
// taper's width. The padding also keeps waves that arrive up to that long after the record's
// end from wrapping into it. The response also reaches before each arrival: 1e-3 of the peak
// 10 / fmax s before it.
inline constexpr double kTaperResponseLength = 18.0;
// Distance grid points per shortest shear wavelength at fmax (interpolation error above): the
// table's cost grows with it.
inline constexpr double kDistancePointsPerWavelength = 6.0;
// Taper of the synthesised spectra: erfc(x) / 2 with x rising linearly from -kTaperErfAtStart at
// kTaperStart fmax to kTaperErfAtEnd at fmax; 0 from fmax on. The weight is 1 within 1e-3 below
// kTaperStart fmax (within 1e-12 below half of fmax) and 4e-7 at fmax, where the spectra end.
// The tables' cost grows like fmax^3 and more, so the full band is two thirds of the computed
// one: a broadband run's low band, whole up to the crossover, then ends at 1.5 times it.
// It is taken at the complex frequency f - i sigma / (2 pi) of the damped spectra, so that the
// undamped records see exactly this real, zero-phase weight whatever sigma, and so whatever the
// window: at the real frequency the damping would turn it into a weight with an imaginary part
// up to 0.1 inside the taper.
inline constexpr double kTaperStart = 0.6666666666666666;
inline constexpr double kTaperErfAtStart = 2.2;
inline constexpr double kTaperErfAtEnd = 3.5;

// Frequencies and window of a synthesis.
struct FrequencyGrid {
  std::size_t n_fft;   // transform length (even)
  std::size_t n_time;  // samples kept
  double dt_s;         // sample interval, s
  double sigma;        // damping, 1/s
  double fmax_hz;      // highest frequency kept, Hz
  std::size_t n_freq;  // frequencies 0, df, ..., (n_freq - 1) df, all <= fmax_hz
  double df_hz() const { return 1.0 / (static_cast<double>(n_fft) * dt_s); }
  Cplx w(std::size_t j) const;      // complex angular frequency of frequency j, rad/s
  Cplx taper(std::size_t j) const;  // the taper's weight at frequency j
};

// The smallest even length at least `at_least` with no prime factor above 7: the tables' cost
// grows with the window (their frequencies and the wavenumbers' fineness), so the window is
// not rounded up further, to a power of two times 1, 3, 5 or 7, as the stochastic engine's are.
std::size_t smooth_even_length(std::size_t at_least);

// The grid for records of `n_time` samples at `dt_s` s up to `fmax_hz` Hz (below Nyquist).
FrequencyGrid frequency_grid(std::size_t n_time, double dt_s, double fmax_hz);

// erfc(z) for |Im z| <= 1 (the taper's arguments), by its Taylor series in Im z around Re z.
Cplx erfc_near_real_axis(Cplx z);

// Rows of n_freq values per (depth, distance) of a table: the real parts of the ten integrals,
// each followed by its imaginary parts.
inline constexpr std::size_t kEntryRows = 2 * TableEntry{}.v.size();

// How a table sums and stores its entries: in float (the runs), or in double (the reference
// the single-precision records are checked against).
enum class Precision { Single, Double };

// Grid depths per shortest shear wavelength at fmax of the layer holding them: within a layer, a
// table computes its entries on a uniform grid of depths and interpolates the sources' depths
// between them by four-point Lagrange polynomials, as it does the distances. The waves a source
// radiates steeply vary over depth like exp(i w z / vs), faster than they vary over distance, so
// the grid is finer than the distances' six points (docs/performance.md, "The low band", has
// what 6, 8 and 10 do to the records).
inline constexpr double kDepthPointsPerWavelength = 8.0;
// Largest grid step as a fraction of the shallowest source depth of the layer: the evanescent
// terms decay like exp(-k z) from the source to the surface, and those that still count
// (k z <= 8, weight above 3e-4) are then sampled at k step <= 1.
inline constexpr double kDepthStepPerDepth = 0.125;

// Where the entries of a source depth come from: grid depths first .. first + count - 1 (count
// 1: the grid holds the depth itself, weight 1; 4: Lagrange weights).
struct DepthWeights {
  std::size_t first;
  std::size_t count;
  double l[4];
};

// The depths a table computes for sources at `depths_km`, and the weights of each source
// depth. Layer by layer, the sources' depths in the layer are replaced by a uniform grid from
// the shallowest to the deepest of them, z_top, with at most the smaller of
// vs / (fmax points_per_wavelength) and kDepthStepPerDepth z_top between grid depths and at least
// four of them, wherever that grid holds fewer depths; elsewhere, and with points_per_wavelength
// 0, every source depth is computed.
struct DepthGrid {
  std::vector<double> depths_km;
  std::vector<DepthWeights> weights;  // per source depth
};
DepthGrid depth_grid(std::span<const CrustLayer> crust, std::span<const double> depths_km,
                     double fmax_hz, double points_per_wavelength);

// Tables of the integrals for several source depths on a uniform distance grid.
class GreenTable {
 public:
  // Computes the table on `threads` threads (0: the hardware's), on the grid depths of
  // depth_grid (`depth_points_per_wavelength` 0: every depth of `depths_km`). Results do not
  // depend on the thread count: every entry is summed in a fixed order by one thread.
  GreenTable(std::vector<CrustLayer> crust, std::vector<double> depths_km, double max_distance_km,
             double distance_step_km, FrequencyGrid grid, unsigned threads = 0,
             Top top = Top::FreeSurface, double ring_factor = 1.0, double decay = kEvanescentDecay,
             Precision precision = Precision::Single,
             double depth_points_per_wavelength = kDepthPointsPerWavelength);

  const FrequencyGrid& grid() const { return grid_; }
  // The source depths the table serves, and the depths it computes.
  const std::vector<double>& depths_km() const { return depths_; }
  const std::vector<double>& grid_depths_km() const { return depth_grid_.depths_km; }
  double distance_step_km() const { return step_; }
  std::size_t distance_count() const { return n_dist_; }
  const WavenumberRule& rule() const { return rule_; }
  const std::vector<CrustLayer>& crust() const { return crust_; }
  Precision precision() const {
    return std::holds_alternative<Single>(data_) ? Precision::Single : Precision::Double;
  }
  std::size_t bytes() const;

  // The entry of source depth `depth` (interpolated between grid depths).
  TableEntry at(std::size_t depth, std::size_t freq, std::size_t dist) const;
  const DepthWeights& depth_weights(std::size_t depth) const { return depth_grid_.weights[depth]; }
  // The ten integrals' real parts, then their imaginary parts, at frequencies f0 .. f1 - 1, for
  // source depth `depth` and the distances dist .. dist + count - 1, interpolated between grid
  // depths (or taken from the grid depth that is the source's) in double: `out` holds rows of
  // `stride` (at least grid().n_freq) values, 2 * 10 rows per distance, and receives their
  // values at f0 .. f1 - 1. The float rows, rounded from the double ones, are those the station
  // sums of single-precision tables read.
  void interpolate_rows(std::size_t depth, std::size_t dist, std::size_t count, std::size_t f0,
                        std::size_t f1, double* out, std::size_t stride) const;
  void interpolate_rows(std::size_t depth, std::size_t dist, std::size_t count, std::size_t f0,
                        std::size_t f1, float* out, std::size_t stride) const;
  // The entry at distance `r_km` (0 <= r <= the grid's last distance), four-point Lagrange
  // interpolation between grid distances.
  TableEntry interpolate(std::size_t depth, std::size_t freq, double r_km) const;
  // The four grid distances first .. first + 3 around `r_km` and their Lagrange weights.
  struct Lagrange {
    std::size_t first;
    double l[4];
  };
  Lagrange lagrange(double r_km) const;

  // The distance step for the crust above the deepest source at `fmax_hz`: a sixth of the
  // shortest shear wavelength the crust carries there (slowest_carried_shear).
  static double default_step_km(std::span<const CrustLayer> crust, double max_depth_km,
                                double fmax_hz);

 private:
  std::vector<CrustLayer> crust_;
  std::vector<double> depths_;
  DepthGrid depth_grid_;
  FrequencyGrid grid_;
  WavenumberRule rule_;
  double step_;
  std::size_t n_dist_;
  using Single = std::vector<float>;
  using Double = std::vector<double>;
  std::variant<Single, Double> data_;  // [grid depth][freq][dist][integral][re, im]
  std::size_t offset(std::size_t grid_depth, std::size_t freq, std::size_t dist) const;
  template <class Out>
  void rows_into(std::size_t depth, std::size_t dist, std::size_t count, std::size_t f0,
                 std::size_t f1, Out* out, std::size_t stride) const;
  void store(std::size_t grid_depth, std::size_t freq, std::size_t dist, const TableEntry& entry);
  template <class Real>
  void fill(unsigned threads, Top top);
};

// The shear velocity averaged over a quarter wavelength at `f_hz` below `top_km`: the depth
// reached by a vertical shear wave in 1 / (4 f) s, over that time (the quarter-wavelength
// velocity of Joyner, Warrick & Fumal 1981). A layer at least a quarter wavelength thick gives
// its own velocity; a thinner one is seen together with what lies below it.
double quarter_wavelength_shear(std::span<const CrustLayer> crust, double top_km, double f_hz);

// The slowest quarter-wavelength shear velocity at `f_hz` from the top of any layer down to the
// one holding `depth_km`: the slowest shear wave that the layers above a source carry at that
// frequency. A layer much thinner than its quarter wavelength (a few metres of soil at 1 Hz)
// does not set it.
double slowest_carried_shear(std::span<const CrustLayer> crust, double depth_km, double f_hz);

}  // namespace tolvane::lowfreq
