// The sums on four lanes of doubles or eight of floats, built with AVX2.
#include "lowfreq/sums.hpp"

namespace tolvane::lowfreq::sums {

namespace {

void add_four_lanes(const Coefficients<double>& c, const double* block, std::size_t k0,
                    std::size_t k1, double* acc) {
  add_lanes<double, 4>(c, block, k0, k1, acc);
}

void add_four_lanes_single(const Coefficients<float>& c, const float* block, std::size_t k0,
                           std::size_t k1, float* acc) {
  add_lanes<float, 8>(c, block, k0, k1, acc);
}

}  // namespace

extern constinit const SumKernels kFourLanes{"four lanes", 4, &add_four_lanes,
                                             &add_four_lanes_single};

}  // namespace tolvane::lowfreq::sums
