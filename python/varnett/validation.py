"""The validation suite: broadband records of generated ruptures against ground-motion models.

Every case is one earthquake (a magnitude, a mechanism and a crust): :data:`REALIZATIONS`
ruptures of it from :func:`~varnett.kinematics.make_rupture` (seeds 0, 1, ...), each simulated
in both bands at stations on two rings around the fault (Rjb near 20 and 50 km) and on a profile
from 2 to 200 km across the middle of the fault, and compared with the mean of the NGA-West2
models (pygmm) at the crust's Vs30, kept within the range all four models accept. The residual
of a station is the median over the realisations of ``ln(RotD50 / model median)``.

The low band's tables depend only on the fault's geometry, which the realisations share: they
are computed once per case.
"""

from __future__ import annotations

import csv
import dataclasses
import io
import math
from collections.abc import Callable, Iterable
from dataclasses import dataclass

import numpy as np

from .bands import BROADBAND_FMAX_FACTOR, DEFAULT_CROSSOVER_HZ, broadband_batch, simulate
from .kinematics import make_rupture
from .lowfreq import LowFrequencyRun, prepare
from .measures.distances import fault_distances, km_per_degree, subfault_centres
from .measures.gmm import compare
from .rupture import Rupture
from .scenario import DEFAULT_CRUST, DEFAULT_SETTINGS, RecordSettings, Scenario, VelocityModel
from .simulation import stations_for
from .stations import Stations

__all__ = [
    "CASES",
    "PERIODS_S",
    "QUICK_CASES",
    "ROCK_CRUST",
    "Case",
    "CaseResult",
    "residual_table_csv",
    "run_case",
    "stations_around",
    "summary",
]

#: A soft-rock crust (Vs30 760 m/s): 30 m at 0.76 km/s, 1.2 and 2.0 km/s down to 1 km, then the
#: default crust's 2.6 km/s to 2 km and its layers below; quality factors Qs = 50 Vs (km/s),
#: Qp = 2 Qs, as in the default crust.
ROCK_CRUST = VelocityModel.from_layers(
    [
        (0.03, 1.4, 0.76, 2.1, 76.0, 38.0),
        (0.17, 2.2, 1.2, 2.2, 120.0, 60.0),
        (0.8, 3.4, 2.0, 2.3, 200.0, 100.0),
        (1.0, *DEFAULT_CRUST.layers[1][1:]),
        *DEFAULT_CRUST.layers[2:],
    ],
    vs_moho_km_s=DEFAULT_CRUST.vs_moho_km_s,
)
#: The crusts of the suite.
CRUSTS: dict[str, VelocityModel] = {"default": DEFAULT_CRUST, "rock": ROCK_CRUST}
#: Mechanisms of the suite: dip and rake, degrees.
MECHANISMS: dict[str, tuple[float, float]] = {"strike-slip": (90.0, 0.0), "reverse": (40.0, 90.0)}
#: Magnitudes of the suite.
MAGNITUDES = (5.5, 6.2, 6.6, 7.0)
#: Realisations per case.
REALIZATIONS = 10
#: Periods compared, s (0: PGA).
PERIODS_S = np.array([0.0, 0.01, 0.02, 0.05, 0.1, 0.2, 0.3, 0.5, 1.0, 2.0, 3.0, 5.0, 7.5, 10.0])
#: The highest Vs30 all four NGA-West2 models accept, m/s: harder crusts are compared there.
MODELS_MAX_VS30_M_S = 1000.0
#: Record length and sampling of the suite's runs: the profile's farthest station (200 km) sees
#: its surface waves before 120 s.
RECORD = RecordSettings(duration_s=120.0, dt=0.01)
#: Crossover and highest frequency of the low band: the broadband defaults.
CROSSOVER_HZ = DEFAULT_CROSSOVER_HZ
LOW_FMAX_HZ = BROADBAND_FMAX_FACTOR * CROSSOVER_HZ
#: Rjb of the rings (km), their azimuths and the profile's distances (km).
RING_RJB_KM = (20.0, 50.0)
RING_STATIONS = 12
PROFILE_KM = (2.0, 5.0, 10.0, 15.0, 30.0, 70.0, 100.0, 150.0, 200.0)


