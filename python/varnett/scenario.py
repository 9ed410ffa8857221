"""Scenarios: the plain, picklable description of one earthquake and the settings to simulate it.

A :class:`Scenario` holds the fault segments with their subfault grids, the layered crust, and the
source, path, site and record settings, with the field names of the ``_varnett`` constructors.
:meth:`Scenario.to_simulator` builds the module's input objects and its ``Simulator``; every value
is checked there, by the module, so errors carry the module's own messages.
"""

from __future__ import annotations

import contextlib
import math
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field, fields, is_dataclass
from typing import TYPE_CHECKING, Any

import _varnett
import numpy as np
import numpy.typing as npt

from ._arrays import flat_buffer, frozen, same_bits
from .stations import DEFAULT_KAPPA_S, DEFAULT_Q_FREQUENCY_EXPONENT
from .units import DYN_CM_PER_MOMENT_UNIT

if TYPE_CHECKING:
    from _typeshed import DataclassInstance

__all__ = [
    "DEFAULT_CRUST",
    "DEFAULT_SETTINGS",
    "GRID_NAMES",
    "LAYER_COLUMNS",
    "PathSettings",
    "RecordSettings",
    "Scenario",
    "Segment",
    "Settings",
    "SiteSettings",
    "SourceSettings",
    "StationDefaults",
    "VelocityModel",
    "row_depths_km",
]

#: The four subfault grids of a segment, in the order the module takes them.
GRID_NAMES = ("slip", "rise_time_s", "rupture_time_s", "stress_drop_bars")
#: Tolerance for a hypocentre on a segment's edge or at the surface, relative to the segment's
#: length or width: the rounding of the values that files give.
EDGE_TOLERANCE = 1e-6

#: The columns of a velocity-model layer, top layer first, and their precision in the module.
LAYER_COLUMNS: dict[str, type[np.generic]] = {
    "thickness_km": np.float32,
    "vp_km_s": np.float64,
    "vsh_km_s": np.float64,
    "density_g_cm3": np.float64,
    "quality_factor_p": np.float32,
    "quality_factor_s": np.float32,
}


class _Value:
    """Equality field by field, with arrays equal only bit for bit and NaN equal to NaN: the
    equality a file round trip must keep."""

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return _equal_fields(self, other)

    __hash__ = None  # type: ignore[assignment]  # unhashable: equality compares arrays


def _equal_fields(a: object, b: object) -> bool:
    """Field-by-field equality where arrays must agree bit for bit and NaN equals NaN."""
    # Only dataclasses come here: _Value's subclasses and the dataclasses among their fields.
    return all(_same(getattr(a, f.name), getattr(b, f.name)) for f in fields(a))  # type: ignore[arg-type]


def _same(x: object, y: object) -> bool:
    if isinstance(x, np.ndarray) or isinstance(y, np.ndarray):
        return same_bits(x, y)
    if is_dataclass(x) and type(x) is type(y):
        return _equal_fields(x, y)
    if isinstance(x, tuple) and isinstance(y, tuple):
        return len(x) == len(y) and all(_same(p, q) for p, q in zip(x, y))
    if isinstance(x, float) and isinstance(y, float) and math.isnan(x) and math.isnan(y):
        return True
    return x == y


@dataclass(frozen=True, eq=False)
class SourceSettings(_Value):
    """Source strength and rupture velocity (the module's ``SourceParameters``).

    Parameters
    ----------
    corner_frequency_constant : float
        Corner-frequency constant of the subevent spectra.
    corner_frequency_alpha : float
        Increase of the corner frequency with dip and rake (0 switches it off).
    rupture_velocity_fraction : float
        Rupture velocity as a fraction of the local shear-wave velocity.
    rupture_velocity_shallow, rupture_velocity_deep : float
        Multipliers of the fraction above 5 km and at great depth.
    rupture_velocity_sigma : float
        Standard deviation of the per-subfault log-normal perturbation of the rupture
        velocity (0 or less switches it off).
    """

    corner_frequency_constant: float
    corner_frequency_alpha: float
    rupture_velocity_fraction: float
    rupture_velocity_shallow: float
    rupture_velocity_deep: float
    rupture_velocity_sigma: float

    def build(self) -> _varnett.SourceParameters:
        """The module's ``SourceParameters``."""
        return _varnett.SourceParameters(**_settings(self))


