"""Scenario maps: intensity fields at many sites, in memory bounded by the batch, not the map.

Sites are simulated in batches; each batch's records are measured at once and dropped, so a
run holds the waveforms of only the batches in flight (a few per worker) and the measures of
every site (a few numbers each). Batches run on a thread pool sharing one ``Simulator``, or, with
a ``dask.distributed`` client, one task per batch on the cluster's workers, each of which builds
the ``Simulator`` once and keeps it (:func:`varnett.dask.simulator_for`). A task returns only the
batch's measures. Maps of the low band or of broadband records also share one set of Green's
function tables: computed once before the first batch, or once per cluster worker
(:func:`varnett.dask.low_run_for`), so a map holds the tables and the batches in flight. The
low band takes the slip-rate functions of a kinematic rupture file where they are given, and
sites with a Vs30 get the BSSA14 site terms of :meth:`Records.with_site_terms` before they are
measured. A site's values depend only on the scenario (with its slip rates), the site, its seed
and the measures asked for, so a map is the same bit for bit whatever the batches, threads or
workers, and equal to the measures of :func:`varnett.simulate` at the same sites.

With a zarr destination, batches are written as they finish into a partial store; a run
stopped half way resumes from the batches written (see :mod:`varnett.io.fields`).

Needs the ``maps`` extra (``pip install 'varnett[maps]'``), and the ``dask`` extra for clusters.
"""

from __future__ import annotations

import dataclasses
import hashlib
import math
import pickle
import threading
import time
from collections.abc import Iterator, Sequence
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from dataclasses import dataclass
from typing import Any

import _varnett
import numpy as np

from .bands import band_fmax_hz, broadband_batch, low_frequency_run
from .io.base import StrPath, quoted
from .io.fields import (
    PartialStore,
    fields_kind,
    refuse_linked_store,
    write_fields,
    xarray_module,
)
from .io.scenario_toml import scenario_to_toml
from .io.sites_csv import MAX_SITES, Sites
from .lowfreq import LowFrequencyRun, SlipRatePoints, prepare
from .measures.distances import km_per_degree
from .measures.field_measures import FieldMeasures, parse_measures
from .progress import Progress, announce
from .records import Records
from .scenario import Scenario
from .simulation import (
    MAX_DEFAULT_BATCH,
    default_workers,
    records_for,
    stations_for,
    warn_implausible,
)
from .stations import Stations

__all__ = ["DEFAULT_BATCH_SIZE", "grid_shape", "grid_sites", "map_fields", "parse_grid"]

#: Largest number of sites per batch by default, four local batches: enough work per call that
#: scheduling costs little, and a zarr chunk per batch of a sensible size.
DEFAULT_BATCH_SIZE = 4 * MAX_DEFAULT_BATCH
#: Batches in flight per worker thread: enough to keep every thread busy, few enough that the
#: waveforms held stay small.
IN_FLIGHT_PER_WORKER = 2


def parse_grid(text: str) -> tuple[float, float, float, float, float]:
    """Read ``LON0,LON1,LAT0,LAT1,SPACING_KM`` and check it (see :func:`grid_sites`).

    Raises
    ------
    ValueError
        For a wrong count of numbers, a value that is not a number, inverted or out-of-range
        bounds, a spacing that is not positive, or more than :data:`MAX_SITES` sites.
    """
    parts = [p.strip() for p in text.split(",")]
    if len(parts) != 5:
        raise ValueError(
            f"grid {quoted(text)}: expected five numbers LON0,LON1,LAT0,LAT1,SPACING_KM"
        )
    values = []
    for label, part in zip(("LON0", "LON1", "LAT0", "LAT1", "SPACING_KM"), parts):
        try:
            value = float(part)
        except ValueError:
            raise ValueError(f"grid: {label} {quoted(part)} is not a number") from None
        if not math.isfinite(value):
            raise ValueError(f"grid: {label} {quoted(part)} is not a finite number")
        values.append(value)
    lon0, lon1, lat0, lat1, spacing = values
    grid_shape(lon0, lon1, lat0, lat1, spacing)
    return lon0, lon1, lat0, lat1, spacing


