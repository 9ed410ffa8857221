"""Station tables at scale: reading, selecting and loading grow linearly with the stations.

Writes tables of 10,000 and 100,000 stations, then times reading the CSV, selecting every tenth
station by name, slicing, and saving and loading records of one sample per station; prints the
time per station of each and the ratio of the large table's to the small one's (about 1 when
linear; a quadratic step would show as 10).

    python benchmarks/bench_stations.py
"""

import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from varnett import Records, Stations, read_stations, write_stations

SIZES = (10_000, 100_000)


def table(n: int) -> Stations:
    rng = np.random.default_rng(n)
    return Stations(
        name=tuple(f"ST{k:07d}" for k in range(n)),
        latitude_deg=rng.uniform(-60, 60, n),
        longitude_deg=rng.uniform(-180, 180, n),
    )


def seconds(action) -> float:
    """Fastest of three runs of ``action``, s."""
    best = float("inf")
    for _ in range(3):
        started = time.perf_counter()
        action()
        best = min(best, time.perf_counter() - started)
    return best


def per_station_us(n: int, folder: Path) -> dict[str, float]:
    stations = table(n)
    csv, npz = folder / f"{n}.csv", folder / f"{n}.npz"
    write_stations(stations, csv)
    records = Records(np.zeros((3, n, 1), np.float32), 0.01, stations)
    picks = list(stations.name[::10])
    times = {
        "read CSV": seconds(lambda: read_stations(csv)),
        "select by name": seconds(lambda: stations.select(picks)),
        "slice": seconds(lambda: stations[1:]),
        "save records": seconds(lambda: records.save(npz)),
        "load records": seconds(lambda: Records.load(npz)),
    }
    return {step: 1e6 * t / n for step, t in times.items()}


def main() -> int:
    with tempfile.TemporaryDirectory() as folder:
        small, large = (per_station_us(n, Path(folder)) for n in SIZES)
    print(f"station tables: us per station at {SIZES[0]} and {SIZES[1]} stations, and the ratio")
    for step in small:
        print(
            f"  {step:16s} {small[step]:8.2f} {large[step]:8.2f}  {large[step] / small[step]:5.2f}"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