@dataclass(frozen=True, eq=False)
class PathSettings(_Value):
    """Rays and path duration (the module's ``PathParameters``).

    Parameters
    ----------
    rayset : sequence of int
        Ray codes traced from every subfault to every station (0 the straight ray; odd codes
        up-going, even codes down-going rays).
    path_duration_model : int
        Path-duration model: 0 (or negative), 1, 2, 11 or 12.
    """

    rayset: tuple[int, ...]
    path_duration_model: int

    def __post_init__(self) -> None:
        object.__setattr__(self, "rayset", tuple(self.rayset))

    def build(self) -> _varnett.PathParameters:
        """The module's ``PathParameters``."""
        return _varnett.PathParameters(
            rayset=list(self.rayset), path_duration_model=self.path_duration_model
        )


@dataclass(frozen=True, eq=False)
class SiteSettings(_Value):
    """Site parameters shared by every station (the module's ``SiteParameters``).

    Parameters
    ----------
    fmax_hz : float
        Upper frequency limit of the synthesis, Hz.
    """

    fmax_hz: float

    def build(self) -> _varnett.SiteParameters:
        """The module's ``SiteParameters``."""
        return _varnett.SiteParameters(fmax_hz=self.fmax_hz)


@dataclass(frozen=True, eq=False)
class RecordSettings(_Value):
    """Length and sampling of the records (the module's ``RecordParameters``).

    Parameters
    ----------
    duration_s : float
        Record length, s.
    dt : float
        Sample interval, s.
    """

    duration_s: float
    dt: float

    def __post_init__(self) -> None:
        if not (math.isfinite(self.dt) and self.dt > 0):
            raise ValueError(f"dt = {self.dt} must be a positive number of seconds")
        if not (math.isfinite(self.duration_s) and self.duration_s >= self.dt):
            raise ValueError(
                f"duration_s = {self.duration_s} must be a number of seconds of at least one "
                f"sample (dt = {self.dt})"
            )

    def build(self) -> _varnett.RecordParameters:
        """The module's ``RecordParameters``."""
        return _varnett.RecordParameters(duration_s=self.duration_s, dt=self.dt)


@dataclass(frozen=True, eq=False)
class StationDefaults(_Value):
    """Per-station values used for stations whose table leaves them out.

    Parameters
    ----------
    kappa_s : float
        Near-surface attenuation kappa, s.
    q_frequency_exponent : float
        Frequency exponent of the path quality factor.
    """

    kappa_s: float = DEFAULT_KAPPA_S
    q_frequency_exponent: float = DEFAULT_Q_FREQUENCY_EXPONENT

    def __post_init__(self) -> None:
        if not (math.isfinite(self.kappa_s) and self.kappa_s >= 0):
            raise ValueError(f"kappa_s = {self.kappa_s} must be a finite number >= 0")
        if not math.isfinite(self.q_frequency_exponent):
            raise ValueError(f"q_frequency_exponent = {self.q_frequency_exponent} must be finite")


