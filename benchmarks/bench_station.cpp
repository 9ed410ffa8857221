// Station-run benchmark: throughput on one and on all hardware threads, the cost per (subfault,
// ray) pair that reaches the record, and that cost against two floors, with a short profile of
// where a pair's time goes:
//   reference floor  six complex transforms (FFTW_ESTIMATE) and 3 N normals drawn one by one,
//                    the floor of the chain as first written, kept as a fixed yardstick;
//   method floor     what a pair cannot avoid with the transforms and draws in use: three real
//                    forward and three real inverse transforms, 3 N normals by the fill in use,
//                    and the radiation averages' pattern evaluations (their transcendentals) on
//                    their 10,000 uniforms.
//
// The profile's trend corrections are those of a full batch of pairs (15 series side by side)
// per pair, and its radiation averages the gains as the chain takes them, without rows.
//
// Other load on the machine only ever slows a measurement down, so every figure is the fastest of
// several: of kRuns runs of the stations (serial and parallel runs taken in turn), and of the
// rounds of each micro-benchmark. Both sides of the ratio to the floor use that same estimate,
// over stretches of time of the same order: the cost per pair on one thread sums each station's
// fastest time (tens of milliseconds, like a round of a micro-benchmark), where the fastest of
// a few whole runs of seconds each rarely missed the host's busy spells.
//
// Usage: bench_station [stations]   (default 16)
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "fft.hpp"
#include "radiation.hpp"
#include "radiation_kernels.hpp"
#include "rng/normal_fill.hpp"
#include "rng/source.hpp"
#include "scenario.hpp"
#include "sim.hpp"

namespace {

namespace tv = tolvane;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs of the stations per thread count.
constexpr int kRuns = 3;

// Fastest time per call of `body` over `rounds` rounds of `reps` calls, in microseconds.
template <class Body>
double micro_benchmark(int reps, Body&& body) {
  constexpr int rounds = 7;
  double fastest = 0.0;
  for (int round = 0; round < rounds; ++round) {
    const Clock::time_point start = Clock::now();
    for (int r = 0; r < reps; ++r) body();
    const double per_call = seconds_since(start) * 1e6 / reps;
    fastest = round == 0 ? per_call : std::min(fastest, per_call);
  }
  return fastest;
}

struct RunResult {
  double seconds;
  std::vector<tv::sim::Simulation> records;
  std::vector<double> station_seconds;  // each station's own time, on one thread
};

// Runs every station on `threads` threads taking stations in turn; each thread first runs one
// untimed station so that its FFT plans exist, as on a long-lived worker.
RunResult run_all(const tv::sim::Simulator& sim, const std::vector<tv::sim::Station>& stations,
                  unsigned threads) {
  std::vector<tv::sim::Simulation> records(stations.size());
  std::vector<double> station_seconds(stations.size());
  std::atomic<std::size_t> next{0};
  std::latch warm(threads + 1);
  std::latch go(1);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      sim.run_station(stations.front(), 0);
      warm.count_down();
      go.wait();
      for (std::size_t k; (k = next.fetch_add(1)) < stations.size();) {
        const Clock::time_point station_start = Clock::now();
        records[k] = sim.run_station(stations[k], 1000 + k);
        station_seconds[k] = seconds_since(station_start);
      }
    });
  }
  warm.arrive_and_wait();
  const Clock::time_point start = Clock::now();
  go.count_down();
  for (std::thread& t : pool) t.join();
  return {seconds_since(start), std::move(records), std::move(station_seconds)};
}

