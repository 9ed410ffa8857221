// Transform lengths, the complex and real FFTs and the baseline correction of a noise series.
//
// Every transform length is 2^k * m with m in {1, 3, 5, 7}, so FFTW factors it into radices 2, 3,
// 5 and 7 only. Transforms are unnormalised (an inverse after a forward multiplies by N) and run
// with plans cached per thread: each thread builds a plan once per (length, kind) and keeps it
// until the thread ends. Plans are made with FFTW_ESTIMATE only, which takes the wisdom the
// library was built with (the real transforms, planned by measurement at build time) where it
// covers the problem and FFTW's estimate elsewhere: every thread makes the same plan for the same
// length, and a station's record does not depend on the thread that ran it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "array.hpp"

namespace tolvane::fft {

// The smallest even length 2^k * m (m in 1, 3, 5, 7) not below `at_least`; 0, 1 and 2 give 2.
// Requests above 2^63 have no such length in 64 bits: internal assertion.
std::uint64_t good_length(std::uint64_t at_least);

// In-place discrete Fourier transform, unscaled: X[k] = sum_n x[n] exp(-+2 pi i k n / N) with the
// minus sign for `forward`. `data` must have an even length (internal assertion otherwise); an
// empty span is left as it is.
void transform(std::span<Complex> data, bool forward);
inline void forward(std::span<Complex> data) {
  transform(data, true);
}
inline void inverse(std::span<Complex> data) {
  transform(data, false);
}

// The transforms of real series, unscaled like `transform`: the forward one gives the bins
// 0 ... N/2 of the real series `in` (N entries, even, left as it is) in `out` (N/2 + 1 entries);
// the inverse one gives in `out` (N entries) the real series of the Hermitian spectrum whose bins
// 0 ... N/2 are in `in` (N/2 + 1 entries, overwritten: the transform uses it as work space). The
// inverse reads only the real parts of bins 0 and N/2, as the spectrum of a real series has them.
// The rows must not overlap. Internal assertion on an odd length or rows that do not match.
void forward_real(std::span<const float> in, std::span<Complex> out);
void inverse_real(std::span<Complex> in, std::span<float> out);

// Whether the wisdom measured when the library was built is in use (it is not in builds without
// it, or on a CPU that lacks algorithms it names).
bool build_wisdom_in_use();

// Number of plans in the calling thread's cache (one per length and kind transformed so far).
std::size_t thread_plan_count();

// Adds a straight line c1 + c2 * t to samples 2 onward so that the series, integrated once
// (trapezoids) and twice (exact for piecewise-linear acceleration), ends at rest. `dt` in s;
// at least 2 samples.
void remove_quadratic_trend(float dt, std::span<float> acceleration);

// The straight line remove_quadratic_trend adds to samples 2 onward.
struct TrendLine {
  float c1;  // intercept, in the series' units
  float c2;  // slope, the series' units per s

  // Sample `k` (>= 2, as a float) of the corrected series, from its value before.
  float corrected(float value, float k, float dt) const { return (value + c1) + (k * c2) * dt; }
};

// The lines remove_quadratic_trend would add to three series of one length, each as for the
// series alone; the series are left as they are. The integrations are chains of dependent
// additions; three side by side, in the lanes of one vector, cost about what one costs.
std::array<TrendLine, 3> quadratic_trend_lines(float dt, std::span<const float> first,
                                               std::span<const float> second,
                                               std::span<const float> third);

// The most series quadratic_trend_lines below integrates side by side: the lanes of the widest
// vector.
inline constexpr std::size_t kTrendLinesAtOnce = 16;

// The same for up to kTrendLinesAtOnce series of any lengths (each at least 2 samples): lines[s]
// is the line of series[s] alone. Each series runs in a lane of its own up to its own length, so
// a dozen series cost about what three do.
void quadratic_trend_lines(float dt, std::span<const std::span<const float>> series,
                           std::span<TrendLine> lines);

}  // namespace tolvane::fft
