"""Kinematic rupture models from a magnitude, built from published scaling relations.

:func:`make_rupture` gives a scenario earthquake a complete rupture model, the same fields a
kinematic rupture file gives (:class:`~varnett.rupture.Rupture` with its slip-rate functions):

* the fault's area from Leonard's (2010) interplate scaling, ``Mw = log10 A + 4.00`` (dip-slip)
  or ``+ 3.99`` (strike-slip), its width from Wells & Coppersmith's (1994) rupture-width
  regressions, limited by the seismogenic depth, and its top depth from Chiou & Youngs' (2014)
  expected depth to the top of rupture;
* slip as a random field with a von Karman spectrum whose correlation lengths grow with the
  fault (Mai & Beroza 2002: ``a_x = 2 + L / 3``, ``a_z = 1 + W / 3`` km, Hurst exponent 0.75),
  log-normal with a coefficient of variation of 0.5 (the largest slip 3 to 4 times the mean),
  tapered at the buried edges and scaled to the moment;
* the hypocentre drawn from the distributions of Mai, Spudich & Boatwright (2005): along
  strike a normal distribution around the middle (standard deviation 0.23 of the length), down
  dip a Weibull distribution (strike-slip) or a gamma distribution (dip-slip);
* rupture times from the hypocentre at 0.8 of the local shear velocity, 0.7 times that above
  5 km (ramping back by 8 km), earlier where slip is large (Graves & Pitarka 2010: by up to
  ``1.8e-9 M0^(1/3)`` s at the largest slip);
* rise times whose average is Somerville et al.'s (1999) ``2.03e-9 M0^(1/3)`` s, growing with
  the square root of local slip and doubled above 5 km (ramping back by 8 km; Graves & Pitarka
  2010);
* slip-rate functions of the regularized Yoffe shape (Tinti, Fukuyama, Piatanesi & Cocco 2005):
  a Yoffe function smoothed by a triangle of half-width 0.1 of the rise time.

Every default is a field of :class:`RuptureRecipe` and can be overridden by name. The random
draws come from NumPy's PCG64 generator seeded with ``seed``: the same seed gives the same
rupture on any machine.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Mapping
from dataclasses import dataclass

import numpy as np

from ._earth import from_local_km
from .errors import InputError
from .measures.distances import subfault_centres
from .rupture import Rupture, SlipRates, plane_vectors, rupture_times_from_hypocentre
from .scenario import DEFAULT_CRUST, Segment, SourceSettings, VelocityModel, row_depths_km
from .units import CM2_PER_KM2, DYN_CM_PER_MOMENT_UNIT

__all__ = ["RuptureRecipe", "make_rupture", "moment_dyn_cm"]

#: Subfaults whose slip is below this fraction of the largest carry no slip-rate function.
_NO_SLIP = 1e-6
#: Factor of the rise time above 5 km, ramping linearly back to 1 at 8 km (Graves & Pitarka
#: 2010), and of the rupture velocity over the same depths.
_SHALLOW_TOP_KM, _SHALLOW_BASE_KM = 5.0, 8.0


def moment_dyn_cm(mw: float) -> float:
    """Seismic moment of a moment magnitude, dyn cm: ``10^(1.5 Mw + 16.05)``."""
    return 10.0 ** (1.5 * mw + 16.05)


def _is_strike_slip(rake_deg: float) -> bool:
    """Rakes within 30 degrees of horizontal slip are strike-slip."""
    r = math.remainder(rake_deg, 180.0)
    return abs(r) <= 30.0


@dataclass(frozen=True)
class RuptureRecipe:
    """The choices behind :func:`make_rupture`; ``None`` means the published relation.

    Parameters
    ----------
    length_km, width_km : float or None
        Fault length and width; by default the area of Leonard (2010) and the width of Wells &
        Coppersmith (1994), the width cut at the seismogenic depth (the length then keeps the
        area).
    top_depth_km : float or None
        Depth of the top edge; by default Chiou & Youngs' (2014) expected depth to the top of
        rupture.
    seismogenic_depth_km : float
        Deepest extent of the fault, km.
    subfault_km : float
        Smallest side of the subfaults, km: the fault is cut into as many whole ones as fit, so
        that a rupture file of them reads back on the same grid (see
        :attr:`~varnett.scenario.Settings.subfault_km`).
    hypocentre_along_strike, hypocentre_down_dip : float or None
        Hypocentre position as a fraction of the length (from the start of the top edge) and
        width (from the top edge); by default drawn as Mai et al. (2005).
    correlation_along_km, correlation_down_km : float or None
        Von Karman correlation lengths; by default ``2 + L / 3`` and ``1 + W / 3`` km.
    hurst : float
        Hurst exponent of the von Karman spectrum.
    slip_cv : float
        Coefficient of variation of the slip (log-normal).
    edge_taper : float
        Fraction of the length (each side) and of the width (bottom, and top when buried) over
        which slip tapers to zero.
    rupture_velocity_fraction, rupture_velocity_shallow : float
        Rupture velocity over the local shear velocity, and its factor above 5 km.
    rupture_time_advance_s : float or None
        Largest advance of the rupture time at the largest slip; by default
        ``1.8e-9 M0^(1/3)`` s.
    rise_time_s : float or None
        Average rise time; by default Somerville et al. (1999), ``2.03e-9 M0^(1/3)`` s.
    shallow_rise_factor : float
        Factor of the rise time above 5 km.
    smoothing_fraction : float
        Half-width of the regularized Yoffe function's triangle, as a fraction of the rise time.
    rate_dt_s : float
        Sample interval of the slip-rate functions, s.
    """

    length_km: float | None = None
    width_km: float | None = None
    top_depth_km: float | None = None
    seismogenic_depth_km: float = 20.0
    subfault_km: float = 1.0
    hypocentre_along_strike: float | None = None
    hypocentre_down_dip: float | None = None
    correlation_along_km: float | None = None
    correlation_down_km: float | None = None
    hurst: float = 0.75
    slip_cv: float = 0.5
    edge_taper: float = 0.1
    rupture_velocity_fraction: float = 0.8
    rupture_velocity_shallow: float = 0.7
    rupture_time_advance_s: float | None = None
    rise_time_s: float | None = None
    shallow_rise_factor: float = 2.0
    smoothing_fraction: float = 0.1
    rate_dt_s: float = 0.01

    @classmethod
    def with_overrides(cls, overrides: Mapping[str, object]) -> RuptureRecipe:
        """The recipe with the given fields, refusing unknown names and values that are not
        finite numbers."""
        known = {f.name for f in dataclasses.fields(cls)}
        for key, value in overrides.items():
            if key not in known:
                raise InputError(
                    f"make_rupture has no setting {key!r}; known: {', '.join(sorted(known))}"
                )
            if value is not None and not (
                isinstance(value, (int, float))
                and not isinstance(value, bool)
                and math.isfinite(value)
            ):
                raise InputError(f"make_rupture setting {key} = {value!r} is not a finite number")
        # Every value is now a finite number or None, which the recipe's fields take.
        recipe = cls(**overrides)  # type: ignore[arg-type]
        recipe.check()
        return recipe

    def check(self) -> None:
        positive = ("seismogenic_depth_km", "subfault_km", "hurst", "slip_cv", "rate_dt_s")
        for name in positive + (
            "length_km",
            "width_km",
            "rise_time_s",
            "correlation_along_km",
            "correlation_down_km",
            "rupture_velocity_fraction",
            "rupture_velocity_shallow",
            "shallow_rise_factor",
        ):
            value = getattr(self, name)
            if value is not None and not value > 0:
                raise InputError(f"make_rupture setting {name} = {value!r} must be positive")
        for name in ("hypocentre_along_strike", "hypocentre_down_dip"):
            value = getattr(self, name)
            if value is not None and not 0.0 <= value <= 1.0:
                raise InputError(f"make_rupture setting {name} = {value!r} must lie in [0, 1]")
        if not 0.0 <= self.edge_taper < 0.5:
            raise InputError(
                f"make_rupture setting edge_taper = {self.edge_taper!r} must lie in [0, 0.5)"
            )
        if not 0.0 <= self.smoothing_fraction < 0.5:
            raise InputError(
                f"make_rupture setting smoothing_fraction = {self.smoothing_fraction!r} must lie "
                "in [0, 0.5)"
            )
        if self.top_depth_km is not None and not self.top_depth_km >= 0:
            raise InputError(
                f"make_rupture setting top_depth_km = {self.top_depth_km!r} is above the surface"
            )


def _top_of_rupture_km(mw: float, strike_slip: bool) -> float:
    """Chiou & Youngs' (2014) expected depth to the top of rupture, km."""
    if strike_slip:
        return max(2.673 - 1.136 * max(mw - 4.970, 0.0), 0.0) ** 2
    return max(2.704 - 1.226 * max(mw - 5.849, 0.0), 0.0) ** 2


