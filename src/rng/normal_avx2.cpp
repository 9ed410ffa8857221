// The normal fill on 4 lanes of AVX2. Built with -mavx2: only reached after the CPU has been
// checked for it.
#include <immintrin.h>

#include "rng/normal_lanes.hpp"

namespace tolvane::rng {
namespace {

struct Avx2Ops {
  static constexpr std::size_t kLanes = 4;
  using Words = NormalLaneTypes<kLanes>::Words;
  using Doubles = NormalLaneTypes<kLanes>::Doubles;

  // The table holds (bound, width) pairs of 8-byte entries: entry 2 i is a bound, 2 i + 1 a width.
  static const long long* table() {
    return reinterpret_cast<const long long*>(ziggurat::kLayerTable.data());
  }
  static Words gather_bounds(Words layer) {
    return reinterpret_cast<Words>(
        _mm256_i64gather_epi64(table(), reinterpret_cast<__m256i>(layer << 1), 8));
  }
  static Doubles gather_widths(Words layer) {
    return reinterpret_cast<Doubles>(
        _mm256_i64gather_pd(reinterpret_cast<const double*>(table()),
                            reinterpret_cast<__m256i>((layer << 1) + 1), 8));
  }
  // Magnitudes and bounds are below 2^53, so the signed comparison is the unsigned one.
  static unsigned below(Words magnitude, Words bound) {
    const __m256i less = _mm256_cmpgt_epi64(reinterpret_cast<__m256i>(bound),
                                            reinterpret_cast<__m256i>(magnitude));
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(less)));
  }
};

}  // namespace

extern constinit const NormalFill kAvx2NormalFill{"avx2", Avx2Ops::kLanes,
                                                  &fill_normal_lanes<Avx2Ops>};

}  // namespace tolvane::rng
