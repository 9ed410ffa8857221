"""Low-frequency records by wavenumber integration in the scenario's layered crust.

The stochastic method serves the high frequencies; below about 1 Hz this module computes
deterministic motion from the same rupture and the same crust (the extension
``varnett._lowfreq``, over the core's ``lowfreq`` area):

* the crust is the scenario's velocity model as the high-frequency engine cuts it at the Moho,
  without its air layer; velocities hold at 1 Hz and disperse with the layers' quality factors
  (a causal constant-Q model);
* every subfault becomes one point double couple, or a grid of them where it is larger than an
  eighth of the shortest shear wavelength at ``fmax_hz`` that the layers it spans carry
  (:data:`SUBFAULT_WAVELENGTH_FRACTION`; a layer much thinner than its quarter wavelength is seen
  together with those below it), each carrying its share of the moment the
  high-frequency engine gives the subfault (slip times the rigidity of the layer at the row's
  centre times the area), the segment's strike, dip and rake, the rupture time interpolated
  between subfault centres as onset, and a raised-cosine moment rate as long as the subfault's
  rise time (at least :func:`minimum_rise_time_s`);
* Green's functions are tabulated once per run for the depths of the point sources and
  distances from 0 to the farthest station, on the machine's threads, and every station costs
  only the summation; records are identical whatever the number of threads.

Positions use a flat local frame around the first segment's reference point (lengths of a degree
on WGS84 at its latitude), like the flat layers themselves: meant for stations within a few
hundred kilometres (:data:`FLAT_EARTH_LIMIT_KM`).
"""

from __future__ import annotations

import dataclasses
import math
import warnings
from dataclasses import dataclass
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt

from . import _memory
from ._lowfreq import build_tables, crust, grid_depths, prepare_sources, sum_sources, table_info
from .measures.distances import km_per_degree
from .scenario import Scenario, Segment, row_depths_km
from .simulation import MAX_DEFAULT_BATCH, default_workers, stations_for
from .stations import Stations
from .units import DYN_CM_PER_MOMENT_UNIT

__all__ = [
    "DEFAULT_FMAX_HZ",
    "FLAT_EARTH_LIMIT_KM",
    "MAX_FMAX_HZ",
    "GreenTables",
    "LowFrequencyRun",
    "PointSources",
    "minimum_rise_time_s",
    "point_sources",
    "prepare",
]


class SlipRatePoints(Protocol):
    """What the low band reads of the points of a kinematic rupture: the columns and slip
    rates of :class:`varnett.rupture.SlipRates`."""

    @property
    def segment(self) -> np.ndarray: ...
    @property
    def latitude_deg(self) -> np.ndarray: ...
    @property
    def longitude_deg(self) -> np.ndarray: ...
    @property
    def depth_km(self) -> np.ndarray: ...
    @property
    def area_cm2(self) -> np.ndarray: ...
    @property
    def onset_s(self) -> np.ndarray: ...
    @property
    def dt_s(self) -> np.ndarray: ...
    def rate(self, point: int, component: int = 1) -> np.ndarray: ...


#: Highest frequency of the low-frequency records by default, Hz.
DEFAULT_FMAX_HZ = 1.0
#: Highest ``fmax_hz`` accepted, Hz: the crust's flat homogeneous layers hold no scattering and
#: the cost of the tables grows like fmax^3; above a few hertz the stochastic method is the
#: better model.
MAX_FMAX_HZ = 5.0
#: Window of the low band's transforms beyond the record, times fmax_hz: the taper's response
#: dies out within it (the core's kTaperResponseLength).
TAPER_RESPONSE_LENGTH = 18.0
#: Table distances per shortest shear wavelength at fmax_hz (the core's
#: kDistancePointsPerWavelength).
DISTANCE_POINTS_PER_WAVELENGTH = 6.0
#: Grid depths per shortest shear wavelength at fmax_hz of their layer, between which the tables
#: interpolate the point sources' depths (the core's kDepthPointsPerWavelength).
DEPTH_POINTS_PER_WAVELENGTH = 8.0
#: Subfaults are subdivided until no side exceeds this fraction of the shortest shear wavelength
#: at ``fmax_hz`` that the layers they span carry (their slowest quarter-wavelength velocity): a
#: twelfth of the wavelength at two thirds of ``fmax_hz``, where the records' taper begins. The
#: onsets vary across a subfault at the rupture's slowness, steeper than the waves': with a
#: sixth, broadband PSA at 1.2-2 s moved by up to 2.8 % from the converged records, with an
#: eighth by less than 1 % (docs/performance.md, "The low band").
SUBFAULT_WAVELENGTH_FRACTION = 1.0 / 8.0
#: Stations farther from a source than this are warned about: flat layers and the flat local
#: frame are meant for regional distances, km.
FLAT_EARTH_LIMIT_KM = 300.0
#: How the low-frequency records are made, for their metadata.
LOW_FREQUENCY_SOURCE = "varnett wavenumber integration in the scenario's layered crust"
#: Stations summed per call of the module: a local batch, so that a progress bar moves. Every
#: call reads the whole table once (interpolating its depths), which 64 stations outweigh
#: about tenfold at 2 Hz.
SYNTHESIS_BATCH = 4 * MAX_DEFAULT_BATCH


