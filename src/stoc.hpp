// The stochastic spectrum of one subfault seen along one ray, and the per-length plans behind it.
//
// Gaussian noise is shaped in time by a window t^b exp(-c t) as long as the subfault's duration,
// transformed, normalised to unit mean-square amplitude over the non-negative frequencies and
// multiplied by the target amplitude: an omega-squared subevent, the subevent scaling of the
// finite-fault sum, 1/R spreading, anelastic attenuation exp(-pi qbar f^(1-eta)) and near-surface
// kappa (or a first-order fmax high-cut). After the site and radiation gains it is transformed
// back, scaled and tapered at its end.
//
// Notation: N = np2, the transform length; F = fold_count = N/2 + 1, the bins from zero frequency
// to Nyquist; eps and eta_w the window's peak fraction and end level; b, c its exponent and decay.
// Signals and spectra are f32, the target amplitude f64.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "array.hpp"
#include "fft.hpp"
#include "rng/source.hpp"

namespace tolvane::stoc {

// Exponent b of the window t^b exp(-c t) that peaks at eps * T and has fallen to eta_w of its peak
// at T; about 1.25 for eps = 0.2, eta_w = 0.05.
float window_exponent(float window_eps, float window_eta);

// Everything about a transform length that does not depend on the subfault. Immutable once built.
struct SpectrumPlan {
  // `dt` in s; `q_exponent` the eta of Q(f) = Q0 f^eta. Internal assertion unless np2 is even and
  // at least 2.
  SpectrumPlan(std::uint64_t np2, float dt, float q_exponent, float window_eps, float window_eta);

  // Transform length for a window of `window_s` seconds: at least twice the window.
  static std::uint64_t length_for(float window_s, float dt);
  // The same, but never longer than twice what is left of a record of `ndata` samples from
  // `start_sample` (1-based; values below 1 count as 1).
  static std::uint64_t length_for_arrival(float window_s, float dt, std::int32_t start_sample,
                                          std::uint64_t ndata);

  std::uint64_t np2;
  std::uint64_t fold_count;
  float dt;                             // s
  float window_b;                       // exponent b of the window
  std::vector<float> frequency_hz;      // F entries: k / (N dt)
  std::vector<float> log_frequency_hz;  // F entries; bin 0 holds -inf
  std::vector<float> path_exponent;     // F entries: frequency_hz^(1 - q_exponent)
  std::vector<float> envelope_power;    // N entries: (i dt)^b, the same for every N of one dt and b
  std::vector<float> taper;             // N/10 entries: the raised cosine of InverseScaling
};

// The plans of one station run, built on first request and kept until the run ends.
class PlanCache {
 public:
  PlanCache(float dt, float q_exponent, float window_eps, float window_eta);

  // The plan for `np2`, built on the first request. The reference stays valid for the cache's life.
  const SpectrumPlan& for_length(std::uint64_t np2);
  // Number of distinct lengths planned so far (the census's transform_lengths).
  std::size_t plan_count() const { return plans_.size(); }

 private:
  float dt_;  // s
  float q_exponent_;
  float window_eps_;
  float window_eta_;
  std::unordered_map<std::uint64_t, SpectrumPlan> plans_;
};

// What one segment pass fixes for every subfault.
struct SourceModel {
  float dt;          // sample interval, s
  float window_eps;  // peak of the time window as a fraction of its duration
  float window_eta;  // window level at the end of its duration, relative to the peak
  float kappa_s;     // near-surface kappa, s; 0 or less selects the fmax high-cut instead

  // Whether the target amplitude depends on a path's fmax_hz: only with the high-cut.
  bool uses_fmax() const { return kappa_s <= 0.0f; }
};

// The spectral view of one subfault, ray and component.
struct RayPath {
  float distance_km;          // distance of the 1/R geometric spreading
  float window_s;             // duration T of the time window
  float shear_velocity_km_s;  // shear velocity at the source
  float density_g_cm3;        // density at the source
  float corner_frequency_hz;  // subfault corner frequency fc
  float subevent_moment;      // moment of one subevent, dyn cm
  float moment_scale;         // C: low frequencies are raised by C relative to one subevent
  float fmax_hz;              // high-cut frequency, used only when kappa_s <= 0
  float qbar;                 // s; attenuation exp(-pi qbar f^(1 - q_exponent))
};

// The unit-energy time window of a subfault of duration `window_s` as factors of its samples:
// envelope[i] = float(d_i) * (envelope_power[i] * norm), with d_0 = 1 and d_{i+1} = d_i *
// decay_per_sample in f64 (the exponential exp(-c t_i) accumulated by repeated multiplication).
struct WindowTerms {
  float norm;
  double decay_per_sample;

