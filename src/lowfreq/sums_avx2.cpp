// The sums on four lanes, built with AVX2.
#include "lowfreq/sums.hpp"

namespace tolvane::lowfreq::sums {

namespace {

void add_four_lanes(const Coefficients& c, const double* block, std::size_t k0, std::size_t k1,
                    double* acc) {
  add_lanes<4>(c, block, k0, k1, acc);
}

}  // namespace

extern constinit const SumKernels kFourLanes{"four lanes", 4, &add_four_lanes};

}  // namespace tolvane::lowfreq::sums
