"""Station runs on a thread pool over one shared ``Simulator``.

``Simulator.run_stations`` releases the interpreter lock for the whole simulation and a station's
record depends only on the simulator, the station and its seed, so batches of stations can run on
many threads at once and be put together into exactly the array one call would return.
"""

from __future__ import annotations

import math
import os
import time
import warnings
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait

import _varnett
import numpy as np

from . import _memory
from .measures.distances import km_per_degree, subfault_corners
from .progress import Progress
from .records import Records
from .scenario import Scenario, Segment, row_depths_km
from .stations import Stations

__all__ = [
    "default_workers",
    "last_arrival_s",
    "records_for",
    "require_memory",
    "run_stations",
    "stations_for",
    "warn_implausible",
]

#: Largest default batch of a local run: small enough that the progress bar moves and that
#: threads finish together, large enough that per-call overhead stays negligible. The other
#: default batches are multiples of it, larger where a batch costs more than a call: a cluster
#: task (:data:`varnett.dask.DEFAULT_BATCH_SIZE`) and a map's batch, which is also a chunk of
#: its fields file (:data:`varnett.maps.DEFAULT_BATCH_SIZE`).
MAX_DEFAULT_BATCH = 16
#: Memory of a simulated sample of one station: the float32 result of its three components and
#: the work storage of the running threads, as benchmarks/bench_memory.py measures it.
BYTES_PER_SAMPLE = 40
#: Batches per worker aimed at by the default batch size, so that uneven station costs even out.
BATCHES_PER_WORKER = 4


def default_workers() -> int:
    """Number of CPUs this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def _batch_size(n_station: int, workers: int) -> int:
    return max(1, min(MAX_DEFAULT_BATCH, math.ceil(n_station / (BATCHES_PER_WORKER * workers))))


def _check_positive(name: str, value: int | None) -> None:
    if value is not None and (isinstance(value, bool) or not isinstance(value, int) or value < 1):
        raise ValueError(f"{name} must be a positive integer, got {value!r}")


def run_stations(
    simulator: _varnett.Simulator,
    stations: Stations,
    *,
    workers: int | None = None,
    batch_size: int | None = None,
    progress: bool | None = None,
) -> np.ndarray:
    """Run a station table on a built ``Simulator`` in batches on a thread pool.

    Parameters
    ----------
    simulator : _varnett.Simulator
        Shared by all threads.
    stations : Stations
    workers : int, optional
        Number of threads (default: the CPUs available, :func:`default_workers`).
    batch_size : int, optional
        Stations per ``run_stations`` call (default: about four batches per worker, at most
        16 stations each).
    progress : bool or None, optional
        Progress bar on standard error: True always, False never, None (default) on a
        terminal once the run takes more than a second.

    Returns
    -------
    numpy.ndarray
        float32 ``(3, n_station, n_time)``, cm/s^2, identical bit for bit to
        ``simulator.run_stations(**stations.run_arguments())`` whatever the workers and batch
        size.
    """
    _check_positive("workers", workers)
    _check_positive("batch_size", batch_size)
    workers = workers or default_workers()
    n = len(stations)
    size = batch_size or _batch_size(n, workers)
    if n <= size:
        bar = Progress(n, progress)
        result = simulator.run_stations(**stations.run_arguments())
        bar.advance(n)
        bar.close()
        return result

    arguments = stations.run_arguments()
    bounds = [(start, min(start + size, n)) for start in range(0, n, size)]
    out: np.ndarray | None = None
    bar = Progress(n, progress, workers=workers)

    def run(start: int, stop: int) -> tuple[np.ndarray, float]:
        began = time.monotonic()
        batch = simulator.run_stations(**{k: v[start:stop] for k, v in arguments.items()})
        return batch, time.monotonic() - began

    with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="varnett") as pool:
        futures: dict[Future[tuple[np.ndarray, float]], tuple[int, int]] = {
            pool.submit(run, start, stop): (start, stop) for start, stop in bounds
        }
        pending = set(futures)
        try:
            while pending:
                # Each batch as it finishes, so that the bar moves; a failed batch raises here.
                finished, pending = wait(pending, return_when=FIRST_COMPLETED)
                for future in finished:
                    batch, busy_s = future.result()
                    start, stop = futures[future]
                    if out is None:
                        out = np.empty((batch.shape[0], n, batch.shape[2]), dtype=np.float32)
                    out[:, start:stop, :] = batch
                    bar.advance(stop - start, busy_s)
        except BaseException:
            for future in pending:
                future.cancel()
            raise
        finally:
            bar.close()
    assert out is not None  # n > size >= 1, so at least one batch ran
    return out


def require_memory(scenario: Scenario, stations: Stations) -> None:
    """Refuse a run whose records and work storage (:data:`BYTES_PER_SAMPLE`) exceed the memory
    available, naming the stations, the duration and the sample interval.

    Raises
    ------
    InputError
        Before anything is allocated.
    """
    record = scenario.record
    _memory.require(
        len(stations) * (record.duration_s / record.dt) * BYTES_PER_SAMPLE,
        f"records of {len(stations)} stations, {record.duration_s:g} s at {record.dt:g} s",
        "shorten [record] duration_s, lengthen dt or simulate fewer stations at once",
    )


def stations_for(scenario: Scenario, stations: Stations) -> Stations:
    """The stations with every unset kappa and Q exponent taken from the scenario's defaults."""
    defaults = scenario.station_defaults
    return stations.with_defaults(defaults.kappa_s, defaults.q_frequency_exponent)


