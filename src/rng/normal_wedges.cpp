// The bounding lines of the ziggurat's wedges (normal.hpp), from the layer tables.
#include <cstddef>

#include "rng/normal.hpp"

namespace tolvane::rng::ziggurat {

namespace {

std::array<WedgeLines, kLayers> wedge_lines() {
  std::array<WedgeLines, kLayers> lines{};
  // Layer 0 keeps value-initialised lines with shape 0, so wedge_decision returns 0 (undecided)
  // for it.
  for (std::size_t i = 1; i < kLayers; ++i) {
    // Magnitudes lie below 2^53, so width times 2^53 is the largest x the layer reaches.
    const double outer = kLayerTable[i].width * 0x1p53;  // x_i
    const double inner = i + 1 < kLayers ? kLayerTable[i + 1].width * 0x1p53 : 0.0;
    const double below = kDensityAtEdge[i];
    const double above = kDensityAtEdge[i + 1];
    // Shape 1 means the wedge lies wholly at x ≥ 1 and is treated as convex, -1 means wholly at x
    // ≤ 1, and 0 means it straddles 1 and the lines decide nothing.
    lines[i] = WedgeLines{
        .x_outer = outer,
        .below = below,
        .chord_slope = (above - below) / (outer - inner),
        .tangent_slope = outer * below,
        .shape = inner >= 1.0 ? 1 : (outer <= 1.0 ? -1 : 0),
    };
  }
  return lines;
}

}  // namespace

const std::array<WedgeLines, kLayers> kWedgeLines = wedge_lines();

}  // namespace tolvane::rng::ziggurat
