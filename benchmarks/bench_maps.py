"""Scenario maps: peak memory against the number of sites (of the high band, and of the low band
beside its Green's function tables), throughput against ``simulate``, a LocalCluster of two
worker processes against one, and a broadband map against a high-frequency one.

Each measurement runs in a fresh process, after a warm-up run that imports xarray and fills
the caches, so that one-off costs are not counted. Measures: PGA, PGV, SA(0.2), SA(1.0) as
RotD50.

- Memory: the tests' small scenario (a 12 km x 8 km segment of 2 km subfaults, 24 subfaults)
  with 8 s records at 0.01 s, so that 20,000 sites take seconds on two cores. The ratio of peak
  memories is about what a run holds besides the records in flight, which a coarse scenario
  and short records do not change.
- Throughput and cluster: the demo scenario as it is (a Mw 6.5 fault of 297 subfaults, 60 s
  records at 0.01 s) at 96 sites on a grid around it, a few seconds per run.
- Broadband against high band: the small scenario with 20 s records at 0.01 s at 10,000 sites
  on a grid 40 km wide around the fault (the waves of the farthest site arrive within the
  records), about 20 s per map on two cores; the broad band at its defaults (crossover
  1 Hz, low band to 1.5 Hz). Time and peak memory of each map, the broad one's beyond its
  Green's function tables; five alternated pairs of maps, the ratios' median.

    python benchmarks/bench_maps.py            # all of them, a few minutes on two cores
    python benchmarks/bench_maps.py rss 20000  # one measurement
"""

from __future__ import annotations

import dataclasses
import json
import resource
import statistics
import subprocess
import sys
import time
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parents[1] / "tests" / "python"))

MEASURES = ["PGA", "PGV", "SA(0.2)", "SA(1.0)"]
#: Alternated pairs of a high-band and a broadband map: on a shared machine one pair's ratio
#: moves by 0.1-0.2 from run to run (the machine speeds up and slows down over minutes), the
#: median of five much less.
BAND_PAIRS = 5


def _scenario(short: bool):
    import varnett
    from package_helpers import small_scenario
    from varnett import demo

    if not short:
        return varnett.read_scenario(demo.SCENARIO)
    return dataclasses.replace(
        small_scenario(), record=varnett.RecordSettings(duration_s=8.0, dt=0.01)
    )


def _grid(scenario, n_site: int, width_km: float = 100.0):
    """About ``n_site`` sites on a square grid ``width_km`` wide around the fault."""
    from varnett import maps

    side = round(n_site**0.5)
    spacing = width_km / side
    lon, lat = scenario.segments[0].longitude_deg, scenario.segments[0].latitude_deg
    half_lon, half_lat = 0.55 * width_km / 100.0, 0.45 * width_km / 100.0
    return maps.grid_sites(lon - half_lon, lon + half_lon, lat - half_lat, lat + half_lat, spacing)


def _warm_up(scenario, sites) -> None:
    import varnett

    varnett.map_fields(scenario, sites.stations[:4], measures=MEASURES, progress=False)
    varnett.simulate(scenario, sites.stations[:4], progress=False)


def rss(n_site: int) -> dict:
    import varnett

    scenario = _scenario(short=True)
    sites = _grid(scenario, n_site)
    _warm_up(scenario, sites)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    start = time.perf_counter()
    varnett.map_fields(scenario, sites, measures=MEASURES, progress=False)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    return {"sites": len(sites), "peak_mb": peak, "before_mb": before, "seconds": seconds}


def rss_low(n_site: int) -> dict:
    """Peak memory of a map of the low band up to 1 Hz, and the size of its tables."""
    import varnett
    from varnett import lowfreq

    scenario = _scenario(short=True)
    sites = _grid(scenario, n_site)
    varnett.map_fields(scenario, sites.stations[:4], measures=MEASURES, progress=False, band="low")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    varnett.map_fields(scenario, sites, measures=MEASURES, progress=False, band="low")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    _, far = lowfreq.prepare(scenario, sites.stations, lowfreq.DEFAULT_FMAX_HZ)
    run = lowfreq.LowFrequencyRun(scenario, lowfreq.DEFAULT_FMAX_HZ, far)
    return {
        "sites": len(sites),
        "peak_mb": peak,
        "before_mb": before,
        "tables_mb": run.tables.nbytes / 2**20,
    }


def throughput(n_site: int) -> dict:
    import varnett
    from varnett.measures.field_measures import parse_measures

    scenario = _scenario(short=False)
    sites = _grid(scenario, n_site)
    _warm_up(scenario, sites)
    start = time.perf_counter()
    varnett.simulate(scenario, sites.stations, progress=False)
    simulate_s = time.perf_counter() - start
    start = time.perf_counter()
    varnett.map_fields(scenario, sites, measures=parse_measures(MEASURES), progress=False)
    map_s = time.perf_counter() - start
    return {"sites": len(sites), "simulate_s": simulate_s, "map_s": map_s}