def _width_km(mw: float, rake_deg: float) -> float:
    """Wells & Coppersmith's (1994) rupture width for the slip type, km."""
    r = math.remainder(rake_deg, 360.0)
    if _is_strike_slip(rake_deg):
        return 10.0 ** (-0.76 + 0.27 * mw)
    if r > 0:  # reverse
        return 10.0 ** (-1.61 + 0.41 * mw)
    return 10.0 ** (-1.14 + 0.35 * mw)  # normal


def _dimensions(
    mw: float, dip_deg: float, rake_deg: float, recipe: RuptureRecipe
) -> tuple[float, float, float]:
    """Length, width and top depth of the fault, km."""
    strike_slip = _is_strike_slip(rake_deg)
    top = recipe.top_depth_km
    if top is None:
        top = _top_of_rupture_km(mw, strike_slip)
    if top >= recipe.seismogenic_depth_km:
        raise InputError(
            f"make_rupture: the top of the fault, {top:g} km, lies at or below the seismogenic "
            f"depth {recipe.seismogenic_depth_km:g} km"
        )
    area = 10.0 ** (mw - (3.99 if strike_slip else 4.00))
    deepest_width = (recipe.seismogenic_depth_km - top) / math.sin(math.radians(dip_deg))
    width, length = recipe.width_km, recipe.length_km
    if width is None:
        width = area / length if length is not None else min(_width_km(mw, rake_deg), deepest_width)
    if length is None:
        length = area / width
    return length, width, top


