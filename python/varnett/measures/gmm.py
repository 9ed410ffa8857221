"""Simulated motions against ground-motion models: medians, standard deviations and residuals.

The models are those of pygmm (the optional extra ``gmm``: ``pip install 'varnett[gmm]'``),
called once per station with the rupture and the station as they describe them:

- the rupture: moment magnitude of the slip model, mechanism from the main segment's rake
  (reverse for rakes of 30 to 150 degrees, normal for -150 to -30, strike-slip otherwise), its
  dip, the depth to the top of rupture Ztor, the down-dip width and the hypocentre's depth
  (:func:`varnett.measures.distances.rupture`);
- the station: Rrup, Rjb, Rx and Ry0 (:func:`varnett.measures.distances.fault_distances`);
  the same models are also evaluated along a profile of surface points across the strike
  (:class:`ModelProfile`), which gives each model's median as a smooth function of distance;
- the site: Vs30 of the crust's top 30 m unless given, Z1.0 and Z2.5 of the crust
  (:attr:`varnett.VelocityModel.z1_0_km`, ``z2_5_km``). When the crust never reaches 1.0 or
  2.5 km/s the depth is left to the model, which takes its own default for the Vs30 (pygmm's
  behaviour for a missing depth).

The simulated measure is RotD50, the horizontal component of the NGA-West2 models, with PGA the
RotD50 of the ground acceleration. A residual is ``ln(simulated / median)``; the models'
``sigma`` is their total standard deviation of ``ln``. The row ``mean`` averages the models'
``ln`` medians and their sigmas.

Warnings of the models (a value outside a model's recommended range, e.g. a Vs30 above it) are
collected in :attr:`Comparison.notes` rather than raised.
"""

from __future__ import annotations

import csv
import io
import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from types import ModuleType
from typing import Any

import numpy as np
import numpy.typing as npt

from .._earth import km_per_degree
from ..scenario import Scenario, Segment
from ..stations import Stations
from .distances import FaultDistances, fault_distances, hypocentre, rupture_shape

__all__ = [
    "DEFAULT_MODELS",
    "MODELS",
    "Comparison",
    "ModelProfile",
    "check_models",
    "compare",
    "mechanism",
    "model_medians",
]

#: The models by their short names, with pygmm's class names.
MODELS: dict[str, str] = {
    "ASK14": "AbrahamsonSilvaKamai2014",
    "BSSA14": "BooreStewartSeyhanAtkinson2014",
    "CB14": "CampbellBozorgnia2014",
    "CY14": "ChiouYoungs2014",
}
#: The models compared with by default: the four NGA-West2 models for active crust.
DEFAULT_MODELS: tuple[str, ...] = ("ASK14", "BSSA14", "CB14", "CY14")
#: The region given to every model: the models' reference, California.
REGION = "california"
#: A pygmm scenario's parameters by name; None leaves one to the model's default.
ModelParameters = dict[str, float | str | None]
#: Standard gravity, cm/s^2: the models' medians are in g.
_G_CM_S2 = 980.665


def mechanism(rake_deg: float) -> str:
    """The NGA-West2 mechanism of a rake: ``RS`` (reverse, 30 to 150 degrees), ``NS`` (normal,
    -150 to -30) or ``SS`` (strike-slip, the rest)."""
    rake = (rake_deg + 180.0) % 360.0 - 180.0
    if 30.0 <= rake <= 150.0:
        return "RS"
    if -150.0 <= rake <= -30.0:
        return "NS"
    return "SS"


def _pygmm() -> ModuleType:
    try:
        with warnings.catch_warnings():
            # pygmm reads its coefficient tables without closing the files.
            warnings.simplefilter("ignore", ResourceWarning)
            import pygmm
    except ImportError as error:
        raise ImportError(
            "comparing with ground-motion models needs pygmm: pip install 'varnett[gmm]'"
        ) from error
    return pygmm


def check_models(models: Sequence[str]) -> tuple[str, ...]:
    """The model names, checked against :data:`MODELS`.

    Raises
    ------
    ValueError
        For an unknown name or none at all.
    """
    chosen = tuple(dict.fromkeys(m.strip().upper() for m in models if m.strip()))
    unknown = [m for m in chosen if m not in MODELS]
    if unknown or not chosen:
        raise ValueError(
            f"unknown ground-motion model {unknown[0] if unknown else '(none given)'!r}; "
            f"choose among {', '.join(MODELS)}"
        )
    return chosen