def minimum_rise_time_s(fmax_hz: float) -> float:
    """Rise time given to subfaults whose rise time is zero or less, s: ``0.5 / fmax_hz``.

    A raised cosine this short is flat within 20 % up to ``fmax_hz`` (its first zero lies at
    ``4 fmax_hz``): inside the band it is as sharp as any shorter one.
    """
    return 0.5 / fmax_hz


@dataclass(frozen=True)
class PointSources:
    """Point double couples standing for a scenario's subfaults.

    Every array holds one entry per point source; positions are in the flat local frame of
    the run (km north and east of the first segment's reference point).
    """

    north_km: npt.NDArray[np.float64]
    east_km: npt.NDArray[np.float64]
    depth_km: npt.NDArray[np.float64]
    moment: npt.NDArray[np.float64]  # (n, 6): nn, ne, nd, ee, ed, dd in dyn cm
    onset_s: npt.NDArray[np.float64]
    rise_time_s: npt.NDArray[np.float64]  # raised cosine; 0 where a sampled rate is used
    subfault: npt.NDArray[np.int64]  # (n, 3): segment, row, column of the subfault
    rate_index: npt.NDArray[np.int64]  # row of rate_samples, or -1 for the raised cosine
    rate_samples: npt.NDArray[np.float64] = dataclasses.field(
        default_factory=lambda: np.zeros((0, 0))
    )  # unit-area moment rates from the onset, 1/s, every rate_dt_s
    rate_dt_s: float = 0.0

    def rates_per_source(self) -> np.ndarray | None:
        """The sampled rate of every source, rows of zeros for raised cosines (or None)."""
        if not self.rate_samples.size:
            return None
        rows = np.zeros((len(self), self.rate_samples.shape[1]))
        given = self.rate_index >= 0
        rows[given] = self.rate_samples[self.rate_index[given]]
        return rows

    def __len__(self) -> int:
        return len(self.north_km)

    @property
    def moment_dyn_cm(self) -> float:
        """Sum of the scalar moments, dyn cm."""
        m = self.moment
        return float(
            np.sum(
                np.sqrt(
                    0.5 * (m[:, 0] ** 2 + m[:, 3] ** 2 + m[:, 5] ** 2)
                    + m[:, 1] ** 2
                    + m[:, 2] ** 2
                    + m[:, 4] ** 2
                )
            )
        )


def double_couple(strike_deg: float, dip_deg: float, rake_deg: float) -> np.ndarray:
    """Unit-moment tensor (nn, ne, nd, ee, ed, dd) of a fault (Aki & Richards, north-east-down)."""
    fs, d, lam = np.radians([strike_deg, dip_deg, rake_deg])
    sd, cd, s2d, c2d = np.sin(d), np.cos(d), np.sin(2 * d), np.cos(2 * d)
    sl, cl = np.sin(lam), np.cos(lam)
    sf, cf, s2f, c2f = np.sin(fs), np.cos(fs), np.sin(2 * fs), np.cos(2 * fs)
    return np.array(
        [
            -(sd * cl * s2f + s2d * sl * sf * sf),
            sd * cl * c2f + 0.5 * s2d * sl * s2f,
            -(cd * cl * cf + c2d * sl * sf),
            sd * cl * s2f - s2d * sl * cf * cf,
            -(cd * cl * sf - c2d * sl * cf),
            s2d * sl,
        ]
    )


def crust_layers(scenario: Scenario) -> np.ndarray:
    """The crust of the synthetics: rows of thickness, vp, vs, density, Qp, Qs (last: half-space)."""
    vm = scenario.velocity_model
    return crust(
        vm.thickness_km,
        vm.vp_km_s,
        vm.vsh_km_s,
        vm.density_g_cm3,
        vm.quality_factor_p,
        vm.quality_factor_s,
        float(vm.vs_moho_km_s),
    )


