// Path-duration tables, source preparation and the station run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "error.hpp"
#include "fixtures.hpp"
#include "sim.hpp"

namespace tolvane::sim {
namespace {

using config::PathDurationModel;
using input::Segment;
using input::SegmentBuilder;
using input::StochModel;
using input::Subfault;
using state::InputLayer;

// Each case reads one model's duration at one distance. The Bt2014Wus case at 300 km is 34.2 s at
// the 270 km breakpoint plus 30 km at a slope of 16.8/95 s per km. The Bt2015Ena case at 700 km is
// 69.1 s plus 100 km at 23.1/208 s per km. A tolerance of 1e-4 s absorbs rounding in the float
// sums.
TEST(PathDuration, TablesOfTheFiveModels) {
  struct Case {
    PathDurationModel model;
    float r_km;
    float expected_s;
  };
  const Case cases[] = {
      {PathDurationModel::Gp2010, 100.0f, 6.3f},
      {PathDurationModel::Wus, 100.0f, 7.0f},
      {PathDurationModel::Ena, 100.0f, 10.0f},
      {PathDurationModel::Bt2014Wus, 45.0f, 8.4f},  // starts must lie strictly below r
      {PathDurationModel::Bt2014Wus, 300.0f, 34.2f + 30.0f * (16.8f / 95.0f)},
      {PathDurationModel::Bt2015Ena, 60.0f, 25.1f},
      {PathDurationModel::Bt2015Ena, 125.0f, 25.1f},
      {PathDurationModel::Bt2015Ena, 700.0f, 69.1f + 100.0f * (23.1f / 208.0f)},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(path_duration_table(c.model).duration_at(c.r_km), c.expected_s, 1e-4f)
        << int(c.model.value) << " at " << c.r_km;
  }
  // Every model, not only the breakpoint ones, must map a zero, NaN or negative distance to a
  // duration of exactly 0 rather than extrapolating its first piece.
  for (auto m : {PathDurationModel::Gp2010, PathDurationModel::Wus, PathDurationModel::Ena,
                 PathDurationModel::Bt2014Wus, PathDurationModel::Bt2015Ena}) {
    const PathDurationTable table = path_duration_table(m);
    EXPECT_EQ(table.duration_at(0.0f), 0.0f);
    EXPECT_EQ(table.duration_at(NAN), 0.0f);
    EXPECT_EQ(table.duration_at(-5.0f), 0.0f);
  }
}

// The Bt2014Wus table has six pieces. The last piece starts at 270 km and repeats the slope of the
// piece before it, so distances past the final breakpoint keep growing at that rate.
TEST(PathDuration, BreakpointTablesKeepTheLastSlope) {
  const PathDurationTable t = path_duration_table(PathDurationModel::Bt2014Wus);
  ASSERT_EQ(t.pieces.size(), 6u);
  EXPECT_EQ(t.pieces[0].slope_s_per_km, 2.4f / 7.0f);
  EXPECT_EQ(t.pieces[5].slope_s_per_km, t.pieces[4].slope_s_per_km);
  EXPECT_EQ(t.pieces[5].start_km, 270.0f);
  // A zero slope on the fourth Bt2015Ena piece is why the 60 km and 125 km cases in the test above
  // both give 25.1 s.
  EXPECT_EQ(path_duration_table(PathDurationModel::Bt2015Ena).pieces[3].slope_s_per_km, 0.0f);
}

TEST(SourceAngles, DipAndRakeFactors) {
  // alpha_t = 1 / (dip_factor * rake_factor * calpha + 1); with calpha 1 it reads off the product.
  struct Case {
    float dip, rake, product;
  };
  // The cases pin the rules. Rake wraps by 360 degrees (450 acts like 90). Dips of 30 and 45 both
  // give a product of 1, and dip 60 gives 2/3. Rake 135 halves the product. Rakes of 0, ±180 and
  // -90 give 0. A dip outside 0..90 degrees, or any NaN angle, gives 0.
  const Case cases[] = {
      {60.0f, 90.0f, 2.0f / 3.0f}, {90.0f, 90.0f, 0.0f},   {45.0f, 90.0f, 1.0f},
      {30.0f, 90.0f, 1.0f},        {30.0f, 450.0f, 1.0f},  {30.0f, 0.0f, 0.0f},
      {30.0f, 180.0f, 0.0f},       {30.0f, -180.0f, 0.0f}, {30.0f, -90.0f, 0.0f},
      {30.0f, 135.0f, 0.5f},       {-1.0f, 90.0f, 0.0f},   {91.0f, 90.0f, 0.0f},
      {NAN, 90.0f, 0.0f},          {30.0f, NAN, 0.0f},
  };
  for (const Case& c : cases) {
    // Inverting alpha_t and subtracting 1 recovers the product, because calpha is 1. For dip 60
    // and rake 90, alpha_t is 1/(2/3 + 1) = 0.6, and 1/0.6 - 1 = 2/3.
    EXPECT_FLOAT_EQ(1.0f / alpha_t(c.dip, c.rake, 1.0f) - 1.0f, c.product)
        << c.dip << " " << c.rake;
  }
}

// Builds one segment with columns × rows subfaults of the given length and width. Each subfault
// gets slip 1 unless a slip vector is given. A given vector is indexed by the subfault number k,
// so it must hold columns × rows values.
Segment segment(std::size_t columns, std::size_t rows, float length, float width,
                std::vector<float> slip = {}, float dip = 90.0f, float top = 0.0f) {
  return fixtures::segment(
      {.columns = columns,
       .rows = rows,
       .length_km = length,
       .width_km = width,
       .dip_deg = dip,
       .top_km = top},
      [&slip](std::size_t k) {
        // Only the slip varies between subfaults. The other three subfault values are the same
        // fixed numbers for every subfault.
        return Subfault{input::Slip{slip.empty() ? 1.0f : slip[k]}, 1.0f, 0.0f, 50.0f};
      });
}

// In these tests the rigidity of a layer is its fourth value squared times its fifth. For example,
// the top layer gives 2.0 × 2.0 × 2.2.
std::vector<InputLayer> crust() {
  // Base depths 2, 10 and 10 km (half-space), as build_velocity_model leaves them.
  return {{2.0f, 2.0f, 4.0, 2.0, 2.2, 200.0f, 100.0f},
          {10.0f, 8.0f, 6.0, 3.5, 2.7, 400.0f, 200.0f},
          {10.0f, 0.0f, 8.0, 4.6, 3.3, 800.0f, 400.0f}};
}

// Wraps the shared fixture so tests can vary only the record length and the sample interval.
config::HfConfig hf_config(float duration_s = 60.0f, float dt_s = 0.01f) {
  return fixtures::hf_config({.duration_s = duration_s, .dt_s = dt_s});
}

// Expects Simulator::create to fail. If it succeeds, std::get throws std::bad_variant_access and
// the test fails.
std::string sim_error(const StochModel& slip) {
  auto built = Simulator::create(hf_config(), slip, crust());
  return std::get<SimError>(built).message();
}

// Segment 2 differs in both length and width from segment 0. The message names the length, so
// lengths are compared before widths, and the first offending segment is the one reported.
// Segments are counted from zero here.
TEST(Simulator, DicingCheckReportsTheFirstOffenceLengthFirst) {
  const StochModel differ(
      {segment(2, 2, 1.0f, 1.0f), segment(2, 2, 1.0f, 1.0f), segment(2, 2, 1.5f, 2.0f)});
  EXPECT_EQ(sim_error(differ),
            "segment 2 has subfault_length_km = 1.5 km, but segment 0 has 1 km; every segment must "
            "be diced the same way because the subfault size is one quantity for the whole run");
  const StochModel width({segment(2, 2, 1.0f, 1.0f), segment(2, 2, 1.0f, 0.25f)});
  EXPECT_NE(sim_error(width).find("segment 1 has subfault_width_km = 0.25 km, but segment 0 has 1"),
            std::string::npos);
  // NaN never equals itself, so a NaN width fails on segment 1 even when both are NaN.
  const StochModel nan({segment(2, 2, 1.0f, NAN), segment(2, 2, 1.0f, NAN)});
  EXPECT_NE(sim_error(nan).find("segment 1 has subfault_width_km = NaN km"), std::string::npos);
  // Zero of either sign is one size: the check passes and the zero area then carries no moment.
  const StochModel zeros({segment(1, 1, 0.0f, 1.0f), segment(1, 1, -0.0f, 1.0f)});
  EXPECT_EQ(sim_error(zeros),
            "the slip model carries no moment: no subfault has a relative moment above 0.001");
}

TEST(Simulator, SlipModelWithoutMomentIsRefused) {
  // All four subfaults have zero slip, so none reaches the 0.001 relative moment needed to take
  // part.
  const StochModel quiet({segment(2, 2, 1.0f, 1.0f, {0, 0, 0, 0})});
  EXPECT_EQ(sim_error(quiet),
            "the slip model carries no moment: no subfault has a relative moment above 0.001");
}

// Expects Simulator::create to succeed. If it fails, std::get throws std::bad_variant_access.
Simulator build(const StochModel& slip, const config::HfConfig& config = hf_config()) {
  return std::get<Simulator>(Simulator::create(config, slip, crust()));
}

TEST(Simulator, NormalisationGivesMeanOneOverCarryingSubfaults) {
  // Vertical segment, 1 km rows: row centres at 0.5, 1.5 (layer 1) and 2.5 km (layer 2).
  const StochModel slip({segment(2, 3, 1.0f, 1.0f, {1, 3, 2, 0, 1, 1})});
  const Simulator sim = build(slip);
  const float rigid1 = static_cast<float>(2.0 * 2.0 * 2.2 * 1.0 * 1.0);
  const float rigid2 = static_cast<float>(3.5 * 3.5 * 2.7 * 1.0 * 1.0);
  const std::vector<float> raw = {rigid1, 3 * rigid1, 2 * rigid1, 0.0f, rigid2, rigid2};
  float sum = 0.0f;
  for (float r : raw) sum += r;
  const float scale = 5.0f / sum;
  ASSERT_EQ(sim.weights.size(), 1u);
  // Weights are compared with exact equality. The test therefore relies on the code forming raw ×
  // scale in the same float order as this computation.
  for (std::size_t k = 0; k < raw.size(); ++k) EXPECT_EQ(sim.weights[0][k].value, raw[k] * scale);
  EXPECT_EQ(sim.weights[0][3].value, 0.0f);  // zero slip keeps weight 0
  const SourceStrength& s = sim.strengths[0][0];
  EXPECT_EQ(s.subevent_moment, 50.0f * 1.0f * 1.0f * 1.0f * 1e21f);
  // The moment scale is the total moment (the raw sum × 1e20) divided by the square root of the
  // five carrying subfaults times the subevent moment.
  EXPECT_EQ(s.moment_scale, (sum * 1e20f) / (std::sqrt(5.0f) * s.subevent_moment));
  EXPECT_EQ(sim.run.avg_subfault_km, 1.0f);
}

TEST(Simulator, WeightAtTheThresholdIsScaledButNotCounted) {
  // Unit rigidity and area make each raw weight equal to the slip.
  const std::vector<InputLayer> unit = {{100.0f, 100.0f, 2.0, 1.0, 1.0, 100.0f, 50.0f},
                                        {100.0f, 0.0f, 8.0, 4.6, 3.3, 800.0f, 400.0f}};
  const StochModel slip({segment(3, 1, 1.0f, 1.0f, {2.0f, 0.001f, 4.0f})});
  const NormalisedSource n = normalise_source(slip, unit);
  EXPECT_EQ(n.scale.subfault_count, 2u);
  // The normalising sum excludes the threshold subfault, so the scale is 2 / (2 + 4). That
  // subfault still gets a weight of 0.001 × scale, and its moment still enters
  // total_moment_dyn_cm.
  const float scale = 2.0f / (2.0f + 4.0f);
  EXPECT_EQ(n.weights[0][1].value, 0.001f * scale);
  EXPECT_EQ(n.weights[0][2].value, 4.0f * scale);
  EXPECT_EQ(n.scale.total_moment_dyn_cm, ((2.0f + 0.001f) + 4.0f) * 1e20f);
}

TEST(Simulator, RowBelowTheModelUsesTheHalfSpace) {
  // The single row's centre lies at 50.5 km, below every base depth in crust(), so its rigidity
  // comes from the half-space values 4.6 and 3.3.
  const StochModel deep({segment(1, 1, 1.0f, 1.0f, {}, 90.0f, 50.0f)});
  const float rigid = static_cast<float>(4.6 * 4.6 * 3.3 * 1.0 * 1.0);
  EXPECT_EQ(normalise_source(deep, crust()).scale.total_moment_dyn_cm, rigid * 1e20f);
}

TEST(Simulator, RunScalarsTaperAndTables) {
  // With a 60 s record at 0.01 s there are 6000 samples. The four layers are the three crustal
  // ones plus an air layer of 0.0001 km on top. The fastest shear velocity is the half-space's 4.6
  // km/s. The average subfault size is sqrt(2 × 1) km.
  const Simulator sim = build(StochModel({segment(3, 2, 2.0f, 1.0f, {}, 60.0f)}));
  EXPECT_EQ(sim.ndata(), 6000u);
  EXPECT_EQ(sim.vmod.size(), 4u);  // air layer on top
  EXPECT_EQ(sim.vmod[0].thickness_km, static_cast<double>(0.0001f));
  EXPECT_EQ(sim.run.max_shear_velocity_km_s, 4.6f);
  EXPECT_EQ(sim.run.avg_subfault_km, std::sqrt(2.0f));
  // The 20 log-frequencies run from index 10 at log(1) = 0 up to log(70) at index 19.
  EXPECT_EQ(sim.siteamp_log_freq.size(), 20u);
  EXPECT_EQ(sim.siteamp_log_freq[10], 0.0f);
  EXPECT_EQ(sim.siteamp_log_freq[19], std::log(70.0f));
  // Without a deeper hypocentre, the deep taper of this segment spans 15 to 20 km.
  EXPECT_EQ(sim.rupture.deep_top_km, 15.0f);
  EXPECT_EQ(sim.rupture.deep_base_km, 20.0f);
  // The corner coefficient is 1.8 over alpha_t at the segment's dip and rake with a calpha of 0.5.
  // The default rake of this fixture is 90.
  EXPECT_EQ(sim.angles[0].corner_coeff, 1.8f / alpha_t(60.0f, 90.0f, 0.5f));
  EXPECT_EQ(sim.angles[0].dip_rad, 60.0f * 0.017453292f);
  EXPECT_EQ(sim.rayset.size(), 2u);

  // A hypocentre 22 km deep moves the deep taper to 22..27 km.
  Segment s = segment(1, 1, 1.0f, 1.0f, {}, 90.0f, 20.0f);
  // The segment is vertical, so the 2 km down-dip hypocentre distance adds directly to the 20 km
  // top: the hypocentre is at 22 km, and the 5 km taper follows it.
  SegmentBuilder rebuilt{.fault_lon_deg = 0,
                         .fault_lat_deg = 0,
                         .along_strike_count = 1,
                         .down_dip_count = 1,
                         .subfault_length_km = 1,
                         .subfault_width_km = 1,
                         .strike_deg = 0,
                         .dip_deg = 90,
                         .rake_deg = 90,
                         .top_depth_km = 20,
                         .hypocentre_along_strike_km = 0,
                         .hypocentre_down_dip_km = 2,
                         .subfaults = s.subfaults};
  const Simulator deep = build(StochModel({std::move(rebuilt).build()}));
  EXPECT_EQ(deep.rupture.deep_top_km, 22.0f);
  EXPECT_EQ(deep.rupture.deep_base_km, 27.0f);

  // ndata saturates: a negative or NaN quotient gives 0.
  EXPECT_EQ(build(StochModel({segment(1, 1, 1, 1)}), hf_config(-1.0f, 0.01f)).ndata(), 0u);
  // 0 / 0 is NaN, which saturates to 0 like the negative quotient -1 / 0.01 = -100.
  EXPECT_EQ(build(StochModel({segment(1, 1, 1, 1)}), hf_config(0.0f, 0.0f)).ndata(), 0u);
}

TEST(Simulator, ModelsNoRayCanCrossAreRefused) {
  // A homogeneous half-space: the model has no layer for a ray to cross.
  const std::vector<InputLayer> half_space = {{0.0f, 0.0f, 6.0, 3.5, 2.7, 300.0f, 150.0f}};
  auto built = Simulator::create(hf_config(), StochModel({segment(2, 2, 1, 1)}), half_space);
  ASSERT_TRUE(std::holds_alternative<SimError>(built));
  EXPECT_EQ(std::get<SimError>(built).message(),
            "the velocity model has no layer of positive thickness above the half-space; give at "
            "least one crustal layer");

  // Segments whose subfault centres lie in the 0.1 m air layer or above the surface, with slip
  // enough to outweigh the air's tiny rigidity. A subfault without moment is never traced and is
  // let through.
  const struct {
    float top_km, dip_deg, width_km;
    std::vector<float> slip;
    // Here segments and subfaults are numbered from one in the message, unlike the zero-based
    // numbers in the dicing message.
    const char* message;  // empty when the model is accepted
  } cases[] = {
      {0.00005f,
       0.0f,
       1.0f,
       {1e10f, 1e10f, 1e10f, 1e10f},
       "subfault (1, 1) of segment 2 is 0.00005 km deep, at or above the receiver; move the "
       "segment down or give it a dip"},
      {-1.0f,
       0.0f,
       1.0f,
       {0, 0, 0, 1e10f},
       "subfault (2, 2) of segment 2 is -1 km deep, at or above the receiver; move the segment "
       "down or give it a dip"},
      // Rows 5 cm apart: the top row lies in the air layer, the second below it.
      {0.0f, 90.0f, 0.0001f, {1, 0, 100, 100}, ""},
      {0.0f,
       90.0f,
       0.0001f,
       {0, 1e14f, 100, 100},
       "subfault (2, 1) of segment 2 is 0.00005 km deep, at or above the receiver; move the "
       "segment down or give it a dip"},
      {0.5f, 0.0f, 1.0f, {1, 1, 1, 1}, ""},
  };
  for (const auto& c : cases) {
    const StochModel slip({segment(2, 2, 1, c.width_km, {}, 90.0f, 1.0f),
                           segment(2, 2, 1, c.width_km, c.slip, c.dip_deg, c.top_km)});
    auto made = Simulator::create(hf_config(), slip, crust());
    // An empty message marks a case that must be accepted.
    if (*c.message == '\0') {
      EXPECT_TRUE(std::holds_alternative<Simulator>(made)) << c.top_km;
    } else {
      ASSERT_TRUE(std::holds_alternative<SimError>(made)) << c.top_km;
      EXPECT_EQ(std::get<SimError>(made).message(), c.message);
    }
  }
}

TEST(Simulator, RecordBeyondThe32BitSampleNumbersIsRefused) {
  const StochModel slip({segment(1, 1, 1, 1)});
  // 2147483520 is the largest f32 below 2^31: the longest record a run can number.
  EXPECT_EQ(build(slip, hf_config(2147483520.0f, 1.0f)).ndata(), 2147483520u);
  const struct {
    float duration_s, dt_s;
    const char* samples;
  } refused[] = {
      {2147483648.0f, 1.0f, "2147483648"},
      {1e9f, 1e-6f, "999999986991104"},  // the f32 quotient, an exact integer
      {1e30f, 1e-8f, "100000010000000000000000000000000000000"},  // beyond 2^64: shortest digits
      {1.0f, 0.0f, "inf"},
      {-1.0f, -0.0f, "inf"},
  };
  for (const auto& c : refused) {
    auto built = Simulator::create(hf_config(c.duration_s, c.dt_s), slip, crust());
    ASSERT_TRUE(std::holds_alternative<SimError>(built)) << c.samples;
    EXPECT_EQ(std::get<SimError>(built).message(),
              std::string("duration_s / dt asks for a record of ") + c.samples +
                  " samples; a record holds at most 2147483647");
  }
}

// The accumulation that scales and tapers on the way gives the bits of scaling and tapering the
// rows first, wherever the kept samples lie against the taper.
TEST(StationRun, ScaledAccumulationEqualsScalingFirst) {
  // A 40-sample row placed into a 64-sample record lets the placements below start before, inside
  // or after the taper.
  constexpr std::size_t n = 40, ndata = 64;
  const std::vector<float> taper = stoc::taper_factors(n);  // the last 4 samples
  // The inverse scaling is built from the row length and its taper. Its scaled(x, k) gives the
  // value that the fused accumulation must reproduce at sample k.
  const stoc::InverseScaling scaling = stoc::InverseScaling::of_length(n, taper);
  Array2<float> raw(3, n), scaled(3, n);
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t k = 0; k < n; ++k) {
      // A sine whose phase shifts with the row gives each row distinct, nonzero samples.
      raw.row(r)[k] = std::sin(0.37f * static_cast<float>(k + 11 * r)) * 1e3f;
      scaled.row(r)[k] = scaling.scaled(raw.row(r)[k], k);
    }
  }
  // Each placement is {skip, offset, count}. The count can be zero, which must leave the record
  // unchanged.
  const Placement placements[] = {
      {0, 0, n},    // the whole row, across the taper
      {0, 30, 34},  // clipped by the end of the record, before the taper
      {5, 0, 35},   // the leading samples dropped
      {37, 10, 3},  // only tapered samples
      {36, 0, 0},   // nothing
  };
  for (const Placement& at : placements) {
    Array2<float> fused(3, ndata), reference(3, ndata);
    for (std::size_t r = 0; r < 3; ++r) {
      // A nonzero ramp in both records checks that accumulation adds to what is there rather than
      // overwriting it.
      for (std::size_t k = 0; k < ndata; ++k) fused.row(r)[k] = reference.row(r)[k] = 0.25f * k;
    }
    // One call scales and tapers while adding. The other adds rows that were scaled beforehand.
    // std::equal compares the floats exactly, so the two paths must round identically.
    accumulate_subfault(fused, raw, MomentWeight{0.7f}, at, scaling);
    accumulate_subfault(reference, scaled, MomentWeight{0.7f}, at);
    for (std::size_t r = 0; r < 3; ++r) {
      EXPECT_TRUE(std::equal(fused.row(r).begin(), fused.row(r).end(), reference.row(r).begin()))
          << at.skip << " " << at.offset << " " << at.count << " row " << r;
    }
  }
}

}  // namespace
}  // namespace tolvane::sim