def grid_shape(
    lon0: float, lon1: float, lat0: float, lat1: float, spacing_km: float
) -> tuple[np.ndarray, np.ndarray]:
    """The longitudes and latitudes of a grid, checked before anything is built.

    The spacing is exact north-south and, east-west, at the grid's middle latitude; both
    bounds are included when the spacing divides the extent.

    Raises
    ------
    ValueError
        As :func:`parse_grid`.
    """
    if not (-180.0 <= lon0 <= 180.0 and -180.0 <= lon1 <= 180.0):
        raise ValueError(f"grid: longitudes {lon0:g} and {lon1:g} must be within [-180, 180]")
    if not (-90.0 <= lat0 <= 90.0 and -90.0 <= lat1 <= 90.0):
        raise ValueError(f"grid: latitudes {lat0:g} and {lat1:g} must be within [-90, 90]")
    if not lon0 < lon1:
        raise ValueError(f"grid: LON0 {lon0:g} must be less than LON1 {lon1:g}")
    if not lat0 < lat1:
        raise ValueError(f"grid: LAT0 {lat0:g} must be less than LAT1 {lat1:g}")
    if not (spacing_km > 0 and math.isfinite(spacing_km)):
        raise ValueError(f"grid: SPACING_KM {spacing_km:g} must be a positive number of km")
    east_km, north_km = km_per_degree(0.5 * (lat0 + lat1))
    n_lon = math.floor((lon1 - lon0) * east_km / spacing_km * (1 + 1e-12)) + 1
    n_lat = math.floor((lat1 - lat0) * north_km / spacing_km * (1 + 1e-12)) + 1
    if n_lon * n_lat > MAX_SITES:
        raise ValueError(
            f"grid: {n_lon} x {n_lat} = {n_lon * n_lat:.3g} sites at {spacing_km:g} km, more "
            f"than the {MAX_SITES:.0e} a map may have; widen the spacing or split the region"
        )
    longitudes = lon0 + np.arange(n_lon) * (spacing_km / east_km)
    latitudes = lat0 + np.arange(n_lat) * (spacing_km / north_km)
    return longitudes, latitudes


def grid_sites(lon0: float, lon1: float, lat0: float, lat1: float, spacing_km: float) -> Sites:
    """The sites of a regular grid, row by row from the south-west corner.

    A site is named by its coordinates to five decimals (``lon-117.50000lat35.70000``), so its seed,
    derived from the name, is the same in every grid that holds the point.

    Raises
    ------
    ValueError
        As :func:`parse_grid`.
    """
    longitudes, latitudes = grid_shape(lon0, lon1, lat0, lat1, spacing_km)
    lon, lat = np.meshgrid(longitudes, latitudes)
    lon, lat = lon.ravel(), lat.ravel()
    names = tuple(f"lon{x:.5f}lat{y:.5f}" for x, y in zip(lon.tolist(), lat.tolist()))
    return Sites(Stations(name=names, latitude_deg=lat, longitude_deg=lon))


def _batch_size(n_site: int, workers: int) -> int:
    return max(1, min(DEFAULT_BATCH_SIZE, math.ceil(n_site / (4 * workers))))


@dataclass(frozen=True)
class Band:
    """The records a map measures: ``name`` as in :data:`varnett.bands.BANDS`; for the low
    and broad bands the low band's ``fmax_hz`` and the farthest source-to-site distance its
    tables cover; for the broad band the ``crossover_hz``."""

    name: str = "high"
    fmax_hz: float | None = None
    max_distance_km: float = 0.0
    crossover_hz: float | None = None


HIGH_BAND = Band()