def _quarter_wavelength_shear(crust: np.ndarray, top_km: float, f_hz: float) -> float:
    """Shear velocity averaged over a quarter wavelength at ``f_hz`` below ``top_km``, km/s: the
    depth a vertical shear wave reaches in 1 / (4 f) s over that time (Joyner, Warrick & Fumal
    1981). A layer at least a quarter wavelength thick gives its own velocity."""
    travel_s = 0.25 / f_hz
    left_s, depth_km = travel_s, top_km
    bottoms = np.append(np.cumsum(crust[:-1, 0]), np.inf)
    for bottom_km, vs in zip(bottoms, crust[:, 2]):
        if bottom_km <= depth_km:
            continue
        if (bottom_km - depth_km) / vs >= left_s:
            return float((depth_km + left_s * vs - top_km) / travel_s)
        left_s -= (bottom_km - depth_km) / vs
        depth_km = bottom_km
    raise AssertionError("the half-space takes any travel time left")


def _slowest_carried_shear(
    crust: np.ndarray, top_km: float, bottom_km: float, f_hz: float
) -> float:
    """Slowest shear velocity that the layers between two depths carry at ``f_hz``, km/s: the
    slowest quarter-wavelength velocity from ``top_km`` and from every layer top down to
    ``bottom_km``, so that a layer much thinner than its quarter wavelength does not set it."""
    tops = np.concatenate(([0.0], np.cumsum(crust[:-1, 0])))
    starts = [top_km, *tops[(tops > top_km) & (tops <= bottom_km)]]
    return min(_quarter_wavelength_shear(crust, start, f_hz) for start in starts)


def _reference(scenario: Scenario) -> tuple[float, float, float, float]:
    first = scenario.segments[0]
    east_km, north_km = km_per_degree(first.latitude_deg)
    return first.latitude_deg, first.longitude_deg, east_km, north_km


