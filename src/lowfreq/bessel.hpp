// Bessel functions of the first kind of the wavenumber sums.
#pragma once

#include <array>

namespace tolvane::lowfreq {

// J_0, J_1, J_2 at x >= 0: the first two by their power series below x = 1, Miller's downward
// recurrence below 25 and Hankel's asymptotic expansion above (safe on any number of threads,
// tested against the standard library), J_2 by the upward recurrence 2 J_1 / x - J_0 (its
// series below x = 1e-3, where the recurrence cancels).
std::array<double, 3> bessel_j012(double x);

}  // namespace tolvane::lowfreq
