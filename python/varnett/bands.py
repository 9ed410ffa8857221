"""Records of one band or of both: the one entry point of local runs.

A run makes the stochastic high-frequency records (:mod:`varnett.simulation`), the deterministic
low-frequency records by wavenumber integration (:mod:`varnett.lowfreq`), or both merged at a
crossover by the matched filters of :mod:`varnett.crossover` (the broad band). Every band's
records depend only on the scenario, the stations and the band's settings, never on threads or
batches; :func:`varnett.dask.simulate` and :func:`varnett.map_fields` take the same ``band``
settings through :func:`band_fmax_hz` and :func:`broadband_batch`.
"""

from __future__ import annotations

import dataclasses
import math
import time
from collections.abc import Sequence

import numpy as np

from .lowfreq import (
    DEFAULT_FMAX_HZ,
    LOW_FREQUENCY_SOURCE,
    SYNTHESIS_BATCH,
    LowFrequencyRun,
    SlipRatePoints,
    n_time,
    prepare,
)
from .progress import Progress, announce
from .records import Records
from .scenario import Scenario
from .simulation import (
    default_workers,
    records_for,
    require_memory,
    run_stations,
    stations_for,
    warn_implausible,
)
from .stations import Stations

__all__ = [
    "BANDS",
    "BROADBAND_FMAX_FACTOR",
    "DEFAULT_CROSSOVER_HZ",
    "band_fmax_hz",
    "broadband_batch",
    "low_frequency_run",
    "simulate",
    "simulate_broadband",
    "simulate_lowfreq",
    "simulate_ruptures",
]

#: The records a run can make: the stochastic high band, the low band, or both merged.
BANDS = ("high", "low", "broad")
#: Crossover of the broad band's matched filters by default, Hz: where the stochastic method's
#: point-source spectra and deterministic synthetics in a layered crust both hold.
DEFAULT_CROSSOVER_HZ = 1.0
#: The low band of a broadband run reaches this multiple of the crossover by default. Its taper
#: begins at the crossover (two thirds of fmax), so the low band is whole wherever the matched
#: low-pass 1 / (1 + (f / fc)^8) weighs it most; above, the two bands' weights sum to at least
#: 0.88 (at 1.25 fc, where the high band carries 86 % of the weight) instead of 1. Against the
#: low band to 3 fc, the benchmark's PSA stays within 2 % at every station and period (0.1-10 s).
BROADBAND_FMAX_FACTOR = 1.5


