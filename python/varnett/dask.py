"""Distributed runs: the stations of a scenario as a Dask array, chunked by station batch.

A ``Simulator`` cannot be pickled, on purpose: it is rebuilt, never shipped. Each task carries
the picklable :class:`~varnett.scenario.Scenario` (sent to each worker once, as one shared
graph input) and a token naming it; every worker process builds one ``Simulator`` per scenario
on first use and keeps it for later batches, shared by the worker's threads. Numbers are
identical to a local run, because a station's record depends only on the scenario, the station
and its seed.

Needs the ``dask`` extra: ``pip install 'varnett[dask]'``.

Examples
--------
>>> from dask.distributed import Client, LocalCluster  # doctest: +SKIP
>>> client = Client(LocalCluster(n_workers=4, processes=True))  # doctest: +SKIP
>>> acceleration = varnett.dask.simulate(scenario, stations, batch_size=32)  # doctest: +SKIP
>>> peak = abs(acceleration).max(axis=2).compute()  # doctest: +SKIP
"""

from __future__ import annotations

import threading
from collections import OrderedDict

import _varnett
import numpy as np

from .bands import band_fmax_hz, broadband_batch
from .lowfreq import LowFrequencyRun, SlipRatePoints, prepare
from .lowfreq import n_time as record_samples
from .scenario import Scenario
from .simulation import MAX_DEFAULT_BATCH, stations_for
from .stations import Stations

try:
    import dask
    import dask.array as da
    from dask.base import tokenize
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError("varnett.dask needs Dask: pip install 'varnett[dask]'") from error

__all__ = ["DEFAULT_BATCH_SIZE", "simulate"]

#: Stations per chunk by default, twice a local batch: a few seconds of work per task for
#: scenarios of a few hundred subfaults, so that the scheduling and transfer of a task stay small.
DEFAULT_BATCH_SIZE = 2 * MAX_DEFAULT_BATCH
#: Simulators kept per worker process: enough for a handful of scenarios run side by side,
#: few enough that memory does not grow with every scenario ever seen.
CACHED_SIMULATORS = 4

_cache: OrderedDict[str, _varnett.Simulator] = OrderedDict()
_cache_lock = threading.Lock()
#: Low-frequency runs (point sources and Green's function tables) kept per worker process: the
#: tables are the large part, computed once per worker and scenario.
CACHED_LOW_RUNS = 2
_low_cache: OrderedDict[tuple[str, float, float], LowFrequencyRun] = OrderedDict()
_low_lock = threading.Lock()


def simulator_for(token: str, scenario: Scenario) -> _varnett.Simulator:
    """The ``Simulator`` of a scenario in this process, built on first use.

    Parameters
    ----------
    token : str
        A name for the scenario's contents (Dask's ``tokenize``); equal tokens share one
        simulator.
    scenario : Scenario
    """
    with _cache_lock:
        simulator = _cache.get(token)
        if simulator is None:
            simulator = scenario.to_simulator()
            _cache[token] = simulator
            while len(_cache) > CACHED_SIMULATORS:
                _cache.popitem(last=False)
        else:
            _cache.move_to_end(token)
        return simulator


def _run_batch(token: str, scenario: Scenario, stations: Stations) -> np.ndarray:
    return simulator_for(token, scenario).run_stations(**stations.run_arguments())


def low_run_for(
    token: str,
    scenario: Scenario,
    fmax_hz: float,
    max_distance_km: float,
    slip_rates: SlipRatePoints | None = None,
) -> LowFrequencyRun:
    """The low-frequency run of a scenario in this process, its tables computed on first use.

    The tables depend on the scenario, ``fmax_hz`` and the farthest distance of the whole
    station table (fixed on the client), so every worker computes the same tables and the
    records equal a local run's. ``token`` names the scenario and its ``slip_rates`` together.
    """
    key = (token, float(fmax_hz), float(max_distance_km))
    with _low_lock:
        run = _low_cache.get(key)
        if run is None:
            run = LowFrequencyRun(scenario, fmax_hz, max_distance_km, slip_rates=slip_rates)
            _low_cache[key] = run
            while len(_low_cache) > CACHED_LOW_RUNS:
                _low_cache.popitem(last=False)
        else:
            _low_cache.move_to_end(key)
        return run


def _run_low_batch(
    token: str,
    source: tuple[Scenario, SlipRatePoints | None],
    fmax_hz: float,
    max_distance_km: float,
    stations: Stations,
) -> np.ndarray:
    scenario, slip_rates = source
    run = low_run_for(token, scenario, fmax_hz, max_distance_km, slip_rates)
    return run.records(stations, workers=1)