def batch_records(
    simulator: _varnett.Simulator | None,
    low_run: LowFrequencyRun | None,
    scenario: Scenario,
    stations: Stations,
    crossover_hz: float | None,
) -> Records:
    """Records of a batch: the high band (no ``low_run``), the low band (no ``simulator``) or
    both, merged at ``crossover_hz``."""
    high = None if simulator is None else simulator.run_stations(**stations.run_arguments())
    if low_run is None:
        assert high is not None, "a batch runs at least one band"
        return records_for(scenario, stations, high)
    low = low_run.records(stations, workers=1)
    if high is None:
        return records_for(scenario, stations, low)
    assert crossover_hz is not None, "the broad band merges its two bands at a crossover"
    return broadband_batch(scenario, stations, high, low, crossover_hz)


def with_site_terms(records: Records, reference_vs30_m_s: float) -> Records:
    """The records scaled from ``reference_vs30_m_s`` to the Vs30 of each site that has one
    (:meth:`Records.with_site_terms`); sites without one keep the crust's motion."""
    known = np.flatnonzero(np.isfinite(records.stations.vs30_m_s))
    acceleration = np.array(records.acceleration)
    scaled = records.select(known).with_site_terms(reference_vs30_m_s=reference_vs30_m_s)
    acceleration[:, known] = scaled.acceleration
    return dataclasses.replace(records, acceleration=acceleration)


def measure_batch(
    simulator: _varnett.Simulator | None,
    scenario: Scenario,
    stations: Stations,
    realizations: int,
    chosen: FieldMeasures,
    low_run: LowFrequencyRun | None = None,
    crossover_hz: float | None = None,
    site_terms_from_vs30_m_s: float | None = None,
) -> dict[str, np.ndarray]:
    """Simulate a batch of sites and return only its measures, with site terms from the
    crust's Vs30 ``site_terms_from_vs30_m_s`` to each site's when it is given.

    Returns
    -------
    dict of str to numpy.ndarray
        float64 ``(n_site, n_realization, n_component)`` per measure.
    """
    rows = stations.with_realizations(realizations)
    records = batch_records(simulator, low_run, scenario, rows, crossover_hz)
    if site_terms_from_vs30_m_s is not None:
        records = with_site_terms(records, site_terms_from_vs30_m_s)
    values = records.field_measures(chosen)
    del records
    n = len(stations)
    return {
        name: np.ascontiguousarray(v.reshape(v.shape[0], n, realizations).transpose(1, 2, 0))
        for name, v in values.items()
    }


def _measure_remote(
    token: str,
    source: tuple[Scenario, SlipRatePoints | None],
    stations: Stations,
    realizations: int,
    chosen: FieldMeasures,
    band: Band,
    site_terms_from_vs30_m_s: float | None,
) -> dict[str, np.ndarray]:
    """A cluster task: the measures of one batch, on the worker's cached ``Simulator`` and
    low-frequency tables."""
    from .dask import low_run_for, simulator_for

    scenario, slip_rates = source
    simulator = None if band.name == "low" else simulator_for(token, scenario)
    low_run = (
        None
        if band.fmax_hz is None
        else low_run_for(token, scenario, band.fmax_hz, band.max_distance_km, slip_rates)
    )
    return measure_batch(
        simulator,
        scenario,
        stations,
        realizations,
        chosen,
        low_run,
        band.crossover_hz,
        site_terms_from_vs30_m_s,
    )


def _identity(value: object) -> object:
    return value


def _run_key(
    scenario: Scenario,
    slip_rates: SlipRatePoints | None,
    stations: Stations,
    realizations: int,
    chosen: FieldMeasures,
    size: int,
    band: Band,
    site_terms_from_vs30_m_s: float | None,
) -> str:
    digest = hashlib.blake2b(digest_size=16)
    digest.update(scenario_to_toml(scenario).encode("utf-8"))
    if slip_rates is not None:
        for value in vars(slip_rates).values():
            for array in value if isinstance(value, tuple) else (value,):
                digest.update(repr(np.shape(array)).encode("ascii"))
                digest.update(np.ascontiguousarray(array).tobytes())
    for column in (*stations.run_arguments().values(), stations.vs30_m_s):
        digest.update(np.ascontiguousarray(column).tobytes())
    digest.update("\0".join(stations.name).encode("utf-8"))
    digest.update(
        pickle.dumps(
            (
                realizations,
                chosen.names,
                chosen.components,
                size,
                band,
                site_terms_from_vs30_m_s,
            )
        )
    )
    return digest.hexdigest()