def simulate(
    scenario: Scenario,
    stations: Stations,
    *,
    band: str = "high",
    fmax_hz: float | None = None,
    crossover_hz: float = DEFAULT_CROSSOVER_HZ,
    order: int = 4,
    workers: int | None = None,
    batch_size: int | None = None,
    progress: bool | None = None,
    realizations: int = 1,
    slip_rates: SlipRatePoints | None = None,
) -> Records:
    """Simulate a scenario at a table of stations on this machine, in one band or both.

    Parameters
    ----------
    scenario : Scenario
    stations : Stations
    band : {"high", "low", "broad"}, optional
        The stochastic high-frequency records (default); the low-frequency records by
        wavenumber integration in the scenario's layered crust up to ``fmax_hz``; or both,
        merged at ``crossover_hz`` by the matched zero-phase Butterworth filters of
        :meth:`Records.merge`.
    fmax_hz : float, optional
        Highest frequency of the low band, Hz (default 1 for the low band,
        :data:`BROADBAND_FMAX_FACTOR` times the crossover for the broad band): the low records'
        spectra are full (within 0.1 %) up to two thirds of ``fmax_hz`` and fall to zero at
        ``fmax_hz`` along a complementary error function, a zero-phase taper whose response
        dies out within ``18 / fmax_hz`` seconds. The broad band needs it at least
        ``crossover_hz``.
    crossover_hz : float, optional
        Crossover of the broad band, Hz (default 1).
    order : int, optional
        Order of the broad band's Butterworth filters (default 4).
    workers : int, optional
        Threads (default: the CPUs available).
    batch_size : int, optional
        High-band stations per call of the module (default: chosen from the station count
        and workers).
    progress : bool or None, optional
        Progress bar on standard error (default: on a terminal, for runs over a second).
    realizations : int, optional
        Independent records per station (default 1), the stochastic high band only. With more
        than one, the records hold the rows of :meth:`Stations.with_realizations`: ``NAME#0``,
        ``NAME#1``, ... station by station, realisation 0 with the station's own seed.
    slip_rates : optional
        The points of a kinematic rupture file with their slip-rate functions (an SRF file's
        ``Rupture.points``): in the low band, subfaults holding points take their functions
        instead of the raised cosine of their rise time.

    Returns
    -------
    Records
        Accelerations east, north and up, cm/s^2, on the scenario's time axis (its ``dt`` and
        duration, time 0 at rupture time 0), identical bit for bit whatever ``workers`` and
        ``batch_size``. Low and broad records carry metadata naming how they were made.

    Raises
    ------
    ValueError, TypeError, OverflowError
        The module's error for an invalid scenario, with a note naming where it came from; an
        unknown band, realisations outside the high band, a crossover that is not positive
        or above ``fmax_hz``, and an ``fmax_hz`` that is not positive, above the Nyquist
        frequency or above :data:`varnett.lowfreq.MAX_FMAX_HZ`, before any work.

    Warns
    -----
    UserWarning
        For implausible stress drops and records too short for their stations, and in the
        low band for stations far beyond the flat layers' reach and subfaults with slip but
        no rise time.

    Examples
    --------
    >>> import varnett
    >>> scenario = varnett.read_scenario("scenario.toml")  # doctest: +SKIP
    >>> stations = varnett.read_stations("stations.csv")  # doctest: +SKIP
    >>> records = varnett.simulate(scenario, stations, workers=4)  # doctest: +SKIP
    >>> broad = varnett.simulate(scenario, stations, band="broad")  # doctest: +SKIP
    """
    low_fmax_hz = band_fmax_hz(band, fmax_hz, crossover_hz, realizations)
    if low_fmax_hz is None:
        return _high(scenario, stations, workers, batch_size, progress, realizations)
    stations, far = prepare(scenario, stations, low_fmax_hz, slip_rates)
    if band == "low":
        return _low(scenario, stations, low_fmax_hz, far, workers, progress, slip_rates)
    high = _high(scenario, stations, workers, batch_size, progress)
    low = _low(scenario, stations, low_fmax_hz, far, workers, progress, slip_rates)
    merged = high.merge(low, crossover_hz=crossover_hz, order=order)
    return dataclasses.replace(
        merged,
        metadata={
            **merged.metadata,
            "low_frequency": f"{LOW_FREQUENCY_SOURCE} up to {low_fmax_hz:g} Hz",
        },
    )


def simulate_lowfreq(
    scenario: Scenario,
    stations: Stations,
    *,
    fmax_hz: float = DEFAULT_FMAX_HZ,
    workers: int | None = None,
    progress: bool | None = None,
    slip_rates: SlipRatePoints | None = None,
) -> Records:
    """The low band of :func:`simulate`: ``simulate(..., band="low")``."""
    return simulate(
        scenario,
        stations,
        band="low",
        fmax_hz=fmax_hz,
        workers=workers,
        progress=progress,
        slip_rates=slip_rates,
    )


def simulate_broadband(
    scenario: Scenario,
    stations: Stations,
    *,
    crossover_hz: float = DEFAULT_CROSSOVER_HZ,
    fmax_hz: float | None = None,
    order: int = 4,
    workers: int | None = None,
    batch_size: int | None = None,
    progress: bool | None = None,
    slip_rates: SlipRatePoints | None = None,
) -> Records:
    """The broad band of :func:`simulate`: ``simulate(..., band="broad")``."""
    return simulate(
        scenario,
        stations,
        band="broad",
        fmax_hz=fmax_hz,
        crossover_hz=crossover_hz,
        order=order,
        workers=workers,
        batch_size=batch_size,
        progress=progress,
        slip_rates=slip_rates,
    )


