// Transform lengths, FFTW plans cached per thread, and the baseline correction.
#include "fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>

#include "error.hpp"
#include "simd_transpose.hpp"
#include "wide_loops.hpp"

namespace tolvane::fft {

static_assert(sizeof(Complex) == sizeof(fftwf_complex), "Complex must match fftwf_complex");

std::uint64_t good_length(std::uint64_t at_least) {
  std::uint64_t best = UINT64_MAX;
  for (std::uint64_t odd_part : {1u, 3u, 5u, 7u}) {
    std::uint64_t candidate = 2 * odd_part;
    while (candidate < at_least) {
      ensure(candidate <= UINT64_MAX / 2,
             "a transform length of at least {} overflows the size type; that is not a real "
             "request",
             at_least);
      candidate *= 2;
    }
    if (candidate < best) best = candidate;
  }
  return best;
}

// The wisdom measured when the library was built (fft_wisdom/make_wisdom.cpp), or "".
extern const char kBuildWisdom[];

namespace {

// Done once per process, before the first plan: the planner is shared process state, made safe
// for concurrent planning (and plan destruction at thread exit), and it learns the build's
// wisdom. Returns whether that wisdom was imported.
bool prepare_planner() {
  static const bool imported = [] {
    fftwf_make_planner_thread_safe();
    // An import fails when the wisdom names algorithms this CPU lacks; plans are then estimated.
    return kBuildWisdom[0] != '\0' && fftwf_import_wisdom_from_string(kBuildWisdom) != 0;
  }();
  return imported;
}

// The kinds of transform planned: complex in place either way, real to complex, complex to real.
enum class Kind { ComplexForward, ComplexInverse, RealForward, RealInverse };

// Memory from FFTW's allocator, at its preferred alignment.
class ScratchBuffer {
 public:
  explicit ScratchBuffer(std::uint64_t bytes)
      : data_(fftwf_malloc(static_cast<std::size_t>(bytes))) {
    if (data_ == nullptr) throw std::bad_alloc();
  }
  ~ScratchBuffer() { fftwf_free(data_); }
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  template <class T>
  T* as() const {
    return static_cast<T*>(data_);
  }

 private:
  void* data_;
};

bool aligned(const void* p) {
  return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))) == 0;
}

// An FFTW plan for one length and kind, for rows at FFTW's preferred alignment.
class Plan {
 public:
  Plan(std::uint64_t length, Kind kind) {
    prepare_planner();

    // Rows of the sizes the kind transforms (complex kinds: in place), no larger.
    const bool complex = kind == Kind::ComplexForward || kind == Kind::ComplexInverse;
    const std::uint64_t real_bytes = length * sizeof(float);
    const std::uint64_t bins_bytes = (length / 2 + 1) * sizeof(Complex);
    const ScratchBuffer input(complex                     ? length * sizeof(Complex)
                              : kind == Kind::RealForward ? real_bytes
                                                          : bins_bytes);
    const ScratchBuffer output(complex                     ? sizeof(Complex)
                               : kind == Kind::RealForward ? bins_bytes
                                                           : real_bytes);
    const fftwf_iodim64 dims{static_cast<std::ptrdiff_t>(length), 1, 1};
    // FFTW_ESTIMATE never touches the data and picks the same algorithm every time: from the
    // build's wisdom where it has the problem (the real transforms of the usual lengths),
    // otherwise by FFTW's estimate. Planning by measurement here would let two threads make
    // different plans and round differently.
    constexpr unsigned kFlags = FFTW_ESTIMATE;
    switch (kind) {
      case Kind::ComplexForward:
      case Kind::ComplexInverse:
        plan_ = fftwf_plan_guru64_dft(
            1, &dims, 0, nullptr, input.as<fftwf_complex>(), input.as<fftwf_complex>(),
            kind == Kind::ComplexForward ? FFTW_FORWARD : FFTW_BACKWARD, kFlags);
        break;
      case Kind::RealForward:
        plan_ = fftwf_plan_guru64_dft_r2c(1, &dims, 0, nullptr, input.as<float>(),
                                          output.as<fftwf_complex>(), kFlags);
        break;
      case Kind::RealInverse:
        plan_ = fftwf_plan_guru64_dft_c2r(1, &dims, 0, nullptr, input.as<fftwf_complex>(),
                                          output.as<float>(), kFlags);
        break;
    }
    ensure(plan_ != nullptr, "FFTW could not plan a transform of length {}", length);
  }
  ~Plan() { fftwf_destroy_plan(plan_); }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  // In place over `data` (complex kinds), which must have the plan's length.
  void run_complex(std::span<Complex> data) const {
    fftwf_complex* raw = reinterpret_cast<fftwf_complex*>(data.data());
    if (aligned(raw)) {
      fftwf_execute_dft(plan_, raw, raw);
      return;
    }
    // Data at any address: transformed in an aligned copy by the same plan, so a caller's span
    // gives bit for bit the result an aligned row would. Only test code and odd callers take this
    // path; the work rows (Array2) start at 64-byte boundaries.
    const ScratchBuffer scratch(data.size() * sizeof(Complex));
    std::copy(data.begin(), data.end(), scratch.as<Complex>());
    fftwf_execute_dft(plan_, scratch.as<fftwf_complex>(), scratch.as<fftwf_complex>());
    std::copy(scratch.as<Complex>(), scratch.as<Complex>() + data.size(), data.begin());
  }

