// The normal fill on 8 lanes of AVX-512F and DQ (whose 64-bit products the LCG steps use). Built
// with -mavx512f -mavx512dq: only reached after the CPU has been checked for both.
#include <immintrin.h>

#include "rng/normal_lanes.hpp"

namespace tolvane::rng {
namespace {

struct Avx512Ops {
  static constexpr std::size_t kLanes = 8;
  using Words = NormalLaneTypes<kLanes>::Words;
  using Doubles = NormalLaneTypes<kLanes>::Doubles;

  // The table holds (bound, width) pairs of 8-byte entries: entry 2 i is a bound, 2 i + 1 a width.
  static const void* table() { return ziggurat::kLayerTable.data(); }
  static Words gather_bounds(Words layer) {
    return reinterpret_cast<Words>(_mm512_mask_i64gather_epi64(
        _mm512_setzero_si512(), 0xFF, reinterpret_cast<__m512i>(layer << 1), table(), 8));
  }
  static Doubles gather_widths(Words layer) {
    return reinterpret_cast<Doubles>(_mm512_mask_i64gather_pd(
        _mm512_setzero_pd(), 0xFF, reinterpret_cast<__m512i>((layer << 1) + 1), table(), 8));
  }
  static unsigned below(Words magnitude, Words bound) {
    return _mm512_cmplt_epu64_mask(reinterpret_cast<__m512i>(magnitude),
                                   reinterpret_cast<__m512i>(bound));
  }
};

}  // namespace

extern constinit const NormalFill kAvx512NormalFill{"avx512dq", Avx512Ops::kLanes,
                                                    &fill_normal_lanes<Avx512Ops>};

}  // namespace tolvane::rng
