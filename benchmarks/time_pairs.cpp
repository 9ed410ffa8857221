// The time of a pair on one thread, steadier than bench_station's whole-run figure on a shared
// machine: runs a few stations of the benchmark scenario many times and keeps the fastest run
// (other load only ever slows a run down), after one untimed station that makes the FFT plans.
// Compare two builds by running them in turn, pinned (`taskset -c 1`).
//
// Usage: time_pairs [stations [runs]]   (default 4 stations, 40 runs)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "scenario.hpp"
#include "sim.hpp"

int main(int argc, char** argv) {
  namespace tv = tolvane;
  const std::size_t station_count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 40;
  auto built = tv::sim::Simulator::create(bench::scenario_config(), bench::scenario_slip(),
                                          bench::scenario_crust());
  const tv::sim::Simulator& sim = std::get<tv::sim::Simulator>(built);
  const std::vector<tv::sim::Station> stations = bench::scenario_stations(station_count);
  sim.run_station(stations.front(), 0);
  double fastest = 0.0;
  std::size_t pairs = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    pairs = 0;
    for (std::size_t k = 0; k < stations.size(); ++k) {
      const tv::sim::Census census = sim.run_station(stations[k], 1000 + k).census;
      pairs += census.pairs_attempted - census.pairs_outside_record;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fastest = run == 0 ? seconds : std::min(fastest, seconds);
  }
  std::printf("%.2f us per pair: the fastest of %d runs of %zu stations (%zu pairs each run)\n",
              pairs > 0 ? fastest * 1e6 / static_cast<double>(pairs) : 0.0, runs, stations.size(),
              pairs);
  return 0;
}