def model_medians(
    models: Sequence[str],
    periods_s: npt.ArrayLike,
    sites: Sequence[ModelParameters],
) -> tuple[np.ndarray, np.ndarray, np.ndarray, list[str]]:
    """Medians (g), total and within-event ln standard deviations of models at each site and
    period.

    Parameters
    ----------
    models : sequence of str
        Short names among :data:`MODELS`.
    periods_s : array_like
        Periods, s; 0 is PGA.
    sites : sequence of dict
        pygmm scenario parameters per station (``None`` values are left out, for the model's
        own default).

    Returns
    -------
    tuple
        ``(median_g, ln_sigma, ln_phi, notes)``: arrays ``(n_model, n_site, n_period)`` and
        the distinct warnings of the models. ``ln_phi`` is NaN for a model that does not give
        its within-event part (CY14 in pygmm).
    """
    pygmm = _pygmm()
    periods = np.asarray(periods_s, dtype=np.float64).reshape(-1)
    chosen = check_models(models)
    median = np.empty((len(chosen), len(sites), periods.size))
    sigma = np.empty_like(median)
    phi = np.full_like(median, np.nan)
    notes: dict[str, None] = {}
    spectral = periods > 0
    for m, name in enumerate(chosen):
        model_class = getattr(pygmm, MODELS[name])
        # The realisations of a station share its site: each distinct site is computed once.
        done: dict[tuple[tuple[str, object], ...], int] = {}
        for k, site in enumerate(sites):
            parameters = {key: value for key, value in site.items() if value is not None}
            key = tuple(sorted(parameters.items()))
            if key in done:
                median[m, k], sigma[m, k] = median[m, done[key]], sigma[m, done[key]]
                phi[m, k] = phi[m, done[key]]
                continue
            done[key] = k
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                # A model writes its checked values back into the scenario: one per call.
                model = model_class(pygmm.Scenario(**parameters))
                median[m, k, ~spectral] = model.pga
                sigma[m, k, ~spectral] = model.ln_std_pga
                if spectral.any():
                    median[m, k, spectral] = model.interp_spec_accels(periods[spectral])
                    sigma[m, k, spectral] = model.interp_ln_stds(periods[spectral])
                phi[m, k] = _within_event_sigma(model, periods)
            for warning in caught:
                notes[f"{name}: {str(warning.message).replace('{self.max}', 'its range')}"] = None
    return median, sigma, phi, list(notes)


def _within_event_sigma(model: Any, periods: np.ndarray) -> np.ndarray:
    """A model's within-event ln standard deviation at ``periods`` (0: PGA), interpolated in
    ln period as pygmm interpolates the total; NaN where the model keeps no split."""
    phi = getattr(model, "_phi", None)
    if phi is None:
        return np.full(periods.size, np.nan)
    phi = np.broadcast_to(np.asarray(phi, dtype=np.float64), model.PERIODS.shape)
    out = np.full(periods.size, float(phi[model.INDEX_PGA]))
    spectral = periods > 0
    out[spectral] = np.interp(
        np.log(periods[spectral]),
        np.log(model.periods),
        phi[model.INDICES_PSA],
        left=np.nan,
        right=np.nan,
    )
    return out


#: Points of the profile along which the models are evaluated as a function of distance.
PROFILE_POINTS = 24


@dataclass(frozen=True)
class ModelProfile:
    """The models' medians along a profile of surface points running away from the fault.

    The profile starts at the middle of the main segment's top edge and runs perpendicular to its
    strike on the footwall side, where Rrup grows steadily with the distance along it, so that
    each model's median is a smooth curve of distance for the event's geometry (hanging-wall
    sites of a dipping fault lie above it).

    Attributes
    ----------
    rrup_km, rjb_km : numpy.ndarray
        Distances of the profile's points, growing, ``(n_point,)``.
    median_g, ln_sigma : numpy.ndarray
        ``(n_model + 1, n_point, n_period)``, with the models and periods of the comparison.
    """

    rrup_km: np.ndarray
    rjb_km: np.ndarray
    median_g: np.ndarray
    ln_sigma: np.ndarray


