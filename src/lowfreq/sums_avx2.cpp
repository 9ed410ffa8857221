// The four-lane sums, built with AVX2, and the eight-lane sums, built for AVX-512 (the target
// attribute; the sums' templates are inlined into it), each called only after a run-time check of
// the CPU.
#include "lowfreq/sums.hpp"

namespace tolvane::lowfreq::sums {

void add_four_lanes(const Coefficients& c, const double* block, std::size_t k0, std::size_t k1,
                    double* acc) {
  add_lanes<4>(c, block, k0, k1, acc);
}

__attribute__((target("avx512f"))) void add_eight_lanes(const Coefficients& c, const double* block,
                                                        std::size_t k0, std::size_t k1,
                                                        double* acc) {
  add_lanes<8>(c, block, k0, k1, acc);
}

}  // namespace tolvane::lowfreq::sums
