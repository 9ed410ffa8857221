// Slip-model grid order, queries and summaries; velocity-model truncation and the air layer.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "error.hpp"
#include "fixtures.hpp"
#include "input.hpp"

namespace tolvane::input {
namespace {

using state::InputLayer;

// Every subfault's slip equals its storage index k, so a slip value read back names the cell it
// came from; the other subfault fields and the rake stay fixed.
Segment make_segment(std::size_t columns, std::size_t rows, float length = 1.0f, float width = 1.0f,
                     float dip = 45.0f, float hypo_down_dip = 0.0f, float top = 0.0f) {
  return fixtures::segment({.columns = columns,
                            .rows = rows,
                            .length_km = length,
                            .width_km = width,
                            .dip_deg = dip,
                            .rake_deg = 0.0f,
                            .top_km = top,
                            .hypocentre_down_km = hypo_down_dip},
                           [](std::size_t k) {
                             return Subfault{Slip{static_cast<float>(k)}, 1.0f, 0.0f, 10.0f};
                           });
}

// Collects the (i, j) pairs a GridWalk yields, in order, so that a whole walk can be compared with
// one vector.
std::vector<std::pair<std::size_t, std::size_t>> cells_of(GridWalk walk) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (auto [i, j] : walk) out.emplace_back(i, j);
  return out;
}

// Indices are 1-based, column i along strike and row j down dip, stored row by row: index = (j -
// 1) * columns + (i - 1), so (3,1) gives 2, (1,2) gives 3 and (2,2) gives 4, the slip read back
// below. strike_major walks down each column before moving along strike; depth_major follows
// storage order.
TEST(Segment, GridOrderIndicesAndIterators) {
  // 2 rows down dip, 3 columns along strike: rows [[a b c] [d e f]] stored a..f.
  const Segment s = make_segment(3, 2);
  EXPECT_EQ(s.subfault_total(), 6u);
  EXPECT_EQ(s.grid_index(3, 1), 2u);
  EXPECT_EQ(s.grid_index(1, 2), 3u);
  EXPECT_EQ(s.at(2, 2).slip.cm, 4.0f);
  using P = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(cells_of(s.strike_major()), (P{{1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 1}, {3, 2}}));
  EXPECT_EQ(cells_of(s.depth_major()), (P{{1, 1}, {2, 1}, {3, 1}, {1, 2}, {2, 2}, {3, 2}}));
  std::vector<float> first_of_row;
  for (auto row : s.depth_rows()) {
    EXPECT_EQ(row.size(), 3u);
    first_of_row.push_back(row[0].slip.cm);
  }
  EXPECT_EQ(first_of_row, (std::vector<float>{0.0f, 3.0f}));
}

TEST(Segment, IndicesOutsideTheGridAreInternalErrors) {
  const Segment s = make_segment(3, 2);
  // Column 0, row 3 of 2 and column 4 of 3 each throw; the message gives the grid as columns x
  // rows.
  for (auto [i, j] : {std::pair<std::size_t, std::size_t>{0, 1}, {1, 3}, {4, 1}}) {
    try {
      s.grid_index(i, j);
      // Reached only if grid_index returned instead of throwing.
      FAIL() << i << "," << j;
    } catch (const InternalError& e) {
      EXPECT_EQ(e.what(), format("subfault ({},{}) is outside the 3x2 grid", i, j));
    }
  }
  EXPECT_THROW(s.at(0, 1), InternalError);
}

TEST(Segment, BuilderChecksTheCellCountAndSetsTheOffset) {
  // along_strike_offset_km is half the segment length: 0.5 * 4 columns * 2.5 km = 5.
  const Segment s = make_segment(4, 2, 2.5f, 1.5f);
  EXPECT_EQ(s.along_strike_offset_km, 5.0f);
  try {
    // Three subfaults for a 2x2 grid must make build() throw before any Segment exists.
    SegmentBuilder{.fault_lon_deg = 0,
                   .fault_lat_deg = 0,
                   .along_strike_count = 2,
                   .down_dip_count = 2,
                   .subfault_length_km = 1,
                   .subfault_width_km = 1,
                   .strike_deg = 0,
                   .dip_deg = 0,
                   .rake_deg = 0,
                   .top_depth_km = 0,
                   .hypocentre_along_strike_km = 0,
                   .hypocentre_down_dip_km = 0,
                   .subfaults = std::vector<Subfault>(3)}
        .build();
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "subfault grid holds 3 entries, expected 2x2");
  }
}

