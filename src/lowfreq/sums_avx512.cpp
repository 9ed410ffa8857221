// The sums on eight lanes of doubles or sixteen of floats, built with AVX-512.
#include "lowfreq/sums.hpp"

namespace tolvane::lowfreq::sums {

namespace {

void add_eight_lanes(const Coefficients<double>& c, const double* block, std::size_t k0,
                     std::size_t k1, double* acc) {
  add_lanes<double, 8>(c, block, k0, k1, acc);
}

void add_eight_lanes_single(const Coefficients<float>& c, const float* block, std::size_t k0,
                            std::size_t k1, float* acc) {
  add_lanes<float, 16>(c, block, k0, k1, acc);
}

}  // namespace

extern constinit const SumKernels kEightLanes{"eight lanes", 8, &add_eight_lanes,
                                              &add_eight_lanes_single};

}  // namespace tolvane::lowfreq::sums
