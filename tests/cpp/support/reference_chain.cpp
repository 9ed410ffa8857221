// The step-by-step chain of one pair (reference_chain.hpp).
#include "reference_chain.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "error.hpp"
#include "fft.hpp"

namespace tolvane::stoc {

namespace {

// spectrum[k] = (noise[k] * envelope[k], 0) for the N entries of `spectrum`. std::complex<float>
// is layout-compatible with float[2]; the flat view keeps the loop simple enough to vectorise.
void window_noise(std::span<const float> noise, std::span<const float> envelope,
                  std::span<Complex> spectrum) {
  float* bins = reinterpret_cast<float*>(spectrum.data());
  const float* window = envelope.data();
  const float* draws = noise.data();
  for (std::size_t k = 0; k < spectrum.size(); ++k) {
    bins[2 * k] = draws[k] * window[k];
    bins[2 * k + 1] = 0.0f;
  }
}

// Sum of re^2 + im^2 over bins 0 ... F - 1 of each of K spectra: sequential f32 sums in increasing
// k, whose rounding is part of the result, run side by side.
template <std::size_t K>
std::array<float, K> folded_power(const std::array<const Complex*, K>& spectra, std::size_t folds) {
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

// A part of a bin of the non-negative frequencies scaled to the target amplitude: in f64, rounded
// once.
float scaled_part(float part, double amplitude, double amp) {
  return static_cast<float>((static_cast<double>(part) * amplitude) * amp);
}

// Bin N - m becomes the conjugate of bin m, m = 1 ... N/2 - 1; the Nyquist bin N/2 stays. A bin
// is moved as one 64-bit word whose top bit is the sign of its imaginary part: flipping that bit
// is the negation, and the word loop vectorises.
void mirror_conjugates(std::span<Complex> spectrum) {
  using BinWord [[gnu::may_alias]] = std::uint64_t;  // may alias the floats of the bins
  static_assert(sizeof(Complex) == sizeof(BinWord) && std::endian::native == std::endian::little);
  constexpr BinWord kImaginarySign = BinWord{1} << 63;
  const std::size_t n = spectrum.size();
  BinWord* words = reinterpret_cast<BinWord*>(spectrum.data());
  for (std::size_t m = 1; m < n / 2; ++m) words[n - m] = words[m] ^ kImaginarySign;
}

// Scales bins 0 ... F - 1 to the target `amplitude` over the noise's root-mean-square `fsa` and
// rebuilds the negative frequencies.
void scale_to_target(float dt, float fsa, const double* amplitude, std::size_t folds,
                     std::span<Complex> spectrum) {
  const double amp64 = noise_scale(dt, fsa, folds);
  float* bins = reinterpret_cast<float*>(spectrum.data());
  for (std::size_t k = 0; k < folds; ++k) {
    bins[2 * k] = scaled_part(bins[2 * k], amplitude[k], amp64);
    bins[2 * k + 1] = scaled_part(bins[2 * k + 1], amplitude[k], amp64);
  }
  mirror_conjugates(spectrum);
}

// The real part of the inverse transform over N * 0.4473, tapered over its last N/10 samples by
// the raised cosine.
void scaled_real_part(std::span<const Complex> spectrum, std::span<const float> taper,
                      std::span<float> time_series) {
  const std::size_t n = spectrum.size();
  const float* bins = reinterpret_cast<const float*>(spectrum.data());
  const float scale = InverseScaling::of_length(n, taper).scale;
  for (std::size_t k = 0; k < n; ++k) time_series[k] = bins[2 * k] * scale;
  float* tail = time_series.data() + (n - taper.size());
  for (std::size_t i = 0; i < taper.size(); ++i) tail[i] = tail[i] * taper[i];
}

void ensure_row_length(std::span<Complex> spectrum, std::size_t n) {
  ensure(spectrum.size() == n, "a spectrum row of {} entries for a plan of length {}",
         spectrum.size(), n);
}

}  // namespace

void stochastic_spectrum(rng::DrawSource& rng, const SpectrumPlan& plan, SpectrumShape& shape,
                         std::span<Complex> spectrum) {
  const std::size_t n = plan.np2;
  const std::size_t folds = plan.fold_count;
  ensure_row_length(spectrum, n);
  ensure(n <= shape.deviates.size() && folds <= shape.amplitude.size(),
         "a plan of length {} does not fit a spectrum shape of capacity {}", n,
         shape.deviates.size());
  const std::span<float> noise(shape.deviates.data(), n);
  rng.fill_normal(noise);
  fft::remove_quadratic_trend(shape.dt, noise);
  window_noise(noise, std::span(shape.envelope).first(n), spectrum);
  fft::forward(spectrum);
  const float fsa = folded_power<1>({spectrum.data()}, folds)[0];
  scale_to_target(shape.dt, fsa, shape.amplitude.data(), folds, spectrum);
}

void shape_and_invert(std::span<Complex> spectrum, std::span<const double> amplitude, float amp,
                      std::span<const float> site_gain, std::span<const float> radiation,
                      std::span<const float> taper, std::span<float> time_series) {
  const InverseScaling scaling = InverseScaling::of_length(time_series.size(), taper);
  shape_and_invert_unscaled(spectrum, amplitude, amp, site_gain, radiation, time_series);
  for (std::size_t k = 0; k < time_series.size(); ++k) {
    time_series[k] = scaling.scaled(time_series[k], k);
  }
}

void radiate_and_invert(std::span<Complex> spectrum, std::span<const float> radiation,
                        std::span<float> time_series) {
  radiate_and_invert(spectrum, radiation, taper_factors(spectrum.size()), time_series);
}

void radiate_and_invert(std::span<Complex> spectrum, std::span<const float> radiation,
                        std::span<const float> taper, std::span<float> time_series) {
  const std::size_t folds = radiation.size();
  const std::size_t n = spectrum.size();
  ensure(folds >= 2, "the radiation gains need at least 2 bins, got {}", folds);
  ensure(n >= 2 * folds - 2, "a spectrum row of {} entries is shorter than {} bins", n,
         2 * folds - 2);
  ensure(time_series.size() == n, "a time-series row of {} entries for a transform of length {}",
         time_series.size(), n);
  ensure(taper.size() == n / 10, "a taper of {} factors for a transform of length {}", taper.size(),
         n);
  const std::size_t mirror_count = folds - 2;

  float* bins = reinterpret_cast<float*>(spectrum.data());
  for (std::size_t k = 0; k < folds; ++k) {
    bins[2 * k] *= radiation[k];
    bins[2 * k + 1] *= radiation[k];
  }
  // Negative frequencies take the gain of their positive twin: bin F + j pairs with F - 2 - j.
  for (std::size_t j = 0; j < mirror_count; ++j) {
    const float gain = radiation[folds - 2 - j];
    bins[2 * (folds + j)] *= gain;
    bins[2 * (folds + j) + 1] *= gain;
  }
  fft::inverse(spectrum);
  scaled_real_part(spectrum, taper, time_series);
}

}  // namespace tolvane::stoc

namespace tolvane::site {

void apply_site_amplification(std::span<Complex> spectrum, std::span<const float> gain) {
  const std::size_t np2 = spectrum.size();
  const std::size_t np = np2 / 2;
  ensure(gain.size() == np + 1,
         "a gain curve covers the positive half plus Nyquist, {} bins for a {}-point transform",
         np + 1, np2);
  ensure(np2 >= 2 && np2 % 2 == 0,
         "a spectrum to amplify needs an even length of at least 2, got {}", np2);
  for (std::size_t k = 0; k <= np; ++k) {
    spectrum[k] = Complex(spectrum[k].real() * gain[k], spectrum[k].imag() * gain[k]);
  }
  for (std::size_t k = 1; k < np; ++k) spectrum[np2 - k] = std::conj(spectrum[k]);
}

}  // namespace tolvane::site

namespace tolvane::radiation {
namespace kernels {

namespace {

std::size_t block_size(std::uint64_t done, std::uint64_t sample_count) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSamples, sample_count - done));
}

}  // namespace

