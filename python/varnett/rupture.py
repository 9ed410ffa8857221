"""Rupture models read from files, and rupture times computed from the hypocentre.

A :class:`Rupture` is what a rupture-model file (SRF, FSP) becomes: the fault segments in the
scenario's conventions, ready for a :class:`~varnett.scenario.Scenario`, with what the file says
beyond them (its moment, hypocentre, crust, the rake of every subfault and, for kinematic
files, every point's slip-rate functions, kept for methods that use them).

:func:`rupture_times_from_hypocentre` gives every subfault the time a rupture front needs to
reach its centre from the hypocentre: the straight path in the fault plane, travelled at the
rupture velocity the source settings define (a fraction of the local shear velocity, with the
depth taper of the simulation), and across segments through the nearest point of a segment
already reached.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass, replace

import numpy as np
import numpy.typing as npt

from ._arrays import frozen
from ._earth import from_local_km, to_local_km
from .scenario import Segment, SourceSettings, VelocityModel, _Value

__all__ = [
    "FROM_HYPOCENTRE",
    "Rupture",
    "SlipRates",
    "event_hypocentre",
    "fill_rupture_times",
    "plane_vectors",
    "rupture_times_from_hypocentre",
    "rupture_velocity_km_s",
]

#: The value of ``rupture_time_s`` that asks for rupture times computed from the hypocentre.
FROM_HYPOCENTRE = "from_hypocentre"

#: Depth step of the tabulated slowness integral, km: fine against any layer or subfault.
_SLOWNESS_STEP_KM = 0.002


#: The columns of :class:`SlipRates` with one finite number per point.
POINT_COLUMNS = (
    "longitude_deg",
    "latitude_deg",
    "depth_km",
    "strike_deg",
    "dip_deg",
    "rake_deg",
    "area_cm2",
    "onset_s",
    "dt_s",
)
#: Its columns of the medium at a point: NaN where the rupture file does not give it (SRF 1.0).
MEDIUM_COLUMNS = ("shear_velocity_cm_s", "density_g_cm3")


@dataclass(frozen=True, eq=False)
class SlipRates(_Value):
    """The points of a kinematic rupture file, in the file's order, with their slip rates.

    Every array holds one entry per point. The slip-rate functions of point ``k`` along the
    rake (``component`` 1), at rake + 90 degrees (2) and normal to the fault (3) are
    :meth:`rate`; they start at ``onset_s`` and are sampled every ``dt_s``.

    Parameters
    ----------
    segment : array_like of int
        Index of the segment (0-based) the point belongs to.
    longitude_deg, latitude_deg, depth_km : array_like
        Position of the point.
    strike_deg, dip_deg, rake_deg : array_like
        Orientation and rake of the point, degrees.
    area_cm2 : array_like
        Area the point stands for, cm^2.
    onset_s, dt_s : array_like
        Rupture onset and sample interval of the slip rates, s.
    shear_velocity_cm_s, density_g_cm3 : array_like
        The medium at the point (NaN where the file does not give it).
    slip_cm : array_like
        Final slip, shaped ``(3, points)``: along the rake, at rake + 90 degrees, opening.
    rate_offsets : array_like of int
        Shaped ``(3, points + 1)``: the rates of point ``k``, component ``c``, are
        ``rate_values[c][rate_offsets[c, k]:rate_offsets[c, k + 1]]``.
    rate_values : tuple of array_like
        The slip-rate samples of the three components, cm/s, float32.
    """

    segment: npt.NDArray[np.int32]
    longitude_deg: npt.NDArray[np.float64]
    latitude_deg: npt.NDArray[np.float64]
    depth_km: npt.NDArray[np.float64]
    strike_deg: npt.NDArray[np.float64]
    dip_deg: npt.NDArray[np.float64]
    rake_deg: npt.NDArray[np.float64]
    area_cm2: npt.NDArray[np.float64]
    onset_s: npt.NDArray[np.float64]
    dt_s: npt.NDArray[np.float64]
    shear_velocity_cm_s: npt.NDArray[np.float64]
    density_g_cm3: npt.NDArray[np.float64]
    slip_cm: npt.NDArray[np.float64]
    rate_offsets: npt.NDArray[np.int64]
    rate_values: tuple[npt.NDArray[np.floating], ...]

    def __post_init__(self) -> None:
        object.__setattr__(self, "segment", frozen(self.segment, np.int32))
        for name in (*POINT_COLUMNS, *MEDIUM_COLUMNS, "slip_cm"):
            object.__setattr__(self, name, frozen(getattr(self, name), np.float64))
        object.__setattr__(self, "rate_offsets", frozen(self.rate_offsets, np.int64))
        object.__setattr__(
            self, "rate_values", tuple(frozen(v, np.float32) for v in self.rate_values)
        )

    def __len__(self) -> int:
        return len(self.segment)

    def rate(self, point: int, component: int = 1) -> np.ndarray:
        """Slip-rate samples of one point (0-based) and component (1, 2 or 3), cm/s."""
        c = component - 1
        start, stop = self.rate_offsets[c, point], self.rate_offsets[c, point + 1]
        return self.rate_values[c][start:stop]


@dataclass(frozen=True, eq=False)
class Rupture(_Value):
    """A rupture model read from a file.

    Parameters
    ----------
    segments : tuple of Segment
        The segments, all diced into subfaults of one size. Grids the file does not give are
        NaN: rise times (which the high-frequency simulation does not use) and, for files
        without rupture times, the rupture times (fill them with :func:`fill_rupture_times`).
    moment_dyn_cm : float
        Seismic moment the file gives or implies, dyn cm (NaN when it does not tell).
    hypocentre : tuple of float
        Latitude, longitude (degrees) and depth (km) of the hypocentre.
    crust : VelocityModel or None
        The crust the file carries, if any.
    rake_deg : tuple of numpy.ndarray
        Rake of every subfault, one grid per segment (the simulation takes one rake per
        segment: the direction of the segment's summed slip).
    points : SlipRates or None
        The file's points and slip-rate functions (kinematic files only).
    name : str
        The file's name for the event, if it gives one.
    """

    segments: tuple[Segment, ...]
    moment_dyn_cm: float
    hypocentre: tuple[float, float, float]
    crust: VelocityModel | None = None
    rake_deg: tuple[npt.NDArray[np.floating], ...] = ()
    points: SlipRates | None = None
    name: str = ""

    def __post_init__(self) -> None:
        object.__setattr__(self, "segments", tuple(self.segments))
        object.__setattr__(self, "hypocentre", tuple(float(v) for v in self.hypocentre))
        object.__setattr__(
            self, "rake_deg", tuple(frozen(grid, np.float32) for grid in self.rake_deg)
        )

    @property
    def magnitude(self) -> float:
        """Moment magnitude ``(2/3) (log10 M0 - 16.05)`` of :attr:`moment_dyn_cm` (NaN when the
        moment is not known or not positive)."""
        if not self.moment_dyn_cm > 0:
            return math.nan
        return (2.0 / 3.0) * (math.log10(self.moment_dyn_cm) - 16.05)


def plane_vectors(strike_deg: float, dip_deg: float) -> tuple[np.ndarray, np.ndarray]:
    """Unit vectors along strike and down dip, (east, north, up) components."""
    phi, delta = math.radians(strike_deg), math.radians(dip_deg)
    along = np.array([math.sin(phi), math.cos(phi), 0.0])
    down = np.array(
        [math.cos(delta) * math.cos(phi), -math.cos(delta) * math.sin(phi), -math.sin(delta)]
    )
    return along, down


def _plane_to_local(
    segment: Segment, along_km: npt.ArrayLike, down_km: npt.ArrayLike, origin: tuple[float, float]
) -> np.ndarray:
    """East, north, up (km) from ``origin`` (latitude, longitude) of points in a segment's plane.

    ``along_km`` from the start of the top edge, ``down_km`` down dip from the top edge; the
    result has a last axis of length 3.
    """
    east, north = to_local_km(segment.latitude_deg, segment.longitude_deg, *origin)
    reference = np.array([float(east), float(north), -segment.top_depth_km])
    along_vector, down_vector = plane_vectors(segment.strike_deg, segment.dip_deg)
    half_length = 0.5 * segment.slip.shape[1] * segment.subfault_length_km
    a = np.asarray(along_km, dtype=np.float64)[..., None] - half_length
    d = np.asarray(down_km, dtype=np.float64)[..., None]
    return reference + a * along_vector + d * down_vector


def _cell_centres(segment: Segment, origin: tuple[float, float]) -> np.ndarray:
    rows, columns = segment.slip.shape
    along = (np.arange(columns) + 0.5) * segment.subfault_length_km
    down = (np.arange(rows) + 0.5) * segment.subfault_width_km
    grid_along, grid_down = np.meshgrid(along, down)
    return _plane_to_local(segment, grid_along, grid_down, origin)


def event_hypocentre(segments: Sequence[Segment]) -> tuple[int, tuple[float, float, float]]:
    """The segment holding the event's hypocentre and its latitude, longitude and depth.

    Every segment carries a hypocentre; the event's is that of the first segment whose
    hypocentre lies on the segment itself (the first segment's when none does).
    """
    index = next((k for k, s in enumerate(segments) if s.holds_hypocentre), 0)
    segment = segments[index]
    origin = (segment.latitude_deg, segment.longitude_deg)
    east, north, up = _plane_to_local(
        segment, segment.hypocentre_along_strike_km, segment.hypocentre_down_dip_km, origin
    )
    latitude, longitude = from_local_km(east, north, *origin)
    return index, (float(latitude), float(longitude), float(-up))


def _max_hypocentre_depth_km(segments: Sequence[Segment]) -> float:
    """The deepest segment hypocentre, never above the surface: where the deep taper starts."""
    depth = 0.0
    for s in segments:
        candidate = math.sin(math.radians(s.dip_deg)) * s.hypocentre_down_dip_km + s.top_depth_km
        depth = max(depth, candidate)
    return depth


def _taper(depth_km: np.ndarray, source: SourceSettings, hypocentre_depth_km: float) -> np.ndarray:
    """Rupture velocity over local shear velocity at each depth (the simulation's taper)."""
    frac = source.rupture_velocity_fraction
    shallow, deep = source.rupture_velocity_shallow, source.rupture_velocity_deep
    shallow_top, shallow_base = 5.0, 8.0
    h = hypocentre_depth_km
    deep_top, deep_base = (h, h + 5.0) if h > 15.0 else (15.0, 20.0)
    d = np.asarray(depth_km, dtype=np.float64)
    ramp_shallow = (d - shallow_top) * (1.0 - shallow) / (shallow_base - shallow_top) + shallow
    a = np.where(
        d >= shallow_base, frac, np.where(d < shallow_top, frac * shallow, ramp_shallow * frac)
    )
    ramp_deep = ((d - deep_top) * (deep - 1.0) / (deep_base - deep_top) + 1.0) * frac
    return np.where(d >= deep_base, frac * deep, np.where(d < deep_top, a, ramp_deep))


def rupture_velocity_km_s(
    depth_km: npt.ArrayLike,
    velocity_model: VelocityModel,
    source: SourceSettings,
    hypocentre_depth_km: float,
) -> np.ndarray:
    """Rupture velocity at each depth, km/s: the taper of the source settings times the shear
    velocity of the layer there, without the random scatter of ``rupture_velocity_sigma``.

    ``hypocentre_depth_km`` is the deepest hypocentre of the segments, which sets the deep
    taper as in the simulation.
    """
    depth = np.asarray(depth_km, dtype=np.float64)
    vs = np.asarray(velocity_model.vsh_km_s, dtype=np.float64)[velocity_model.layer_at(depth)]
    return _taper(depth, source, hypocentre_depth_km) * vs


class _Slowness:
    """Travel times along straight paths in a medium whose velocity depends on depth only.

    Along a straight path the depth changes linearly, so the time is the path's length times
    the mean slowness over its depth interval, read from a tabulated integral of the slowness.
    """

    def __init__(
        self, velocity: Callable[[np.ndarray], np.ndarray], top_km: float, bottom_km: float
    ) -> None:
        self.velocity = velocity
        count = max(2, math.ceil((bottom_km - top_km) / _SLOWNESS_STEP_KM) + 1)
        self.depth = np.linspace(top_km, bottom_km, count)
        middle = 0.5 * (self.depth[1:] + self.depth[:-1])
        speed = velocity(middle)
        if not (np.isfinite(speed).all() and np.all(speed > 0)):
            bad = int(np.flatnonzero(~(np.isfinite(speed) & (speed > 0)))[0])
            raise ValueError(
                f"the rupture velocity at {middle[bad]:.3g} km depth is {speed[bad]:g} km/s; "
                "rupture times from the hypocentre need a positive rupture_velocity_fraction "
                "(and shallow and deep factors)"
            )
        steps = np.diff(self.depth) / speed
        self.integral = np.concatenate(([0.0], np.cumsum(steps)))

    def time(self, start: np.ndarray, end: np.ndarray) -> np.ndarray:
        """Travel times from points ``start`` to points ``end`` (east, north, up km; broadcast)."""
        length = np.linalg.norm(end - start, axis=-1)
        z1, z2 = -start[..., 2], -end[..., 2]
        dz = z2 - z1
        flat = np.abs(dz) < 1e-9
        safe = np.where(flat, 1.0, dz)
        mean = np.interp(z2, self.depth, self.integral) - np.interp(z1, self.depth, self.integral)
        level = 1.0 / self.velocity(np.where(flat, z1, 0.0))
        return length * np.where(flat, level, mean / safe)


def _boundary(shape: tuple[int, int]) -> np.ndarray:
    mask = np.zeros(shape, dtype=bool)
    mask[0, :] = mask[-1, :] = mask[:, 0] = mask[:, -1] = True
    return mask.ravel()


def rupture_times_from_hypocentre(
    segments: Sequence[Segment], velocity_model: VelocityModel, source: SourceSettings
) -> tuple[np.ndarray, ...]:
    """Time the rupture front takes from the hypocentre to the centre of every subfault, s.

    On the segment holding the hypocentre (:func:`event_hypocentre`) the front runs straight
    in the fault plane; another segment is reached from the point of a segment already
    ruptured that reaches it first, straight across to its edge, then straight within it.
    The front moves at :func:`rupture_velocity_km_s` (the source settings' fraction of the
    local shear velocity, with the depth taper the simulation applies); along a path crossing
    layers the time is the integral of the slowness.

    Returns
    -------
    tuple of numpy.ndarray
        One float32 grid per segment, shaped like its slip.
    """
    index, (lat, lon, depth) = event_hypocentre(segments)
    origin = (segments[0].latitude_deg, segments[0].longitude_deg)
    centres = [_cell_centres(s, origin).reshape(-1, 3) for s in segments]
    east, north = to_local_km(lat, lon, *origin)
    start = np.array([float(east), float(north), -depth])
    deepest = max(depth, *(float(np.max(-c[:, 2], initial=0.0)) for c in centres))
    h = _max_hypocentre_depth_km(segments)

    def velocity(z: np.ndarray) -> np.ndarray:
        return rupture_velocity_km_s(np.maximum(z, 0.0), velocity_model, source, h)

    slowness = _Slowness(velocity, 0.0, deepest + 1.0)
    times: list[np.ndarray | None] = [None] * len(segments)
    times[index] = slowness.time(start, centres[index])
    while any(t is None for t in times):
        best: tuple[float, int, np.ndarray] | None = None
        for k, t in enumerate(times):
            if t is not None:
                continue
            edge = np.flatnonzero(_boundary(segments[k].slip.shape))
            entry = np.full(edge.size, np.inf)
            for j, reached in enumerate(times):
                if reached is None:
                    continue
                jump = slowness.time(centres[j][:, None, :], centres[k][edge][None, :, :])
                entry = np.minimum(entry, np.min(reached[:, None] + jump, axis=0))
            if best is None or entry.min() < best[0]:
                best = (float(entry.min()), k, entry)
        assert best is not None
        _, k, entry = best
        edge = np.flatnonzero(_boundary(segments[k].slip.shape))
        within = slowness.time(centres[k][edge][:, None, :], centres[k][None, :, :])
        times[k] = np.min(entry[:, None] + within, axis=0)
    return tuple(
        np.asarray(t, dtype=np.float64).reshape(s.slip.shape).astype(np.float32)
        for t, s in zip(times, segments)
    )


def fill_rupture_times(
    segments: Sequence[Segment],
    velocity_model: VelocityModel,
    source: SourceSettings,
    which: Sequence[bool] | None = None,
) -> tuple[Segment, ...]:
    """The segments, with rupture times from the hypocentre where they have none.

    Parameters
    ----------
    segments : sequence of Segment
    velocity_model : VelocityModel
    source : SourceSettings
        Its rupture-velocity settings set the speed of the front.
    which : sequence of bool, optional
        Which segments get new times; by default those whose rupture times hold a NaN.

    Returns
    -------
    tuple of Segment
    """
    segments = tuple(segments)
    if which is None:
        which = [bool(np.isnan(s.rupture_time_s).any()) for s in segments]
    if not any(which):
        return segments
    times = rupture_times_from_hypocentre(segments, velocity_model, source)
    return tuple(
        replace(s, rupture_time_s=t) if chosen else s
        for s, t, chosen in zip(segments, times, which)
    )