def band_fmax_hz(
    band: str, fmax_hz: float | None, crossover_hz: float, realizations: int = 1
) -> float | None:
    """The low band's highest frequency in a run of ``band`` (``None`` for the high band alone),
    by the defaults of :func:`simulate`; refuses an unknown band, and realisations, which only
    the stochastic high band has, with the others."""
    if band not in BANDS:
        raise ValueError(f"band must be 'high', 'low' or 'broad', got {band!r}")
    if band != "high" and realizations != 1:
        raise ValueError("realizations apply to the stochastic high band only")
    if band == "low":
        return DEFAULT_FMAX_HZ if fmax_hz is None else fmax_hz
    if band == "broad":
        return _broadband_fmax_hz(crossover_hz, fmax_hz)
    return None


def _broadband_fmax_hz(crossover_hz: float, fmax_hz: float | None) -> float:
    """The low band's highest frequency in a broadband run: given, or
    :data:`BROADBAND_FMAX_FACTOR` times the crossover; refused below the crossover."""
    if not (
        isinstance(crossover_hz, (int, float)) and math.isfinite(crossover_hz) and crossover_hz > 0
    ):
        raise ValueError(f"crossover_hz = {crossover_hz!r} must be a positive number of hertz")
    fmax = BROADBAND_FMAX_FACTOR * crossover_hz if fmax_hz is None else fmax_hz
    if isinstance(fmax, (int, float)) and math.isfinite(fmax) and crossover_hz > fmax:
        raise ValueError(
            f"crossover_hz = {crossover_hz:g} Hz is above fmax_hz = {fmax:g} Hz, where the "
            "low-frequency records end; lower the crossover or raise fmax_hz"
        )
    return fmax


def simulate_ruptures(
    ruptures: Sequence[tuple[Scenario, SlipRatePoints | None]],
    stations: Stations,
    *,
    band: str = "high",
    fmax_hz: float | None = None,
    crossover_hz: float = DEFAULT_CROSSOVER_HZ,
    order: int = 4,
    workers: int | None = None,
    batch_size: int | None = None,
    progress: bool | None = None,
) -> Records:
    """Records of several ruptures of one earthquake (rupture realisations) at the same stations.

    Parameters
    ----------
    ruptures : sequence of (Scenario, slip rates or None)
        The scenario of every realisation and the points with slip-rate functions of its
        rupture (``rupture_scenario(make_rupture(..., seed=seed + r))`` and its ``points``).
        They must share the fault's geometry (the same point-source depths), as realisations
        of :func:`~varnett.make_rupture` with one magnitude, geometry and crust do.
    stations : Stations
    band, fmax_hz, crossover_hz, order, workers, batch_size, progress
        As for :func:`simulate`.

    Returns
    -------
    Records
        The rows of :meth:`Stations.with_realizations`, ``NAME#r`` for realisation ``r``
        (station seeds as there), each simulated from rupture ``r``; the records carry the
        first realisation's scenario. The low band's tables are computed once for all.
    """
    if not ruptures:
        raise ValueError("give at least one rupture")
    count = len(ruptures)
    low_fmax_hz = band_fmax_hz(band, fmax_hz, crossover_hz)
    first = ruptures[0][0]
    rows = stations_for(first, stations).with_realizations(count)
    acceleration = np.zeros((3, len(rows), n_time(first)), dtype=np.float32)
    run: LowFrequencyRun | None = None
    if low_fmax_hz is not None:  # the tables reach the farthest station of any realisation
        far = max(prepare(s, rows, low_fmax_hz, rates)[1] for s, rates in ruptures)
    for r, (scenario, slip_rates) in enumerate(ruptures):
        mine = rows[r::count] if count > 1 else rows
        if low_fmax_hz is None:
            records = _high(scenario, mine, workers, batch_size, progress)
        else:
            if run is None:
                run = low_frequency_run(scenario, low_fmax_hz, far, workers, progress, slip_rates)
            else:
                run = run.sharing_tables(scenario, slip_rates)
            low = Records(run.records(mine, workers=workers), run.dt_s, mine, scenario=scenario)
            records = low
            if band == "broad":
                high = _high(scenario, mine, workers, batch_size, progress)
                records = high.merge(low, crossover_hz=crossover_hz, order=order)
        acceleration[:, r::count] = records.acceleration
    metadata = {"rupture_realizations": str(count)}
    if low_fmax_hz is not None:
        metadata["low_frequency"] = f"{LOW_FREQUENCY_SOURCE} up to {low_fmax_hz:g} Hz"
    return Records(
        acceleration, float(np.float32(first.record.dt)), rows, scenario=first, metadata=metadata
    )