TEST(StochModel, SummaryValues) {
  // Area is 8 subfaults of 2.5 * 1.5 km^2 = 30; the count sums over segments, 10 + 6 = 16 below.
  const StochModel one({make_segment(4, 2, 2.5f, 1.5f)});
  EXPECT_EQ(one.fault_area_km2, 30.0f);
  EXPECT_EQ(one.subfault_count, 8u);

  const StochModel two({make_segment(5, 2), make_segment(3, 2)});
  EXPECT_EQ(two.subfault_count, 16u);

  // dip 90, hypocentre 3 km down dip, top at 2 km: 5 km deep.
  const StochModel vertical({make_segment(1, 1, 1, 1, 90.0f, 3.0f, 2.0f)});
  // 2 km top + 3 km * sin 90 = 5 km.
  EXPECT_FLOAT_EQ(vertical.max_hypocentre_depth_km, 5.0f);
  // A flat segment above the surface never lowers the depth below 0; NaN never replaces it.
  const StochModel above({make_segment(1, 1, 1, 1, 0.0f, 0.0f, -1.0f)});
  EXPECT_EQ(above.max_hypocentre_depth_km, 0.0f);
  const StochModel with_nan(
      {make_segment(1, 1, 1, 1, 90.0f, 3.0f, 2.0f), make_segment(1, 1, 1, 1, 90.0f, NAN, 2.0f)});
  EXPECT_FLOAT_EQ(with_nan.max_hypocentre_depth_km, 5.0f);
}

// Input depths are left at 0 because build_velocity_model fills them; vp is 1.7 vsh and
// attenuation_s is 100 + k so each layer stays recognisable.
std::vector<InputLayer> layers(std::vector<float> thickness, std::vector<double> vsh) {
  std::vector<InputLayer> out;
  for (std::size_t k = 0; k < thickness.size(); ++k) {
    out.push_back({.depth_km = 0.0f,
                   .thickness_km = thickness[k],
                   .vp_km_s = 1.7 * vsh[k],
                   .vsh_km_s = vsh[k],
                   .density_g_cm3 = 2.7,
                   .attenuation_p = 200.0f,
                   .attenuation_s = 100.0f + static_cast<float>(k)});
  }
  return out;
}

struct Cut {
  std::vector<float> depth, thickness;
};

// std::get throws std::bad_variant_access if the build returned a ModelError instead of layers.
Cut cut(const std::vector<InputLayer>& in, double vs_moho) {
  auto model = std::get<std::vector<InputLayer>>(build_velocity_model(in, vs_moho));
  Cut c;
  for (const auto& l : model) {
    c.depth.push_back(l.depth_km);
    c.thickness.push_back(l.thickness_km);
  }
  return c;
}