def map_fields(
    scenario: Scenario,
    sites: Sites | Stations,
    *,
    measures: str | Sequence[str] | FieldMeasures = (),
    realizations: int = 1,
    workers: int | None = None,
    batch_size: int | None = None,
    client: Any = None,
    out: StrPath | None = None,
    progress: bool | None = None,
    source: str = "",
    band: str = "high",
    fmax_hz: float | None = None,
    crossover_hz: float = 1.0,
    slip_rates: SlipRatePoints | None = None,
    site_terms: bool | None = None,
) -> Any:
    """Intensity fields of a scenario at many sites, as an ``xarray.Dataset``.

    Parameters
    ----------
    scenario : Scenario
    sites : Sites or Stations
        From :func:`varnett.io.read_sites`, :func:`grid_sites` or a station table.
    measures : str, sequence of str or FieldMeasures, optional
        Measure and convention names, e.g. ``["PGA", "PGV", "SA(0.2)", "RotD50"]`` or
        ``"PGA,PGV,SA(0.2),RotD50"`` (default
        PGA, PGV, SA(0.3), SA(1.0), SA(3.0) as RotD50; see :mod:`varnett.measures.field_measures`).
    realizations : int, optional
        Independent records per site (default 1), seeded as in :func:`varnett.simulate`.
    workers : int, optional
        Threads on this machine (default: the CPUs available); unused with ``client``.
    batch_size : int, optional
        Sites per batch (default: about four batches per worker, at most
        :data:`DEFAULT_BATCH_SIZE`, or those of the interrupted run being resumed). Results do
        not depend on it.
    client : distributed.Client, optional
        Run one task per batch on this cluster instead of local threads.
    out : path-like, optional
        Also write the Dataset to this ``.nc`` or ``.zarr`` path (whole or not at all); a zarr
        run resumes from the batches an interrupted run of the same map wrote.
    progress : bool or None, optional
        Progress bar on standard error (default: on a terminal, for runs over a second).
    source : str, optional
        Where the sites came from, kept in the provenance.
    band : {"high", "low", "broad"}, optional
        Measure the stochastic high-frequency records (default), the low-frequency records of
        :func:`varnett.simulate_lowfreq` up to ``fmax_hz``, or both merged at ``crossover_hz``
        as by :func:`varnett.simulate_broadband`. The low band has one realisation.
    fmax_hz : float, optional
        Highest frequency of the low band, Hz (default 1 for the low band, 1.5 times the
        crossover for the broad band).
    crossover_hz : float, optional
        Crossover of the broad band, Hz (default 1).
    slip_rates : optional
        The points of a kinematic rupture file with their slip-rate functions, for the low
        band, as in :func:`varnett.simulate`.
    site_terms : bool, optional
        Scale every site's records from the Vs30 of the scenario's crust to the site's own
        ``vs30`` by the BSSA14 site terms of :meth:`Records.with_site_terms` before measuring
        them (sites without a Vs30 keep the crust's motion). Default: when the sites give a
        Vs30. The Dataset's ``site_terms`` attribute says whether they were applied, and
        ``site_terms_reference_vs30_m_s`` from which Vs30.

    Returns
    -------
    xarray.Dataset
        Dimensions ``site``, ``realization``, ``component``; see :mod:`varnett.io.fields`.

    Raises
    ------
    ValueError
        For an unknown measure, a bad count, an invalid scenario, too many sites, a band
        the low-frequency method cannot carry, or site terms for sites without a Vs30 or a
        crust without one (before any work).
    ImportError
        Without xarray (the ``maps`` extra).
    """
    xarray = xarray_module()
    if isinstance(sites, Stations):
        known = bool(np.isfinite(sites.vs30_m_s).any())
        sites = Sites(sites, sites.vs30_m_s if known else None)
    chosen = measures if isinstance(measures, FieldMeasures) else parse_measures(measures)
    for label, value in (
        ("realizations", realizations),
        ("workers", workers),
        ("batch_size", batch_size),
    ):
        if value is not None and (
            isinstance(value, bool) or not isinstance(value, int) or value < 1
        ):
            raise ValueError(f"{label} must be a positive integer, got {value!r}")
    n = len(sites)
    if n > MAX_SITES:
        raise ValueError(f"{n} sites, more than the {MAX_SITES} a map may have")
    if out is not None:
        refuse_linked_store(out)
    low_fmax_hz = band_fmax_hz(band, fmax_hz, crossover_hz, realizations)
    reference_vs30 = _site_terms_reference(scenario, sites, site_terms)
    stations = stations_for(scenario, sites.stations)
    chosen_band = HIGH_BAND
    if low_fmax_hz is not None:
        stations, far = prepare(scenario, stations, low_fmax_hz, slip_rates)
        chosen_band = Band(band, low_fmax_hz, far, crossover_hz if band == "broad" else None)
    # Built here even for a cluster: an invalid scenario fails before any task is sent.
    simulator = scenario.to_simulator()
    warn_implausible(scenario, stations)
    threads = workers or default_workers()
    if client is not None:
        threads = max(1, sum(client.nthreads().values()))
    size = batch_size or _batch_size(n, threads)
    if batch_size is None and out is not None and fields_kind(out) == "zarr":
        # Resuming: the batches of the interrupted run, whatever the workers now.
        size = PartialStore.earlier_batch_size(out) or size
    n_component = len(chosen.components)
    shapes: dict[str, tuple[int, ...]] = {
        name: (n, realizations, n_component) for name in chosen.names
    }
    values = {name: np.full(shape, np.nan) for name, shape in shapes.items()}
    bounds = [(start, min(start + size, n)) for start in range(0, n, size)]

    store = None
    done: set[int] = set()
    if out is not None and fields_kind(out) == "zarr":
        key = _run_key(
            scenario,
            slip_rates,
            stations,
            realizations,
            chosen,
            size,
            chosen_band,
            reference_vs30,
        )
        store = PartialStore(out, key, shapes, size)
        earlier = store.verified(bounds)
        done = set(earlier)
        for index, blocks in earlier.items():
            start, stop = bounds[index]
            for name, block in blocks.items():
                values[name][start:stop] = block

    todo = [i for i in range(len(bounds)) if i not in done]
    low_run = None
    if client is None and todo and chosen_band.fmax_hz is not None:
        low_run = low_frequency_run(
            scenario,
            chosen_band.fmax_hz,
            chosen_band.max_distance_km,
            threads,
            progress,
            slip_rates,
        )
    already = sum(bounds[i][1] - bounds[i][0] for i in done)
    bar = Progress(n, progress, label="mapping", done=already, workers=threads)

    def keep(index: int, result: dict[str, np.ndarray], busy_s: float | None = None) -> None:
        start, stop = bounds[index]
        for name in chosen.names:
            values[name][start:stop] = result[name]
        if store is not None:
            store.write(index, start, result)
        bar.advance(stop - start, busy_s)

    try:
        if client is None:
            _run_local(
                None if band == "low" else simulator,
                low_run,
                chosen_band.crossover_hz,
                reference_vs30,
                scenario,
                stations,
                realizations,
                chosen,
                bounds,
                todo,
                threads,
                keep,
            )
        else:
            _run_cluster(
                client,
                (scenario, slip_rates),
                stations,
                realizations,
                chosen,
                chosen_band,
                reference_vs30,
                bounds,
                todo,
                threads,
                keep,
            )
    finally:
        bar.close()

    dataset = _dataset(
        xarray,
        scenario,
        sites,
        chosen,
        realizations,
        values,
        source,
        chosen_band,
        reference_vs30,
        None if slip_rates is None else len(slip_rates.segment),
    )
    if out is not None:
        announce(
            f"writing the fields to {out}: {n} sites, {realizations} realisation(s), "
            f"{', '.join(chosen.names)} as {', '.join(chosen.components)}",
            progress,
        )
        write_fields(dataset, out)
        if store is not None:
            store.remove()
    return dataset


