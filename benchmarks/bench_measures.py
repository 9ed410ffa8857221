"""Cost of the intensity measures of a station against the cost of simulating it.

The benchmark scenario's shape (one 30 km x 15 km segment in 1 km subfaults, rays 1 and 2, 60 s at
0.01 s), stations from 5 to 100 km. For each station, on one thread: its simulation, and all its
measures as a run reports them: RotD50 at the 21 standard periods (with PSA of each horizontal),
the Konno-Ohmachi smoothed EAS, the Arias intensity and the D5-75 and D5-95 durations of every
component, and the distances Rrup, Rjb, Rx and Ry0. Other load on the machine only slows a
measurement down, so each figure is the fastest of several rounds.

Usage: python benchmarks/bench_measures.py [stations]   (default 8)
"""

from __future__ import annotations

import sys
import time

import numpy as np
from varnett import (
    STANDARD_PERIODS_S,
    PathSettings,
    Records,
    RecordSettings,
    Scenario,
    Segment,
    SiteSettings,
    SourceSettings,
    Stations,
    VelocityModel,
)

ROUNDS = 5


def scenario() -> Scenario:
    rows, columns = 15, 30
    rng = np.random.default_rng(12345)
    i, j = np.meshgrid(np.arange(columns) + 0.5, np.arange(rows) + 0.5)
    taper = np.sin(np.pi * i / columns) * np.sin(np.pi * j / rows)
    segment = Segment(
        longitude_deg=-118.0,
        latitude_deg=34.0,
        strike_deg=300.0,
        dip_deg=45.0,
        rake_deg=90.0,
        top_depth_km=1.0,
        subfault_length_km=1.0,
        subfault_width_km=1.0,
        hypocentre_along_strike_km=15.0,
        hypocentre_down_dip_km=10.0,
        slip=60 + 200 * taper * rng.random((rows, columns)),
        rise_time_s=np.full((rows, columns), 1.5),
        rupture_time_s=np.hypot(i - 15, j - 10) / 2.8,
        stress_drop_bars=np.full((rows, columns), 50.0),
    )
    return Scenario(
        source=SourceSettings(1.8, 0.5, 0.8, 0.6, 1.2, 0.1),
        path=PathSettings(rayset=(1, 2), path_duration_model=0),
        site=SiteSettings(fmax_hz=20.0),
        record=RecordSettings(duration_s=60.0, dt=0.01),
        velocity_model=VelocityModel.from_layers(
            [
                (0.5, 2.5, 1.2, 2.1, 100, 50),
                (1.5, 4.0, 2.1, 2.3, 200, 100),
                (3.0, 5.5, 3.2, 2.6, 400, 200),
                (10.0, 6.2, 3.6, 2.8, 600, 300),
                (17.0, 6.6, 3.8, 2.9, 700, 350),
                (0.0, 7.8, 4.5, 3.3, 1000, 500),
            ],
            vs_moho_km_s=4.4,
        ),
        segments=(segment,),
        name="benchmark",
    )


def stations(n: int) -> Stations:
    distance = np.linspace(5.0, 100.0, n) / 111.0
    azimuth = np.deg2rad(137.5 * np.arange(n))
    return Stations(
        name=tuple(f"B{k:03d}" for k in range(n)),
        latitude_deg=34.0 + distance * np.cos(azimuth),
        longitude_deg=-118.0 + distance * np.sin(azimuth) / np.cos(np.deg2rad(34)),
        seed=np.arange(n, dtype=np.uint64),
    )


def all_measures(records: Records) -> None:
    records.rotd(STANDARD_PERIODS_S)
    records.eas()
    records.arias_intensity()
    records.significant_duration(0.05, 0.75)
    records.significant_duration(0.05, 0.95)
    records.distances()


def fastest(action: object) -> float:
    best = np.inf
    for _ in range(ROUNDS):
        start = time.perf_counter()
        action()  # type: ignore[operator]
        best = min(best, time.perf_counter() - start)
    return best


def main(n_station: int) -> None:
    scene = scenario()
    simulator = scene.to_simulator()
    table = stations(n_station)
    simulate_s = measure_s = 0.0
    for k in range(n_station):
        one = table[k : k + 1]
        arguments = one.run_arguments()
        acceleration = simulator.run_stations(**arguments)
        records = Records(acceleration, float(np.float32(scene.record.dt)), one, scenario=scene)
        all_measures(records)  # the first call builds the cached smoothing window
        simulate_s += fastest(lambda: simulator.run_stations(**arguments))  # noqa: B023
        measure_s += fastest(lambda: all_measures(records))  # noqa: B023
    simulate_ms = 1e3 * simulate_s / n_station
    measure_ms = 1e3 * measure_s / n_station
    print(
        f"measures of one station (RotD50 at {len(STANDARD_PERIODS_S)} periods, EAS, durations, "
        f"distances): {measure_ms:.1f} ms against {simulate_ms:.1f} ms to simulate it "
        f"({100.0 * measure_ms / simulate_ms:.1f} %), one thread, mean of {n_station} stations"
    )


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 8)