def _von_karman_field(
    rng: np.random.Generator,
    shape: tuple[int, int],
    spacing_km: tuple[float, float],
    correlation_km: tuple[float, float],
    hurst: float,
) -> np.ndarray:
    """A Gaussian random field of zero mean and unit variance with a von Karman spectrum
    ``(1 + k_z^2 a_z^2 + k_x^2 a_x^2)^-(H + 1)``, on a grid ``(down, along)`` (filtered white
    noise on a grid twice as large, so that the filter does not wrap around)."""
    padded = (2 * shape[0], 2 * shape[1])
    noise = rng.standard_normal(padded)
    kz = 2.0 * np.pi * np.fft.fftfreq(padded[0], spacing_km[0]) * correlation_km[0]
    kx = 2.0 * np.pi * np.fft.fftfreq(padded[1], spacing_km[1]) * correlation_km[1]
    amplitude = (1.0 + kz[:, None] ** 2 + kx[None, :] ** 2) ** (-(hurst + 1.0) / 2.0)
    field = np.fft.ifft2(np.fft.fft2(noise) * amplitude).real[: shape[0], : shape[1]]
    return (field - field.mean()) / field.std()


def _edge_taper(count: int, fraction: float, start: bool, end: bool) -> np.ndarray:
    """Weights of cell centres along one side: a half cosine from 0 over ``fraction`` of it at
    the tapered ends, 1 elsewhere."""
    u = (np.arange(count) + 0.5) / count
    weight = np.ones(count)
    if fraction == 0:
        return weight
    for tapered, v in ((start, u), (end, 1.0 - u)):
        if tapered:
            weight *= np.where(v < fraction, 0.5 * (1.0 - np.cos(np.pi * v / fraction)), 1.0)
    return weight


def _shallow_factor(depth_km: np.ndarray, factor: float) -> np.ndarray:
    """``factor`` above 5 km, 1 below 8 km, linear between."""
    ramp = np.clip((depth_km - _SHALLOW_TOP_KM) / (_SHALLOW_BASE_KM - _SHALLOW_TOP_KM), 0.0, 1.0)
    return factor + (1.0 - factor) * ramp


