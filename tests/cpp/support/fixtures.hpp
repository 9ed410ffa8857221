// Fixtures shared by the C++ tests and the benchmarks: segments, run configurations, record
// comparison, and the check of an internal error's text.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "input.hpp"
#include "sim.hpp"

namespace tolvane::fixtures {

// A segment's placement and dicing; angles in degrees, lengths in km.
struct SegmentLayout {
  float lon_deg = 0.0f;
  float lat_deg = 0.0f;
  std::size_t columns = 1;  // subfaults along strike
  std::size_t rows = 1;     // subfaults down dip
  float length_km = 1.0f;   // of one subfault
  float width_km = 1.0f;    // of one subfault
  float strike_deg = 0.0f;
  float dip_deg = 90.0f;
  float rake_deg = 90.0f;
  float top_km = 0.0f;
  float hypocentre_along_km = 0.0f;
  float hypocentre_down_km = 0.0f;
};

// The segment of `layout` whose subfault k (storage order) is cell(k).
inline input::Segment segment(const SegmentLayout& layout,
                              const std::function<input::Subfault(std::size_t)>& cell) {
  std::vector<input::Subfault> cells;
  for (std::size_t k = 0; k < layout.columns * layout.rows; ++k) cells.push_back(cell(k));
  return input::SegmentBuilder{.fault_lon_deg = layout.lon_deg,
                               .fault_lat_deg = layout.lat_deg,
                               .along_strike_count = layout.columns,
                               .down_dip_count = layout.rows,
                               .subfault_length_km = layout.length_km,
                               .subfault_width_km = layout.width_km,
                               .strike_deg = layout.strike_deg,
                               .dip_deg = layout.dip_deg,
                               .rake_deg = layout.rake_deg,
                               .top_depth_km = layout.top_km,
                               .hypocentre_along_strike_km = layout.hypocentre_along_km,
                               .hypocentre_down_dip_km = layout.hypocentre_down_km,
                               .subfaults = std::move(cells)}
      .build();
}

// What a run's configuration varies in the tests and benchmarks; the rest is fixed: C0 1.8,
// C_alpha 0.5, rupture-velocity fraction 0.8 with the multipliers 0.6 (shallow) and 1.2 (deep),
// the Gp2010 path durations and an fmax of 20 Hz.
struct RunSettings {
  float duration_s = 60.0f;
  float dt_s = 0.01f;
  std::vector<config::RayType> rayset = {config::RayType{1}, config::RayType{2}};
  float rupture_velocity_sigma = 0.0f;
};

inline config::HfConfig hf_config(const RunSettings& settings = {}) {
  return config::HfConfig{
      .source = {.czero = 1.8f,
                 .calpha = 0.5f,
                 .rupture_velocity = {.frac = 0.8f,
                                      .shallow = 0.6f,
                                      .deep = 1.2f,
                                      .rv_sig1 = settings.rupture_velocity_sigma}},
      .path = {.rayset = settings.rayset, .path_duration = config::PathDurationModel::Gp2010},
      .site = {.f_max_hz = 20.0f},
      .record = {.duration_s = settings.duration_s, .dt_s = settings.dt_s},
  };
}

// Whether two records hold the same bits in all three rows (a NaN sample must be the same NaN).
inline bool identical_records(const sim::Simulation& a, const sim::Simulation& b) {
  for (std::size_t r = 0; r < 3; ++r) {
    const auto x = a.acc.row(r), y = b.acc.row(r);
    if (x.size() != y.size() || std::memcmp(x.data(), y.data(), x.size_bytes()) != 0) return false;
  }
  return true;
}

// The text of the InternalError that `call` throws, or a note that it threw none.
template <class Call>
std::string internal_error_of(Call&& call) {
  try {
    call();
  } catch (const InternalError& error) {
    return error.what();
  }
  return "<no InternalError>";
}

}  // namespace tolvane::fixtures

#ifdef ADD_FAILURE  // in the tests (GoogleTest included first)
namespace tolvane::fixtures {
// Expects `call` to throw InternalError with exactly `text`.
template <class Call>
void expect_internal_error(Call&& call, const std::string& text) {
  EXPECT_EQ(internal_error_of(std::forward<Call>(call)), text);
}
}  // namespace tolvane::fixtures
#endif