@dataclass(frozen=True, eq=False)
class VelocityModel(_Value):
    """A 1-D layered crust, top layer first (the module's ``VelocityModel1D``).

    The arrays hold one entry per layer, in the precision the module takes them
    (:data:`LAYER_COLUMNS`). The module cuts the model at the first layer whose shear velocity
    reaches ``vs_moho_km_s``; that layer becomes the half-space.

    Parameters
    ----------
    thickness_km, vp_km_s, vsh_km_s, density_g_cm3, quality_factor_p, quality_factor_s : array_like
        Thickness (km), P and SH velocities (km/s), density (g/cm^3) and P and S quality
        factors of each layer.
    vs_moho_km_s : float
        Shear velocity at which the model is cut, km/s.
    """

    thickness_km: npt.NDArray[np.float32]
    vp_km_s: npt.NDArray[np.float64]
    vsh_km_s: npt.NDArray[np.float64]
    density_g_cm3: npt.NDArray[np.float64]
    quality_factor_p: npt.NDArray[np.float32]
    quality_factor_s: npt.NDArray[np.float32]
    vs_moho_km_s: float

    def __post_init__(self) -> None:
        for name, dtype in LAYER_COLUMNS.items():
            object.__setattr__(self, name, frozen(getattr(self, name), dtype))
        _check_layers(self)

    @classmethod
    def from_layers(cls, layers: Sequence[Sequence[float]], vs_moho_km_s: float) -> VelocityModel:
        """Build from a table of rows in the order of :data:`LAYER_COLUMNS`."""
        columns: dict[str, Any] = {
            name: [row[k] for row in layers] for k, name in enumerate(LAYER_COLUMNS)
        }
        return cls(**columns, vs_moho_km_s=vs_moho_km_s)

    @property
    def layers(self) -> list[tuple[float, ...]]:
        """The layer table: one row per layer in the order of :data:`LAYER_COLUMNS`."""
        return [tuple(row) for row in zip(*(getattr(self, c) for c in LAYER_COLUMNS))]

    @property
    def vs30_m_s(self) -> float:
        """Time-averaged shear velocity of the top 30 m, ``30 m / sum(h_i / Vs_i)``, m/s.

        The last layer is the half-space, as deep as needed.
        """
        remaining_km = 0.030
        travel_s = 0.0
        thickness = np.asarray(self.thickness_km, dtype=np.float64)
        for k, vs in enumerate(np.asarray(self.vsh_km_s, dtype=np.float64)):
            last = k == len(thickness) - 1
            h = remaining_km if last else min(remaining_km, float(thickness[k]))
            travel_s += h / vs
            remaining_km -= h
            if remaining_km <= 0.0:
                break
        return 30.0 / travel_s

    def depth_to_vs_km(self, vs_km_s: float) -> float | None:
        """Depth of the top of the first layer whose shear velocity reaches ``vs_km_s``, km.

        None when no layer reaches it. The depths Z1.0 and Z2.5 of ground-motion models are
        ``depth_to_vs_km(1.0)`` and ``depth_to_vs_km(2.5)``.
        """
        tops = np.concatenate(
            [[0.0], np.cumsum(np.asarray(self.thickness_km, dtype=np.float64))[:-1]]
        )
        reached = np.flatnonzero(np.asarray(self.vsh_km_s, dtype=np.float64) >= vs_km_s)
        return float(tops[reached[0]]) if reached.size else None

    @property
    def z1_0_km(self) -> float | None:
        """Depth to a shear velocity of 1.0 km/s, km (None if the crust never reaches it)."""
        return self.depth_to_vs_km(1.0)

    @property
    def z2_5_km(self) -> float | None:
        """Depth to a shear velocity of 2.5 km/s, km (None if the crust never reaches it)."""
        return self.depth_to_vs_km(2.5)

    def build(self) -> _varnett.VelocityModel1D:
        """The module's ``VelocityModel1D``."""
        return _varnett.VelocityModel1D(
            **{name: flat_buffer(getattr(self, name)) for name in LAYER_COLUMNS},
            vs_moho_km_s=self.vs_moho_km_s,
        )

    def layer_bases_km(self) -> np.ndarray:
        """Depth of each layer's base in the model the simulation uses, km (float64).

        The model is cut at the first layer whose shear velocity reaches ``vs_moho_km_s``;
        that layer becomes the half-space, whose base is taken at its top. Layers below the cut
        are dropped, so the array may be shorter than the columns.
        """
        vsh = np.asarray(self.vsh_km_s, dtype=np.float64)
        reaches = np.flatnonzero(vsh >= self.vs_moho_km_s)
        kept = (reaches[0] + 1) if reaches.size else len(vsh)
        base_km = np.cumsum(np.asarray(self.thickness_km, dtype=np.float64)[:kept])
        if reaches.size and kept > 1:
            base_km[-1] = base_km[-2]
        return base_km

    def layer_at(self, depth_km: npt.ArrayLike) -> np.ndarray:
        """Index of the layer the simulation places at each depth.

        The first layer of the cut model (:meth:`layer_bases_km`) whose base is at or below
        the depth; below the last base, the half-space.
        """
        base_km = self.layer_bases_km()
        depth = np.asarray(depth_km, dtype=np.float64)
        return np.minimum(np.searchsorted(base_km, depth, side="left"), len(base_km) - 1)

    def rigidity_at(self, depth_km: npt.ArrayLike) -> np.ndarray:
        """Rigidity ``density * vsh^2`` of the layer at each depth, g/cm^3 (km/s)^2.

        Multiply by :data:`varnett.units.DYN_CM2_PER_RIGIDITY_UNIT` for dyn/cm^2. The simulation
        weighs a row of subfaults by the rigidity at the row's centre.
        """
        layer = self.layer_at(depth_km)
        vsh = np.asarray(self.vsh_km_s, dtype=np.float64)
        return vsh[layer] ** 2 * np.asarray(self.density_g_cm3, dtype=np.float64)[layer]