def point_sources(
    scenario: Scenario, fmax_hz: float = DEFAULT_FMAX_HZ, slip_rates: SlipRatePoints | None = None
) -> PointSources:
    """The point sources of a scenario's subfaults (see the module's description).

    Subfaults with no slip are left out. A subfault of length L and width W spanning layers
    whose slowest quarter-wavelength shear velocity at ``fmax_hz`` is vs is split into
    ``ceil(L / step)`` by ``ceil(W / step)`` equal cells, ``step = vs / fmax_hz`` times
    :data:`SUBFAULT_WAVELENGTH_FRACTION`, each a point source at its centre with the subfault's
    moment divided by the number of cells.

    ``slip_rates``, the points of a kinematic rupture file (an SRF file's
    ``Rupture.points``), gives every subfault holding points their summed slip-rate function
    instead of the raised cosine (see :func:`subfault_rate_functions`).
    """
    functions, rate_dt = (
        subfault_rate_functions(scenario, slip_rates) if slip_rates is not None else ({}, 0.0)
    )
    function_rows: list[np.ndarray] = []
    parts_index: list[np.ndarray] = []
    crust = crust_layers(scenario)
    lat0, lon0, east_per_deg, north_per_deg = _reference(scenario)
    minimum_rise = minimum_rise_time_s(fmax_hz)
    parts: dict[str, list[np.ndarray]] = {k: [] for k in PointSources.__dataclass_fields__}
    for number, segment in enumerate(scenario.segments):
        rows, columns = segment.slip.shape
        length, width = segment.subfault_length_km, segment.subfault_width_km
        strike, dip = np.radians(segment.strike_deg), np.radians(segment.dip_deg)
        unit = double_couple(segment.strike_deg, segment.dip_deg, segment.rake_deg)
        # rho vs^2 at each row's centre, as the high-frequency engine weighs subfaults.
        rigidity = scenario.velocity_model.rigidity_at(
            row_depths_km(segment.top_depth_km, segment.dip_deg, segment.subfault_width_km, rows)
        )
        ref_north = (segment.latitude_deg - lat0) * north_per_deg
        ref_east = (segment.longitude_deg - lon0) * east_per_deg
        # Rupture times between subfault centres: linear, extended linearly past the edges.
        along_c = (np.arange(columns) + 0.5) * length
        down_c = (np.arange(rows) + 0.5) * width
        times = np.asarray(segment.rupture_time_s, dtype=np.float64)
        down_axis, along_axis = down_c, along_c
        if rows == 1:  # constant down dip
            down_axis, times = np.array([0.0, width]), np.vstack([times, times])
        if columns == 1:  # constant along strike
            along_axis, times = np.array([0.0, length]), np.hstack([times, times])
        for row in range(rows):
            top = segment.top_depth_km + row * width * math.sin(dip)
            bottom = top + width * math.sin(dip)
            step = (
                _slowest_carried_shear(crust, top, bottom, fmax_hz)
                / fmax_hz
                * SUBFAULT_WAVELENGTH_FRACTION
            )
            n_along, n_down = math.ceil(length / step - 1e-9), math.ceil(width / step - 1e-9)
            cell_along = (np.arange(n_along) + 0.5) * (length / n_along)
            cell_down = (np.arange(n_down) + 0.5) * (width / n_down)
            slipping = np.flatnonzero(segment.slip[row] > 0.0)
            if not slipping.size:
                continue
            # Every slipping subfault of the row, its cells in order: down dip, then along.
            down, along = np.meshgrid(row * width + cell_down, cell_along, indexing="ij")
            cells = down.size
            down = np.tile(down.ravel(), slipping.size)
            along = (slipping[:, None] * length + along.ravel()[None, :]).ravel()
            slip = np.asarray(segment.slip[row, slipping], dtype=np.float64)
            moment = slip * rigidity[row] * length * width
            moment = np.repeat(moment * DYN_CM_PER_MOMENT_UNIT / (n_along * n_down), cells)
            offset = along - 0.5 * columns * length
            horizontal = down * math.cos(dip)
            parts["north_km"].append(
                ref_north + offset * math.cos(strike) - horizontal * math.sin(strike)
            )
            parts["east_km"].append(
                ref_east + offset * math.sin(strike) + horizontal * math.cos(strike)
            )
            parts["depth_km"].append(segment.top_depth_km + down * math.sin(dip))
            parts["moment"].append(unit[None, :] * moment[:, None])
            onset = _bilinear(down_axis, along_axis, times, down, along)
            rise = np.repeat(np.asarray(segment.rise_time_s[row, slipping], np.float64), cells)
            index = np.full(onset.size, -1)
            for k, column in enumerate(slipping.tolist()):
                function = functions.get((number, row, column))
                if function is not None:
                    cell = slice(k * cells, (k + 1) * cells)
                    onset[cell], rise[cell], index[cell] = function[0], 0.0, len(function_rows)
                    function_rows.append(function[1])
            parts["onset_s"].append(onset)
            parts["rise_time_s"].append(np.where((rise > 0) | (index >= 0), rise, minimum_rise))
            parts_index.append(index)
            parts["subfault"].append(
                np.column_stack(
                    (
                        np.full(onset.size, number),
                        np.full(onset.size, row),
                        np.repeat(slipping, cells),
                    )
                )
            )
    empty = {"moment": (0, 6), "subfault": (0, 3)}
    columns = {
        k: np.concatenate(v) if v else np.zeros(empty.get(k, (0,)))
        for k, v in parts.items()
        if k not in ("rate_index", "rate_samples", "rate_dt_s")
    }
    width = max((len(f) for f in function_rows), default=0)
    samples = np.zeros((len(function_rows), width))
    for k, f in enumerate(function_rows):
        samples[k, : len(f)] = f
    return PointSources(
        **columns,
        rate_index=np.concatenate(parts_index).astype(np.int64)
        if parts_index
        else np.zeros(0, np.int64),
        rate_samples=samples,
        rate_dt_s=rate_dt,
    )


def _bilinear(
    x_axis: np.ndarray, y_axis: np.ndarray, values: np.ndarray, x: np.ndarray, y: np.ndarray
) -> np.ndarray:
    """``values`` on the grid ``x_axis`` by ``y_axis`` (each at least two points, increasing)
    interpolated bilinearly at the points (x, y), extended linearly past the grid's edges."""
    i = np.clip(np.searchsorted(x_axis, x, side="right") - 1, 0, len(x_axis) - 2)
    j = np.clip(np.searchsorted(y_axis, y, side="right") - 1, 0, len(y_axis) - 2)
    tx = (x - x_axis[i]) / (x_axis[i + 1] - x_axis[i])
    ty = (y - y_axis[j]) / (y_axis[j + 1] - y_axis[j])
    below = values[i, j] * (1.0 - ty) + values[i, j + 1] * ty
    above = values[i + 1, j] * (1.0 - ty) + values[i + 1, j + 1] * ty
    return below * (1.0 - tx) + above * tx