@dataclass(frozen=True)
class Case:
    """One earthquake of the suite."""

    mw: float
    mechanism: str
    crust: str

    @property
    def label(self) -> str:
        return f"Mw {self.mw:g} {self.mechanism}, {self.crust} crust"

    def rupture(self, seed: int) -> Rupture:
        dip, rake = MECHANISMS[self.mechanism]
        return make_rupture(
            self.mw,
            latitude_deg=34.0,
            longitude_deg=-118.0,
            strike_deg=0.0,
            dip_deg=dip,
            rake_deg=rake,
            crust=CRUSTS[self.crust],
            seed=seed,
        )


#: Every case of the suite.
CASES = tuple(Case(m, k, c) for c in CRUSTS for k in MECHANISMS for m in MAGNITUDES)
#: The quick suite: one strike-slip and one reverse earthquake, one in each crust.
QUICK_CASES = (Case(6.2, "strike-slip", "rock"), Case(6.6, "reverse", "default"))
#: Realisations per case of the quick suite.
QUICK_REALIZATIONS = 3


@dataclass(frozen=True)
class CaseResult:
    """Residuals of one case: ``residual`` is ``(realisation, station, period)``."""

    case: Case
    stations: Stations
    rrup_km: np.ndarray
    residual: np.ndarray
    ln_sigma: np.ndarray  # the models' mean total sigma, (station, period)
    ln_phi: np.ndarray  # their mean within-event sigma, (station, period)
    vs30_m_s: float

    @property
    def median(self) -> np.ndarray:
        """The median over realisations, ``(station, period)``."""
        return np.median(self.residual, axis=0)


def _scenario(rupture: Rupture) -> Scenario:
    assert rupture.crust is not None, "a generated rupture carries its crust"
    return dataclasses.replace(
        DEFAULT_SETTINGS.scenario(rupture.segments, rupture.crust), record=RECORD
    )