def regularized_yoffe(rise_time_s: float, smoothing_fraction: float, dt_s: float) -> np.ndarray:
    """Unit-area slip-rate function of the regularized Yoffe shape (Tinti et al. 2005), 1/s.

    A Yoffe function ``2 / (pi tau_R) sqrt((tau_R - t) / t)`` of duration
    ``tau_R = rise - 2 tau_S`` convolved with a triangle of half-width
    ``tau_S = smoothing_fraction x rise`` starting at 0: the whole function lasts ``rise``.
    The Yoffe function is averaged over each sample interval from its integral
    ``(2 / pi) (theta + sin theta cos theta)``, ``theta = asin(sqrt(t / tau_R))``, so that its
    singularity at 0 costs nothing; samples every ``dt_s`` from the onset.
    """
    smoothing = smoothing_fraction * rise_time_s
    duration = rise_time_s - 2.0 * smoothing
    edges = np.arange(math.ceil(duration / dt_s) + 1) * dt_s
    theta = np.arcsin(np.sqrt(np.minimum(edges / duration, 1.0)))
    integral = (2.0 / np.pi) * (theta + np.sin(theta) * np.cos(theta))
    yoffe = np.diff(integral) / dt_s
    half = round(smoothing / dt_s)
    triangle = np.concatenate((np.arange(1, half + 2), np.arange(half, 0, -1))).astype(float)
    rate = np.convolve(yoffe, triangle / triangle.sum())
    return rate / (rate.sum() * dt_s)


def _hypocentre_fractions(
    rng: np.random.Generator, strike_slip: bool, recipe: RuptureRecipe
) -> tuple[float, float]:
    """Hypocentre along strike and down dip as fractions of the fault (Mai et al. 2005), kept
    0.1 from the fault's ends and its top and 0.05 from its bottom."""
    along = float(np.clip(rng.normal(0.5, 0.23), 0.1, 0.9))
    down_draw = rng.weibull(3.921) * 0.626 if strike_slip else rng.gamma(7.364, 0.072)
    down = float(np.clip(down_draw, 0.1, 0.95))
    if recipe.hypocentre_along_strike is not None:
        along = recipe.hypocentre_along_strike
    if recipe.hypocentre_down_dip is not None:
        down = recipe.hypocentre_down_dip
    return along, down


def _reference_point(
    offset_km: np.ndarray, latitude_deg: float, longitude_deg: float
) -> tuple[float, float]:
    """The point ``offset_km`` (east, north) from the epicentre, such that the epicentre lies
    ``-offset_km`` from it in the point's own local frame (the frame segments are placed in):
    two corrections of the flat frame's scale, which changes with latitude."""
    lat, lon = latitude_deg, longitude_deg
    for _ in range(3):
        back_lat, back_lon = from_local_km(-offset_km[0], -offset_km[1], lat, lon)
        lat, lon = lat + latitude_deg - float(back_lat), lon + longitude_deg - float(back_lon)
    return lat, lon


def _check_event(
    mw: float,
    latitude_deg: float,
    longitude_deg: float,
    strike_deg: float,
    dip_deg: float,
    rake_deg: float,
) -> None:
    values = {
        "mw": mw,
        "latitude_deg": latitude_deg,
        "longitude_deg": longitude_deg,
        "strike_deg": strike_deg,
        "dip_deg": dip_deg,
        "rake_deg": rake_deg,
    }
    for name, value in values.items():
        if (
            isinstance(value, bool)
            or not isinstance(value, (int, float))
            or not math.isfinite(value)
        ):
            raise InputError(f"make_rupture: {name} = {value!r} is not a finite number")
    if not 4.5 <= mw <= 8.5:
        raise InputError(
            f"make_rupture: mw = {mw:g} lies outside 4.5 to 8.5, where the scaling relations hold"
        )
    if not -90.0 <= latitude_deg <= 90.0:
        raise InputError(f"make_rupture: latitude_deg = {latitude_deg:g} is not a latitude")
    if not 0.0 < dip_deg <= 90.0:
        raise InputError(f"make_rupture: dip_deg = {dip_deg:g} must lie in (0, 90]")


