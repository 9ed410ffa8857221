// The sums on eight lanes, built with AVX-512.
#include "lowfreq/sums.hpp"

namespace tolvane::lowfreq::sums {

namespace {

void add_eight_lanes(const Coefficients& c, const double* block, std::size_t k0, std::size_t k1,
                     double* acc) {
  add_lanes<8>(c, block, k0, k1, acc);
}

}  // namespace

extern constinit const SumKernels kEightLanes{"eight lanes", 8, &add_eight_lanes};

}  // namespace tolvane::lowfreq::sums