  static WindowTerms of(const SourceModel& model, float window_s);
};

// The most windows window_envelopes computes side by side.
inline constexpr std::size_t kWindowsAtOnce = 8;

// The windows of up to kWindowsAtOnce subfaults at once: envelopes[s] gets the first
// envelopes[s].size() factors of the window of terms[s], from `envelope_power` (a plan's, at least
// as long as the longest envelope; the powers of all plans of one dt and exponent agree). The
// values SpectrumShape::refresh gives; the accumulations of the decays, chains of dependent
// multiplications, run side by side in the lanes of one vector.
void window_envelopes(std::span<const float> envelope_power, std::span<const WindowTerms> terms,
                      std::span<const std::span<float>> envelopes);

// Work buffers of one segment pass, sized once for its longest transform.
struct SpectrumShape {
  // Three zero-filled buffers of n entries; dt = 0.
  static SpectrumShape with_capacity(std::uint64_t n);

  // Recomputes envelope[0, N) and amplitude[1, F) for `plan` and sets dt. Internal assertion if
  // the plan is longer than the buffers.
  void refresh(const SpectrumPlan& plan, const SourceModel& model, const RayPath& path);

  std::vector<float> envelope;    // the unit-energy time window of the current plan
  std::vector<double> amplitude;  // target amplitude spectrum; entry 0 stays 0
  std::vector<float> deviates;    // scratch for the noise series
  float dt = 0.0f;                // s, of the last refresh

 private:
  // The window depends on the plan only through its dt and exponent (the envelope powers of all
  // lengths agree where they overlap), so the envelope of the last refresh is kept and only
  // extended while these stay the same: a subfault's rays share one window.
  // Bits of the plan's dt and exponent and of the model's dt, eps, eta and the window duration.
  using WindowKey = std::array<std::uint32_t, 6>;
  void refresh_envelope(const SpectrumPlan& plan, const SourceModel& model, float window_s);

  WindowKey window_key_{};
  std::size_t envelope_ready_ = 0;  // entries of `envelope` that hold the window of window_key_
  double next_decay_ = 1.0;         // exp(-c t) of entry envelope_ready_, as accumulated
};

namespace detail {
// The length of a plan and the bits of its sample interval and of a subfault's terms.
struct SubeventKey {
  std::uint64_t np2 = 0;
  std::array<std::uint32_t, 5> bits{};
  friend bool operator==(const SubeventKey&, const SubeventKey&) = default;
};
// The rows of the subevent terms from the first bin a kernel call handles on.
struct SubeventBins {
  double* source;
  float* scaling;

  SubeventBins from(std::size_t first) const { return {source + first, scaling + first}; }
};
}  // namespace detail

// The parts of a target amplitude that depend on the subfault and the bins only, not on the ray:
// per bin the omega-squared subevent (f64) and the subevent scaling (f32). The rays of a subfault
// share them: an amplitude pass given these rows reads the terms when the rows hold those of its
// subfault over its plan's bins, and otherwise computes them and keeps them in the rows. The
// values are the same either way.
class SubeventRows {
 public:
  // Rows for plans of up to `capacity` bins, holding nothing yet.
  explicit SubeventRows(std::size_t capacity);

  // The rows' bins, for a plan of `folds` bins (internal assertion beyond the capacity).
  detail::SubeventBins bins_for(std::size_t folds);
  bool holds(const detail::SubeventKey& key) const { return held_ && key == key_; }
  void hold(const detail::SubeventKey& key) {
    key_ = key;
    held_ = true;
  }