namespace tolvane::sim {
namespace {

TEST(Placement, ClipsContributionsToTheRecord) {
  struct Case {
    std::int32_t start;
    std::size_t np2, ndata;
    std::optional<Placement> expected;
  };
  // Start is the one-based sample of the row's first value. Start 1 puts it at offset 0. Start -5
  // skips 1 - (-5) = 6 samples, leaving 16 - 6 = 10. Start 90 lands at offset 89 with 100 - 89 =
  // 11 samples left. Start -15 would skip all 16 samples and start 101 begins past the record, so
  // both give nothing, as does an empty record.
  const Case cases[] = {
      {-5, 16, 100, Placement{6, 0, 10}},
      {-20, 16, 100, std::nullopt},
      {100, 16, 100, Placement{0, 99, 1}},
      {101, 16, 100, std::nullopt},
      {1, 16, 100, Placement{0, 0, 16}},
      {90, 16, 100, Placement{0, 89, 11}},
      {-14, 16, 100, Placement{15, 0, 1}},
      {-15, 16, 100, std::nullopt},
      {1, 16, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = Placement::clip(c.start, c.np2, c.ndata);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.start;
    if (got) {
      EXPECT_EQ(got->skip, c.expected->skip) << c.start;
      EXPECT_EQ(got->offset, c.expected->offset) << c.start;
      EXPECT_EQ(got->count, c.expected->count) << c.start;
    }
  }
  // 32-bit sample arithmetic: an overflow is an internal error, not a wrapped placement.
  EXPECT_THROW(Placement::clip(INT32_MAX, 16, 100), InternalError);
  EXPECT_EQ(Placement::clip(INT32_MAX - 15, 16, 100), std::nullopt);  // last sample INT32_MAX
  EXPECT_THROW(Placement::clip(1, 16, std::size_t{1} << 31), InternalError);
}

TEST(Clipping, PeaksBeyondTheRecordAndMerging) {
  // These scalars are enough for Clipping: a sample interval, the fraction of the window at which
  // the peak falls, and the record length.
  RunScalars run{};
  run.dt = 0.5f;
  run.window_peak_fraction = 0.2f;
  run.ndata = 100;
  // Window 10 s: its peak lies 2 s = 4 samples after the start.
  EXPECT_EQ(Clipping::for_arrival(96, 10.0f, run).peaks_lost, 0u);  // exactly on the last sample
  // Start 97 puts the peak at sample 101, one sample past the last, so it is lost by 0.5 s. A NaN
  // window loses nothing.
  const Clipping one = Clipping::for_arrival(97, 10.0f, run);
  EXPECT_EQ(one.peaks_lost, 1u);
  EXPECT_EQ(one.worst_overrun_s, 0.5f);
  EXPECT_EQ(Clipping::for_arrival(0, NAN, run).peaks_lost, 0u);

  // Merging adds the lost-peak counts and keeps the largest overrun. A NaN overrun leaves the
  // maximum at 3.0.
  Clipping total;
  total += one;
  total += Clipping{2, 3.0f};
  total += Clipping{1, NAN};
  EXPECT_EQ(total.peaks_lost, 4u);
  EXPECT_EQ(total.worst_overrun_s, 3.0f);
}

TEST(Samples, TruncationSaturatesAndLayersAreFoundByTheirBase) {
  // trunc_i32 truncates toward zero, maps NaN to 0 and saturates at the int32 limits. 2147483520
  // is below INT32_MAX, so it survives unchanged.
  EXPECT_EQ(trunc_i32(7.0f / 0.01f), 700);
  EXPECT_EQ(trunc_i32(-2.9f), -2);
  EXPECT_EQ(trunc_i32(NAN), 0);
  EXPECT_EQ(trunc_i32(INFINITY), INT32_MAX);
  EXPECT_EQ(trunc_i32(-3e9f), INT32_MIN);
  EXPECT_EQ(trunc_i32(2147483520.0f), 2147483520);

  std::vector<state::Layer> vmod;
  for (const InputLayer& l : input::insert_air_layer(crust())) {
    vmod.push_back(state::Layer::from_input(l));
  }
  // A layer holds depths down to and including its base. The air layer ends at 0.0001 km, so
  // 0.00005 km lies in layer 0. Depths below the model, and NaN, fall to the half-space at index
  // 3.
  EXPECT_EQ(source_layer_for(vmod, 0.00005f), 0u);
  EXPECT_EQ(source_layer_for(vmod, 2.0f), 1u);  // a depth on a base belongs to the layer above
  EXPECT_EQ(source_layer_for(vmod, 2.5f), 2u);
  EXPECT_EQ(source_layer_for(vmod, 50.0f), 3u);
  EXPECT_EQ(source_layer_for(vmod, NAN), 3u);
}

TEST(Components, FmaxCapAndRadiationOffsets) {
  // Only the vertical component caps fmax, at 15 Hz, and a NaN fmax becomes the cap. The east
  // component is uncapped and its radiation azimuth is offset by -pi/2. North is not offset.
  EXPECT_EQ(Component(Component::Vertical).capped_fmax(20.0f), 15.0f);
  EXPECT_EQ(Component(Component::Vertical).capped_fmax(10.0f), 10.0f);
  EXPECT_EQ(Component(Component::Vertical).capped_fmax(NAN), 15.0f);
  EXPECT_EQ(Component(Component::E090).capped_fmax(20.0f), 20.0f);
  EXPECT_EQ(Component(Component::E090).azimuth_offset_rad(), -1.5707964f);
  EXPECT_EQ(Component(Component::N000).azimuth_offset_rad(), 0.0f);
}

// A one-segment Simulator whose station runs the tests below inspect.
struct Scenario {
  // Uses a 30 s record at 0.02 s. The default rays are replaced with the given codes, and sigma
  // sets the rupture-velocity perturbation. The 3 × 2 segment of 2 km subfaults has one zero slip,
  // leaving five subfaults that carry moment.
  Scenario(std::vector<int> rays, float sigma = 0.1f) {
    config::HfConfig config = hf_config(30.0f, 0.02f);
    config.path.rayset.clear();
    for (int code : rays) config.path.rayset.push_back(config::RayType{code});
    config.source.rupture_velocity.rv_sig1 = sigma;
    sim.emplace(
        build(StochModel({segment(3, 2, 2.0f, 2.0f, {1, 2, 3, 0, 1, 2}, 60.0f, 1.0f)}), config));
  }
  // Station takes longitude before latitude, while this helper takes latitude first. The other
  // station values are fixed for every run.
  Simulation run(float lat, float lon, std::uint64_t seed) const {
    return sim->run_station(Station{lon, lat, "s", 0.04f, 0.6f}, seed);
  }
  std::optional<Simulator> sim;
};

// Records are equal only if all three rows match sample for sample in exact float equality. The
// four-iterator std::equal also requires equal lengths.
bool same_record(const Simulation& a, const Simulation& b) {
  for (std::size_t r = 0; r < 3; ++r) {
    const auto x = a.acc.row(r), y = b.acc.row(r);
    if (!std::equal(x.begin(), x.end(), y.begin(), y.end())) return false;
  }
  return true;
}

TEST(StationRun, FarStationCountsEveryPairOutside) {
  const Scenario s({0, 1, 2});
  // Five carrying subfaults times three rays give 15 pairs. All arrive after the record, so no
  // samples are computed and the record stays zero. Only the plan for the longest window is made.
  const Simulation far = s.run(60.0f, 30.0f, 5);   // thousands of km: after the 30 s record
  EXPECT_EQ(far.census.pairs_attempted, 5u * 3u);  // five subfaults carry moment
  EXPECT_EQ(far.census.pairs_outside_record, 15u);
  EXPECT_EQ(far.census.samples_computed, 0u);
  EXPECT_EQ(far.census.samples_accumulated, 0u);
  EXPECT_EQ(far.census.transform_lengths, 1u);  // the longest-window plan only
  for (std::size_t r = 0; r < 3; ++r) {
    for (float x : far.acc.row(r)) ASSERT_EQ(x, 0.0f);
  }
  EXPECT_EQ(far.clipping.peaks_lost, 15u);
  EXPECT_GT(far.clipping.worst_overrun_s, 100.0f);
}

TEST(StationRun, NearStationCensusAndDeterminism) {
  const Scenario s({1, 2});
  // Two rays for each of five carrying subfaults give 10 pairs. A nearby station must land at
  // least one of them in the record.
  const Simulation a = s.run(0.05f, 0.02f, 42);
  EXPECT_EQ(a.census.pairs_attempted, 10u);
  EXPECT_LT(a.census.pairs_outside_record, 10u);
  EXPECT_GT(a.census.samples_computed, 0u);
  EXPECT_LE(a.census.samples_accumulated, a.census.samples_computed);
  EXPECT_GE(a.census.transform_lengths, 1u);

  Simulation other;
  // Running the same station and seed on another thread must give an identical record and counts,
  // so a run depends only on its inputs and not on the calling thread. A different seed must
  // change the record.
  std::thread worker([&] { other = s.run(0.05f, 0.02f, 42); });
  worker.join();
  EXPECT_TRUE(same_record(a, other));
  EXPECT_EQ(a.census.samples_computed, other.census.samples_computed);
  EXPECT_EQ(a.clipping.peaks_lost, other.clipping.peaks_lost);
  EXPECT_FALSE(same_record(a, s.run(0.05f, 0.02f, 43)));
}

TEST(StationRun, RecordsDoNotDependOnHowManyPairsABatchHolds) {
  // Three rays per subfault; stations near and far enough that some arrivals crowd the end of the
  // 30 s record, where pairs get shorter transforms: batches then mix lengths and windows.
  const Scenario s({0, 1, 2});
  // Counts stations whose pairs needed more than two transform lengths. The final check then
  // proves that at least one station really mixed lengths within batches.
  std::size_t mixed = 0;
  for (const auto& [lat, lon] : {std::pair{0.05f, 0.02f}, {0.4f, 0.3f}, {0.9f, 0.6f}}) {
    const Simulation whole = s.run(lat, lon, 7);
    if (whole.census.transform_lengths > 2) ++mixed;
    // Every batch size from 1 up to kMaxBatchPairs - 1 must reproduce the record and counts of the
    // default batching exactly. A batch size of 0 throws.
    for (std::size_t batch = 1; batch < kMaxBatchPairs; ++batch) {
      const Simulation batched = s.sim->run_station(Station{lon, lat, "s", 0.04f, 0.6f}, 7, batch);
      EXPECT_TRUE(same_record(whole, batched)) << "batches of " << batch << " at " << lat;
      EXPECT_EQ(whole.census.samples_computed, batched.census.samples_computed);
      EXPECT_EQ(whole.clipping.peaks_lost, batched.clipping.peaks_lost);
    }
  }
  EXPECT_GT(mixed, 0u);
  EXPECT_THROW(s.sim->run_station(Station{0.02f, 0.05f, "s", 0.04f, 0.6f}, 7, 0), InternalError);
}

TEST(StationRun, WindowsFarLongerThanTheRecordNeedNoMoreThanTheRecord) {
  // A corner-frequency constant of 1e-7 stretches every window past 1e7 s. Planned at full length
  // the work storage would take terabytes (std::bad_alloc); capped like every pair's transform,
  // at twice the 30 s record, it stays small, and the windows, starting long before the record,
  // add nothing to it.
  config::HfConfig config = hf_config(30.0f, 0.02f);
  config.source.czero = 1e-7f;
  const Simulator sim = build(StochModel({segment(3, 2, 2.0f, 2.0f, {}, 60.0f, 1.0f)}), config);
  const Simulation s = sim.run_station(Station{0.05f, 0.02f, "s", 0.04f, 0.6f}, 3);
  // All twelve pairs, six subfaults with two default rays each, fall outside the record, and a
  // single capped transform length serves them all.
  EXPECT_EQ(s.census.pairs_attempted, 12u);
  EXPECT_EQ(s.census.pairs_outside_record, 12u);
  EXPECT_EQ(s.census.transform_lengths, 1u);
  for (std::size_t r = 0; r < 3; ++r) {
    for (float x : s.acc.row(r)) ASSERT_EQ(x, 0.0f);
  }
}

TEST(StationRun, PredrawnUniformsComeFirstFromTheStationStream) {
  // seed_and_predraw(99, 1000) fills radv_uniform_a with the first 1000 uniforms of the station
  // stream and radv_uniform_b with the next 1000. A fresh stream for the same seed shows where
  // each block begins and ends.
  auto [rng, deviates] = seed_and_predraw(99, 1000);
  rng::DrawSource fresh = rng::DrawSource::for_station(99);
  std::vector<float> first(2001);
  fresh.fill_uniform(first);
  EXPECT_EQ(deviates.radv_uniform_a[0], first[0]);
  EXPECT_EQ(deviates.radv_uniform_a[999], first[999]);
  EXPECT_EQ(deviates.radv_uniform_b[0], first[1000]);
  EXPECT_EQ(deviates.radv_uniform_b[999], first[1999]);
}

TEST(StationRun, FixtureSeedsShareDeviatesButNotRecords) {
  // With TOLVANE_FIXTURE_RNG set, seeds that differ only above the low 32 bits predraw the same b
  // deviates, yet their records must still differ. The variable is cleared before the check, so
  // later tests run without it.
  setenv("TOLVANE_FIXTURE_RNG", "", 1);
  const std::uint64_t s = 7, t = s + (std::uint64_t{1} << 32);
  EXPECT_EQ(seed_and_predraw(s, 1000).second.radv_uniform_b,
            seed_and_predraw(t, 1000).second.radv_uniform_b);
  const Scenario scenario({1});
  const bool same = same_record(scenario.run(0.05f, 0.02f, s), scenario.run(0.05f, 0.02f, t));
  unsetenv("TOLVANE_FIXTURE_RNG");
  EXPECT_FALSE(same);
}

TEST(StationRun, GatherSkipsLightSubfaultsWithoutDrawing) {
  const Scenario s({1});
  const Simulator& sim = *s.sim;
  const input::Segment& seg = sim.slip.segments[0];
  const geom::SubfaultGeometry geometry =
      geom::subfault_geometry(geom::FaultPlane{{seg.fault_lat_deg, seg.fault_lon_deg},
                                               seg.strike_deg,
                                               seg.dip_deg,
                                               seg.top_depth_km,
                                               seg.along_strike_offset_km,
                                               seg.subfault_length_km,
                                               seg.subfault_width_km,
                                               seg.along_strike_count,
                                               seg.down_dip_count},
                              geom::GeoPoint{0.05f, 0.02f});
  const WindowPass windows = sim.time_window_pass(seg, geometry, sim.angles[0], sim.strengths[0]);
  // The first three subfaults of row 1 get weights exactly at the threshold, just below it and
  // NaN.
  std::vector<MomentWeight> weights = sim.weights[0];
  weights[0] = {0.001f};
  weights[1] = {std::nextafter(0.001f, 0.0f)};
  weights[2] = {NAN};
  const Deviates deviates;
  const RunContext ctx{sim.vmod, sim.rupture,          sim.run, sim.rayset,
                       deviates, sim.siteamp_log_freq, 0.04f,   1};
  const SegmentPass pass{0, seg, geometry, windows, sim.angles[0], weights, sim.strengths[0]};

  // Each call gathers from a fresh stream seeded with 3, then draws one uniform. Comparing that
  // uniform with reference streams shows how many draws gather consumed.
  auto next_after = [&](std::size_t i, std::size_t j) {
    rng::DrawSource rng = rng::DrawSource::for_station(3);
    const bool gathered = SubfaultSource::gather(rng, pass, i, j, ctx).has_value();
    return std::pair{gathered, rng.uniform()};
  };
  rng::DrawSource untouched = rng::DrawSource::for_station(3);
  const float first = untouched.uniform();
  rng::DrawSource after_normal = rng::DrawSource::for_station(3);
  after_normal.normal();
  // A weight exactly at 0.001 is gathered and consumes one normal deviate. The weight just below
  // is skipped with the stream untouched. NaN fails the below-threshold comparison, so it is
  // gathered.
  EXPECT_EQ(next_after(1, 1), std::pair(true, after_normal.uniform()));  // one normal drawn
  EXPECT_EQ(next_after(2, 1), std::pair(false, first));                  // below: no draw
  EXPECT_TRUE(next_after(3, 1).first);                                   // NaN passes

  // The perturbed rupture fraction is capped at 1.4: a huge sigma saturates the corner frequency.
  RunScalars wild = sim.run;
  wild.rupture_velocity_sigma = 50.0f;
  const RunContext wild_ctx{sim.vmod, sim.rupture,          wild,  sim.rayset,
                            deviates, sim.siteamp_log_freq, 0.04f, 1};
  float highest = 0.0f;
  // Sixty-four seeds with sigma 50 make it near certain that some draw reaches the 1.4 cap, so the
  // highest corner frequency equals the capped value.
  for (std::uint64_t seed = 0; seed < 64; ++seed) {
    rng::DrawSource rng = rng::DrawSource::for_station(seed);
    const auto source = SubfaultSource::gather(rng, pass, 2, 2, wild_ctx);
    ASSERT_TRUE(source.has_value());
    highest = std::max(highest, source->corner_frequency_hz);
  }
  // The expected cap is 1.4 × corner_coeff × the shear velocity of the layer holding subfault (2,
  // 2), divided by the average subfault size and by pi.
  const float vs =
      static_cast<float>(sim.vmod[source_layer_for(sim.vmod, geometry.at(2, 2).depth_km)].vsh_km_s);
  EXPECT_EQ(highest,
            (((1.4f * sim.angles[0].corner_coeff) * vs) / sim.run.avg_subfault_km) / 3.1415927f);
}

TEST(StationRun, StraightRayArrivesAtSevenTenthsOfTheTravelTimeAt3_7) {
  const Scenario s({0});
  // A hand-built source with a 37 km slant path and a 4 s window in layer 1 is traced directly,
  // with no rupture delay.
  SubfaultSource source{.geometry = {.slant_km = 37.0f,
                                     .azimuth_rad = 0.0f,
                                     .takeoff_rad = 2.0f,
                                     .horiz_km = 30.0f,
                                     .depth_km = 10.0f},
                        .weight = {1.0f},
                        .strength = SourceStrength(50.0f, 1.0f, 1e24f, 1),
                        .rupture_time_s = 0.0f,
                        .window_s = 4.0f,
                        .layer = 1,
                        .shear_velocity_km_s = 3.0f,
                        .density_g_cm3 = 2.7f,
                        .corner_frequency_hz = 1.0f};
  RunScalars run = s.sim->run;
  run.dt = 0.01f;
  const Deviates deviates;
  const RunContext ctx{s.sim->vmod, s.sim->rupture,          run,   s.sim->rayset,
                       deviates,    s.sim->siteamp_log_freq, 0.04f, 1};
  state::RayState scratch;
  const TracedRay ray = trace_ray(scratch, source, config::RayType{0}, ctx);
  // At dt 0.01 the 7 s window start becomes start sample 700. The path length equals the slant,
  // and qbar works out to 37 / (3.0 × 150).
  EXPECT_EQ(ray.window_start_s, 7.0f);
  EXPECT_EQ(ray.path_length_km, 37.0f);
  EXPECT_EQ(ray.qbar, 37.0f / (3.0f * 150.0f));
  EXPECT_EQ(ray.takeoff_rad, 2.0f);
  EXPECT_EQ(arrival_time_and_angles(ray, source, s.sim->angles[0], run).start_sample, 700);

  // Without a straight ray the bound is the fastest-layer travel time less the window peak.
  run.max_shear_velocity_km_s = 3.7f;
  // 37 / 3.7 = 10 s, less the window peak at 0.2 × 4 = 0.8 s, gives 9.2 s, or sample 920.
  const float travel = 37.0f / 3.7f - 0.2f * 4.0f;
  EXPECT_EQ(source.earliest_start_sample(run, std::vector<config::RayType>{{1}}),
            trunc_i32(travel / 0.01f));
  // Adding the straight ray takes the earlier of the two bounds. 7 s beats 9.2 s, so the bound is
  // sample 700.
  EXPECT_EQ(source.earliest_start_sample(run, std::vector<config::RayType>{{1}, {0}}),
            trunc_i32(std::min(travel, 7.0f) / 0.01f));
}

TEST(StationRun, AccumulationAddsWeightedSamplesInPlace) {
  Array2<float> acc(3, 6), pair(3, 4);
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t m = 0; m < 4; ++m) pair.row(r)[m] = static_cast<float>(10 * r + m);
    acc.row(r)[0] = 1.0f;
  }
  // Skip 1, offset 3, count 2 adds half of pair samples 1 and 2 to record samples 3 and 4. In row
  // 0 that is 0.5 × 1 and 0.5 × 2. The 1 at record sample 0 is left alone.
  accumulate_subfault(acc, pair, MomentWeight{0.5f}, Placement{1, 3, 2});
  EXPECT_EQ(std::vector<float>(acc.row(0).begin(), acc.row(0).end()),
            (std::vector<float>{1, 0, 0, 0.5f, 1, 0}));
  // In row 2, pair sample 1 is 10 × 2 + 1 = 21, so record sample 3 becomes 0.5 × 21.
  EXPECT_EQ(acc.row(2)[3], 0.5f * 21.0f);
}

}  // namespace
}  // namespace tolvane::sim