def stations_around(scenario: Scenario) -> Stations:
    """Stations on rings of constant Rjb around the fault and on a profile across its middle.

    Ring stations lie at :data:`RING_STATIONS` azimuths from the middle of the fault's surface
    projection, each moved out until its Rjb reaches the ring's; the profile runs east of the
    middle, perpendicular to a fault striking north.
    """
    lat, lon, _ = subfault_centres(scenario.segments[0])
    lat0, lon0 = float(lat.mean()), float(lon.mean())
    east_km, north_km = km_per_degree(lat0)
    azimuth = np.radians(np.arange(RING_STATIONS) * 360.0 / RING_STATIONS + 15.0)

    def place(radius: np.ndarray, az: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        return lat0 + radius * np.cos(az) / north_km, lon0 + radius * np.sin(az) / east_km

    names, lats, lons = [], [], []
    for rjb in RING_RJB_KM:
        low, high = np.zeros(azimuth.size), np.full(azimuth.size, rjb + 200.0)
        for _ in range(40):  # bisection on the distance from the middle
            middle = 0.5 * (low + high)
            found = fault_distances(scenario, *place(middle, azimuth)).rjb_km
            low, high = np.where(found < rjb, middle, low), np.where(found < rjb, high, middle)
        ring_lat, ring_lon = place(high, azimuth)
        names += [f"J{rjb:g}-{k:02d}" for k in range(azimuth.size)]
        lats += list(ring_lat)
        lons += list(ring_lon)
    # The profile: Rjb from the surface projection's east edge.
    width_east = float(np.max((lon - lon0) * east_km, initial=0.0))
    profile = np.asarray(PROFILE_KM) + width_east
    profile_lat, profile_lon = place(profile, np.full(profile.size, 0.5 * np.pi))
    names += [f"P{d:g}" for d in PROFILE_KM]
    return Stations(
        name=tuple(names),
        latitude_deg=np.concatenate([lats, profile_lat]),
        longitude_deg=np.concatenate([lons, profile_lon]),
    )


def run_case(
    case: Case,
    realizations: int = REALIZATIONS,
    *,
    workers: int | None = None,
    on_realization: Callable[[int], None] | None = None,
) -> CaseResult:
    """Simulate and compare the realisations of one case (see the module's description).

    The fault moves with its hypocentre around the fixed epicentre: every realisation has its
    stations at the same places relative to its own fault, so that station ``k`` of every
    realisation sees the fault alike and its median over the realisations is meaningful.
    """
    ruptures = [case.rupture(seed) for seed in range(realizations)]
    scenarios = [_scenario(rupture) for rupture in ruptures]
    tables = [stations_around(scenario) for scenario in scenarios]
    far = max(
        prepare(scenario, stations, LOW_FMAX_HZ, rupture.points)[1]
        for scenario, stations, rupture in zip(scenarios, tables, ruptures)
    )
    vs30 = min(scenarios[0].velocity_model.vs30_m_s, MODELS_MAX_VS30_M_S)
    run = LowFrequencyRun(
        scenarios[0], LOW_FMAX_HZ, far, workers=workers, slip_rates=ruptures[0].points
    )
    residuals, first = [], None
    for seed, (rupture, scenario, stations) in enumerate(zip(ruptures, scenarios, tables)):
        if seed:
            run = run.sharing_tables(scenario, rupture.points)
        stations = stations_for(scenario, stations)
        high = simulate(scenario, stations, workers=workers, progress=False)
        low = run.records(stations, workers=workers)
        records = broadband_batch(scenario, stations, high.acceleration, low, CROSSOVER_HZ)
        comparison = compare(scenario, stations, records.rotd(PERIODS_S), PERIODS_S, vs30_m_s=vs30)
        first = first or comparison
        residuals.append(comparison.residual[-1])
        if on_realization is not None:
            on_realization(seed)
    assert first is not None
    return CaseResult(
        case=case,
        stations=tables[0],
        rrup_km=first.rrup_km,
        residual=np.array(residuals),
        ln_sigma=first.ln_sigma[-1],
        ln_phi=first.ln_phi[-1],
        vs30_m_s=vs30,
    )


#: Rrup bins of the summary, km, and the goal of the mean residual in each.
BINS = ((2.0, 10.0, 0.5), (10.0, 70.0, 0.3), (70.0, 150.0, 0.5))


def _bin_means(result: CaseResult) -> list[tuple[str, int, np.ndarray, float]]:
    rows = []
    for low, high, goal in BINS:
        chosen = (result.rrup_km >= low) & (result.rrup_km < high)
        mean = (
            result.median[chosen].mean(axis=0)
            if chosen.any()
            else np.full(PERIODS_S.size, math.nan)
        )
        rows.append((f"{low:g}-{high:g} km", int(chosen.sum()), mean, goal))
    return rows


def summary(results: Iterable[CaseResult]) -> str:
    """One screen: per case and Rrup bin the mean residual per period, ``*`` past its goal,
    and the station-to-station spread against the models' within-event sigma at 10-70 km."""
    head = "period (s)    " + " ".join(f"{'PGA' if p == 0 else f'{p:g}':>6}" for p in PERIODS_S)
    lines = [head]
    for result in results:
        lines.append(f"{result.case.label} (models at Vs30 {result.vs30_m_s:.0f} m/s)")
        for name, count, mean, goal in _bin_means(result):
            if not count:
                lines.append(f"  {name:<10} (no stations)")
                continue
            cells = " ".join(f"{v:+5.2f}{'*' if abs(v) > goal else ' '}" for v in mean)
            lines.append(f"  {name:<10} {cells}  ({count} stations, goal ±{goal:g})")
        chosen = (result.rrup_km >= 10.0) & (result.rrup_km < 70.0)
        spread = result.median[chosen].std(axis=0)
        excess = spread - result.ln_phi[chosen].mean(axis=0)
        cells = " ".join(f"{v:+5.2f}{'*' if v > 0.15 else ' '}" for v in excess)
        lines.append(f"  {'sd-phi':<10} {cells}  (spread over the models' phi, goal <= 0.15)")
    return "\n".join(lines) + "\n"


def residual_table_csv(results: Iterable[CaseResult]) -> str:
    """One row per case, station and period: the station's Rrup, its median residual over the
    realisations, their spread and the models' mean total and within-event sigmas."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(
        [
            "case",
            "station",
            "rrup_km",
            "period_s",
            "median_ln_residual",
            "realization_sd",
            "model_ln_sigma",
            "model_ln_phi",
            "realizations",
            "vs30_m_s",
        ]
    )
    for result in results:
        spread = result.residual.std(axis=0)
        for k, station in enumerate(result.stations.name):
            for p, period in enumerate(PERIODS_S):
                writer.writerow(
                    [
                        result.case.label,
                        station,
                        f"{result.rrup_km[k]:.3f}",
                        f"{period:g}",
                        f"{result.median[k, p]:.4f}",
                        f"{spread[k, p]:.4f}",
                        f"{result.ln_sigma[k, p]:.4f}",
                        f"{result.ln_phi[k, p]:.4f}",
                        len(result.residual),
                        f"{result.vs30_m_s:g}",
                    ]
                )
    return out.getvalue()