@dataclass(frozen=True, eq=False)
class Segment(_Value):
    """One planar fault segment and its subfault grids (the module's ``FaultSegment``).

    The grids are float32 arrays of shape ``(down_dip, along_strike)``: row 0 is the row of
    subfaults along the top edge, as in the ``.stoch`` format.

    Parameters
    ----------
    longitude_deg, latitude_deg : float
        Reference point of the segment: the middle of its top edge.
    strike_deg, dip_deg, rake_deg : float
        Orientation and slip direction, degrees.
    top_depth_km : float
        Depth of the top edge, km.
    subfault_length_km, subfault_width_km : float
        Size of one subfault along strike and down dip, km.
    hypocentre_along_strike_km, hypocentre_down_dip_km : float
        Hypocentre on the segment, from the start of the top edge, km.
    slip : array_like
        Slip of each subfault, cm.
    rise_time_s : array_like, optional
        Rise time of each subfault, s; NaN when left out. The high-frequency method does not
        use it; it is kept for methods that do.
    rupture_time_s : array_like
        Time the rupture reaches each subfault, s.
    stress_drop_bars : array_like
        Stress drop of each subfault, bars.
    """

    longitude_deg: float
    latitude_deg: float
    strike_deg: float
    dip_deg: float
    rake_deg: float
    top_depth_km: float
    subfault_length_km: float
    subfault_width_km: float
    hypocentre_along_strike_km: float
    hypocentre_down_dip_km: float
    # The grids are taken in any floating type and kept as float32.
    slip: npt.NDArray[np.floating]
    # Keyword-only, so that it may be left out: the high-frequency method does not use it. Left
    # out it is None until __post_init__ fills it with NaN.
    rise_time_s: npt.NDArray[np.floating] = field(default=None, kw_only=True)  # type: ignore[arg-type]
    rupture_time_s: npt.NDArray[np.floating]
    stress_drop_bars: npt.NDArray[np.floating]

    def __post_init__(self) -> None:
        if self.rise_time_s is None:
            object.__setattr__(self, "rise_time_s", np.full(np.shape(self.slip), np.nan))
        for name in GRID_NAMES:
            object.__setattr__(self, name, frozen(getattr(self, name), np.float32))
        _check_geometry(self)

    @property
    def length_km(self) -> float:
        """Length along strike, km."""
        return self.slip.shape[1] * self.subfault_length_km

    @property
    def width_km(self) -> float:
        """Width down dip, km."""
        return self.slip.shape[0] * self.subfault_width_km

    @property
    def holds_hypocentre(self) -> bool:
        """Whether the hypocentre lies on the segment (edges included, to rounding)."""
        slack_a, slack_d = EDGE_TOLERANCE * self.length_km, EDGE_TOLERANCE * self.width_km
        along, down = self.hypocentre_along_strike_km, self.hypocentre_down_dip_km
        return -slack_a <= along <= self.length_km + slack_a and -slack_d <= down <= (
            self.width_km + slack_d
        )

    @property
    def geometry(self) -> dict[str, float]:
        """The ten scalar fields (position, orientation, subfault size, hypocentre)."""
        return {f.name: getattr(self, f.name) for f in fields(self) if f.name not in GRID_NAMES}

    def build(self) -> _varnett.FaultSegment:
        """The module's ``FaultSegment``."""
        arguments: dict[str, Any] = {
            **self.geometry,
            **{name: getattr(self, name) for name in GRID_NAMES},
        }
        return _varnett.FaultSegment(**arguments)