#: Stress drop above which a scenario is warned about, bars: well above what earthquakes show
#: (tens to a few hundred bars).
IMPLAUSIBLE_STRESS_DROP_BARS = 1000.0
#: Path duration assumed in the estimate of the last arrival, per km of distance: above the
#: values of the common path-duration models.
PATH_DURATION_S_PER_KM = 0.1
#: Stations named in a warning; the rest are counted.
NAMED_STATIONS = 5


def warn_implausible(scenario: Scenario, stations: Stations) -> None:
    """Warn about values far outside practice and about records too short for their stations.

    The last wave at a station is estimated as the latest rupture time, plus the travel time
    from the farthest corner of the fault at the shear velocity of the layer holding the
    shallowest subfault centre, plus a path duration of :data:`PATH_DURATION_S_PER_KM` per km.
    """
    for number, segment in enumerate(scenario.segments, start=1):
        peak = float(np.max(segment.stress_drop_bars, initial=0.0))
        if peak > IMPLAUSIBLE_STRESS_DROP_BARS:
            warnings.warn(
                f"[[segment]] {number} has stress drops up to {peak:g} bars, far above the "
                f"tens to hundreds of bars of earthquakes; check the units (bars)",
                stacklevel=3,
            )
    if not len(stations) or not scenario.segments:
        return
    last_s = last_arrival_s(scenario, stations)
    late = np.flatnonzero(last_s > scenario.record.duration_s)
    if late.size:
        names = ", ".join(stations.name[k] for k in late[:NAMED_STATIONS])
        more = f" and {late.size - NAMED_STATIONS} more" if late.size > NAMED_STATIONS else ""
        warnings.warn(
            f"records of {scenario.record.duration_s:g} s may end before the last waves arrive "
            f"at {names}{more} (estimated up to {float(last_s[late].max()):.0f} s); lengthen "
            "[record] duration_s",
            stacklevel=3,
        )


def last_arrival_s(scenario: Scenario, stations: Stations) -> np.ndarray:
    """A generous estimate of the time the last wave reaches each station, s: the latest
    rupture time, plus the travel from the fault's farthest corner at the shear velocity of the
    layer holding the shallowest subfault centre, plus a path duration."""
    model = scenario.velocity_model
    base_km = np.cumsum(np.asarray(model.thickness_km, dtype=np.float64))
    # The waves leave from the subfaults' centres: a soil layer thinner than the top row of
    # subfaults holds no source, and its slow shear waves do not carry them to far stations.
    top_km = min(_shallowest_centre_km(segment) for segment in scenario.segments)
    layer = min(int(np.searchsorted(base_km, top_km, side="right")), len(base_km) - 1)
    vs = float(model.vsh_km_s[layer])
    far_km = np.zeros(len(stations))
    latest_s = 0.0
    for segment in scenario.segments:
        corners = [c[[0, 0, -1, -1], [0, -1, 0, -1]] for c in subfault_corners(segment)]
        far_km = np.maximum(far_km, farthest_km(stations, *corners))
        latest_s = max(latest_s, float(np.max(segment.rupture_time_s, initial=0.0)))
    return latest_s + far_km / vs + PATH_DURATION_S_PER_KM * far_km


def _shallowest_centre_km(segment: Segment) -> float:
    """Depth of the centres of a segment's top row of subfaults, km."""
    return float(
        row_depths_km(segment.top_depth_km, segment.dip_deg, segment.subfault_width_km, 1)[0]
    )


def farthest_km(
    stations: Stations, latitude: np.ndarray, longitude: np.ndarray, depth: np.ndarray
) -> np.ndarray:
    """Distance from each station to the farthest of the given points, km (flat local map)."""
    east_km, north_km = km_per_degree(float(np.mean(latitude)))
    lat = stations.latitude_deg.astype(np.float64)[:, None]
    lon = stations.longitude_deg.astype(np.float64)[:, None]
    east = (lon - longitude[None, :]) * east_km
    north = (lat - latitude[None, :]) * north_km
    return np.sqrt(east**2 + north**2 + depth[None, :] ** 2).max(axis=1)


def records_for(scenario: Scenario, stations: Stations, acceleration: np.ndarray) -> Records:
    """Records of a run, with the sample interval the simulation used (single precision)."""
    return Records(
        acceleration=acceleration,
        dt_s=float(np.float32(scenario.record.dt)),
        stations=stations,
        scenario=scenario,
    )