def _site_terms_reference(
    scenario: Scenario, sites: Sites, site_terms: bool | None
) -> float | None:
    """The Vs30 the site terms start from (the crust's), or None without site terms."""
    if site_terms is None:
        site_terms = sites.vs30_m_s is not None
    if not site_terms:
        return None
    if sites.vs30_m_s is None:
        raise ValueError("site terms need the sites' Vs30; the sites give none (a vs30 column)")
    reference = scenario.velocity_model.vs30_m_s
    if not (math.isfinite(reference) and reference > 0):
        raise ValueError(f"site terms need the crust's Vs30, but it is {reference:g} m/s")
    return reference


def _run_local(
    simulator: _varnett.Simulator | None,
    low_run: LowFrequencyRun | None,
    crossover_hz: float | None,
    site_terms_from_vs30_m_s: float | None,
    scenario: Scenario,
    stations: Stations,
    realizations: int,
    chosen: FieldMeasures,
    bounds: list[tuple[int, int]],
    todo: list[int],
    threads: int,
    keep: Any,
) -> None:
    """Run the batches ``todo`` on a thread pool, a bounded number in flight."""
    window = IN_FLIGHT_PER_WORKER * threads
    queue: Iterator[int] = iter(todo)
    lock = threading.Lock()

    def run(index: int) -> tuple[dict[str, np.ndarray], float]:
        start, stop = bounds[index]
        began = time.monotonic()
        result = measure_batch(
            simulator,
            scenario,
            stations[start:stop],
            realizations,
            chosen,
            low_run,
            crossover_hz,
            site_terms_from_vs30_m_s,
        )
        return result, time.monotonic() - began

    with ThreadPoolExecutor(max_workers=threads, thread_name_prefix="varnett-map") as pool:
        pending: dict[Future[tuple[dict[str, np.ndarray], float]], int] = {}
        try:
            for index in queue:
                pending[pool.submit(run, index)] = index
                if len(pending) >= window:
                    break
            while pending:
                finished, _ = wait(pending, return_when=FIRST_COMPLETED)
                # In batch order: batches that finished beside a failed one are kept (and
                # written for a resumed run) before its error is raised.
                for future in sorted(finished, key=pending.__getitem__):
                    index = pending.pop(future)
                    with lock:
                        keep(index, *future.result())
                    following = next(queue, None)
                    if following is not None:
                        pending[pool.submit(run, following)] = following
        except BaseException:
            for future in pending:
                future.cancel()
            raise