def cluster(n_site: int, processes: int) -> dict:
    import varnett
    from distributed import Client, LocalCluster

    scenario = _scenario(short=False)
    sites = _grid(scenario, n_site)
    _warm_up(scenario, sites)
    with (
        LocalCluster(
            n_workers=processes, threads_per_worker=1, processes=True, dashboard_address=None
        ) as local,
        Client(local) as client,
    ):
        # Each worker builds its simulator once; a first small map warms them up.
        varnett.map_fields(
            scenario, sites.stations[:8], client=client, batch_size=1, progress=False
        )
        start = time.perf_counter()
        varnett.map_fields(
            scenario, sites, measures=MEASURES, client=client, batch_size=2, progress=False
        )
        seconds = time.perf_counter() - start
    return {"sites": len(sites), "processes": processes, "seconds": seconds}


def band_map(band: str, n_site: int) -> dict:
    """Time and peak memory of a map of ``band`` (``high`` or ``broad``), and the size of the
    broad band's tables."""
    import varnett
    from package_helpers import small_scenario
    from varnett import maps

    scenario = dataclasses.replace(
        small_scenario(), record=varnett.RecordSettings(duration_s=20.0, dt=0.01)
    )
    sites = _grid(scenario, n_site, width_km=40.0)
    # The same warm-up for both bands, so that both maps start from the same libraries loaded.
    for warm_up in ("high", "broad"):
        varnett.map_fields(
            scenario, sites.stations[:4], measures=MEASURES, progress=False, band=warm_up
        )
    tables = []
    computed = maps.low_frequency_run

    def measured(*args, **kwargs):
        run = computed(*args, **kwargs)
        tables.append(run.tables.nbytes / 2**20 if run.tables is not None else 0.0)
        return run

    maps.low_frequency_run = measured
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    start = time.perf_counter()
    varnett.map_fields(scenario, sites, measures=MEASURES, progress=False, band=band)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    return {
        "sites": len(sites),
        "seconds": seconds,
        "peak_mb": peak,
        "before_mb": before,
        "tables_mb": sum(tables),
    }


def _child(*argv: str) -> dict:
    out = subprocess.run(
        [sys.executable, __file__, *argv], check=True, capture_output=True, text=True
    ).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> None:
    small, large = _child("rss", "2000"), _child("rss", "20000")
    print(
        f"peak RSS: {small['sites']} sites {small['peak_mb']:.0f} MB ({small['seconds']:.1f} s), "
        f"{large['sites']} sites {large['peak_mb']:.0f} MB ({large['seconds']:.1f} s): "
        f"ratio {large['peak_mb'] / small['peak_mb']:.2f} (goal <= 1.2)"
    )
    small, large = _child("rss_low", "2000"), _child("rss_low", "20000")
    print(
        f"peak RSS of the low band to 1 Hz: {small['sites']} sites {small['peak_mb']:.0f} MB "
        f"(tables {small['tables_mb']:.1f} MB), {large['sites']} sites {large['peak_mb']:.0f} MB "
        f"(tables {large['tables_mb']:.1f} MB): ratio {large['peak_mb'] / small['peak_mb']:.2f}"
    )
    run = _child("throughput", "96")
    print(
        f"throughput at {run['sites']} sites: simulate {run['sites'] / run['simulate_s']:.0f} "
        f"sites/s, map {run['sites'] / run['map_s']:.0f} sites/s: ratio "
        f"{run['simulate_s'] / run['map_s']:.2f} (goal >= 0.9)"
    )
    one, two = _child("cluster", "96", "1"), _child("cluster", "96", "2")
    print(
        f"LocalCluster at {one['sites']} sites: 1 process {one['seconds']:.1f} s, 2 processes "
        f"{two['seconds']:.1f} s: speed-up {one['seconds'] / two['seconds']:.2f} (goal >= 1.8)"
    )
    report_band_maps()


def report_band_maps() -> None:
    pairs = [
        (_child("band_map", "high", "10000"), _child("band_map", "broad", "10000"))
        for _ in range(BAND_PAIRS)
    ]
    times, memories = [], []
    for high, broad in pairs:
        times.append(broad["seconds"] / high["seconds"])
        memories.append((broad["peak_mb"] - broad["tables_mb"]) / high["peak_mb"])
        print(
            f"maps of {high['sites']} sites: high band {high['seconds']:.1f} s, peak RSS "
            f"{high['peak_mb']:.0f} MB; broad band {broad['seconds']:.1f} s, peak RSS "
            f"{broad['peak_mb']:.0f} MB of which tables {broad['tables_mb']:.0f} MB"
        )
    print(
        f"broadband map / high-frequency map time: {statistics.median(times):.2f} "
        f"(goal <= 1.3; median of {BAND_PAIRS} alternated pairs: "
        f"{', '.join(f'{t:.2f}' for t in times)}); peak memory beyond the tables: "
        f"{statistics.median(memories):.2f} (goal <= 1.2)"
    )


if __name__ == "__main__":
    # The short records of the memory runs end before the far sites' last waves: not measured.
    warnings.filterwarnings("ignore", "records of .* may end before", UserWarning)
    if len(sys.argv) == 1:
        main()
    else:
        kind, *numbers = sys.argv[1:]
        if kind == "band_map":
            result = band_map(numbers[0], int(numbers[1]))
        else:
            result = {
                "rss": rss,
                "rss_low": rss_low,
                "throughput": throughput,
                "cluster": cluster,
            }[kind](*(int(n) for n in numbers))
        print(json.dumps(result))
