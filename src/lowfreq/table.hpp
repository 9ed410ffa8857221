// Green's function tables of the layered crust by discrete wavenumber integration, and the
// synthesis of three-component records from point double-couple sources.
//
// Notation (units as in crust.hpp; moments in dyn cm, times in s, frequencies in Hz unless
// written w, rad/s):
//   T         length of the transform window, s; df = 1/T
//   sigma     damping of the complex frequency w = 2 pi f - i sigma, 1/s; the series computed is
//             u(t) exp(-sigma t), multiplied back by exp(sigma t) after the inverse transform
//   L         spacing of the ring sources the discrete wavenumber sum stands for, km; dk = 2 pi / L
//   r, phi    epicentral distance (km) and azimuth from the source to the station (clockwise
//             from north)
//   M         moment tensor in (north, east, down) coordinates, dyn cm
//
// Wavenumber sum (Bouchon 1981): int_0^inf f(k) J_m(kr) k dk ~ sum_j f(k_j) J_m(k_j r) k_j dk with
// k_j = (j + 1/2) dk. It is the exact field of the source plus rings of alternating sign at radii
// L, 2L, ...; L = r_max + v_max T puts the first ring's waves outside the window at every
// station. The sum stops at k_max(w) = w_r / (0.85 v_s,min) + 13 / z_s: beyond the slowest
// surface wave (at least 0.85 of the slowest shear velocity) the field decays like exp(-k z_s)
// between source depth and surface (see kEvanescentDecay).
//
// A table holds, for each source depth, frequency and distance of a uniform grid, the ten
// integrals that give the three displacement components for any moment tensor (the m = 0, 1, 2
// azimuthal orders; see `TableEntry`). Distances between grid points are interpolated by
// four-point Lagrange polynomials; with `kDistancePointsPerWavelength` = 6 points per shortest
// shear wavelength the relative error for a wave travelling at that velocity is at most about
// 0.0234 (2 pi / 6)^4 = 2.8 % at fmax, falling like f^4 below (the tables' entries, which mix
// faster waves, show 0.14 % at fmax and 0.008 % at fmax / 2). The grid stays this fine at every
// frequency: the entries of shallow sources also vary over distances of the order of the source
// depth (the evanescent terms up to k_max), so a coarser grid below fmax / 2 (every second point)
// changed the broadband benchmark's records by up to 1.5 % (relative rms, 0.3 % median) at 2 Hz.
//
// Cost and order of the sums. A table task is one frequency: the kernels of all depths at each
// wavenumber share the recursions through the layers above and below each source layer
// (crust.hpp, surface_kernels_at_depths); the eleven sums per (depth, distance) (sums.hpp) run
// in tiles of Bessel values and coefficients that stay in the core's cache, each sum over
// wavenumbers in the order j = 0, 1, 2, ... whatever the tiles, the vector width or the thread
// count, so tables and records do not depend on them. Entries are stored
// [depth][distance][integral][re, im][frequency], 160 bytes per (depth, distance, frequency): a
// source's four distances lie side by side, and the synthesis runs along the frequencies in the
// widest vectors of the CPU.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "lowfreq/crust.hpp"