TEST(VelocityModel, CutAtTheMoho) {
  using V = std::vector<float>;
  const auto three = layers({2, 3, 5}, {2.0, 3.0, 4.5});
  // vs 4.5 is the first at or above 4.4: it becomes a half-space of thickness 0 whose depth is its
  // top, 2 + 3 = 5.
  Cut c = cut(three, 4.4);
  EXPECT_EQ(c.depth, (V{2, 5, 5}));
  EXPECT_EQ(c.thickness, (V{2, 3, 0}));
  // Nothing reaches 5.0, so the last layer is kept as the half-space with thickness 0 but its
  // depth stays at its bottom, 10.
  c = cut(three, 5.0);
  EXPECT_EQ(c.depth, (V{2, 5, 10}));
  EXPECT_EQ(c.thickness, (V{2, 3, 0}));
  // A faster layer ends the model even if slower ones follow; equality counts as the Moho.
  c = cut(layers({2, 3, 5}, {2.0, 4.5, 3.0}), 4.4);
  EXPECT_EQ(c.depth, (V{2, 2}));
  c = cut(layers({2, 3, 5}, {2.0, 4.4, 3.0}), 4.4);
  EXPECT_EQ(c.thickness, (V{2, 0}));
  // A single slow layer stays and only loses its thickness.
  c = cut(layers({7}, {2.0}), 4.4);
  EXPECT_EQ(c.depth, (V{7}));
  EXPECT_EQ(c.thickness, (V{0}));
  // A NaN velocity never reaches the Moho.
  c = cut(layers({2, 3, 5}, {2.0, NAN, 4.5}), 4.4);
  EXPECT_EQ(c.depth, (V{2, 5, 5}));
}

TEST(VelocityModel, Errors) {
  // Empty input, a first layer faster than vs_moho and one equal to it all come back as
  // ModelError; the message prints 4.0 as "4".
  auto empty = build_velocity_model({}, 4.4);
  EXPECT_EQ(std::get<ModelError>(empty).message(), "velocity model has no layers");
  auto moho = build_velocity_model(layers({2}, {2.0}), 1.5);
  EXPECT_EQ(std::get<ModelError>(moho).message(),
            "the first layer already reaches vs_moho = 1.5 km/s, so there is no model above the "
            "Moho to simulate");
  auto whole = build_velocity_model(layers({2}, {4.0}), 4.0);
  EXPECT_NE(std::get<ModelError>(whole).message().find("vs_moho = 4 km/s"), std::string::npos);
}

TEST(VelocityModel, AirLayerRule) {
  // vs_moho 4.0 keeps both layers (2.0 and 3.0 km/s), the second as half-space; only the first
  // layer's thickness and vp vary between calls.
  auto with_depth = [](float thickness, double vp) {
    auto l = layers({thickness, 1}, {2.0, 3.0});
    l[0].vp_km_s = vp;
    return std::get<std::vector<InputLayer>>(build_velocity_model(l, 4.0));
  };
  const auto aired = insert_air_layer(with_depth(0.5f, 5.0));
  ASSERT_EQ(aired.size(), 3u);
  // The air layer is 0.0001 km thick and its depth is its bottom, while the real layers keep
  // theirs.
  EXPECT_EQ(aired[0].thickness_km, 0.0001f);
  EXPECT_EQ(aired[0].depth_km, 0.0001f);
  // The double literals are the float 0.001 and 0.0005 widened; vsh is half of vp and
  // attenuation_s is copied from the first real layer.
  EXPECT_EQ(aired[0].vp_km_s, 0.0010000000474974513);
  EXPECT_EQ(aired[0].vsh_km_s, 0.0005000000237487257);
  EXPECT_EQ(aired[0].density_g_cm3, 0.0010000000474974513);
  EXPECT_EQ(aired[0].attenuation_s, 100.0f);
  EXPECT_EQ(aired[1].depth_km, 0.5f);  // the real layers keep their depths
  // Neither a 0.0005 km first layer nor one with vp 0.005 km/s gets an air layer.
  EXPECT_EQ(insert_air_layer(with_depth(0.0005f, 5.0)).size(), 2u);
  EXPECT_EQ(insert_air_layer(with_depth(0.5f, 0.005)).size(), 2u);
  // An empty model is an InternalError here, not a ModelError.
  EXPECT_THROW(insert_air_layer({}), InternalError);
}

}  // namespace
}  // namespace tolvane::input