  void run_forward_real(std::span<const float> in, std::span<Complex> out) const {
    if (aligned(in.data()) && aligned(out.data())) {
      fftwf_execute_dft_r2c(plan_, const_cast<float*>(in.data()),
                            reinterpret_cast<fftwf_complex*>(out.data()));
      return;
    }
    const ScratchBuffer input(in.size() * sizeof(float));
    const ScratchBuffer output(out.size() * sizeof(Complex));
    std::copy(in.begin(), in.end(), input.as<float>());
    fftwf_execute_dft_r2c(plan_, input.as<float>(), output.as<fftwf_complex>());
    std::copy(output.as<Complex>(), output.as<Complex>() + out.size(), out.begin());
  }

  void run_inverse_real(std::span<Complex> in, std::span<float> out) const {
    if (aligned(in.data()) && aligned(out.data())) {
      fftwf_execute_dft_c2r(plan_, reinterpret_cast<fftwf_complex*>(in.data()), out.data());
      return;
    }
    const ScratchBuffer input(in.size() * sizeof(Complex));
    const ScratchBuffer output(out.size() * sizeof(float));
    std::copy(in.begin(), in.end(), input.as<Complex>());
    fftwf_execute_dft_c2r(plan_, input.as<fftwf_complex>(), output.as<float>());
    std::copy(output.as<float>(), output.as<float>() + out.size(), out.begin());
  }

 private:
  fftwf_plan plan_ = nullptr;
};

struct PlanKey {
  std::uint64_t length;
  Kind kind;
  friend bool operator==(const PlanKey&, const PlanKey&) = default;
};

struct PlanKeyHash {
  std::size_t operator()(const PlanKey& key) const {
    return std::hash<std::uint64_t>{}(key.length * 4 + static_cast<std::uint64_t>(key.kind));
  }
};

using PlanMap = std::unordered_map<PlanKey, std::shared_ptr<const Plan>, PlanKeyHash>;

// This thread's plans; released with the thread.
PlanMap& thread_plans() {
  thread_local PlanMap plans;
  return plans;
}

const Plan& plan_for(std::uint64_t length, Kind kind) {
  PlanMap& plans = thread_plans();
  const PlanKey key{length, kind};
  auto found = plans.find(key);
  if (found == plans.end()) {
    found = plans.emplace(key, std::make_shared<const Plan>(length, kind)).first;
  }
  return *found->second;
}

}  // namespace

void transform(std::span<Complex> data, bool forward) {
  const std::uint64_t length = data.size();
  ensure(length % 2 == 0, "the transform requires an even length, got {}", length);
  if (length == 0) return;
  plan_for(length, forward ? Kind::ComplexForward : Kind::ComplexInverse).run_complex(data);
}

void forward_real(std::span<const float> in, std::span<Complex> out) {
  const std::uint64_t length = in.size();
  ensure(length % 2 == 0 && length >= 2 && out.size() == length / 2 + 1,
         "a real transform of length {} into {} bins", length, out.size());
  plan_for(length, Kind::RealForward).run_forward_real(in, out);
}