@dataclass(frozen=True)
class Comparison:
    """Simulated RotD50 against the medians of ground-motion models, station by station.

    Attributes
    ----------
    stations : tuple of str
    periods_s : numpy.ndarray
        Periods of the measures, s; 0 is PGA.
    models : tuple of str
        The models' short names; the last row of the arrays over models, ``mean``, averages
        their ln medians and sigmas.
    rrup_km, rjb_km : numpy.ndarray
        Distances of the stations.
    simulated_g : numpy.ndarray
        RotD50, g, ``(n_station, n_period)``.
    median_g, ln_sigma : numpy.ndarray
        ``(n_model + 1, n_station, n_period)``.
    ln_phi : numpy.ndarray
        The within-event part of ``ln_sigma``, NaN for a model that does not give it; its mean
        row averages the models that do.
    site : dict
        Vs30 (m/s), Z1.0 and Z2.5 (km, None for the model's default) and where they came from.
    rupture : dict
        Magnitude, mechanism, dip, Ztor, width and hypocentre depth given to the models.
    notes : tuple of str
        Warnings of the models.
    profile : ModelProfile or None
        The models' medians as functions of distance (None without stations).
    """

    stations: tuple[str, ...]
    periods_s: np.ndarray
    models: tuple[str, ...]
    rrup_km: np.ndarray
    rjb_km: np.ndarray
    simulated_g: np.ndarray
    median_g: np.ndarray
    ln_sigma: np.ndarray
    ln_phi: np.ndarray
    site: ModelParameters
    rupture: ModelParameters
    notes: tuple[str, ...] = ()
    profile: ModelProfile | None = None

    @property
    def residual(self) -> np.ndarray:
        """``ln(simulated / median)``, ``(n_model + 1, n_station, n_period)``."""
        return np.log(self.simulated_g[None]) - np.log(self.median_g)

    @property
    def measure_names(self) -> list[str]:
        """``PGA`` and ``PSA(T)`` labels of the periods."""
        return ["PGA" if t == 0 else f"PSA({t:g})" for t in self.periods_s]

    def table_csv(self) -> str:
        """The residual table: one row per station, measure and model (and ``mean``)."""
        head = (
            "station,measure,period_s,model,rrup_km,rjb_km,simulated_g,median_g,ln_sigma,"
            "ln_residual"
        )
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(head.split(","))
        residual = self.residual
        names = self.measure_names
        for m, model in enumerate(self.models):
            for k, station in enumerate(self.stations):
                for p, period in enumerate(self.periods_s):
                    values = [
                        self.rrup_km[k],
                        self.rjb_km[k],
                        self.simulated_g[k, p],
                        self.median_g[m, k, p],
                        self.ln_sigma[m, k, p],
                        residual[m, k, p],
                    ]
                    cells = [f"{v:.6g}" for v in values]
                    writer.writerow([station, names[p], f"{period:g}", model, *cells])
        return out.getvalue()

    def summary(self) -> str:
        """Mean ln residual and its spread across stations per measure and model."""
        residual = self.residual
        head = ["measure"] + [f"{m} mean±sd" for m in self.models] + ["sigma"]
        rows = []
        for p, name in enumerate(self.measure_names):
            cells = [name]
            for m in range(len(self.models)):
                r = residual[m, :, p]
                cells.append(f"{r.mean():+.2f} ± {r.std():.2f}")
            cells.append(f"{self.ln_sigma[-1, :, p].mean():.2f}")
            rows.append(cells)
        widths = [max(len(r[i]) for r in [head, *rows]) for i in range(len(head))]
        lines = [
            "  ".join(c.ljust(widths[i]) if i == 0 else c.rjust(widths[i]) for i, c in enumerate(r))
            for r in [head, *rows]
        ]
        site = self.site
        title = (
            f"ln(simulated RotD50 / model median) over {len(self.stations)} stations; "
            f"Mw {self.rupture['mag']:.2f} {self.rupture['mechanism']}, "
            f"Vs30 {site['v_s30']:.0f} m/s ({site['v_s30_source']}), "
            f"Z1.0 {_depth(site['depth_1_0'])}, Z2.5 {_depth(site['depth_2_5'])}"
        )
        notes = [f"note: {n}" for n in self.notes]
        return "\n".join([title, *lines, *notes]) + "\n"


def _depth(value: object) -> str:
    return "model default" if value is None else f"{value:g} km"