def _run_cluster(
    client: Any,
    source: tuple[Scenario, SlipRatePoints | None],
    stations: Stations,
    realizations: int,
    chosen: FieldMeasures,
    band: Band,
    site_terms_from_vs30_m_s: float | None,
    bounds: list[tuple[int, int]],
    todo: list[int],
    threads: int,
    keep: Any,
) -> None:
    """Run the batches ``todo`` as tasks on a ``dask.distributed`` cluster.

    The scenario and its slip rates enter the graph once, as the result of a task the
    scheduler can recompute, so a worker lost with its copy costs nothing but the
    recomputation; a batch lost with its worker is recomputed by the scheduler.
    """
    try:
        from dask.base import tokenize
        from distributed import as_completed
    except ImportError as error:  # pragma: no cover - depends on the installation
        raise ImportError("maps on a cluster need Dask: pip install 'varnett[dask]'") from error
    token = tokenize(*source)
    shared = client.submit(_identity, source, key=f"varnett-scenario-{token}", pure=False)
    window = max(8, 4 * threads)
    queue: Iterator[int] = iter(todo)
    indices: dict[str, int] = {}

    def submit(index: int) -> Any:
        start, stop = bounds[index]
        future = client.submit(
            _measure_remote,
            token,
            shared,
            stations[start:stop],
            realizations,
            chosen,
            band,
            site_terms_from_vs30_m_s,
            key=f"varnett-map-{token}-{index}",
            pure=False,
        )
        indices[future.key] = index
        return future

    first = [submit(i) for _, i in zip(range(window), queue)]
    running = as_completed(first)
    try:
        for future in running:
            index = indices.pop(future.key)
            result = future.result()
            future.release()
            keep(index, result)
            following = next(queue, None)
            if following is not None:
                running.add(submit(following))
    finally:
        shared.release()