def broadband_batch(
    scenario: Scenario,
    stations: Stations,
    high: np.ndarray,
    low: np.ndarray,
    crossover_hz: float,
) -> Records:
    """The records of one batch of stations from its two bands' accelerations, merged at
    ``crossover_hz`` by the default filters of :meth:`Records.merge`."""
    dt = float(np.float32(scenario.record.dt))
    return Records(high, dt, stations, scenario=scenario).merge(
        Records(low, dt, stations, scenario=scenario), crossover_hz=crossover_hz
    )


def _high(
    scenario: Scenario,
    stations: Stations,
    workers: int | None,
    batch_size: int | None,
    progress: bool | None,
    realizations: int = 1,
) -> Records:
    simulator = scenario.to_simulator()
    stations = stations_for(scenario, stations)
    warn_implausible(scenario, stations)
    stations = stations.with_realizations(realizations)
    require_memory(scenario, stations)
    acceleration = run_stations(
        simulator, stations, workers=workers, batch_size=batch_size, progress=progress
    )
    return records_for(scenario, stations, acceleration)


def _low(
    scenario: Scenario,
    stations: Stations,
    fmax_hz: float,
    far_km: float,
    workers: int | None,
    progress: bool | None,
    slip_rates: SlipRatePoints | None,
) -> Records:
    workers = workers or default_workers()
    run = low_frequency_run(scenario, fmax_hz, far_km, workers, progress, slip_rates)
    acceleration = np.zeros((3, len(stations), run.n_time), dtype=np.float32)
    bar = Progress(len(stations), progress, label="low frequencies")
    try:
        for start in range(0, len(stations), SYNTHESIS_BATCH):
            stop = min(start + SYNTHESIS_BATCH, len(stations))
            acceleration[:, start:stop] = run.records(stations[start:stop], workers=workers)
            bar.advance(stop - start)
    finally:
        bar.close()
    return Records(
        acceleration,
        run.dt_s,
        stations,
        scenario=scenario,
        metadata={"source": LOW_FREQUENCY_SOURCE, "fmax_hz": f"{fmax_hz:g}"},
    )


def low_frequency_run(
    scenario: Scenario,
    fmax_hz: float,
    far_km: float,
    workers: int | None,
    progress: bool | None,
    slip_rates: SlipRatePoints | None = None,
) -> LowFrequencyRun:
    """The low band's point sources and tables, with a line before and after the tables are
    computed: the longest step of a low-band run that no bar follows."""
    workers = workers or default_workers()
    announce(
        f"low frequencies: computing Green's function tables up to {fmax_hz:g} Hz and "
        f"{far_km:.0f} km on {workers} thread{'s' if workers != 1 else ''}",
        progress,
    )
    started = time.monotonic()
    run = LowFrequencyRun(scenario, fmax_hz, far_km, workers=workers, slip_rates=slip_rates)
    if run.tables is not None:
        announce(
            f"low frequencies: tables of {len(run.tables.depths_km)} source depths "
            f"({run.tables.nbytes / 2**20:.0f} MiB) computed in "
            f"{time.monotonic() - started:.0f} s",
            progress,
        )
    return run
