// The four-lane sums, built with AVX2 and called only after a run-time check of the CPU.
#include "lowfreq/sums.hpp"

namespace tolvane::lowfreq::sums {

void sum_four_lanes(const double* coef, std::size_t count, const Rows& rows, double* out) {
  sum_lanes<4>(coef, count, rows, out);
}

}  // namespace tolvane::lowfreq::sums
