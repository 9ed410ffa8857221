// Spectrum plans, the target amplitude, the windowed-noise spectrum and its inversion.
#include "stoc.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "constants.hpp"
#include "error.hpp"
#include "fft.hpp"
#include "maths.hpp"
#include "simd_transpose.hpp"
#include "units.hpp"
#include "wide_loops.hpp"

namespace tolvane::stoc {

namespace {

constexpr float kFourPi = 12.566371f;  // 4 pi in single precision
// Average radiation pattern 0.63 x free-surface amplification 2 x partition onto a component 0.71.
constexpr float kRadiationAndPartition = 0.8946f;
// Every inverse transform of length N is divided by N (FFTW's transforms are unscaled) and by
// this fixed factor of the method's normalisation of the noise spectrum.
constexpr float kInverseScaleFactor = 0.4473f;

// Truncation toward zero into a count, with saturation: negative and NaN give 0.
std::uint64_t saturating_count(float request) {
  constexpr float two_to_64 = 18446744073709551616.0f;
  if (!(request > 0.0f)) return 0;
  if (request >= two_to_64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(request);
}

}  // namespace

float window_exponent(float window_eps, float window_eta) {
  return ((-window_eps) * std::log(window_eta)) /
         ((std::log(window_eps) + (-1.0f)) * window_eps + 1.0f);
}

SpectrumPlan::SpectrumPlan(std::uint64_t np2, float dt, float q_exponent, float window_eps,
                           float window_eta)
    : np2(np2), fold_count(np2 / 2 + 1), dt(dt), window_b(window_exponent(window_eps, window_eta)) {
  ensure(np2 >= 2 && np2 % 2 == 0, "a spectrum plan needs an even length of at least 2, got {}",
         np2);
  const float df = 1.0f / (static_cast<float>(np2) * dt);
  const float power = 1.0f - q_exponent;
  frequency_hz.resize(fold_count);
  log_frequency_hz.resize(fold_count);
  path_exponent.resize(fold_count);
  for (std::uint64_t k = 0; k < fold_count; ++k) {
    const float f = static_cast<float>(k) * df;
    frequency_hz[k] = f;
    log_frequency_hz[k] = std::log(f);
    path_exponent[k] = std::pow(f, power);
  }
  envelope_power.resize(np2);
  for (std::uint64_t i = 0; i < np2; ++i) {
    envelope_power[i] = std::pow(static_cast<float>(i) * dt, window_b);
  }
  taper = taper_factors(np2);
}

std::uint64_t SpectrumPlan::length_for(float window_s, float dt) {
  return fft::good_length(saturating_count((window_s + window_s) / dt));
}

std::uint64_t SpectrumPlan::length_for_arrival(float window_s, float dt, std::int32_t start_sample,
                                               std::uint64_t ndata) {
  const std::int64_t first = start_sample >= 2 ? start_sample : 1;
  ensure(ndata <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
         "a record of {} samples overflows a signed 64-bit sample count", ndata);
  std::int64_t remaining = static_cast<std::int64_t>(ndata) - first + 1;
  remaining = std::max<std::int64_t>(remaining, 1);
  // remaining <= 2^63 - 1, so twice it fits an unsigned 64-bit count.
  const std::uint64_t rest_of_record = 2 * static_cast<std::uint64_t>(remaining);
  return std::min(length_for(window_s, dt), fft::good_length(rest_of_record));
}

PlanCache::PlanCache(float dt, float q_exponent, float window_eps, float window_eta)
    : dt_(dt), q_exponent_(q_exponent), window_eps_(window_eps), window_eta_(window_eta) {}

const SpectrumPlan& PlanCache::for_length(std::uint64_t np2) {
  auto found = plans_.find(np2);
  if (found == plans_.end()) {
    found = plans_.try_emplace(np2, np2, dt_, q_exponent_, window_eps_, window_eta_).first;
  }
  return found->second;
}

WindowTerms WindowTerms::of(const SourceModel& model, float window_s) {
  // Unit-energy time window: envelope[i] = norm * t_i^b * exp(-c t_i), t_i = i dt, peaking at
  // eps T.
  const float eps = model.window_eps;
  const float b = window_exponent(eps, model.window_eta);
  const float c = (b / eps) / window_s;
  const float e = (b + b) + 1.0f;
  const double gsa = e;
  const double gm = std::tgamma(gsa);
  const float aa = std::pow(c + c, e);
  const double decay_per_sample = std::exp(static_cast<double>(model.dt) * -static_cast<double>(c));
  // The integral of (t^b exp(-c t))^2 over t >= 0 is Gamma(2b + 1) / (2c)^(2b + 1).
  const float norm = static_cast<float>(std::sqrt(static_cast<double>(aa) / gm));
  return {.norm = norm, .decay_per_sample = decay_per_sample};
}

namespace {

// The exponentials exp(-c t) of the windows of up to L subfaults (L = 4 or 8), one lane each, 8
// samples at a time: per step one multiplication on each chain (a vector of 4 doubles, two for 8
// lanes, whose products take fewer cycles than one of 8), the 8 steps' values rounded to floats
// and transposed in registers so that decays[s] holds 8 consecutive values of window s.
template <std::size_t L>
class DecayLanes {
  static_assert(L == 4 || L == 8);
  static constexpr std::size_t kChains = L / 4;