def make_rupture(
    mw: float,
    *,
    latitude_deg: float,
    longitude_deg: float,
    strike_deg: float,
    dip_deg: float,
    rake_deg: float,
    crust: VelocityModel | None = None,
    seed: int = 0,
    **overrides: float,
) -> Rupture:
    """A kinematic rupture of a scenario earthquake from published scaling relations.

    See the module's description for the relations and :class:`RuptureRecipe` for every
    choice, each of which ``overrides`` can set by name.

    Parameters
    ----------
    mw : float
        Moment magnitude, 4.5 to 8.5.
    latitude_deg, longitude_deg : float
        Epicentre: the hypocentre's projection on the surface.
    strike_deg, dip_deg, rake_deg : float
        Fault orientation and slip direction (Aki & Richards), degrees.
    crust : VelocityModel, optional
        The crust whose shear velocities set the rupture velocity and whose rigidity turns the
        moment into slip (default :data:`~varnett.scenario.DEFAULT_CRUST`).
    seed : int
        Seed of the random slip, hypocentre and their consequences.

    Returns
    -------
    Rupture
        One segment diced into subfaults no smaller than ``subfault_km``, with slip (cm),
        rise and rupture times; its points (one per subfault centre) carry the slip-rate
        functions. Its moment is that of ``mw`` to rounding.

    Raises
    ------
    InputError
        An event parameter that is not a finite number or lies outside its range, an unknown
        setting or a setting out of its range.
    """
    _check_event(mw, latitude_deg, longitude_deg, strike_deg, dip_deg, rake_deg)
    recipe = RuptureRecipe.with_overrides(overrides)
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or seed < 0:
        raise InputError(f"make_rupture: seed = {seed!r} must be a non-negative integer")
    crust = DEFAULT_CRUST if crust is None else crust
    rng = np.random.Generator(np.random.PCG64(seed))
    strike_slip = _is_strike_slip(rake_deg)
    m0 = moment_dyn_cm(mw)
    length, width, top = _dimensions(mw, dip_deg, rake_deg, recipe)
    n_along = max(1, math.floor(length / recipe.subfault_km + 1e-9))
    n_down = max(1, math.floor(width / recipe.subfault_km + 1e-9))
    dx, dz = length / n_along, width / n_down
    along_fraction, down_fraction = _hypocentre_fractions(rng, strike_slip, recipe)

    # Slip: log-normal von Karman field, tapered at the buried edges, scaled to the moment.
    correlation = (
        recipe.correlation_down_km if recipe.correlation_down_km is not None else 1.0 + width / 3,
        recipe.correlation_along_km
        if recipe.correlation_along_km is not None
        else 2.0 + length / 3,
    )
    field = _von_karman_field(rng, (n_down, n_along), (dz, dx), correlation, recipe.hurst)
    sigma = math.sqrt(math.log1p(recipe.slip_cv**2))
    relative = np.exp(sigma * field - 0.5 * sigma**2)
    buried_top = top >= 1.0
    relative *= _edge_taper(n_down, recipe.edge_taper, buried_top, True)[:, None]
    relative *= _edge_taper(n_along, recipe.edge_taper, True, True)[None, :]
    row_depth = row_depths_km(top, dip_deg, dz, n_down)
    rigidity = crust.rigidity_at(row_depth)
    slip = (
        relative
        * m0
        / float(np.sum(relative * rigidity[:, None]) * dx * dz * DYN_CM_PER_MOMENT_UNIT)
    )

    # Rise times: Somerville et al.'s average, with the square root of slip and longer shallow.
    rise_mean = recipe.rise_time_s if recipe.rise_time_s is not None else 2.03e-9 * m0 ** (1 / 3)
    slipping = slip > _NO_SLIP * slip.max()
    root = np.sqrt(slip)
    rise = rise_mean * root / root[slipping].mean()
    rise *= _shallow_factor(row_depth, recipe.shallow_rise_factor)[:, None]
    rise = np.maximum(rise, 2.0 * recipe.rate_dt_s)

    # Geometry: the reference point (middle of the top edge) from the epicentre.
    along_km, down_km = along_fraction * length, down_fraction * width
    along_vector, down_vector = plane_vectors(strike_deg, dip_deg)
    offset = -(along_km - 0.5 * length) * along_vector - down_km * down_vector
    ref_lat, ref_lon = _reference_point(offset, latitude_deg, longitude_deg)
    segment = Segment(
        longitude_deg=float(ref_lon),
        latitude_deg=float(ref_lat),
        strike_deg=float(strike_deg),
        dip_deg=float(dip_deg),
        rake_deg=float(rake_deg),
        top_depth_km=float(top),
        subfault_length_km=dx,
        subfault_width_km=dz,
        hypocentre_along_strike_km=along_km,
        hypocentre_down_dip_km=down_km,
        slip=slip,
        rise_time_s=rise,
        rupture_time_s=np.zeros_like(slip),
        stress_drop_bars=np.full_like(slip, 50.0),
    )

    # Rupture times: the front at a fraction of the local shear velocity, earlier at large slip.
    source = SourceSettings(
        corner_frequency_constant=2.1,
        corner_frequency_alpha=0.0,
        rupture_velocity_fraction=recipe.rupture_velocity_fraction,
        rupture_velocity_shallow=recipe.rupture_velocity_shallow,
        rupture_velocity_deep=1.0,
        rupture_velocity_sigma=0.0,
    )
    (front,) = rupture_times_from_hypocentre((segment,), crust, source)
    advance = (
        recipe.rupture_time_advance_s
        if recipe.rupture_time_advance_s is not None
        else 1.8e-9 * m0 ** (1 / 3)
    )
    mean_slip = slip[slipping].mean()
    times = front - advance * (slip - mean_slip) / (slip.max() - mean_slip)
    times = np.maximum(times, 0.0)
    segment = dataclasses.replace(segment, rupture_time_s=times)
    depth = top + down_km * math.sin(math.radians(dip_deg))
    return Rupture(
        segments=(segment,),
        moment_dyn_cm=m0,
        hypocentre=(latitude_deg, longitude_deg, depth),
        crust=crust,
        rake_deg=(np.full_like(slip, rake_deg),),
        points=_points(segment, crust, slipping, recipe),
        name=f"Mw {mw:g} {'strike-slip' if strike_slip else 'dip-slip'} scenario, seed {seed}",
    )