namespace tolvane::lowfreq {

// Damping of the complex frequency per transform window: sigma = kDampingPerWindow / T, so that
// waves wrapped around from beyond the window come back weakened by exp(-2 pi) = 0.0019.
inline constexpr double kDampingPerWindow = 6.283185307179586;
// The synthesised spectra end at fmax, so the records are the true motion seen through a
// zero-phase low-pass, whose impulse response reaches before each arrival. In the damped series
// u(t) exp(-sigma t) that acausal part of the earliest arrivals wraps around to the window's end,
// where undoing the damping multiplies it by exp(sigma T) = exp(2 pi) = 535: with a half-cosine
// taper from 0.8 fmax, whose response decays only like 1/t^3, the last seconds of near records
// grew into a burst as large as the motion itself, the more so the lower fmax. Two things keep
// it out of the records:
//  - the taper is a complementary error function, whose response decays like a Gaussian
//    (kTaperStart, kTaperErfAtStart, kTaperErfAtEnd);
//  - the window is the record plus kTaperResponseLength / fmax seconds, which the records do not
//    keep: whatever wraps around from before an arrival by less than that lands there.
// The taper's response falls below 3e-7 of its peak kTaperResponseLength / fmax seconds from it
// (times 535, below 2e-4). The padding also keeps waves that arrive up to that long after the
// record's end from wrapping into it.
inline constexpr double kTaperResponseLength = 12.0;
// Slowest surface wave, as a fraction of the slowest shear velocity above the source (Rayleigh
// waves travel at about 0.92 of it; the margin covers dispersion and attenuation).
inline constexpr double kSlowestWaveFraction = 0.85;
// Decay exp(-kEvanescentDecay) of the evanescent field between source and surface at k_max,
// summed layer by layer (WavenumberRule::count). The shallowest sources set the cost. Against a
// far cut-off (k_a + 20 / z_s, k_a of the slowest layer), on the broadband benchmark's 144
// stations (sources 2.1 to 11.6 km deep), the records change per station by at most (relative
// rms) 2.8e-5 with 17, 4.5e-5 (2.7e-5 at 2 Hz) with 16 and 1.3e-4 with 15 at 1 Hz: 16 is the
// smallest value whose change stays below 1e-4 of the records. The cruder bound
// sqrt(k_a^2 + (15 / z_s)^2), which takes every layer as slow as the slowest, reaches 5.5e-5
// with 26 % more wavenumbers at 2 Hz.
inline constexpr double kEvanescentDecay = 16.0;
// Distance grid points per shortest shear wavelength at fmax (interpolation error above): the
// table's cost grows with it.
inline constexpr double kDistancePointsPerWavelength = 6.0;
// Taper of the synthesised spectra: erfc(x) / 2 with x rising linearly from -kTaperErfAtStart at
// kTaperStart fmax to kTaperErfAtEnd at fmax; 0 from fmax on. The weight is 1 within 1e-3 below
// kTaperStart fmax (within 1e-12 below half of it) and 4e-7 at fmax, where the spectra end.
// It is taken at the complex frequency f - i sigma / (2 pi) of the damped spectra, so that the
// undamped records see exactly this real, zero-phase weight whatever sigma, and so whatever the
// window: at the real frequency the damping would turn it into a weight with an imaginary part
// up to 0.1 inside the taper.
inline constexpr double kTaperStart = 0.5;
inline constexpr double kTaperErfAtStart = 2.2;
inline constexpr double kTaperErfAtEnd = 3.5;

// Frequencies and window of a synthesis.
struct FrequencyGrid {
  std::size_t n_fft;     // transform length (even)
  std::size_t n_time;    // samples kept
  double dt_s;           // sample interval, s
  double sigma;          // damping, 1/s
  double fmax_hz;        // highest frequency kept, Hz
  std::size_t n_freq;    // frequencies 0, df, ..., (n_freq - 1) df, all <= fmax_hz
  double df_hz() const { return 1.0 / (static_cast<double>(n_fft) * dt_s); }
  Cplx w(std::size_t j) const;  // complex angular frequency of frequency j, rad/s
  Cplx taper(std::size_t j) const;  // the taper's weight at frequency j
};

// The smallest even length at least `at_least` with no prime factor above 7: the tables' cost
// grows with the window (their frequencies and the wavenumbers' fineness), so the window is
// not rounded up further, to a power of two times 1, 3, 5 or 7, as the stochastic engine's are.
std::size_t smooth_even_length(std::size_t at_least);

// The grid for records of `n_time` samples at `dt_s` s up to `fmax_hz` Hz (below Nyquist).
FrequencyGrid frequency_grid(std::size_t n_time, double dt_s, double fmax_hz);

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

// Moment tensor in (north, east, down), dyn cm.
struct MomentTensor {
  double nn, ne, nd, ee, ed, dd;
};

// The ten integrals at one (depth, frequency, distance), in km-units (multiply by the moment in
// dyn cm and by 1e-20 for cm):
//   u_z   = (Mnn + Mee) z0a + Mdd z0b + (Mnd cos phi + Med sin phi) z1
//           + ((Mnn - Mee)/2 cos 2phi + Mne sin 2phi) z2
//   u_r   = the same with r0a, r0b, r1, r2
//   u_phi = (Med cos phi - Mnd sin phi) t1 + ((Mnn - Mee)/2 sin 2phi - Mne cos 2phi) t2
// with u_z positive down, u_r away from the source, u_phi clockwise seen from above.
struct TableEntry {
  std::array<Cplx, 10> v;  // z0a, z0b, r0a, r0b, z1, r1, t1, z2, r2, t2
};

// The integrals at one frequency for a source at `source_depth_km`, at each distance (km).
std::vector<TableEntry> integrate(std::span<const CrustLayer> crust, Cplx w,
                                  double source_depth_km, std::span<const double> distances_km,
                                  const WavenumberRule& rule, Top top = Top::FreeSurface);

// Displacement (east, north, up) in km-units of a moment tensor M for one entry at azimuth
// `phi_rad` (clockwise from north, source to station).
std::array<Cplx, 3> displacement(const TableEntry& entry, const MomentTensor& m, double phi_rad);

// Vertical displacement (positive down, km-units: times the force in dyn and 1e-10 for cm) at
// distance `r_km` of a unit vertical force (positive down) at `source_depth_km`.
Cplx vertical_force_response(std::span<const CrustLayer> crust, Cplx w, double source_depth_km,
                             double r_km, const WavenumberRule& rule, Top top = Top::FreeSurface);

// erfc(z) for |Im z| <= 1 (the taper's arguments), by its Taylor series in Im z around Re z.
Cplx erfc_near_real_axis(Cplx z);

// J_0, J_1, J_2 at x >= 0: the first two by their power series below x = 1, Miller's downward
// recurrence below 25 and Hankel's asymptotic expansion above (safe on any number of threads,
// tested against the standard library), J_2 by the upward recurrence 2 J_1 / x - J_0 (its
// series below x = 1e-3, where the recurrence cancels).
std::array<double, 3> bessel_j012(double x);

// Tables of the integrals for several source depths on a uniform distance grid.
class GreenTable {
 public:
  // Computes the table on `threads` threads (0: the hardware's). Results do not depend on the
  // thread count: every entry is summed in a fixed order by one thread.
  GreenTable(std::vector<CrustLayer> crust, std::vector<double> depths_km, double max_distance_km,
             double distance_step_km, FrequencyGrid grid, unsigned threads = 0,
             Top top = Top::FreeSurface, double ring_factor = 1.0,
             double decay = kEvanescentDecay);