@dataclass(frozen=True, eq=False)
class Scenario(_Value):
    """Everything needed to simulate one earthquake, apart from the stations.

    Parameters
    ----------
    source : SourceSettings
    path : PathSettings
    site : SiteSettings
    record : RecordSettings
    velocity_model : VelocityModel
    segments : sequence of Segment
        The fault segments; all must be diced into subfaults of the same size.
    station_defaults : StationDefaults, optional
        Kappa and Q exponent for stations whose table leaves them out.
    name : str, optional
        A title for summaries and plots.

    Examples
    --------
    >>> scenario = varnett.read_scenario("scenario.toml")  # doctest: +SKIP
    >>> simulator = scenario.to_simulator()  # doctest: +SKIP
    """

    source: SourceSettings
    path: PathSettings
    site: SiteSettings
    record: RecordSettings
    velocity_model: VelocityModel
    segments: tuple[Segment, ...]
    station_defaults: StationDefaults = field(default_factory=StationDefaults)
    name: str = ""

    def __post_init__(self) -> None:
        object.__setattr__(self, "segments", tuple(self.segments))
        if self.segments and not any(s.holds_hypocentre for s in self.segments):
            first = self.segments[0]
            raise ValueError(
                f"the hypocentre lies on no segment: [[segment]] 1 puts it "
                f"{first.hypocentre_along_strike_km:g} km along strike and "
                f"{first.hypocentre_down_dip_km:g} km down dip of a "
                f"{first.length_km:g} km x {first.width_km:g} km segment"
            )

    def config(self) -> _varnett.HfConfig:
        """The module's ``HfConfig`` built from the four settings."""
        with _context("[source]"):
            source = self.source.build()
        with _context("[path]"):
            path = self.path.build()
        with _context("[site]"):
            site = self.site.build()
        with _context("[record]"):
            record = self.record.build()
        return _varnett.HfConfig(source=source, path=path, site=site, record=record)

    def slip_model(self) -> _varnett.SlipModel:
        """The module's ``SlipModel`` built from the segments.

        Rupture times must all be numbers: a NaN, which marks times not given (e.g. by a
        rupture file without them), raises ``ValueError``.
        """
        built = []
        for number, segment in enumerate(self.segments, start=1):
            with _context(f"[[segment]] {number}"):
                if np.isnan(segment.rupture_time_s).any():
                    raise ValueError(
                        "rupture_time_s holds NaN, times not given; give them, or compute them "
                        'from the hypocentre (rupture_time_s = "from_hypocentre", '
                        "varnett.fill_rupture_times)"
                    )
                built.append(segment.build())
        with _context("the segments"):
            return _varnett.SlipModel(built)

    def seismic_moment_dyn_cm(self) -> float:
        """Seismic moment of the slip model, dyn cm.

        Slip times rigidity times subfault area, summed over the subfaults, with the rigidity
        ``density * vsh^2`` of the layer holding the centre of each row of subfaults (the layer
        whose base is the first at or below the row's centre depth; the half-space below the
        last base), as the simulation weighs the subfaults.
        """
        total = 0.0
        for segment in self.segments:
            rigidity = self.velocity_model.rigidity_at(
                row_depths_km(
                    segment.top_depth_km,
                    segment.dip_deg,
                    segment.subfault_width_km,
                    segment.slip.shape[0],
                )
            )
            area = segment.subfault_length_km * segment.subfault_width_km
            row_slip = segment.slip.astype(np.float64).sum(axis=1)
            total += float(np.sum(row_slip * rigidity) * area)
        return total * DYN_CM_PER_MOMENT_UNIT

    def moment_magnitude(self) -> float:
        """Moment magnitude ``(2/3) (log10 M0 - 16.05)`` of :meth:`seismic_moment_dyn_cm`."""
        return (2.0 / 3.0) * (np.log10(self.seismic_moment_dyn_cm()) - 16.05)

    def to_simulator(self) -> _varnett.Simulator:
        """Build the module's ``Simulator`` for this scenario.

        Returns
        -------
        _varnett.Simulator
            Ready to run stations; one may be shared by many threads.

        Raises
        ------
        ValueError, TypeError, OverflowError
            The module's own error for an invalid value, with a note naming the part of the
            scenario it came from (e.g. ``in [[segment]] 2 of the scenario``, segments counted
            from 1 as in the file).
        """
        config = self.config()
        slip_model = self.slip_model()
        with _context("[velocity_model]"):
            velocity_model = self.velocity_model.build()
        try:
            return _varnett.Simulator(config, slip_model, velocity_model)
        except ValueError as error:
            error.add_note(_simulator_error_context(str(error)))
            raise


