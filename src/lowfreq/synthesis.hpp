// The synthesis of three-component records from point double-couple sources over a Green's
// function table (table.hpp): each source's entries interpolated to its distance, weighted by its
// moment tensor at the azimuth, times its moment-rate spectrum and onset phase, summed, and
// transformed back to time.
//
// Notation (units as in crust.hpp; moments in dyn cm, times in s):
//   r, phi    epicentral distance (km) and azimuth from the source to the station (clockwise
//             from north)
//   M         moment tensor in (north, east, down) coordinates, dyn cm
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <variant>
#include <vector>

#include "lowfreq/crust.hpp"
#include "lowfreq/table.hpp"

namespace tolvane::lowfreq {

// Moment tensor in (north, east, down), dyn cm.
struct MomentTensor {
  double nn, ne, nd, ee, ed, dd;
};

// Displacement (east, north, up) in km-units of a moment tensor M for one entry at azimuth
// `phi_rad` (clockwise from north, source to station).
std::array<Cplx, 3> displacement(const TableEntry& entry, const MomentTensor& m, double phi_rad);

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
  // take(s, record) as each is done (from the threads, each station once). The frequencies are
  // cut into one block per thread (0: the hardware's); a thread reads each stretch of the table
  // once for all the stations, at its frequencies. Every station sums its sources in its own
  // fixed order (by the stretch of distances they read, then by depth, then in order), each
  // frequency alone, so a record does not depend on the other stations or the thread count.
  void records(std::span<const double> north_km, std::span<const double> east_km, Quantity quantity,
               unsigned threads,
               const std::function<void(std::size_t, const std::vector<double>&)>& take) const;

 private:
  // Each station's sources by key (stretch of the table's distances they read, then depth),
  // then by index: order[s][start[s][key] .. start[s][key + 1]) holds those of one key. Depths
  // next to each other share grid depths, whose entries of a stretch then stay in the cache.
  struct SourceOrder {
    std::size_t n_depths;
    std::vector<std::vector<std::uint32_t>> order, start;
  };
  SourceOrder source_order(std::span<const double> north_km, std::span<const double> east_km) const;
  // Adds the stations' (east, north, up) spectra at frequencies f0 .. f1 - 1 to `spectra`: per
  // station six rows of n_freq doubles (east real, east imaginary, north ..., up ...). Each
  // source's part is computed in the precision of `factors`, the table's.
  template <class Real>
  void add_spectra(const std::vector<Real>& factors, std::span<const double> north_km,
                   std::span<const double> east_km, const SourceOrder& order, std::size_t f0,
                   std::size_t f1, std::vector<double>& spectra) const;
  // Per frequency, the factor of a station's spectra in its record of `quantity`: i w to the
  // quantity's power, the taper, df and the units.
  std::vector<Cplx> record_weights(Quantity quantity) const;
  // exp(sigma t) at the records' samples, which undoes the damping of the complex frequencies.
  std::vector<double> undamping() const;
  std::vector<double> to_record(const double* spectra, const std::vector<Cplx>& weights,
                                const std::vector<double>& growth) const;

  const GreenTable& table_;
  std::span<const PointSource> sources_;
  // Frequencies of the sums' rows, the grid's padded with zeros to whole vectors.
  std::size_t stride_;
  // [source][re, im][frequency]: rate spectrum times exp(-i w onset), in the table's precision
  std::variant<std::vector<double>, std::vector<float>> factors_;
};

// One station's record (Synthesis::record for a single station).
std::vector<double> synthesize(const GreenTable& table, std::span<const PointSource> sources,
                               double station_north_km, double station_east_km,
                               Quantity quantity = Quantity::Acceleration);

}  // namespace tolvane::lowfreq