 public:
  explicit DecayLanes(std::span<const WindowTerms> terms) {
    for (std::size_t s = 0; s < L; ++s) {
      decay_[s / 4][s % 4] = 1.0;
      rate_[s / 4][s % 4] = s < terms.size() ? terms[s].decay_per_sample : 1.0;
    }
  }

  [[gnu::always_inline]] void next_block(simd::Floats<8> (&decays)[L]) {
    if constexpr (L == 8) {
      for (std::size_t j = 0; j < 8; ++j) {
        const simd::Floats<4> low = __builtin_convertvector(decay_[0], simd::Floats<4>);
        const simd::Floats<4> high = __builtin_convertvector(decay_[1], simd::Floats<4>);
        decays[j] = __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
        decay_[0] = decay_[0] * rate_[0];
        decay_[1] = decay_[1] * rate_[1];
      }
      simd::transpose8(decays);
    } else {
      simd::Floats<4> step[8];
      for (std::size_t j = 0; j < 8; ++j) {
        step[j] = __builtin_convertvector(decay_[0], simd::Floats<4>);
        decay_[0] = decay_[0] * rate_[0];
      }
      simd::Floats<4> half[2][4];
      for (std::size_t h = 0; h < 2; ++h) {
        const simd::Floats<4>* x = step + 4 * h;
        const simd::Floats<4> t0 = __builtin_shufflevector(x[0], x[1], 0, 4, 1, 5);
        const simd::Floats<4> t1 = __builtin_shufflevector(x[0], x[1], 2, 6, 3, 7);
        const simd::Floats<4> t2 = __builtin_shufflevector(x[2], x[3], 0, 4, 1, 5);
        const simd::Floats<4> t3 = __builtin_shufflevector(x[2], x[3], 2, 6, 3, 7);
        half[h][0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
        half[h][1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        half[h][2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
        half[h][3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
      }
      for (std::size_t s = 0; s < 4; ++s) {
        decays[s] = __builtin_shufflevector(half[0][s], half[1][s], 0, 1, 2, 3, 4, 5, 6, 7);
      }
    }
  }

 private:
  simd::Doubles<4> decay_[kChains], rate_[kChains];
};

// The powers of time of samples first ... first + 7 into `out`, zeros past `count` entries of
// `power`.
[[gnu::always_inline]] inline void powers_at(const float* power, std::size_t count,
                                             std::size_t first, simd::Floats<8>& out) {
  out = simd::Floats<8>{};
  if (count - first >= 8) {
    std::memcpy(&out, power + first, sizeof(out));
  } else {
    for (std::size_t j = 0; first + j < count; ++j) out[j] = power[first + j];
  }
}

// window_envelopes in L lanes: the factors float(decay) * (power * norm), 8 consecutive ones per
// envelope at a time.
template <std::size_t L>
[[gnu::always_inline]] inline void envelopes_with(const float* power,
                                                  std::span<const WindowTerms> terms,
                                                  std::span<const std::span<float>> envelopes) {
  const std::size_t used = terms.size();
  DecayLanes<L> lanes(terms);
  std::size_t longest = 0;
  for (std::size_t s = 0; s < used; ++s) longest = std::max(longest, envelopes[s].size());
  for (std::size_t first = 0; first < longest; first += 8) {
    simd::Floats<8> decays[L];
    lanes.next_block(decays);
    simd::Floats<8> p;
    powers_at(power, longest, first, p);
    for (std::size_t s = 0; s < used; ++s) {
      const simd::Floats<8> factors = decays[s] * (p * terms[s].norm);
      const std::size_t size = envelopes[s].size();
      const std::size_t count = size > first ? std::min<std::size_t>(8, size - first) : 0;
      float* out = envelopes[s].data() + first;
      if (count == 8) {
        std::memcpy(out, &factors, sizeof(simd::Floats<8>));
      } else {
        for (std::size_t j = 0; j < count; ++j) out[j] = factors[j];
      }
    }
  }
}

TOLVANE_WIDE_LOOPS void envelopes_in_lanes(const float* power, std::span<const WindowTerms> terms,
                                           std::span<const std::span<float>> envelopes) {
  if (terms.size() <= 4) {
    envelopes_with<4>(power, terms, envelopes);
  } else {
    envelopes_with<8>(power, terms, envelopes);
  }
}

}  // namespace

void window_envelopes(std::span<const float> envelope_power, std::span<const WindowTerms> terms,
                      std::span<const std::span<float>> envelopes) {
  ensure(terms.size() <= kWindowsAtOnce && envelopes.size() == terms.size(),
         "{} envelopes for {} windows, at most {} at once", envelopes.size(), terms.size(),
         kWindowsAtOnce);
  for (const std::span<float> envelope : envelopes) {
    ensure(envelope.size() <= envelope_power.size(),
           "an envelope of {} factors from {} powers of time", envelope.size(),
           envelope_power.size());
  }
  envelopes_in_lanes(envelope_power.data(), terms, envelopes);
}

SpectrumShape SpectrumShape::with_capacity(std::uint64_t n) {
  SpectrumShape shape;
  shape.envelope.assign(n, 0.0f);
  shape.amplitude.assign(n, 0.0);
  shape.deviates.assign(n, 0.0f);
  return shape;
}

void SpectrumShape::refresh(const SpectrumPlan& plan, const SourceModel& model,
                            const RayPath& path) {
  ensure(plan.np2 <= envelope.size() && plan.fold_count <= amplitude.size(),
         "a plan of length {} does not fit a spectrum shape of capacity {}", plan.np2,
         envelope.size());
  refresh_envelope(plan, model, path.window_s);
  target_amplitude(plan, model, path, amplitude);
  dt = model.dt;
}

void SpectrumShape::refresh_envelope(const SpectrumPlan& plan, const SourceModel& model,
                                     float window_s) {
  const std::size_t n = plan.np2;
  const WindowKey key{std::bit_cast<std::uint32_t>(plan.dt),
                      std::bit_cast<std::uint32_t>(plan.window_b),
                      std::bit_cast<std::uint32_t>(model.dt),
                      std::bit_cast<std::uint32_t>(model.window_eps),
                      std::bit_cast<std::uint32_t>(model.window_eta),
                      std::bit_cast<std::uint32_t>(window_s)};
  if (key != window_key_) {
    window_key_ = key;
    envelope_ready_ = 0;
    next_decay_ = 1.0;
  }
  if (envelope_ready_ >= n) return;

  // The exponential is continued from where the last refresh of this window stopped.
  const WindowTerms terms = WindowTerms::of(model, window_s);
  double decay = next_decay_;
  for (std::size_t i = envelope_ready_; i < n; ++i) {
    envelope[i] = static_cast<float>(decay) * (plan.envelope_power[i] * terms.norm);
    decay = decay * terms.decay_per_sample;
  }
  next_decay_ = decay;
  envelope_ready_ = n;
}

namespace {

// What every bin of a target amplitude shares.
struct AmplitudeTerms {
  float fc2;           // fc^2
  float distance_cm;   // R
  float source_level;  // cc M
  float omgc;          // 2 pi fc
  float omgm;          // 2 pi fmax
  float scale;         // C
  float qbar;
  float kappa;
};

// Bins handled per call of the exponential kernel: a stack row that stays in the first cache.
constexpr std::size_t kAmplitudeBlock = 256;

// The exponent of the diminution of each bin: -pi qbar f^(1 - eta), and -pi kappa f more with
// kappa.
template <bool kHighCut>
TOLVANE_WIDE_LOOPS void diminution_exponents(const AmplitudeTerms& t, const float* frequency,
                                             const float* power, std::size_t count, float* out) {
  for (std::size_t k = 0; k < count; ++k) {
    const float path_attenuation = power[k] * t.qbar;
    if constexpr (kHighCut) {
      out[k] = path_attenuation * (-kPi);
    } else {
      out[k] = (path_attenuation + t.kappa * frequency[k]) * (-kPi);
    }
  }
}

// What an amplitude pass does with the subevent terms of its bins (SubeventRows): computes them,
// computes them and keeps them in the rows, or reads them from the rows.
enum class Subevent { Compute, Keep, Read };

using detail::SubeventBins;
using detail::SubeventKey;

// The amplitude of each bin from its frequency and the exponential of its diminution exponent:
// omega-squared subevent x subevent scaling x diminution / R (x the first-order high-cut at fmax
// when kHighCut). The first two depend on the subfault and the bins only (`subevent`).
template <bool kHighCut, Subevent kUse>
[[gnu::always_inline]] inline void amplitude_bins_inline(const AmplitudeTerms& t,
                                                         const float* __restrict frequency,
                                                         const float* __restrict exponential,
                                                         std::size_t count, double* __restrict out,
                                                         SubeventBins bins) {
  double* __restrict const source = bins.source;
  float* __restrict const scaling = bins.scaling;
  for (std::size_t k = 0; k < count; ++k) {
    const float f = frequency[k];
    const float omg = f * kTwoPi;
    double a2a3;
    if constexpr (kHighCut) {
      const float a2 = 1.0f / (omg / t.omgm + 1.0f);
      const float a3 = exponential[k] / t.distance_cm;
      a2a3 = static_cast<double>(a2) * static_cast<double>(a3);
    } else {
      a2a3 = exponential[k] / t.distance_cm;
    }
    // The omega-squared acceleration spectrum of one subevent, and the subevent scaling that
    // raises frequencies below fc by C and leaves high frequencies alone.
    double subevent_source;
    float subevent_scaling;
    if constexpr (kUse == Subevent::Read) {
      subevent_source = source[k];
      subevent_scaling = scaling[k];
    } else {
      subevent_source = ((omg * omg) / ((omg / t.omgc) * (omg / t.omgc) + 1.0f)) * t.source_level;
      const float fr2 = f * f;
      subevent_scaling = ((fr2 + t.fc2) * t.scale) / (fr2 * t.scale + t.fc2);
      if constexpr (kUse == Subevent::Keep) {
        source[k] = subevent_source;
        scaling[k] = subevent_scaling;
      }
    }
    out[k] = static_cast<double>(subevent_scaling) * (subevent_source * a2a3);
  }
}

template <bool kHighCut, Subevent kUse>
TOLVANE_WIDE_LOOPS void amplitude_bins(const AmplitudeTerms& t, const float* frequency,
                                       const float* exponential, std::size_t count, double* out,
                                       SubeventBins subevent) {
  amplitude_bins_inline<kHighCut, kUse>(t, frequency, exponential, count, out, subevent);
}

// The sums of re^2 + im^2 of three spectra in lanes 0, 1 and 2 of one vector (lane 3 holds
// nothing of use), so that the three sequential f32 chains take one addition per bin. Per 4 bins:
// the squares of each spectrum and their pairs (re^2 + im^2 in the even lanes), then one vector
// {power 0, power 1, power 2, -} per bin with few shuffles, added in increasing bin order. Adds
// bins first ... first + count - 1.
[[gnu::always_inline]] inline simd::Floats<4> add_folded_power(
    simd::Floats<4> sums, const std::array<const Complex*, 3>& spectra, std::size_t first,
    std::size_t count) {
  const std::size_t end = first + count;
  std::size_t k = first;
  for (; k + 4 <= end; k += 4) {
    simd::Floats<8> power[3];
    for (std::size_t s = 0; s < 3; ++s) {
      simd::Floats<8> parts;
      std::memcpy(&parts, spectra[s] + k, sizeof(parts));
      const simd::Floats<8> squares = parts * parts;
      power[s] = squares + __builtin_shufflevector(squares, squares, 1, 0, 3, 2, 5, 4, 7, 6);
    }
    // Bins 0 and 2 of the four in the low and high halves, then bins 1 and 3.
    const simd::Floats<8> even01 =
        __builtin_shufflevector(power[0], power[1], 0, 8, 1, 9, 4, 12, 5, 13);
    const simd::Floats<8> odd01 =
        __builtin_shufflevector(power[0], power[1], 2, 10, 3, 11, 6, 14, 7, 15);
    const simd::Floats<8> bins02 =
        __builtin_shufflevector(even01, power[2], 0, 1, 8, 9, 4, 5, 12, 13);
    const simd::Floats<8> bins13 =
        __builtin_shufflevector(odd01, power[2], 0, 1, 10, 11, 4, 5, 14, 15);
    sums = sums + __builtin_shufflevector(bins02, bins02, 0, 1, 2, 3);
    sums = sums + __builtin_shufflevector(bins13, bins13, 0, 1, 2, 3);
    sums = sums + __builtin_shufflevector(bins02, bins02, 4, 5, 6, 7);
    sums = sums + __builtin_shufflevector(bins13, bins13, 4, 5, 6, 7);
  }
  for (; k < end; ++k) {
    simd::Floats<4> power{};
    for (std::size_t s = 0; s < 3; ++s) {
      const float re = spectra[s][k].real();
      const float im = spectra[s][k].imag();
      power[s] = re * re + im * im;
    }
    sums = sums + power;
  }
  return sums;
}

// Bins handled between two steps of the folded power sums in amplitude_bins_and_power: few
// enough that the sums' additions, one per bin and each waiting for the one before, run while
// the amplitudes of the next bins are computed.
constexpr std::size_t kPowerStep = 16;

// amplitude_bins over bins first ... first + count - 1, interleaved with the folded power sums of
// the same bins of three spectra (add_folded_power).
template <bool kHighCut, Subevent kUse>
TOLVANE_WIDE_LOOPS simd::Floats<4> amplitude_bins_and_power(
    const AmplitudeTerms& t, const float* frequency, const float* exponential, std::size_t count,
    double* out, SubeventBins subevent, const std::array<const Complex*, 3>& spectra,
    std::size_t first, simd::Floats<4> sums) {
  for (std::size_t j = 0; j < count; j += kPowerStep) {
    const std::size_t step = std::min(kPowerStep, count - j);
    amplitude_bins_inline<kHighCut, kUse>(t, frequency + j, exponential + j, step, out + j,
                                          subevent.from(j));
    sums = add_folded_power(sums, spectra, first + j, step);
  }
  return sums;
}

// The target amplitude's bins 1 ... F - 1 in blocks of kAmplitudeBlock: the exponentials of a
// block's diminution exponents, then `bins(frequency, exponentials, count, first)` on the block.
template <bool kHighCut, class Bins>
void amplitude_blocks(const AmplitudeTerms& t, const SpectrumPlan& plan, Bins&& bins) {
  const simd::ExpKernel exp = simd::maths().active().exp;
  float exponentials[kAmplitudeBlock];
  for (std::size_t first = 1; first < plan.fold_count; first += kAmplitudeBlock) {
    const std::size_t count = std::min(kAmplitudeBlock, plan.fold_count - first);
    const float* frequency = plan.frequency_hz.data() + first;
    diminution_exponents<kHighCut>(t, frequency, plan.path_exponent.data() + first, count,
                                   exponentials);
    exp(exponentials, exponentials, count);
    bins(frequency, exponentials, count, first);
  }
}

template <bool kHighCut, Subevent kUse>
void amplitude_row(const AmplitudeTerms& t, const SpectrumPlan& plan, double* amplitude,
                   SubeventBins subevent) {
  amplitude_blocks<kHighCut>(
      t, plan,
      [&](const float* frequency, const float* exponentials, std::size_t count, std::size_t first) {
        amplitude_bins<kHighCut, kUse>(t, frequency, exponentials, count, amplitude + first,
                                       subevent.from(first));
      });
}

template <bool kHighCut, Subevent kUse>
std::array<float, 3> amplitude_row_and_power(const AmplitudeTerms& t, const SpectrumPlan& plan,
                                             double* amplitude, SubeventBins subevent,
                                             const std::array<const Complex*, 3>& spectra) {
  simd::Floats<4> sums =
      add_folded_power(simd::Floats<4>{}, spectra, 0, std::min<std::size_t>(1, plan.fold_count));
  amplitude_blocks<kHighCut>(
      t, plan,
      [&](const float* frequency, const float* exponentials, std::size_t count, std::size_t first) {
        sums = amplitude_bins_and_power<kHighCut, kUse>(t, frequency, exponentials, count,
                                                        amplitude + first, subevent.from(first),
                                                        spectra, first, sums);
      });
  return {sums[0], sums[1], sums[2]};
}

// The identity of the subevent terms of `terms` over `plan`'s bins: the plan's length and sample
// interval (its frequencies) and the bits of the subfault's terms.
SubeventKey subevent_key(const SpectrumPlan& plan, const AmplitudeTerms& terms) {
  return {plan.np2,
          {std::bit_cast<std::uint32_t>(plan.dt), std::bit_cast<std::uint32_t>(terms.fc2),
           std::bit_cast<std::uint32_t>(terms.source_level),
           std::bit_cast<std::uint32_t>(terms.omgc), std::bit_cast<std::uint32_t>(terms.scale)}};
}

// Calls `pass` with the use of the subevent terms and the rows' bins: Subevent::Read when `rows`
// hold the terms of `terms` over `plan`, otherwise Subevent::Keep after taking the rows for them,
// or Subevent::Compute without rows.
template <class Pass>
decltype(auto) with_subevent_rows(const SpectrumPlan& plan, const AmplitudeTerms& terms,
                                  SubeventRows* rows, Pass&& pass) {
  if (rows == nullptr) {
    return pass(std::integral_constant<Subevent, Subevent::Compute>{},
                SubeventBins{nullptr, nullptr});
  }
  const SubeventBins bins = rows->bins_for(plan.fold_count);
  const SubeventKey key = subevent_key(plan, terms);
  if (rows->holds(key)) return pass(std::integral_constant<Subevent, Subevent::Read>{}, bins);
  rows->hold(key);
  return pass(std::integral_constant<Subevent, Subevent::Keep>{}, bins);
}

AmplitudeTerms amplitude_terms(const SourceModel& model, const RayPath& path) {
  const float beta = path.shear_velocity_km_s * units::kCmPerKm;
  const float cc =
      kRadiationAndPartition / ((path.density_g_cm3 * kFourPi) * ((beta * beta) * beta));
  return AmplitudeTerms{
      .fc2 = path.corner_frequency_hz * path.corner_frequency_hz,
      .distance_cm = path.distance_km * units::kCmPerKm,
      .source_level = cc * path.subevent_moment,
      .omgc = path.corner_frequency_hz * kTwoPi,
      .omgm = path.fmax_hz * kTwoPi,
      .scale = path.moment_scale,
      .qbar = path.qbar,
      .kappa = model.kappa_s,
  };
}

}  // namespace

SubeventRows::SubeventRows(std::size_t capacity) : source_(capacity), scaling_(capacity) {}

detail::SubeventBins SubeventRows::bins_for(std::size_t folds) {
  ensure(folds <= source_.size(), "{} bins do not fit subevent rows of {}", folds, source_.size());
  return {source_.data(), scaling_.data()};
}

void target_amplitude(const SpectrumPlan& plan, const SourceModel& model, const RayPath& path,
                      std::span<double> amplitude, SubeventRows* subevent) {
  ensure(plan.fold_count <= amplitude.size(),
         "a plan of length {} does not fit an amplitude row of {}", plan.np2, amplitude.size());
  const AmplitudeTerms terms = amplitude_terms(model, path);
  with_subevent_rows(plan, terms, subevent, [&](auto use, SubeventBins bins) {
    if (model.uses_fmax()) {
      // first-order high-cut at fmax
      amplitude_row<true, decltype(use)::value>(terms, plan, amplitude.data(), bins);
    } else {
      // near-surface kappa (also a NaN kappa)
      amplitude_row<false, decltype(use)::value>(terms, plan, amplitude.data(), bins);
    }
  });
}

std::array<float, 3> target_amplitude_and_noise_scales(
    const SpectrumPlan& plan, const SourceModel& model, const RayPath& path,
    std::span<double> amplitude, const std::array<std::span<const Complex>, 3>& spectra,
    SubeventRows* subevent) {
  const std::size_t folds = plan.fold_count;
  ensure(folds <= amplitude.size(), "a plan of length {} does not fit an amplitude row of {}",
         plan.np2, amplitude.size());
  for (const std::span<const Complex> spectrum : spectra) {
    ensure(spectrum.size() >= folds, "a plan of length {} does not fit a spectrum of {} bins",
           plan.np2, spectrum.size());
  }
  const AmplitudeTerms terms = amplitude_terms(model, path);
  const std::array<const Complex*, 3> rows{spectra[0].data(), spectra[1].data(), spectra[2].data()};
  const std::array<float, 3> fsa =
      with_subevent_rows(plan, terms, subevent, [&](auto use, SubeventBins bins) {
        constexpr Subevent kUse = decltype(use)::value;
        return model.uses_fmax()
                   ? amplitude_row_and_power<true, kUse>(terms, plan, amplitude.data(), bins, rows)
                   : amplitude_row_and_power<false, kUse>(terms, plan, amplitude.data(), bins,
                                                          rows);
      });
  std::array<float, 3> amp;
  for (std::size_t c = 0; c < 3; ++c) amp[c] = noise_scale(model.dt, fsa[c], folds);
  return amp;
}

namespace {

// The noise corrected by its trend line from sample 2 on and multiplied by the window, in place:
// the values window_noise gives for the corrected noise, one pass fewer over the row.
TOLVANE_WIDE_LOOPS void window_corrected_noise(std::span<float> noise, fft::TrendLine line,
                                               float dt, std::span<const float> envelope) {
  const float* window = envelope.data();
  float* draws = noise.data();
  const std::size_t n = noise.size();
  for (std::size_t k = 0; k < n && k < 2; ++k) draws[k] = draws[k] * window[k];
  const auto corrected_from_2 = [&](auto count) {
    for (decltype(count) k = 2; k < count; ++k) {
      draws[k] = line.corrected(draws[k], static_cast<float>(k), dt) * window[k];
    }
  };
  // Sample numbers that fit 32 bits are converted from a 32-bit counter, which vectorises.
  if (n <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    corrected_from_2(static_cast<std::int32_t>(n));
  } else {
    corrected_from_2(n);
  }
}

// Sum of re^2 + im^2 over bins 0 ... F - 1 of each of K spectra: sequential f32 sums in increasing
// k, whose rounding is part of the result, run side by side.
template <std::size_t K>
TOLVANE_WIDE_LOOPS std::array<float, K> folded_power(const std::array<const Complex*, K>& spectra,
                                                     std::size_t folds) {
  std::array<float, K> fsa{};
  for (std::size_t k = 0; k < folds; ++k) {
    for (std::size_t s = 0; s < K; ++s) {
      const float re = spectra[s][k].real();
      const float im = spectra[s][k].imag();
      fsa[s] = fsa[s] + (re * re + im * im);
    }
  }
  return fsa;
}

}  // namespace

float noise_scale(float dt, float fsa, std::size_t folds) {
  return 1.0f / (dt * std::sqrt(fsa / static_cast<float>(folds)));
}

namespace {

// A part of a bin of the non-negative frequencies scaled to the target amplitude: in f64, rounded
// once.
float scaled_part(float part, double amplitude, double amp) {
  return static_cast<float>((static_cast<double>(part) * amplitude) * amp);
}

// Bins 0 ... F - 1 scaled to the target, then times the site gain, then times the radiation gain:
// radiation[k] over the first `head` bins, `rest` over the others.
TOLVANE_WIDE_LOOPS void shape_bins(const double* amplitude, float amp, const float* site_gain,
                                   const float* radiation, std::size_t head, float rest,
                                   std::size_t folds, float* bins) {
  const double amp64 = amp;
  for (std::size_t k = 0; k < head; ++k) {
    const float re = scaled_part(bins[2 * k], amplitude[k], amp64);
    const float im = scaled_part(bins[2 * k + 1], amplitude[k], amp64);
    bins[2 * k] = (re * site_gain[k]) * radiation[k];
    bins[2 * k + 1] = (im * site_gain[k]) * radiation[k];
  }
  for (std::size_t k = head; k < folds; ++k) {
    const float re = scaled_part(bins[2 * k], amplitude[k], amp64);
    const float im = scaled_part(bins[2 * k + 1], amplitude[k], amp64);
    bins[2 * k] = (re * site_gain[k]) * rest;
    bins[2 * k + 1] = (im * site_gain[k]) * rest;
  }
}

}  // namespace

std::array<float, 3> noise_spectra(rng::DrawSource& rng, const SpectrumPlan& plan,
                                   const SpectrumShape& shape, Array2<float>& noise,
                                   Array2<Complex>& spectra) {
  const std::size_t n = plan.np2;
  const std::size_t folds = plan.fold_count;
  ensure(n <= shape.envelope.size() && n <= noise.cols() && folds <= spectra.cols() &&
             noise.rows() == 3 && spectra.rows() == 3,
         "a plan of length {} does not fit the work rows of {} and {} entries", n, noise.cols(),
         spectra.cols());
  std::array<std::span<float>, 3> series;
  std::array<std::span<Complex>, 3> rows;
  for (std::size_t c = 0; c < 3; ++c) {
    series[c] = noise.row(c).first(n);
    rows[c] = spectra.row(c).first(folds);
    rng.fill_normal(series[c]);
  }
  const std::array<fft::TrendLine, 3> lines =
      fft::quadratic_trend_lines(shape.dt, series[0], series[1], series[2]);
  return windowed_spectra(plan, shape.dt, shape.envelope, lines, series, rows);
}

void window_and_transform(const SpectrumPlan& plan, float dt, std::span<const float> envelope,
                          const std::array<fft::TrendLine, 3>& lines,
                          const std::array<std::span<float>, 3>& series,
                          const std::array<std::span<Complex>, 3>& spectra) {
  const std::size_t n = plan.np2;
  const std::size_t folds = plan.fold_count;
  ensure(n <= envelope.size(), "a plan of length {} does not fit a window of {} entries", n,
         envelope.size());
  for (std::size_t c = 0; c < 3; ++c) {
    ensure(series[c].size() >= n && spectra[c].size() >= folds,
           "a plan of length {} does not fit the work rows of {} and {} entries", n,
           series[c].size(), spectra[c].size());
    const std::span<float> row = series[c].first(n);
    window_corrected_noise(row, lines[c], dt, envelope.first(n));
    fft::forward_real(row, spectra[c].first(folds));
  }
}

std::array<float, 3> windowed_spectra(const SpectrumPlan& plan, float dt,
                                      std::span<const float> envelope,
                                      const std::array<fft::TrendLine, 3>& lines,
                                      const std::array<std::span<float>, 3>& series,
                                      const std::array<std::span<Complex>, 3>& spectra) {
  const std::size_t folds = plan.fold_count;
  window_and_transform(plan, dt, envelope, lines, series, spectra);
  const std::array<float, 3> fsa =
      folded_power<3>({spectra[0].data(), spectra[1].data(), spectra[2].data()}, folds);
  std::array<float, 3> amp;
  for (std::size_t c = 0; c < 3; ++c) amp[c] = noise_scale(dt, fsa[c], folds);
  return amp;
}

void shape_and_invert_unscaled(std::span<Complex> spectrum, std::span<const double> amplitude,
                               float amp, std::span<const float> site_gain,
                               std::span<const float> radiation, std::span<float> time_series) {
  const std::size_t n = time_series.size();
  const std::size_t folds = n / 2 + 1;
  ensure(n >= 2 && n % 2 == 0 && spectrum.size() == folds && amplitude.size() >= folds &&
             site_gain.size() == folds && radiation.size() == folds,
         "rows of {}, {}, {} and {} entries for a transform of length {}", spectrum.size(),
         amplitude.size(), site_gain.size(), radiation.size(), n);
  shape_and_invert_unscaled(spectrum, amplitude, amp, site_gain,
                            BinGains{.head = radiation, .rest = 0.0f}, time_series);
}

void shape_and_invert_unscaled(std::span<Complex> spectrum, std::span<const double> amplitude,
                               float amp, std::span<const float> site_gain, BinGains radiation,
                               std::span<float> time_series) {
  const std::size_t n = time_series.size();
  const std::size_t folds = n / 2 + 1;
  ensure(n >= 2 && n % 2 == 0 && spectrum.size() == folds && amplitude.size() >= folds &&
             site_gain.size() == folds && radiation.head.size() <= folds,
         "rows of {}, {}, {} and {} entries for a transform of length {}", spectrum.size(),
         amplitude.size(), site_gain.size(), radiation.head.size(), n);
  shape_bins(amplitude.data(), amp, site_gain.data(), radiation.head.data(), radiation.head.size(),
             radiation.rest, folds, reinterpret_cast<float*>(spectrum.data()));
  // The negative frequencies are the conjugates of the positive ones: the inverse of a real
  // series' spectrum needs only bins 0 ... N/2.
  fft::inverse_real(spectrum, time_series);
}

InverseScaling InverseScaling::of_length(std::uint64_t n, std::span<const float> taper) {
  ensure(taper.size() == n / 10, "a taper of {} factors for a transform of length {}", taper.size(),
         n);
  return {.scale = 1.0f / (static_cast<float>(n) * kInverseScaleFactor),
          .taper = taper,
          .taper_start = static_cast<std::size_t>(n - taper.size())};
}

std::vector<float> taper_factors(std::uint64_t n) {
  const std::size_t taper_len = n / 10;
  std::vector<float> taper(taper_len);
  if (taper_len >= 1) {
    const float step = kPi / static_cast<float>(taper_len);
    for (std::size_t i = 0; i < taper_len; ++i) {
      taper[i] = (std::cos(static_cast<float>(i + 1) * step) + 1.0f) * 0.5f;
    }
  }
  return taper;
}

}  // namespace tolvane::stoc