@dataclass(frozen=True, eq=False)
class Settings(_Value):
    """Everything of a scenario but its fault: what a rupture model file does not say.

    A rupture file (SRF, FSP) gives the segments; the settings give the rest. Any part left
    out takes the value of :data:`DEFAULT_SETTINGS`.

    Parameters
    ----------
    source, path, site, record, station_defaults
        As in :class:`Scenario`.
    velocity_model : VelocityModel or None
        The crust; None leaves the choice to the caller (the file's own crust, else
        :data:`DEFAULT_CRUST`).
    stress_drop_bars : float
        Stress drop given to every subfault (rupture files carry none), bars.
    subfault_km : float
        Smallest side of the subfaults the points of a rupture file are gathered into, km.
    rupture_times_from_hypocentre : bool
        Compute the rupture times from the hypocentre even where the file gives them (they
        are computed where it gives none in any case).
    name : str
        A title for summaries and plots.
    """

    source: SourceSettings
    path: PathSettings
    site: SiteSettings
    record: RecordSettings
    station_defaults: StationDefaults = field(default_factory=StationDefaults)
    velocity_model: VelocityModel | None = None
    stress_drop_bars: float = 50.0
    subfault_km: float = 1.0
    rupture_times_from_hypocentre: bool = False
    name: str = ""

    def __post_init__(self) -> None:
        if not (math.isfinite(self.stress_drop_bars) and self.stress_drop_bars > 0):
            raise ValueError(f"stress_drop_bars = {self.stress_drop_bars} must be positive")
        if not (math.isfinite(self.subfault_km) and self.subfault_km > 0):
            raise ValueError(f"subfault_km = {self.subfault_km} must be a positive length")

    def scenario(
        self, segments: Sequence[Segment], velocity_model: VelocityModel, name: str = ""
    ) -> Scenario:
        """The scenario of these settings, the segments and the crust."""
        return Scenario(
            source=self.source,
            path=self.path,
            site=self.site,
            record=self.record,
            velocity_model=velocity_model,
            segments=tuple(segments),
            station_defaults=self.station_defaults,
            name=self.name or name,
        )


def row_depths_km(
    top_depth_km: float, dip_deg: float, subfault_width_km: float, rows: int
) -> np.ndarray:
    """Depth of the centre of each of ``rows`` rows of subfaults, top row first, km (float64)."""
    step_km = np.sin(np.radians(dip_deg)) * subfault_width_km
    return (np.arange(rows) + 0.5) * step_km + top_depth_km


def _check_layers(model: VelocityModel) -> None:
    """Refuse layers no crust can have; the rows are counted from 1, the top layer first."""
    lengths = [len(getattr(model, name)) for name in LAYER_COLUMNS]
    if len(set(lengths)) != 1:
        return  # the module reports unequal columns with its own message
    rows = zip(*(getattr(model, name) for name in LAYER_COLUMNS))
    for number, (h, vp, vs, density, qp, qs) in enumerate(rows, start=1):
        values = np.array([h, vp, vs, density, qp, qs], dtype=np.float64)
        if not np.isfinite(values).all():
            raise ValueError(f"layer {number} holds a value that is not a finite number")
        problem = (
            "a negative thickness"
            if h < 0
            else "a shear velocity that is not positive"
            if vs <= 0
            else f"a shear velocity {vs} km/s not below its P velocity {vp} km/s"
            if vs >= vp
            else "a density that is not positive"
            if density <= 0
            else "a quality factor that is not positive"
            if min(qp, qs) <= 0
            else ""
        )
        if problem:
            raise ValueError(f"layer {number} has {problem}")
    if not (math.isfinite(model.vs_moho_km_s) and model.vs_moho_km_s > 0):
        raise ValueError(f"vs_moho_km_s = {model.vs_moho_km_s} must be a positive velocity")