def _dataset(
    xarray: Any,
    scenario: Scenario,
    sites: Sites,
    chosen: FieldMeasures,
    realizations: int,
    values: dict[str, np.ndarray],
    source: str,
    band: Band,
    site_terms_from_vs30_m_s: float | None,
    slip_rate_points: int | None,
) -> Any:
    stations = sites.stations
    coords: dict[str, Any] = {
        "site_id": ("site", np.array(stations.name, dtype=object)),
        "lon": (
            "site",
            stations.longitude_deg.astype(np.float64),
            {"units": "degrees_east", "long_name": "longitude"},
        ),
        "lat": (
            "site",
            stations.latitude_deg.astype(np.float64),
            {"units": "degrees_north", "long_name": "latitude"},
        ),
        "realization": ("realization", np.arange(realizations, dtype=np.int64)),
        "component": ("component", np.array(chosen.components, dtype=object)),
    }
    if sites.vs30_m_s is not None:
        coords["vs30"] = ("site", sites.vs30_m_s.astype(np.float64), {"units": "m/s"})
    data = {
        name: (
            ("site", "realization", "component"),
            values[name],
            {"units": chosen.units(name), "long_name": _long_name(name)},
        )
        for name in chosen.names
    }
    try:
        from importlib.metadata import version

        software = f"varnett {version('varnett')}"
    except Exception:  # noqa: BLE001 - a source tree without metadata
        software = "varnett"
    attrs = {
        "title": f"ground-motion fields of {scenario.name or 'a scenario'}",
        "scenario_name": scenario.name,
        "moment_magnitude": scenario.moment_magnitude(),
        "scenario": scenario_to_toml(scenario),
        "source": software,
        "sites": source,
        "measures": ",".join(chosen.names),
        "components": ",".join(chosen.components),
        "realization_seeds": "realisation 0 keeps the site's seed; r >= 1 derives it "
        "(varnett.stations.realization_seed)",
        "pgv": "velocity integrated from rest without baseline treatment",
        "damping": 0.05,
        "band": band.name,
    }
    if band.fmax_hz is not None:
        attrs["low_band_fmax_hz"] = band.fmax_hz
        attrs["low_band_source_time_functions"] = (
            "raised cosines of the subfaults' rise times"
            if slip_rate_points is None
            else f"the slip-rate functions of the rupture file's {slip_rate_points} points"
        )
    if band.crossover_hz is not None:
        attrs["crossover_hz"] = band.crossover_hz
    attrs["site_terms"] = "none"
    if site_terms_from_vs30_m_s is not None:
        attrs["site_terms"] = (
            "BSSA14 linear and nonlinear site terms from the crust's Vs30 to each site's vs30, "
            "applied to the records in the frequency domain; sites without vs30 keep the "
            "crust's motion"
        )
        attrs["site_terms_reference_vs30_m_s"] = site_terms_from_vs30_m_s
    return xarray.Dataset(data, coords=coords, attrs=attrs)


def _long_name(name: str) -> str:
    if name == "PGA":
        return "peak ground acceleration"
    if name == "PGV":
        return "peak ground velocity"
    return f"5%-damped pseudo-spectral acceleration at {name[3:-1]} s"