 private:
  std::vector<double> source_;
  std::vector<float> scaling_;
  detail::SubeventKey key_;
  bool held_ = false;
};

// The target amplitude of refresh into amplitude[1, F) (F entries at least); entry 0 is not
// written. With `subevent`, the subfault's terms are read from those rows or kept there.
void target_amplitude(const SpectrumPlan& plan, const SourceModel& model, const RayPath& path,
                      std::span<double> amplitude, SubeventRows* subevent = nullptr);

// target_amplitude, and in the same pass over the bins the noise factors that windowed_spectra
// returns for the three `spectra` (bins 0 ... F - 1 of each): the same sums in the same order,
// whose chains of dependent additions then overlap the amplitude's arithmetic.
std::array<float, 3> target_amplitude_and_noise_scales(
    const SpectrumPlan& plan, const SourceModel& model, const RayPath& path,
    std::span<double> amplitude, const std::array<std::span<const Complex>, 3>& spectra,
    SubeventRows* subevent = nullptr);

// The factor that scales a noise spectrum whose bins 0 ... F - 1 (`folds` of them) sum to `fsa`
// in power to unit mean-square amplitude over them, in a series of sample interval `dt` (s):
// 1 / (dt sqrt(fsa / F)).
float noise_scale(float dt, float fsa, std::size_t folds);

// The noise spectra of the three components of a (subfault, ray) pair, the first half of the
// stochastic spectrum of each: N normals per component, drawn all of row 0 first, then row 1,
// then row 2, corrected by their trend line and multiplied by the window of the last refresh of
// `shape`. The windowed noise of
// component c is left in row c of `noise` (its first N entries) and its bins 0 ... N/2 in row c of
// `spectra` (its first F entries), transformed as a real series. Returns per row the factor of the
// scaling to the target, 1 / (dt sqrt(fsa / F)). The trend corrections and the sums fsa of the
// three rows run side by side. `noise` has 3 rows of at least N entries, `spectra` of at least F.
std::array<float, 3> noise_spectra(rng::DrawSource& rng, const SpectrumPlan& plan,
                                   const SpectrumShape& shape, Array2<float>& noise,
                                   Array2<Complex>& spectra);

// The windowed noise of the three components and their spectra, as noise_spectra gives them, from
// normals already drawn into the first N entries of `series` (three rows, modified in place) and
// corrected by `lines` (the quadratic trend lines of those normals, fft::quadratic_trend_lines):
// the correction and window in place, then the bins 0 ... N/2 of each row into the first F
// entries of the row of `spectra` of the same index. Returns per row the factor of the scaling
// to the target, 1 / (dt sqrt(fsa / F)).
// `envelope` is the window (at least N factors) and `dt` the sample interval (s).
std::array<float, 3> windowed_spectra(const SpectrumPlan& plan, float dt,
                                      std::span<const float> envelope,
                                      const std::array<fft::TrendLine, 3>& lines,
                                      const std::array<std::span<float>, 3>& series,
                                      const std::array<std::span<Complex>, 3>& spectra);

// windowed_spectra without the sums: the corrected, windowed rows and their spectra only, for a
// caller that takes the noise factors from target_amplitude_and_noise_scales.
void window_and_transform(const SpectrumPlan& plan, float dt, std::span<const float> envelope,
                          const std::array<fft::TrendLine, 3>& lines,
                          const std::array<std::span<float>, 3>& series,
                          const std::array<std::span<Complex>, 3>& spectra);

// A gain over the bins 0 ... F - 1 given as a row of values over the first bins and one value
// over all later ones. The product of a bin with the value is the product with a row holding it,
// so a flat gain needs no row.
struct BinGains {
  std::span<const float> head;  // the gains of the first head.size() bins
  float rest = 0.0f;            // the gain of every later bin
};

// The rest of one component's chain up to the inverse transform, one pass over the bins doing, in
// turn: the scaling by the target `amplitude` and the noise's factor `amp` (from noise_spectra),
// in f64 and rounded once per part, the site gain `site_gain` and the radiation gain `radiation`.
// The spectrum's bins 0 ... N/2 (`spectrum`, F entries,
// overwritten) are shaped in one pass and transformed back as the spectrum of a real series into
// `time_series` (N entries): the same quantity as the full complex inverse of the mirrored
// spectrum, to rounding, before the scaling and taper of `InverseScaling`. `amplitude`,
// `site_gain` and `radiation` have F entries.
void shape_and_invert_unscaled(std::span<Complex> spectrum, std::span<const double> amplitude,
                               float amp, std::span<const float> site_gain,
                               std::span<const float> radiation, std::span<float> time_series);
// The same with the radiation gain given as BinGains (at most F entries in its head).
void shape_and_invert_unscaled(std::span<Complex> spectrum, std::span<const double> amplitude,
                               float amp, std::span<const float> site_gain, BinGains radiation,
                               std::span<float> time_series);

// What follows the inverse transform of a length N: the scaling by 1/(N * 0.4473) and the
// raised-cosine taper over its last N/10 samples (`taper`, a plan's taper factors).
struct InverseScaling {
  float scale;
  std::span<const float> taper;
  std::size_t taper_start;  // N - N/10, the first tapered sample

  static InverseScaling of_length(std::uint64_t n, std::span<const float> taper);
  // Sample k (< N) of the inverse transform, `raw`, scaled and tapered.
  float scaled(float raw, std::size_t k) const {
    const float value = raw * scale;
    return k < taper_start ? value : value * taper[k - taper_start];
  }
};

// The raised-cosine taper of a transform of length n: (cos((i + 1) pi / L) + 1) / 2 for
// i = 0 ... L - 1, L = n / 10.
std::vector<float> taper_factors(std::uint64_t n);

}  // namespace tolvane::stoc