def _plane_coordinates(
    segment: Segment, latitude: np.ndarray, longitude: np.ndarray, depth: np.ndarray
) -> tuple[np.ndarray, np.ndarray]:
    """Along-strike (from the start of the top edge) and down-dip positions of points, km."""
    east_km, north_km = km_per_degree(segment.latitude_deg)
    north = (latitude - segment.latitude_deg) * north_km
    east = (longitude - segment.longitude_deg) * east_km
    strike, dip = math.radians(segment.strike_deg), math.radians(segment.dip_deg)
    along = north * math.cos(strike) + east * math.sin(strike)
    along = along + 0.5 * segment.slip.shape[1] * segment.subfault_length_km
    if math.sin(dip) > 0.1:
        down = (depth - segment.top_depth_km) / math.sin(dip)
    else:  # a shallow dip: the horizontal offset toward the dip direction
        down = (-north * math.sin(strike) + east * math.cos(strike)) / math.cos(dip)
    return along, down


def subfault_rate_functions(
    scenario: Scenario, slip_rates: SlipRatePoints
) -> tuple[dict[tuple[int, int, int], tuple[float, np.ndarray]], float]:
    """Each subfault's moment-rate function from the points of a kinematic rupture file.

    A point belongs to the subfault of its segment that holds its position. A subfault's
    function is the sum over its points of area times slip rate (the magnitude of the two
    in-plane components), each starting at its own onset, sampled every ``dt`` (the smallest
    sample interval of the points, by linear interpolation) from the earliest onset, and scaled
    to unit area.

    Returns
    -------
    dict, float
        ``(segment, row, column) -> (onset_s, samples)`` and ``dt``, s.
    """
    points = slip_rates
    n = len(points.segment)
    if n == 0:
        return {}, 0.0
    dt = float(np.min(points.dt_s))
    members: dict[tuple[int, int, int], list[int]] = {}
    for number, segment in enumerate(scenario.segments):
        mine = np.flatnonzero(points.segment == number)
        if not mine.size:
            continue
        along, down = _plane_coordinates(
            segment,
            points.latitude_deg[mine],
            points.longitude_deg[mine],
            points.depth_km[mine],
        )
        rows, columns = segment.slip.shape
        column = np.clip((along // segment.subfault_length_km).astype(int), 0, columns - 1)
        row = np.clip((down // segment.subfault_width_km).astype(int), 0, rows - 1)
        for point, r, c in zip(mine, row, column):
            members.setdefault((number, int(r), int(c)), []).append(int(point))
    functions = {}
    for key, indices in members.items():
        onsets = points.onset_s[indices]
        start = float(onsets.min())
        pieces = []
        for k in indices:
            rate = np.asarray(points.rate(k, 1), dtype=np.float64)
            other = np.asarray(points.rate(k, 2), dtype=np.float64)
            if other.size:
                size = max(rate.size, other.size)
                rate = np.hypot(
                    np.pad(rate, (0, size - rate.size)), np.pad(other, (0, size - other.size))
                )
            times = points.onset_s[k] - start + np.arange(rate.size) * points.dt_s[k]
            pieces.append((times, rate, float(points.area_cm2[k])))
        end = max((t[-1] for t, r, a in pieces if t.size), default=0.0)
        grid = np.arange(math.ceil(end / dt) + 2) * dt
        total = np.zeros(grid.size)
        for times, rate, area in pieces:
            if times.size:
                total += area * np.interp(grid, times, rate, left=0.0, right=0.0)
        area_under = dt * (float(total.sum()) - 0.5 * (total[0] + total[-1]))
        if area_under > 0:
            functions[key] = (start, total / area_under)
    return functions, dt


class GreenTables:
    """Green's function tables of a crust for a set of source depths (``varnett._lowfreq``).

    Parameters
    ----------
    crust : numpy.ndarray
        Rows of thickness (km), vp, vs (km/s), density (g/cm^3), Qp and Qs; the last row is the
        half-space.
    depths_km : array_like
        Source depths, km (below the surface).
    max_distance_km : float
        Farthest epicentral distance needed, km.
    n_time, dt_s : int, float
        Samples and sample interval of the records.
    fmax_hz : float
        Highest frequency, Hz.
    workers : int, optional
        Threads (default: the CPUs available).
    precision : {"single", "double"}, optional
        The sums over wavenumbers run in float32 and the entries are stored as float32
        ("single"); "double" sums and stores them in float64, the reference the
        single-precision records are checked against (they stay within 2e-4 of its records'
        rms).
    depth_points_per_wavelength : float, optional
        Within a layer, the entries are computed on a grid of depths this fine per shortest
        shear wavelength at ``fmax_hz`` and interpolated to ``depths_km``; 0 computes every
        depth.
    """

    def __init__(
        self,
        crust: np.ndarray,
        depths_km: npt.ArrayLike,
        max_distance_km: float,
        n_time: int,
        dt_s: float,
        fmax_hz: float,
        *,
        workers: int | None = None,
        precision: str = "single",
        depth_points_per_wavelength: float = DEPTH_POINTS_PER_WAVELENGTH,
    ) -> None:
        self.depths_km = np.asarray(depths_km, dtype=np.float64)
        self.capsule = build_tables(
            np.asarray(crust, dtype=np.float64),
            self.depths_km,
            max_distance_km=float(max_distance_km),
            n_time=int(n_time),
            dt_s=float(dt_s),
            fmax_hz=float(fmax_hz),
            threads=workers or default_workers(),
            precision=precision,
            depth_points_per_wavelength=depth_points_per_wavelength,
        )
        self.info = table_info(self.capsule)

    @property
    def nbytes(self) -> int:
        """Memory of the tables, bytes."""
        return int(self.info["nbytes"])

    def prepare_sources(
        self, sources: PointSources, depth_index: np.ndarray, *, workers: int | None = None
    ) -> PreparedSources:
        """The point sources on these tables, at their rows ``depth_index``, with their
        moment-rate spectra and onset phases computed once for every station summed after."""
        return PreparedSources(
            prepare_sources(
                self.capsule,
                depth_index=depth_index,
                north_km=sources.north_km,
                east_km=sources.east_km,
                moment=sources.moment,
                onset_s=sources.onset_s,
                rise_time_s=sources.rise_time_s,
                rate_samples=sources.rates_per_source(),
                rate_dt_s=sources.rate_dt_s,
                threads=workers or default_workers(),
            )
        )

    def synthesize(
        self,
        sources: PointSources,
        depth_index: np.ndarray,
        origin: tuple[np.ndarray, np.ndarray],
        *,
        quantity: str = "acceleration",
        workers: int | None = None,
    ) -> np.ndarray:
        """Records (3, n_station, n_time), float64: east, north, up at stations (north, east) km."""
        prepared = self.prepare_sources(sources, depth_index, workers=workers)
        return prepared.records(origin, quantity=quantity, workers=workers)


@dataclasses.dataclass(frozen=True)
class PreparedSources:
    """Point sources on a set of tables (:meth:`GreenTables.prepare_sources`), which it holds."""

    capsule: Any

    def records(
        self,
        origin: tuple[np.ndarray, np.ndarray],
        *,
        quantity: str = "acceleration",
        workers: int | None = None,
    ) -> np.ndarray:
        """Records (3, n_station, n_time), float64: east, north, up at stations (north, east) km."""
        return sum_sources(
            self.capsule,
            station_north_km=origin[0],
            station_east_km=origin[1],
            quantity=quantity,
            threads=workers or default_workers(),
        )


def n_time(scenario: Scenario) -> int:
    """Samples per record, as the high-frequency engine counts them (single precision)."""
    quotient = np.float32(scenario.record.duration_s) / np.float32(scenario.record.dt)
    return int(quotient) if np.isfinite(quotient) and quotient > 0 else 0


def check_band(scenario: Scenario, fmax_hz: float) -> None:
    """Refuse a frequency the records or the method cannot carry, naming the value."""
    dt = float(np.float32(scenario.record.dt))
    nyquist = 0.5 / dt
    if not (isinstance(fmax_hz, (int, float)) and math.isfinite(fmax_hz) and fmax_hz > 0):
        raise ValueError(f"fmax_hz = {fmax_hz!r} must be a positive number of hertz")
    if fmax_hz > nyquist:
        raise ValueError(
            f"fmax_hz = {fmax_hz:g} Hz is above the records' Nyquist frequency {nyquist:g} Hz "
            f"(dt = {dt:g} s)"
        )
    if fmax_hz > MAX_FMAX_HZ:
        raise ValueError(
            f"fmax_hz = {fmax_hz:g} Hz is above the {MAX_FMAX_HZ:g} Hz the flat-layered crust "
            "is used for; leave higher frequencies to the stochastic method"
        )
    if n_time(scenario) < 2:
        raise ValueError("the records have fewer than 2 samples; lengthen [record] duration_s")


def station_frame(scenario: Scenario, stations: Stations) -> tuple[np.ndarray, np.ndarray]:
    """Stations' positions in the run's flat local frame: km north and east of the reference."""
    lat0, lon0, east_per_deg, north_per_deg = _reference(scenario)
    north = (stations.latitude_deg.astype(np.float64) - lat0) * north_per_deg
    east = (stations.longitude_deg.astype(np.float64) - lon0) * east_per_deg
    return north, east


class LowFrequencyRun:
    """A scenario's point sources prepared on Green's function tables, ready to sum at stations.

    Built once per run (or per Dask worker): the tables cover distances up to
    ``max_distance_km``; :meth:`records` sums any stations within it, and a station's record
    depends only on the scenario, ``fmax_hz``, ``max_distance_km`` and the station.

    Parameters
    ----------
    scenario : Scenario
    fmax_hz : float
    max_distance_km : float
        Farthest epicentral distance from a point source to a station, km.
    workers : int, optional
        Threads (default: the CPUs available).
    slip_rates : optional
        The points of a kinematic rupture file and their slip rates (see :func:`point_sources`).
    """

    def __init__(
        self,
        scenario: Scenario,
        fmax_hz: float,
        max_distance_km: float,
        *,
        workers: int | None = None,
        slip_rates: SlipRatePoints | None = None,
    ) -> None:
        self.scenario, self.fmax_hz = scenario, fmax_hz
        self.sources = point_sources(scenario, fmax_hz, slip_rates)
        self.n_time = n_time(scenario)
        self.dt_s = float(np.float32(scenario.record.dt))
        depths, self.depth_index = np.unique(self.sources.depth_km, return_inverse=True)
        if len(self.sources):
            _require_table_memory(scenario, depths, max_distance_km, fmax_hz)
        self.tables = (
            GreenTables(
                crust_layers(scenario),
                depths,
                max_distance_km,
                self.n_time,
                self.dt_s,
                fmax_hz,
                workers=workers,
            )
            if len(self.sources)
            else None
        )
        self.prepared = (
            self.tables.prepare_sources(self.sources, self.depth_index, workers=workers)
            if self.tables is not None
            else None
        )

    def sharing_tables(
        self, scenario: Scenario, slip_rates: SlipRatePoints | None = None
    ) -> LowFrequencyRun:
        """A run of another scenario on these tables: another realisation of the same fault,
        whose point sources lie at the same depths (its slip, times and rates may differ).

        Raises ``ValueError`` when the point sources need depths the tables do not hold.
        """
        run = object.__new__(LowFrequencyRun)
        run.scenario, run.fmax_hz, run.n_time, run.dt_s = (
            scenario,
            self.fmax_hz,
            n_time(scenario),
            float(np.float32(scenario.record.dt)),
        )
        run.sources = point_sources(scenario, self.fmax_hz, slip_rates)
        depths, run.depth_index = np.unique(run.sources.depth_km, return_inverse=True)
        held = self.tables.depths_km if self.tables is not None else np.zeros(0)
        if (run.n_time, run.dt_s) != (self.n_time, self.dt_s) or not np.array_equal(depths, held):
            raise ValueError(
                "the scenario's point sources or records differ from those the tables were "
                "computed for; build a LowFrequencyRun of its own"
            )
        run.tables = self.tables
        run.prepared = (
            self.tables.prepare_sources(run.sources, run.depth_index) if self.tables else None
        )
        return run

    def records(self, stations: Stations, *, workers: int | None = None) -> np.ndarray:
        """float32 accelerations (3, n_station, n_time), cm/s^2: east, north, up."""
        out = np.zeros((3, len(stations), self.n_time), dtype=np.float32)
        if self.prepared is not None and len(stations):
            out[...] = self.prepared.records(
                station_frame(self.scenario, stations), workers=workers
            )
        return out


#: Bytes of a table entry per (depth, distance, frequency): ten complex integrals in float32.
_ENTRY_BYTES = 80


def _require_table_memory(
    scenario: Scenario, depths_km: np.ndarray, max_distance_km: float, fmax_hz: float
) -> None:
    """Refuse tables larger than the memory available, before computing them: the entries of
    every grid depth, distance and frequency, on the grids the core lays out (to a few per
    cent)."""
    dt = float(np.float32(scenario.record.dt))
    window_s = n_time(scenario) * dt + TAPER_RESPONSE_LENGTH / fmax_hz
    frequencies = math.floor(fmax_hz * window_s) + 1
    layers = crust_layers(scenario)
    step_km = _slowest_carried_shear(layers, 0.0, float(depths_km.max()), fmax_hz) / (
        fmax_hz * DISTANCE_POINTS_PER_WAVELENGTH
    )
    distances = max(4, math.ceil(max_distance_km / step_km) + 1)
    depths = len(
        grid_depths(
            layers,
            depths_km,
            fmax_hz=fmax_hz,
            depth_points_per_wavelength=DEPTH_POINTS_PER_WAVELENGTH,
        )
    )
    _memory.require(
        float(depths) * distances * frequencies * _ENTRY_BYTES,
        f"the low band's tables ({depths} grid depths x {distances} distances x "
        f"{frequencies} frequencies up to {fmax_hz:g} Hz)",
        "lower fmax_hz, the record length or the farthest station's distance",
    )


def prepare(
    scenario: Scenario, stations: Stations, fmax_hz: float, slip_rates: SlipRatePoints | None = None
) -> tuple[Stations, float]:
    """Check a low-frequency run before any work; the stations with defaults and the farthest
    distance from a point source to a station, km.

    Raises ``ValueError`` for a band the method cannot carry and warns about far stations and
    missing rise times (see :func:`varnett.simulate`).
    """
    check_band(scenario, fmax_hz)
    stations = stations_for(scenario, stations)
    functions = subfault_rate_functions(scenario, slip_rates)[0] if slip_rates is not None else {}
    _warn_rise_times(scenario, fmax_hz, set(functions))
    far = 0.0
    if len(stations):
        sources = point_sources(scenario, fmax_hz)
        if len(sources):
            distances = _farthest(sources, *station_frame(scenario, stations))
            _warn_far(stations, distances)
            far = float(distances.max())
    return stations, far


#: Station-source distances computed per block by :func:`_farthest`: a few MB at a time, however
#: many sites a map has.
_DISTANCE_BLOCK = 1 << 18


def _farthest(sources: PointSources, north: np.ndarray, east: np.ndarray) -> np.ndarray:
    """Largest epicentral distance from each station to any point source, km."""
    far = np.zeros(len(north))
    source_step = min(len(sources), _DISTANCE_BLOCK) or 1
    station_step = max(1, _DISTANCE_BLOCK // source_step)
    for first in range(0, len(north), station_step):
        rows = slice(first, first + station_step)
        for start in range(0, len(sources), source_step):
            columns = slice(start, start + source_step)
            dn = north[rows, None] - sources.north_km[None, columns]
            de = east[rows, None] - sources.east_km[None, columns]
            far[rows] = np.maximum(far[rows], np.sqrt(dn**2 + de**2).max(axis=1))
    return far


def _warn_far(stations: Stations, far: np.ndarray) -> None:
    beyond = np.flatnonzero(far > FLAT_EARTH_LIMIT_KM)
    if beyond.size:
        names = ", ".join(stations.name[k] for k in beyond[:5])
        more = f" and {beyond.size - 5} more" if beyond.size > 5 else ""
        warnings.warn(
            f"stations {names}{more} lie up to {float(far[beyond].max()):.0f} km from the "
            f"fault, beyond the {FLAT_EARTH_LIMIT_KM:g} km the flat layers are meant for",
            stacklevel=3,
        )


def _warn_rise_times(
    scenario: Scenario, fmax_hz: float, with_functions: set[tuple[int, int, int]]
) -> None:
    for number, segment in enumerate(scenario.segments, start=1):
        bad = (segment.slip > 0) & ~(segment.rise_time_s > 0)
        for key in with_functions:
            if key[0] == number - 1:
                bad[key[1], key[2]] = False
        if bad.any():
            row, column = (int(v) + 1 for v in np.argwhere(bad)[0])
            warnings.warn(
                f"[[segment]] {number} has {int(bad.sum())} subfault(s) with slip and a rise "
                f"time of {float(segment.rise_time_s[row - 1, column - 1]):g} s (first at row "
                f"{row}, column {column}); the low-frequency synthetics give them the minimum "
                f"rise time {minimum_rise_time_s(fmax_hz):g} s (0.5 / fmax_hz)",
                stacklevel=3,
            )