void horizontal_radiation_spectrum(const KernelSet& set, rng::DrawSource& rng,
                                   const RadiationAngles& angles,
                                   std::span<const float> frequency_hz, float component_rad,
                                   std::uint64_t sample_count, std::span<float> radiation) {
  ensure_row_matches(frequency_hz, radiation);
  const HorizontalGain gain(radiation_pattern(angles), angles, component_rad);
  float uniforms[kBlockSamples * kUniformsPerSample];
  float projections[kBlockSamples];
  float sum_of_squares = 0.0f;
  for (std::uint64_t done = 0; done < sample_count;) {
    const std::size_t count = block_size(done, sample_count);
    rng.fill_uniform_grouped(std::span(uniforms, count * kUniformsPerSample), kUniformsPerSample);
    set.horizontal(angles, component_rad, uniforms, count, projections);
    for (std::size_t s = 0; s < count; ++s) {
      sum_of_squares = sum_of_squares + projections[s] * projections[s];
    }
    done += count;
  }
  gain.fill(sum_of_squares, sample_count, radiation);
}

void vertical_radiation_spectrum(const KernelSet& set, const RadiationAngles& angles,
                                 std::span<const float> frequency_hz,
                                 std::span<const float> uniform_a, std::span<const float> uniform_b,
                                 std::uint64_t sample_count, std::span<float> radiation) {
  ensure_row_matches(frequency_hz, radiation);
  ensure_rows_hold(uniform_a, uniform_b, sample_count);
  const VerticalGain gain(angles);
  float magnitudes[kBlockSamples];
  float sum_of_magnitudes = 0.0f;
  for (std::uint64_t done = 0; done < sample_count;) {
    const std::size_t count = block_size(done, sample_count);
    set.vertical(gain.fault(), uniform_a.data() + done, uniform_b.data() + done, count, magnitudes);
    for (std::size_t s = 0; s < count; ++s) sum_of_magnitudes = sum_of_magnitudes + magnitudes[s];
    done += count;
  }
  gain.fill(sum_of_magnitudes, sample_count, frequency_hz, radiation);
}

}  // namespace kernels

void horizontal_radiation_spectrum(rng::DrawSource& rng, const RadiationAngles& angles,
                                   std::span<const float> frequency_hz, float component_rad,
                                   std::uint64_t sample_count, std::span<float> radiation) {
  kernels::horizontal_radiation_spectrum(kernels::kernel_sets().active(), rng, angles, frequency_hz,
                                         component_rad, sample_count, radiation);
}

void vertical_radiation_spectrum(const RadiationAngles& angles, std::span<const float> frequency_hz,
                                 std::span<const float> uniform_a, std::span<const float> uniform_b,
                                 std::uint64_t sample_count, std::span<float> radiation) {
  kernels::vertical_radiation_spectrum(kernels::kernel_sets().active(), angles, frequency_hz,
                                       uniform_a, uniform_b, sample_count, radiation);
}

}  // namespace tolvane::radiation