def compare(
    scenario: Scenario,
    stations: Stations,
    simulated_cm_s2: npt.ArrayLike,
    periods_s: npt.ArrayLike,
    *,
    models: Sequence[str] = DEFAULT_MODELS,
    vs30_m_s: float | None = None,
) -> Comparison:
    """Compare simulated RotD50 with the medians of ground-motion models.

    Parameters
    ----------
    scenario : Scenario
        The rupture and crust simulated.
    stations : Stations
    simulated_cm_s2 : array_like
        RotD50 of every station at every period, cm/s^2, ``(n_station, n_period)``.
    periods_s : array_like
        Periods, s; 0 is PGA.
    models : sequence of str, optional
        Short names among :data:`MODELS` (default the four NGA-West2 models).
    vs30_m_s : float, optional
        Vs30 of the sites, m/s (default the crust's, :attr:`VelocityModel.vs30_m_s`).

    Returns
    -------
    Comparison

    Raises
    ------
    ImportError
        Without pygmm.
    ValueError
        For an unknown model or a Vs30 that is not positive.
    """
    chosen = check_models(models)
    periods = np.asarray(periods_s, dtype=np.float64).reshape(-1)
    simulated = np.asarray(simulated_cm_s2, dtype=np.float64).reshape(len(stations), periods.size)
    crust = scenario.velocity_model
    if vs30_m_s is not None and not vs30_m_s > 0:
        raise ValueError(f"Vs30 must be positive, got {vs30_m_s:g}")
    site: ModelParameters = {
        "v_s30": float(vs30_m_s) if vs30_m_s is not None else crust.vs30_m_s,
        "v_s30_source": "given" if vs30_m_s is not None else "crust",
        "depth_1_0": crust.z1_0_km,
        "depth_2_5": crust.z2_5_km,
    }
    shape = rupture_shape(scenario)
    rupture: ModelParameters = {
        "mag": float(scenario.moment_magnitude()),
        "mechanism": mechanism(shape.rake_deg),
        "dip": shape.dip_deg,
        "depth_tor": shape.ztor_km,
        "width": shape.width_km,
        "depth_hyp": hypocentre(_main_segment(scenario))[2],
    }
    source = {
        **rupture,
        "v_s30": site["v_s30"],
        "depth_1_0": site["depth_1_0"],
        "depth_2_5": site["depth_2_5"],
    }
    found = fault_distances(scenario, stations.latitude_deg, stations.longitude_deg)
    median, sigma, phi, notes = model_medians(chosen, periods, _model_sites(source, found))
    profile = None
    if len(stations):
        profile = _profile(scenario, source, chosen, periods, found.rrup_km)
    return Comparison(
        stations=tuple(stations.name),
        periods_s=periods,
        models=(*chosen, "mean"),
        rrup_km=found.rrup_km,
        rjb_km=found.rjb_km,
        simulated_g=simulated / _G_CM_S2,
        median_g=_with_mean(median, np.exp(np.log(median).mean(axis=0))),
        ln_sigma=_with_mean(sigma, sigma.mean(axis=0)),
        ln_phi=_with_mean(phi, _mean_of_given(phi)),
        site=site,
        rupture=rupture,
        notes=tuple(notes),
        profile=profile,
    )


def _mean_of_given(per_model: np.ndarray) -> np.ndarray:
    """The mean over the models that give a value (NaN where none does)."""
    given = np.isfinite(per_model)
    total = np.where(given, per_model, 0.0).sum(axis=0)
    count = given.sum(axis=0)
    return np.where(count > 0, total / np.maximum(count, 1), np.nan)


def _with_mean(per_model: np.ndarray, mean: np.ndarray) -> np.ndarray:
    """The models' rows followed by the row of their mean."""
    return np.concatenate([per_model, mean[None]])


def _model_sites(source: ModelParameters, found: FaultDistances) -> list[ModelParameters]:
    """The models' scenario parameters of each site: the source's and the site's distances."""
    return [
        {
            **source,
            "dist_rup": float(found.rrup_km[k]),
            "dist_jb": float(found.rjb_km[k]),
            "dist_x": float(found.rx_km[k]),
            "dist_y0": float(found.ry0_km[k]),
            "region": REGION,
        }
        for k in range(found.rrup_km.size)
    ]


def _profile(
    scenario: Scenario,
    source: ModelParameters,
    models: Sequence[str],
    periods_s: np.ndarray,
    rrup_km: np.ndarray,
) -> ModelProfile:
    """The models along the footwall profile of the main segment, covering the distances given
    (the profile's points are at least as far in Rrup as along the profile)."""
    main = _main_segment(scenario)
    nearest = max(0.8 * float(np.min(rrup_km)), 0.1)
    along_km = np.geomspace(nearest, max(float(np.max(rrup_km)), 2.0 * nearest), PROFILE_POINTS)
    azimuth = np.radians(main.strike_deg - 90.0)  # away from the dip direction
    east_km, north_km = km_per_degree(main.latitude_deg)
    latitude = main.latitude_deg + along_km * np.cos(azimuth) / north_km
    longitude = main.longitude_deg + along_km * np.sin(azimuth) / east_km
    found = fault_distances(scenario, latitude, longitude)
    # The profile's points are ours, not the user's: their warnings are not the comparison's.
    median, sigma, _, _ = model_medians(models, periods_s, _model_sites(source, found))
    return ModelProfile(
        rrup_km=found.rrup_km,
        rjb_km=found.rjb_km,
        median_g=_with_mean(median, np.exp(np.log(median).mean(axis=0))),
        ln_sigma=_with_mean(sigma, sigma.mean(axis=0)),
    )


def _main_segment(scenario: Scenario) -> Segment:
    """The segment that carries the most slip."""
    return max(scenario.segments, key=lambda s: float(np.sum(s.slip, dtype=np.float64)))