def _check_geometry(segment: Segment) -> None:
    """Refuse a segment no fault can have."""
    for name, value in segment.geometry.items():
        if not math.isfinite(value):
            raise ValueError(f"{name} = {value} is not a finite number")
    hypocentre_depth_km = segment.top_depth_km + segment.hypocentre_down_dip_km * math.sin(
        math.radians(segment.dip_deg)
    )
    problem = (
        f"latitude_deg = {segment.latitude_deg} is not within -90 to 90"
        if abs(segment.latitude_deg) > 90
        else f"dip_deg = {segment.dip_deg} is not in (0, 90]"
        if not 0 < segment.dip_deg <= 90
        else f"top_depth_km = {segment.top_depth_km} is negative"
        if segment.top_depth_km < 0
        else "the subfault length and width must be positive"
        if min(segment.subfault_length_km, segment.subfault_width_km) <= 0
        else f"hypocentre_down_dip_km = {segment.hypocentre_down_dip_km} puts the hypocentre "
        f"{-hypocentre_depth_km:.3g} km above the surface"
        if hypocentre_depth_km < -EDGE_TOLERANCE * segment.width_km
        else ""
    )
    if problem:
        raise ValueError(problem)


def _simulator_error_context(message: str) -> str:
    """Where in the scenario a ``Simulator`` construction error comes from."""
    if message.startswith("duration_s / dt"):
        return "in [record] of the scenario"
    if message.startswith("segment "):
        # The simulator's own messages count segments from 0.
        return "in the segments of the scenario; the message numbers them from 0"
    return "in the segments of the scenario"


def _settings(settings: DataclassInstance) -> dict[str, Any]:
    return {f.name: getattr(settings, f.name) for f in fields(settings)}


@contextlib.contextmanager
def _context(where: str, remark: str = "") -> Iterator[None]:
    """Add a note naming the part of the scenario to an error raised by the module."""
    try:
        yield
    except (ValueError, TypeError, OverflowError) as error:
        error.add_note(f"in {where} of the scenario{remark}")
        raise


#: A generic continental crust over the mantle at 35 km (the demo's crust), for rupture models
#: given without one. Quality factors Qs = 50 Vs (Vs in km/s), Qp = 2 Qs.
DEFAULT_CRUST = VelocityModel.from_layers(
    [
        (0.5, 3.2, 1.8, 2.2, 180.0, 90.0),
        (1.5, 4.5, 2.6, 2.4, 260.0, 130.0),
        (3.0, 5.5, 3.2, 2.6, 320.0, 160.0),
        (12.0, 6.1, 3.5, 2.7, 350.0, 175.0),
        (10.0, 6.5, 3.7, 2.85, 370.0, 185.0),
        (8.0, 6.9, 3.95, 3.0, 395.0, 197.5),
        (0.0, 8.0, 4.6, 3.3, 460.0, 230.0),
    ],
    vs_moho_km_s=4.5,
)

#: Settings for rupture models run without a settings file: the corner-frequency constant and
#: rupture velocity usual for this summation of subevents, the direct ray and the Moho
#: reflection, 60 s at 100 samples/s.
DEFAULT_SETTINGS = Settings(
    source=SourceSettings(
        corner_frequency_constant=2.1,
        corner_frequency_alpha=0.0,
        rupture_velocity_fraction=0.8,
        rupture_velocity_shallow=0.7,
        rupture_velocity_deep=1.0,
        rupture_velocity_sigma=0.1,
    ),
    path=PathSettings(rayset=(1, 2), path_duration_model=0),
    site=SiteSettings(fmax_hz=20.0),
    record=RecordSettings(duration_s=60.0, dt=0.01),
)