bool identical(const std::vector<tv::sim::Simulation>& a,
               const std::vector<tv::sim::Simulation>& b) {
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (!tv::fixtures::identical_records(a[k], b[k])) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t station_count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());

  auto built = tv::sim::Simulator::create(bench::scenario_config(), bench::scenario_slip(),
                                          bench::scenario_crust());
  const tv::sim::Simulator& sim = std::get<tv::sim::Simulator>(built);
  const std::vector<tv::sim::Station> stations = bench::scenario_stations(station_count);

  // A first serial run gives the census and so the typical length of the floor.
  RunResult serial = run_all(sim, stations, 1);
  tv::sim::Census census;
  for (const auto& r : serial.records) census += r.census;
  const std::size_t pairs = census.pairs_attempted - census.pairs_outside_record;
  const std::uint64_t typical_n = tv::fft::good_length(census.samples_computed / pairs);

  // The reference floor: six complex transforms and 3 N normals drawn one by one.
  tv::Array2<tv::Complex> rows(2, typical_n);
  for (std::size_t k = 0; k < typical_n; ++k) rows.row(0)[k] = {std::sin(0.1f * k), 0.0f};
  const auto spectrum = rows.row(1);
  const auto transforms = [&] {
    std::copy(rows.row(0).begin(), rows.row(0).end(), spectrum.begin());
    for (int c = 0; c < 3; ++c) {
      tv::fft::forward(spectrum);
      tv::fft::inverse(spectrum);
    }
  };
  tv::rng::DrawSource draws = tv::rng::DrawSource::for_station(1);
  std::vector<float> normals(3 * typical_n);
  const tv::rng::Pcg scalar_start = tv::rng::Pcg::seed(1);
  std::uint64_t scalar_state = scalar_start.state();
  const auto scalar_normal_draws = [&] {
    tv::rng::normal_fills().scalar().fill(scalar_state, scalar_start.increment(), normals.data(),
                                          normals.size());
  };

  // The method floor: three real transforms each way, 3 N normals by the fill in use, and the
  // pattern evaluations of the radiation averages.
  const std::uint64_t fold = typical_n / 2 + 1;
  tv::Array2<float> real_rows(2, typical_n);
  tv::Array2<tv::Complex> bins(1, fold);
  for (std::size_t k = 0; k < typical_n; ++k) real_rows.row(0)[k] = std::sin(0.1f * k);
  const auto real_transforms = [&] {
    for (int c = 0; c < 3; ++c) {
      tv::fft::forward_real(real_rows.row(0), bins.row(0));
      tv::fft::inverse_real(bins.row(0), real_rows.row(1));
    }
  };
  const auto normal_draws = [&] { draws.fill_normal(normals); };
  constexpr std::size_t kSamples = 1000;
  std::vector<float> pattern_uniforms(2 * tv::radiation::kernels::kUniformsPerSample * kSamples);
  std::vector<float> pattern_values(3 * kSamples);
  const tv::radiation::kernels::KernelSet& kernels = tv::radiation::kernels::kernel_sets().active();
  const tv::radiation::RadiationAngles pattern_angles{0.3f, 0.8f, 1.5f, 2.0f, 2.4f};
  const tv::radiation::kernels::VerticalFault fault{0.99f, 0.07f, 0.7f, 0.7f, 0.3f, -0.2f, -0.9f};
  const auto pattern_evaluations = [&] {
    const std::size_t per = tv::radiation::kernels::kUniformsPerSample * kSamples;
    draws.fill_uniform_grouped(std::span(pattern_uniforms).first(per),
                               tv::radiation::kernels::kUniformsPerSample);
    draws.fill_uniform_grouped(std::span(pattern_uniforms).subspan(per, per),
                               tv::radiation::kernels::kUniformsPerSample);
    kernels.horizontal(pattern_angles, -1.5707964f, pattern_uniforms.data(), kSamples,
                       pattern_values.data());
    kernels.horizontal(pattern_angles, 0.0f, pattern_uniforms.data() + per, kSamples,
                       pattern_values.data() + kSamples);
    kernels.vertical(fault, pattern_uniforms.data(), pattern_uniforms.data() + kSamples, kSamples,
                     pattern_values.data() + 2 * kSamples);
  };

  // The radiation averages of a pair, as the pair computes them: two horizontal components and
  // the vertical one at once, their gains as values (the vertical row over the bins where it
  // blends is written in the shaping, a bin or two at this length).
  std::vector<float> ua(1000), ub(1000);
  draws.fill_uniform(ua);
  draws.fill_uniform(ub);
  const tv::radiation::RadiationAngles angles{0.3f, 0.8f, 1.5f, 2.0f, 2.4f};
  tv::radiation::RadiationScratch scratch(1000);
  tv::radiation::ArrivalGains gains{};
  const auto radiation = [&] {
    gains = tv::radiation::arrival_gains(draws, angles, {-1.5707964f, 0.0f}, ua, ub, 1000, scratch);
  };

  // The baseline corrections of the noise series: chains of dependent additions over N samples,
  // run side by side, the three series of a pair and those of the other pairs of its batch
  // together. Per pair, for a full batch of pairs of the typical length.
  constexpr std::size_t kBatchSeries = tv::fft::kTrendLinesAtOnce / 3 * 3;
  // The rows lie a cache line more than their length apart, as in the pass's batch rows.
  const std::size_t batch_stride = typical_n + 16;
  std::vector<float> batch_normals(kBatchSeries * batch_stride);
  draws.fill_normal(batch_normals);
  std::array<std::span<const float>, kBatchSeries> batch_series;
  for (std::size_t s = 0; s < kBatchSeries; ++s) {
    batch_series[s] = std::span<const float>(batch_normals).subspan(s * batch_stride, typical_n);
  }
  std::array<tv::fft::TrendLine, kBatchSeries> lines{};
  const auto trend = [&] { tv::fft::quadratic_trend_lines(0.01f, batch_series, lines); };
  const std::span<const float> series(normals);
  std::array<tv::fft::TrendLine, 3> pair_lines{};
  const auto pair_trend = [&] {
    pair_lines = tv::fft::quadratic_trend_lines(0.01f, series.first(typical_n),
                                                series.subspan(typical_n, typical_n),
                                                series.subspan(2 * typical_n, typical_n));
  };

  // The runs and the micro-benchmarks take turns, so that both sides of the ratio meet the same
  // conditions on the machine.
  struct Micro {
    const char* name;
    int reps;
    std::function<void()> body;
    double us = 0.0;
  };
  std::vector<Micro> micro = {
      {"complex transforms", 200, transforms},
      {"normals one by one", 200, scalar_normal_draws},
      {"real transforms", 200, real_transforms},
      {"normals", 200, normal_draws},
      {"pattern evaluations", 50, pattern_evaluations},
      {"radiation averages", 50, radiation},
      {"trend corrections of a batch", 200, trend},
      {"trend corrections of one pair", 200, pair_trend},
  };
  const auto measure_all = [&micro](bool first) {
    for (Micro& m : micro) {
      const double us = micro_benchmark(m.reps, m.body);
      m.us = first ? us : std::min(m.us, us);
    }
  };
  const auto us_of = [&micro](const char* name) {
    for (const Micro& m : micro) {
      if (std::string(m.name) == name) return m.us;
    }
    return 0.0;
  };
  measure_all(true);
  RunResult parallel = run_all(sim, stations, threads);
  bool runs_identical = identical(serial.records, parallel.records);
  for (int run = 1; run < kRuns; ++run) {
    for (RunResult* best : {&serial, &parallel}) {
      const RunResult again = run_all(sim, stations, best == &serial ? 1 : threads);
      runs_identical = runs_identical && identical(serial.records, again.records);
      best->seconds = std::min(best->seconds, again.seconds);
      for (std::size_t k = 0; k < stations.size(); ++k)
        best->station_seconds[k] = std::min(best->station_seconds[k], again.station_seconds[k]);
    }
    measure_all(false);
  }
  double fastest_stations_s = 0.0;
  for (double s : serial.station_seconds) fastest_stations_s += s;
  const double us_per_pair = fastest_stations_s * 1e6 / static_cast<double>(pairs);
  const double reference_floor_us = us_of("complex transforms") + us_of("normals one by one");
  const double method_floor_us =
      us_of("real transforms") + us_of("normals") + us_of("pattern evaluations");
  const double transforms_us = us_of("real transforms");
  const double normals_us = us_of("normals");
  const double radiation_us = us_of("radiation averages");
  const double trend_us = us_of("trend corrections of a batch") / (kBatchSeries / 3);
  const double rest_us = us_per_pair - transforms_us - normals_us - radiation_us - trend_us;
  const double speed_up = serial.seconds / parallel.seconds;

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);

  std::printf("scenario: %zu subfaults, %zu rays, %zu samples at %.3g s, %zu stations 5-100 km\n",
              sim.slip.subfault_count, sim.rayset.size(), sim.ndata(), sim.run.dt, station_count);
  std::printf("pairs reaching the record: %zu of %zu; typical transform length N = %llu\n", pairs,
              census.pairs_attempted, static_cast<unsigned long long>(typical_n));
  std::printf("\nfastest of %d runs each:\n%-34s %12s %12s\n", kRuns, "", "1 thread",
              (std::to_string(threads) + " threads").c_str());
  std::printf("%-34s %12.3f %12.3f\n", "stations per second", station_count / serial.seconds,
              station_count / parallel.seconds);
  std::printf("%-34s %12.1f %12.1f\n", "microseconds per pair (wall)",
              serial.seconds * 1e6 / static_cast<double>(pairs),
              parallel.seconds * 1e6 / static_cast<double>(pairs));
  std::printf("%-34s %12s %12.2f\n", "parallel speed-up", "", speed_up);
  std::printf("%-34s %12s %12s\n", "records identical across threads", "",
              runs_identical ? "yes" : "NO");
  std::printf("\nat N = %llu, per pair: %.1f us on one thread (each station's fastest run)\n",
              static_cast<unsigned long long>(typical_n), us_per_pair);
  std::printf(
      "  reference floor %6.1f us: six complex transforms %.1f us + 3N normals one by one "
      "%.1f us\n",
      reference_floor_us, us_of("complex transforms"), us_of("normals one by one"));
  std::printf(
      "  method floor    %6.1f us: six real transforms %.1f us + 3N normals %.1f us (%s) "
      "+ radiation pattern evaluations %.1f us (%s)\n",
      method_floor_us, us_of("real transforms"), us_of("normals"),
      tv::rng::normal_fills().active().name, us_of("pattern evaluations"), kernels.name);
  std::printf("  real transforms planned from the build's wisdom: %s\n",
              tv::fft::build_wisdom_in_use() ? "yes" : "no (by estimate)");
  std::printf("per pair / reference floor: %.2f\n", us_per_pair / reference_floor_us);
  std::printf("per pair / method floor: %.2f\n", us_per_pair / method_floor_us);
  std::printf("two-thread speed-up: %.2f%s\n", speed_up,
              threads == 2 ? "" : (" (on " + std::to_string(threads) + " threads)").c_str());
  std::printf("\nprofile of a pair (single thread):\n");
  const auto share = [&](const char* what, double us) {
    std::printf("  %-22s %8.1f us  %5.1f %%\n", what, us, 100.0 * us / us_per_pair);
  };
  share("real transforms", transforms_us);
  share("normal draws", normals_us);
  share("radiation averages", radiation_us);
  share("trend corrections", trend_us);
  std::printf("    (lines of %zu series at once, per pair; of one pair's 3 alone %.1f us)\n",
              kBatchSeries, us_of("trend corrections of one pair"));
  share("the rest", rest_us);
  std::printf("\npeak resident memory of this program: %.1f MB\n", usage.ru_maxrss / 1024.0);
  return 0;
}