void inverse_real(std::span<Complex> in, std::span<float> out) {
  const std::uint64_t length = out.size();
  ensure(length % 2 == 0 && length >= 2 && in.size() == length / 2 + 1,
         "a real transform of length {} from {} bins", length, in.size());
  plan_for(length, Kind::RealInverse).run_inverse_real(in, out);
}

bool build_wisdom_in_use() {
  return prepare_planner();
}

std::size_t thread_plan_count() {
  return thread_plans().size();
}

namespace {

// The line c1 + c2 t that brings a series to rest at its end: `ve` and `de` are the final
// velocity and displacement of the integration, over the time t of the last sample.
TrendLine trend_line(float dt, std::size_t count, float ve, float de) {
  const std::size_t nstps = count - 1;
  const float rnstp = static_cast<float>(nstps);
  const float t = rnstp * dt;
  return {(2.0f / t) * (ve + (-3.0f / t) * de), ((2.0f / t) * de - ve) * (6.0f / t) / t};
}

// Samples 2 onward corrected by `line`. Sample numbers that fit 32 bits are converted from a
// 32-bit counter, which vectorises; the value converted is the same.
TOLVANE_WIDE_LOOPS void add_trend_line(float dt, TrendLine line, std::span<float> acceleration) {
  const auto add = [&](auto first, auto count) {
    for (auto k = first; k < count; ++k) {
      acceleration[k] = line.corrected(acceleration[k], static_cast<float>(k), dt);
    }
  };
  const std::size_t count = acceleration.size();
  if (count <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    add(std::int32_t{2}, static_cast<std::int32_t>(count));
  } else {
    add(std::size_t{2}, count);
  }
}

// Up to four series integrated side by side, one per lane of a vector: each lane runs exactly
// the chain of operations of its series alone. The chains are dependent additions; side by side
// they cost about what one costs.
using Lanes = simd::Floats<4>;
constexpr std::size_t kTrendLanes = sizeof(Lanes) / sizeof(float);

template <std::size_t K>
TOLVANE_WIDE_LOOPS std::array<TrendLine, K> trend_lines(
    float dt, const std::array<std::span<const float>, K>& series) {
  static_assert(K <= kTrendLanes);
  const std::size_t count = series[0].size();
  ensure(count >= 2, "the trend correction needs at least 2 samples, got {}", count);
  for (const std::span<const float>& s : series) {
    ensure(s.size() == count, "series of {} and {} samples corrected together", count, s.size());
  }
  const float a1 = 0.5f * dt;
  const float a2 = (dt * a1) / 3.0f;
  std::array<const float*, K> data;
  for (std::size_t s = 0; s < K; ++s) data[s] = series[s].data();
  const auto samples_at = [&data](std::size_t k) {
    Lanes x = {};
    for (std::size_t s = 0; s < K; ++s) x[s] = data[s][k];
    return x;
  };
  Lanes ve = {}, de = {};
  Lanes previous = samples_at(0);
  for (std::size_t k = 1; k < count; ++k) {
    const Lanes next = samples_at(k);
    de = a2 * ((previous * 2.0f) + next) + (dt * ve + de);
    ve = (previous + next) * a1 + ve;
    previous = next;
  }
  std::array<TrendLine, K> lines;
  for (std::size_t s = 0; s < K; ++s) lines[s] = trend_line(dt, count, ve[s], de[s]);
  return lines;
}

// The integration steps of up to 16 series side by side, in the 8 lanes of one or two vectors.
// Within each run of 8 steps the samples are loaded 8 consecutive ones per series and transposed
// in registers, so that a step costs a few shuffles instead of a load per lane.
using simd::Floats;
using simd::transpose8;

// Steps whose samples are transposed ahead of their integration, a few kilobytes of stack.
constexpr std::size_t kStagedSteps = 16;

// One integration step of every lane: the operations of trend_lines on one series.
inline void integration_step(float dt, float a1, float a2, Floats<8>& ve, Floats<8>& de,
                             Floats<8>& previous, const Floats<8>& next) {
  de = a2 * ((previous * 2.0f) + next) + (dt * ve + de);
  ve = (previous + next) * a1 + ve;
  previous = next;
}

// Series of several lengths integrated side by side, series s in lane s % 8 of vector s / 8: the
// series are taken in order of length, and a lane whose series has ended records its line and
// from then on integrates the longest series, a result nobody reads.
template <std::size_t G>
TOLVANE_WIDE_LOOPS void trend_lines_in_lanes(float dt,
                                             std::span<const std::span<const float>> series,
                                             std::span<TrendLine> lines) {
  constexpr std::size_t L = 8 * G;
  const std::size_t used = series.size();
  std::array<std::size_t, L> order{};
  for (std::size_t s = 0; s < used; ++s) order[s] = s;
  std::sort(order.begin(), order.begin() + used, [&series](std::size_t a, std::size_t b) {
    return series[a].size() < series[b].size();
  });
  const float* const longest = series[order[used - 1]].data();
  std::array<const float*, L> data;
  for (std::size_t s = 0; s < L; ++s) data[s] = s < used ? series[s].data() : longest;
  const float a1 = 0.5f * dt;
  const float a2 = (dt * a1) / 3.0f;
  Floats<8> ve[G] = {}, de[G] = {}, previous[G];
  // The samples of the next steps, lane by lane: loads off the chains of dependent additions.
  Floats<8> stage[kStagedSteps][G];
  for (std::size_t g = 0; g < G; ++g) {
    for (std::size_t lane = 0; lane < 8; ++lane) previous[g][lane] = data[8 * g + lane][0];
  }
  std::size_t k = 1;
  for (std::size_t i = 0; i < used; ++i) {
    const std::size_t s = order[i];
    const std::size_t count = series[s].size();
    while (k + 8 <= count) {
      // A run of whole blocks of 8 steps: transposed into the stage, then integrated from it.
      const std::size_t steps = std::min(kStagedSteps, (count - k) / 8 * 8);
      for (std::size_t first = 0; first < steps; first += 8) {
        for (std::size_t g = 0; g < G; ++g) {
          Floats<8> block[8];
          for (std::size_t lane = 0; lane < 8; ++lane) {
            std::memcpy(&block[lane], data[8 * g + lane] + k + first, sizeof(Floats<8>));
          }
          transpose8(block);
          for (std::size_t j = 0; j < 8; ++j) stage[first + j][g] = block[j];
        }
      }
      for (std::size_t j = 0; j < steps; ++j) {
        for (std::size_t g = 0; g < G; ++g) {
          integration_step(dt, a1, a2, ve[g], de[g], previous[g], stage[j][g]);
        }
      }
      k += steps;
    }
    for (; k < count; ++k) {
      for (std::size_t g = 0; g < G; ++g) {
        Floats<8> next;
        for (std::size_t lane = 0; lane < 8; ++lane) next[lane] = data[8 * g + lane][k];
        integration_step(dt, a1, a2, ve[g], de[g], previous[g], next);
      }
    }
    lines[s] = trend_line(dt, count, ve[s / 8][s % 8], de[s / 8][s % 8]);
    data[s] = longest;
  }
}

}  // namespace

void quadratic_trend_lines(float dt, std::span<const std::span<const float>> series,
                           std::span<TrendLine> lines) {
  ensure(series.size() <= kTrendLinesAtOnce && lines.size() == series.size(),
         "{} trend lines for {} series, at most {} at once", lines.size(), series.size(),
         kTrendLinesAtOnce);
  for (const std::span<const float>& s : series) {
    ensure(s.size() >= 2, "the trend correction needs at least 2 samples, got {}", s.size());
  }
  if (series.empty()) return;
  if (series.size() <= 8) {
    trend_lines_in_lanes<1>(dt, series, lines);
  } else {
    trend_lines_in_lanes<2>(dt, series, lines);
  }
}

void remove_quadratic_trend(float dt, std::span<float> acceleration) {
  add_trend_line(dt, trend_lines<1>(dt, {acceleration})[0], acceleration);
}

std::array<TrendLine, 3> quadratic_trend_lines(float dt, std::span<const float> first,
                                               std::span<const float> second,
                                               std::span<const float> third) {
  return trend_lines<3>(dt, {first, second, third});
}

}  // namespace tolvane::fft