def _run_broad_batch(
    token: str,
    source: tuple[Scenario, SlipRatePoints | None],
    fmax_hz: float,
    max_distance_km: float,
    crossover_hz: float,
    stations: Stations,
) -> np.ndarray:
    scenario = source[0]
    high = _run_batch(token, scenario, stations)
    low = _run_low_batch(token, source, fmax_hz, max_distance_km, stations)
    return broadband_batch(scenario, stations, high, low, crossover_hz).acceleration


def simulate(
    scenario: Scenario,
    stations: Stations,
    *,
    batch_size: int = DEFAULT_BATCH_SIZE,
    realizations: int = 1,
    band: str = "high",
    fmax_hz: float | None = None,
    crossover_hz: float = 1.0,
    slip_rates: SlipRatePoints | None = None,
) -> da.Array:
    """The accelerations of a station table as a lazy Dask array.

    Computing it with a ``dask.distributed`` client runs the batches on the cluster's
    workers; without a client, Dask's default scheduler runs them locally.

    Parameters
    ----------
    scenario : Scenario
    stations : Stations
    batch_size : int, optional
        Stations per chunk (default :data:`DEFAULT_BATCH_SIZE`).
    realizations : int, optional
        Independent records per station (default 1): the rows of
        ``stations.with_realizations(realizations)``, as in :func:`varnett.simulate`; the
        stochastic high band only.
    band : {"high", "low", "broad"}, optional
        The stochastic high-frequency records (default), the low-frequency records of
        :func:`varnett.simulate_lowfreq` up to ``fmax_hz``, whose Green's function tables each
        worker process computes once and keeps for its batches, or both merged at
        ``crossover_hz`` as by :func:`varnett.simulate_broadband`.
    fmax_hz : float, optional
        Highest frequency of the low band, Hz (default 1 for the low band, 1.5 times the
        crossover for the broad band).
    crossover_hz : float, optional
        Crossover of the broad band, Hz (default 1).
    slip_rates : optional
        The points of a kinematic rupture file with their slip-rate functions, as in
        :func:`varnett.simulate`: the low band's subfaults holding points take their functions.

    Returns
    -------
    dask.array.Array
        float32 ``(3, n_station, n_time)``, cm/s^2, chunked ``(3, batch_size, n_time)``;
        computed, it equals the local run bit for bit.

    Raises
    ------
    ValueError, TypeError, OverflowError
        The module's error for an invalid scenario: a ``Simulator`` is built here once, on the
        client, to check the scenario and learn the record length before any task is sent.
    """
    if isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size < 1:
        raise ValueError(f"batch_size must be a positive integer, got {batch_size!r}")
    fmax = band_fmax_hz(band, fmax_hz, crossover_hz, realizations)
    token = tokenize(scenario, slip_rates)
    if fmax is not None:
        crossover = crossover_hz if band == "broad" else None
        source = (scenario, slip_rates)
        return _simulate_low(source, stations, token, batch_size, fmax, crossover)
    stations = stations_for(scenario, stations).with_realizations(realizations)
    probe = simulator_for(token, scenario).run_stations(**stations[:0].run_arguments())
    n_component, _, n_time = probe.shape
    shared_scenario = dask.delayed(scenario, pure=True)
    chunks = []
    for start in range(0, len(stations), batch_size):
        batch = stations[start : start + batch_size]
        task = dask.delayed(_run_batch, pure=True)(token, shared_scenario, batch)
        chunks.append(da.from_delayed(task, (n_component, len(batch), n_time), dtype=np.float32))
    if not chunks:
        return da.from_array(probe, chunks=probe.shape)
    return da.concatenate(chunks, axis=1)


def _simulate_low(
    source: tuple[Scenario, SlipRatePoints | None],
    stations: Stations,
    token: str,
    batch_size: int,
    fmax_hz: float,
    crossover_hz: float | None,
) -> da.Array:
    """The low band, or with a crossover the broad band, as a lazy array."""
    scenario, slip_rates = source
    stations, far = prepare(scenario, stations, fmax_hz, slip_rates)
    if crossover_hz is not None:  # the high band's checks too, on the client
        simulator_for(token, scenario)
    n_time = record_samples(scenario)
    shared_source = dask.delayed(source, pure=True)
    chunks = []
    for start in range(0, len(stations), batch_size):
        batch = stations[start : start + batch_size]
        if crossover_hz is None:
            task = dask.delayed(_run_low_batch, pure=True)(
                token, shared_source, fmax_hz, far, batch
            )
        else:
            task = dask.delayed(_run_broad_batch, pure=True)(
                token, shared_source, fmax_hz, far, crossover_hz, batch
            )
        chunks.append(da.from_delayed(task, (3, len(batch), n_time), dtype=np.float32))
    if not chunks:
        return da.zeros((3, 0, n_time), dtype=np.float32)
    return da.concatenate(chunks, axis=1)
