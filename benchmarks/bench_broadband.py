"""Low-frequency and broadband runs against the high-frequency run, on the same threads.

The demo scenario at 144 stations 2 to 100 km from the fault (12 azimuths x 12 distances from the
middle of the fault's surface projection): the time of the high-frequency run, of the
low-frequency run (tables and stations), and their ratio; the tables' share of the
low-frequency time and their memory.

    python benchmarks/bench_broadband.py [workers]
"""

import sys
import time

import numpy as np
import varnett
from varnett import demo, lowfreq
from varnett.measures.distances import km_per_degree, subfault_centres

FMAX_HZ = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0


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


def main() -> int:
    workers = int(sys.argv[1]) if len(sys.argv) > 1 else varnett.simulation.default_workers()
    scenario = varnett.read_scenario(demo.SCENARIO)
    table = stations(scenario)

    started = time.perf_counter()
    varnett.simulate(scenario, table, workers=workers, progress=False)
    high_s = time.perf_counter() - started

    started = time.perf_counter()
    sources = lowfreq.point_sources(scenario, FMAX_HZ)
    north, east = lowfreq.station_frame(scenario, table)
    depths, depth_index = np.unique(sources.depth_km, return_inverse=True)
    far = float(lowfreq._farthest(sources, north, east).max())
    samples = lowfreq.n_time(scenario)
    dt = float(np.float32(scenario.record.dt))
    tables = lowfreq.GreenTables(lowfreq.crust_layers(scenario), depths, far, samples, dt,
                                 FMAX_HZ, workers=workers)
    tables_s = time.perf_counter() - started
    for start in range(0, len(table), lowfreq.SYNTHESIS_BATCH):
        stop = start + lowfreq.SYNTHESIS_BATCH
        tables.synthesize(sources, depth_index, (north[start:stop], east[start:stop]),
                          workers=workers)
    low_s = time.perf_counter() - started

    print(f"broadband at {len(table)} stations, {workers} threads, fmax {FMAX_HZ:g} Hz: "
          f"{len(sources)} point sources at {len(depths)} depths, distances to {far:.0f} km")
    print(f"high-frequency time: {high_s:.2f} s; low-frequency time: {low_s:.2f} s")
    print(f"broadband / high-frequency time: {(high_s + low_s) / high_s:.2f}")
    print(f"tables' share of the low-frequency time: {tables_s / low_s:.2f} "
          f"({tables_s:.2f} s); tables' memory: {tables.nbytes / 1e6:.0f} MB "
          f"({tables.info['distance_count']} distances x {tables.info['n_freq']} frequencies "
          f"x {len(depths)} depths)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