def _points(
    segment: Segment, crust: VelocityModel, slipping: np.ndarray, recipe: RuptureRecipe
) -> SlipRates:
    """One point at every subfault centre, with the subfault's slip-rate function (cm/s)."""
    rows, columns = segment.slip.shape
    latitude, longitude, depth = subfault_centres(segment)
    layer = crust.layer_at(depth)
    slip = np.asarray(segment.slip, dtype=np.float64)
    rates = [
        slip[j, i]
        * regularized_yoffe(
            float(segment.rise_time_s[j, i]), recipe.smoothing_fraction, recipe.rate_dt_s
        )
        if slipping[j, i]
        else np.zeros(0)
        for j in range(rows)
        for i in range(columns)
    ]
    n = rows * columns
    offsets = np.zeros((3, n + 1), dtype=np.int64)
    offsets[0, 1:] = np.cumsum([r.size for r in rates])
    return SlipRates(
        segment=np.zeros(n, dtype=np.int32),
        longitude_deg=longitude.ravel(),
        latitude_deg=latitude.ravel(),
        depth_km=depth.ravel(),
        strike_deg=np.full(n, segment.strike_deg),
        dip_deg=np.full(n, segment.dip_deg),
        rake_deg=np.full(n, segment.rake_deg),
        area_cm2=np.full(n, segment.subfault_length_km * segment.subfault_width_km * CM2_PER_KM2),
        onset_s=np.asarray(segment.rupture_time_s, dtype=np.float64).ravel(),
        dt_s=np.full(n, recipe.rate_dt_s),
        shear_velocity_cm_s=np.asarray(crust.vsh_km_s, dtype=np.float64)[layer].ravel() * 1e5,
        density_g_cm3=np.asarray(crust.density_g_cm3, dtype=np.float64)[layer].ravel(),
        slip_cm=np.vstack((slip.ravel(), np.zeros(n), np.zeros(n))),
        rate_offsets=offsets,
        rate_values=(np.concatenate(rates).astype(np.float32), np.zeros(0), np.zeros(0)),
    )