  const FrequencyGrid& grid() const { return grid_; }
  const std::vector<double>& depths_km() const { return depths_; }
  double distance_step_km() const { return step_; }
  std::size_t distance_count() const { return n_dist_; }
  const WavenumberRule& rule() const { return rule_; }
  const std::vector<CrustLayer>& crust() const { return crust_; }
  std::size_t bytes() const { return data_.size() * sizeof(double); }

  TableEntry at(std::size_t depth, std::size_t freq, std::size_t dist) const;
  // The ten integrals' real parts, then their imaginary parts, at every frequency, for
  // `depth` and the consecutive distances from `dist` on: rows of grid().n_freq doubles,
  // 2 * 10 rows per distance.
  const double* rows(std::size_t depth, std::size_t dist) const;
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
  FrequencyGrid grid_;
  WavenumberRule rule_;
  double step_;
  std::size_t n_dist_;
  std::vector<double> data_;  // [depth][dist][integral][re, im][freq]
  void store(std::size_t depth, std::size_t freq, std::size_t dist, const TableEntry& entry);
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

// Aki & Richards' double couple of a fault of strike, dip and rake (degrees) and moment m0.
MomentTensor double_couple(double strike_deg, double dip_deg, double rake_deg, double m0_dyn_cm);

// Moment-rate function of unit area: a raised cosine (1 - cos(2 pi t / rise)) / rise over the
// rise time, or sampled values (normalised to unit area by their trapezoid sum).
struct SlipRate {
  double rise_time_s = 0.0;     // > 0 when `samples` is empty
  std::vector<double> samples;  // rate at 0, dt, 2 dt, ... after the onset
  double sample_dt_s = 0.0;
  // Its transform at the complex frequencies of a grid.
  std::vector<Cplx> spectra(const FrequencyGrid& grid) const;
};

struct PointSource {
  std::size_t depth_index;  // row of the table
  double north_km;          // position in a local flat frame, km
  double east_km;
  MomentTensor moment;
  double onset_s;  // rupture time
  SlipRate rate;
};

enum class Quantity { Displacement, Velocity, Acceleration };

// Sums of point sources at stations over one table. The sources' moment-rate spectra and onset
// phases are computed once, for every station summed afterwards.
class Synthesis {
 public:
  // `table` and `sources` must outlive the Synthesis. The factors are computed on `threads`
  // threads (0: the hardware's), each by one thread: the same values on any number.
  Synthesis(const GreenTable& table, std::span<const PointSource> sources, unsigned threads = 1);

  // The (east, north, up) record at a station at (north_km, east_km), in cm, cm/s or cm/s^2,
  // summed over the sources in order: 3 rows of grid.n_time samples, row-major.
  std::vector<double> record(double station_north_km, double station_east_km,
                             Quantity quantity = Quantity::Acceleration) const;

  // The records of stations at (north_km[s], east_km[s]), as `record` gives each, handed to
  // take(s, record) as each is done (from the threads, each station once). The stations are cut
  // into one group per thread (0: the hardware's); a group reads each stretch of the table once
  // for all its stations. Every station sums its sources in its own fixed order (by depth, then
  // by the stretch of distances they read, then in order), so a record does not depend on the
  // other stations, the groups or the thread count.
  void records(std::span<const double> north_km, std::span<const double> east_km,
               Quantity quantity, unsigned threads,
               const std::function<void(std::size_t, const std::vector<double>&)>& take) const;

 private:
  // (east, north, up) spectra of a group of stations: per station six rows of n_freq doubles
  // (east real, east imaginary, north ..., up ...).
  std::vector<double> group_spectra(std::span<const double> north_km,
                                    std::span<const double> east_km) const;
  std::vector<double> to_record(const double* spectra, Quantity quantity) const;

  const GreenTable& table_;
  std::span<const PointSource> sources_;
  std::vector<double> factors_;  // [source][re, im][frequency]: rate spectrum times exp(-i w onset)
};

// One station's record (Synthesis::record for a single station).
std::vector<double> synthesize(const GreenTable& table, std::span<const PointSource> sources,
                               double station_north_km, double station_east_km,
                               Quantity quantity = Quantity::Acceleration);

// Runs `task(i)` for i in [0, count) on `threads` threads (0: the hardware's), each index once.
void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& task);

}  // namespace tolvane::lowfreq
