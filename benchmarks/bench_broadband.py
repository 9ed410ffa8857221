"""Low-frequency and broadband runs against the high-frequency run, on the same threads.

The demo scenario at 144 stations 2 to 100 km from the fault (12 azimuths x 12 distances from the
middle of the fault's surface projection): the time of the high-frequency run; of the
low-frequency run at the broadband default (fmax 1.5 times the 1 Hz crossover) and at 1 Hz, each
with the tables' share and memory; of the merge; and the ratio of the broadband time to the
high-frequency time.

    python benchmarks/bench_broadband.py [workers]
"""

import sys
import time

import numpy as np
import varnett
from varnett import bands, demo, lowfreq
from varnett.measures.distances import km_per_degree, subfault_centres

CROSSOVER_HZ = 1.0


def stations(scenario: varnett.Scenario) -> varnett.Stations:
    lat, lon, _ = subfault_centres(scenario.segments[0])
    lat0, lon0 = float(lat.mean()), float(lon.mean())
    east_km, north_km = km_per_degree(lat0)
    azimuths = np.radians(np.arange(12) * 30.0 + 15.0)
    distances = np.geomspace(2.0, 100.0, 12)
    az, dist = np.meshgrid(azimuths, distances)
    return varnett.Stations(
        name=tuple(f"B{k:03d}" for k in range(az.size)),
        latitude_deg=lat0 + (dist * np.cos(az)).ravel() / north_km,
        longitude_deg=lon0 + (dist * np.sin(az)).ravel() / east_km,
    )


def low_band(scenario, table, fmax_hz, workers):
    """Records, total time, tables' time and the run of the low band."""
    started = time.perf_counter()
    table, far = lowfreq.prepare(scenario, table, fmax_hz)
    run = lowfreq.LowFrequencyRun(scenario, fmax_hz, far, workers=workers)
    tables_s = time.perf_counter() - started
    acceleration = np.concatenate(
        [
            run.records(table[start : start + lowfreq.SYNTHESIS_BATCH], workers=workers)
            for start in range(0, len(table), lowfreq.SYNTHESIS_BATCH)
        ],
        axis=1,
    )
    total_s = time.perf_counter() - started
    records = varnett.Records(acceleration, run.dt_s, table, scenario=scenario)
    return records, total_s, tables_s, run


def describe(label, total_s, tables_s, run):
    info = run.tables.info
    print(
        f"{label}: {total_s:.2f} s, tables' share of the low-frequency time: "
        f"{tables_s / total_s:.2f} ({tables_s:.2f} s); tables' memory: "
        f"{run.tables.nbytes / 1e6:.0f} MB ({info['grid_depth_count']} grid depths for "
        f"{len(run.tables.depths_km)} source depths x {info['n_freq']} frequencies x {info['distance_count']} distances), "
        f"{len(run.sources)} point sources"
    )


def main() -> int:
    workers = int(sys.argv[1]) if len(sys.argv) > 1 else varnett.simulation.default_workers()
    scenario = varnett.read_scenario(demo.SCENARIO)
    table = stations(scenario)

    started = time.perf_counter()
    high = varnett.simulate(scenario, table, workers=workers, progress=False)
    high_s = time.perf_counter() - started
    fmax = bands.band_fmax_hz("broad", None, CROSSOVER_HZ)
    low, low_s, tables_s, run = low_band(scenario, table, fmax, workers)
    merge_s = 0.0
    if hasattr(high, "merge"):
        started = time.perf_counter()
        high.merge(low, crossover_hz=CROSSOVER_HZ)
        merge_s = time.perf_counter() - started

    print(
        f"broadband at {len(table)} stations, {workers} threads, crossover "
        f"{CROSSOVER_HZ:g} Hz, low band to {fmax:g} Hz"
    )
    print(f"high-frequency time: {high_s:.2f} s; merge: {merge_s:.2f} s")
    describe(f"low-frequency time (fmax {fmax:g} Hz)", low_s, tables_s, run)
    print(f"broadband / high-frequency time: {(high_s + low_s + merge_s) / high_s:.2f}")
    _, low1_s, tables1_s, run1 = low_band(scenario, table, 1.0, workers)
    describe("low-frequency time (fmax 1 Hz)", low1_s, tables1_s, run1)
    print(f"(high + low at fmax 1 Hz) / high-frequency time: {(high_s + low1_s) / high_s:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
