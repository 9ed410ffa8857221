"""Where the rupture is: subfault positions for maps, and the distances of ground-motion models.

The subfault centres are laid out as the simulation lays them out: a flat local projection around
the segment's reference point (the middle of its top edge), with the lengths of one degree of
latitude and longitude on the WGS84 ellipsoid at the reference latitude.

Distances (NGA-West2 definitions) are measured to the segments' planes, each the rectangle of the
whole subfault grid: ``L`` = columns x subfault length along strike, ``W`` = rows x subfault
width down dip, top edge at ``top_depth_km``, centred on the reference point. A station is put
in the segment's frame by its geodesic distance and azimuth from the reference point on WGS84
(an azimuthal equidistant projection), so that distances stay as accurate far from the fault as
near it; stations are at the surface. In that frame, ``u`` is the station's coordinate along strike from the
reference point and ``v`` its horizontal coordinate perpendicular to strike, positive in the dip
direction (strike + 90 degrees), so that

- Rrup: distance to the nearest point of the plane (not to subfault centres);
- Rjb: distance to the nearest point of the plane's surface projection, the rectangle
  ``|u| <= L / 2``, ``0 <= v <= W cos(dip)``;
- Rx: ``v``, the horizontal distance from the top edge's trace extended to infinity, positive on
  the hanging-wall side;
- Ry0: ``max(0, |u| - L / 2)``, the distance off either end measured parallel to strike.

With several segments, Rrup and Rjb are the smallest over the segments; Rx and Ry0 are those of
the segment nearest in Rjb (then in Rrup), in the spirit of the nearest-segment coordinates
(GC1) of the NGA-West2 database; the generalised coordinates GC2 of multi-segment traces are
not implemented. Near the fault the projection and the simulation's flat layout of the
subfaults differ by a few metres for a fault tens of kilometres long.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from .._earth import WGS84_A_KM, WGS84_F, km_per_degree, km_per_degree_at
from ..scenario import Scenario, Segment

__all__ = [
    "FaultDistances",
    "RuptureShape",
    "fault_distances",
    "geodesic_inverse",
    "hypocentre",
    "km_per_degree",
    "nearest_subfault_distance_km",
    "rupture_distance_km",
    "rupture_shape",
    "subfault_centres",
    "subfault_corners",
]


def _plane_points(
    segment: Segment, along_km: np.ndarray, down_dip_km: np.ndarray
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Latitude, longitude and depth of points given in the fault plane.

    ``along_km`` is measured along strike from the start of the top edge, ``down_dip_km`` down
    dip from the top edge.
    """
    strike, dip = np.radians(segment.strike_deg), np.radians(segment.dip_deg)
    half_length = 0.5 * segment.slip.shape[1] * segment.subfault_length_km
    along = along_km - half_length
    horizontal = down_dip_km * np.cos(dip)
    east = along * np.sin(strike) + horizontal * np.cos(strike)
    north = along * np.cos(strike) - horizontal * np.sin(strike)
    east_km, north_km = km_per_degree(segment.latitude_deg)
    latitude = segment.latitude_deg + north / north_km
    longitude = segment.longitude_deg + east / east_km
    depth = segment.top_depth_km + down_dip_km * np.sin(dip)
    return latitude, longitude, depth


def subfault_centres(segment: Segment) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Latitude, longitude (degrees) and depth (km) of every subfault centre.

    Returns
    -------
    tuple of numpy.ndarray
        Three arrays shaped like the segment's grids, ``(down_dip, along_strike)``.
    """
    rows, columns = segment.slip.shape
    along = (np.arange(columns) + 0.5) * segment.subfault_length_km
    down = (np.arange(rows) + 0.5) * segment.subfault_width_km
    return _plane_points(segment, *np.meshgrid(along, down))


def subfault_corners(segment: Segment) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Latitude, longitude and depth of the subfault corners, shaped ``(rows + 1, columns + 1)``.

    Suited to ``matplotlib``'s ``pcolormesh`` to draw the grid's surface projection.
    """
    rows, columns = segment.slip.shape
    along = np.arange(columns + 1) * segment.subfault_length_km
    down = np.arange(rows + 1) * segment.subfault_width_km
    return _plane_points(segment, *np.meshgrid(along, down))


def hypocentre(segment: Segment) -> tuple[float, float, float]:
    """Latitude, longitude and depth of the segment's hypocentre."""
    latitude, longitude, depth = _plane_points(
        segment,
        np.array(segment.hypocentre_along_strike_km),
        np.array(segment.hypocentre_down_dip_km),
    )
    return float(latitude), float(longitude), float(depth)


def nearest_subfault_distance_km(
    scenario: Scenario, latitude_deg: npt.ArrayLike, longitude_deg: npt.ArrayLike
) -> np.ndarray:
    """Distance from each station to the nearest subfault centre of any segment, km.

    Not a distance of ground-motion models (see :func:`fault_distances`); the demo places its
    stations by it.

    Parameters
    ----------
    scenario : Scenario
    latitude_deg, longitude_deg : array_like
        Station coordinates, degrees; the stations are at the surface.

    Returns
    -------
    numpy.ndarray
        float64, one distance per station.
    """
    lat = np.asarray(latitude_deg, dtype=np.float64).reshape(-1, 1)
    lon = np.asarray(longitude_deg, dtype=np.float64).reshape(-1, 1)
    best = np.full(lat.shape[0], np.inf)
    if lat.size == 0:
        return best
    for segment in scenario.segments:
        clat, clon, depth = (c.reshape(1, -1) for c in subfault_centres(segment))
        # Scale at the mid-latitude of each station-subfault pair: a station's distance
        # depends on that station alone.
        east_km, north_km = km_per_degree_at(np.radians(0.5 * (lat + clat)))
        east = (lon - clon) * east_km
        north = (lat - clat) * north_km
        distance = np.sqrt(east**2 + north**2 + depth**2)
        best = np.minimum(best, distance.min(axis=1, initial=np.inf))
    return best


@dataclass(frozen=True)
class FaultDistances:
    """The NGA-West2 distances of a table of stations, km, one entry per station."""

    rrup_km: np.ndarray
    rjb_km: np.ndarray
    rx_km: np.ndarray
    ry0_km: np.ndarray


#: Largest number of iterations of the geodesic inverse; it converges in a handful except
#: for nearly antipodal points, which no station of a scenario is.
_GEODESIC_ITERATIONS = 100
#: Convergence of the longitude on the auxiliary sphere, radians (about 0.1 mm).
_GEODESIC_TOLERANCE = 1e-12


def geodesic_inverse(
    latitude1_deg: npt.ArrayLike,
    longitude1_deg: npt.ArrayLike,
    latitude2_deg: npt.ArrayLike,
    longitude2_deg: npt.ArrayLike,
) -> tuple[np.ndarray, np.ndarray]:
    """Distance and initial azimuth of the geodesics between points on WGS84 (Vincenty, 1975).

    Parameters
    ----------
    latitude1_deg, longitude1_deg, latitude2_deg, longitude2_deg : array_like
        The points, degrees; broadcast together.

    Returns
    -------
    tuple of numpy.ndarray
        Distance (km) and azimuth at the first point (degrees clockwise from north), accurate
        to well under a millimetre away from nearly antipodal points.
    """
    a, f = WGS84_A_KM, WGS84_F
    b = a * (1.0 - f)
    phi1, phi2 = np.radians(latitude1_deg), np.radians(latitude2_deg)
    step_deg = np.asarray(longitude2_deg, np.float64) - np.asarray(longitude1_deg, np.float64)
    big_l = np.radians((step_deg + 180.0) % 360.0 - 180.0)
    u1, u2 = np.arctan((1.0 - f) * np.tan(phi1)), np.arctan((1.0 - f) * np.tan(phi2))
    sin_u1, cos_u1, sin_u2, cos_u2 = np.sin(u1), np.cos(u1), np.sin(u2), np.cos(u2)
    lam = np.array(big_l, dtype=np.float64)
    for _ in range(_GEODESIC_ITERATIONS):
        sin_lam, cos_lam = np.sin(lam), np.cos(lam)
        sin_sigma = np.hypot(cos_u2 * sin_lam, cos_u1 * sin_u2 - sin_u1 * cos_u2 * cos_lam)
        cos_sigma = sin_u1 * sin_u2 + cos_u1 * cos_u2 * cos_lam
        sigma = np.arctan2(sin_sigma, cos_sigma)
        safe = np.where(sin_sigma == 0.0, 1.0, sin_sigma)
        sin_alpha = np.where(sin_sigma == 0.0, 0.0, cos_u1 * cos_u2 * sin_lam / safe)
        cos2_alpha = 1.0 - sin_alpha**2
        cos_2sm = np.where(
            cos2_alpha == 0.0,
            0.0,
            cos_sigma - 2.0 * sin_u1 * sin_u2 / np.where(cos2_alpha == 0.0, 1.0, cos2_alpha),
        )
        c = f / 16.0 * cos2_alpha * (4.0 + f * (4.0 - 3.0 * cos2_alpha))
        previous = lam
        lam = big_l + (1.0 - c) * f * sin_alpha * (
            sigma + c * sin_sigma * (cos_2sm + c * cos_sigma * (-1.0 + 2.0 * cos_2sm**2))
        )
        if np.all(np.abs(lam - previous) <= _GEODESIC_TOLERANCE):
            break
    u_sq = cos2_alpha * (a * a - b * b) / (b * b)
    big_a = 1.0 + u_sq / 16384.0 * (4096.0 + u_sq * (-768.0 + u_sq * (320.0 - 175.0 * u_sq)))
    big_b = u_sq / 1024.0 * (256.0 + u_sq * (-128.0 + u_sq * (74.0 - 47.0 * u_sq)))
    delta_sigma = (
        big_b
        * sin_sigma
        * (
            cos_2sm
            + big_b
            / 4.0
            * (
                cos_sigma * (-1.0 + 2.0 * cos_2sm**2)
                - big_b / 6.0 * cos_2sm * (-3.0 + 4.0 * sin_sigma**2) * (-3.0 + 4.0 * cos_2sm**2)
            )
        )
    )
    distance = b * big_a * (sigma - delta_sigma)
    sin_lam, cos_lam = np.sin(lam), np.cos(lam)
    azimuth = np.degrees(np.arctan2(cos_u2 * sin_lam, cos_u1 * sin_u2 - sin_u1 * cos_u2 * cos_lam))
    return distance, azimuth % 360.0


def _station_frame(
    segment: Segment, latitude: np.ndarray, longitude: np.ndarray
) -> tuple[np.ndarray, np.ndarray]:
    """The stations' coordinates ``u`` along strike and ``v`` towards the dip direction, km."""
    distance, azimuth = geodesic_inverse(
        segment.latitude_deg, segment.longitude_deg, latitude, longitude
    )
    east = distance * np.sin(np.radians(azimuth))
    north = distance * np.cos(np.radians(azimuth))
    strike = np.radians(segment.strike_deg)
    u = east * np.sin(strike) + north * np.cos(strike)
    v = east * np.cos(strike) - north * np.sin(strike)
    return u, v


def _segment_distances(
    segment: Segment, latitude: np.ndarray, longitude: np.ndarray
) -> tuple[np.ndarray, ...]:
    rows, columns = segment.slip.shape
    half_length = 0.5 * columns * segment.subfault_length_km
    width = rows * segment.subfault_width_km
    dip = np.radians(segment.dip_deg)
    cos_dip, sin_dip = np.cos(dip), np.sin(dip)
    u, v = _station_frame(segment, latitude, longitude)
    off_end = np.maximum(np.abs(u) - half_length, 0.0)
    # Rjb: to the rectangle |u| <= L/2, 0 <= v <= W cos(dip).
    across = np.maximum(np.maximum(-v, v - width * cos_dip), 0.0)
    rjb = np.hypot(off_end, across)
    # Rrup: (u, v, depth) frame; down-dip unit vector (0, cos dip, sin dip) from the top edge at
    # depth top_depth_km. The station at depth 0 projects onto the plane's down-dip coordinate
    # w = v cos(dip) - top_depth sin(dip), clamped to the plane.
    w = np.clip(v * cos_dip - segment.top_depth_km * sin_dip, 0.0, width)
    rrup = np.sqrt(off_end**2 + (v - w * cos_dip) ** 2 + (segment.top_depth_km + w * sin_dip) ** 2)
    return rrup, rjb, v, off_end


def fault_distances(
    scenario: Scenario, latitude_deg: npt.ArrayLike, longitude_deg: npt.ArrayLike
) -> FaultDistances:
    """Rrup, Rjb, Rx and Ry0 of stations at the surface (see the module's notes).

    Parameters
    ----------
    scenario : Scenario
    latitude_deg, longitude_deg : array_like
        Station coordinates, degrees.

    Returns
    -------
    FaultDistances
        float64 arrays, one entry per station, km.
    """
    lat = np.asarray(latitude_deg, dtype=np.float64).reshape(-1)
    lon = np.asarray(longitude_deg, dtype=np.float64).reshape(-1)
    best: tuple[np.ndarray, ...] | None = None
    for segment in scenario.segments:
        found = _segment_distances(segment, lat, lon)
        if best is None:
            best = found
            continue
        # Nearest segment in Rjb, then in Rrup, gives Rx and Ry0.
        nearer = (found[1] < best[1]) | ((found[1] == best[1]) & (found[0] < best[0]))
        best = (
            np.minimum(best[0], found[0]),
            np.minimum(best[1], found[1]),
            np.where(nearer, found[2], best[2]),
            np.where(nearer, found[3], best[3]),
        )
    if best is None:
        empty = np.full(lat.size, np.nan)
        return FaultDistances(empty, empty.copy(), empty.copy(), empty.copy())
    return FaultDistances(*best)


def rupture_distance_km(
    scenario: Scenario, latitude_deg: npt.ArrayLike, longitude_deg: npt.ArrayLike
) -> np.ndarray:
    """Rrup: the distance from each station (at the surface) to the nearest point of any
    segment's plane, km."""
    return fault_distances(scenario, latitude_deg, longitude_deg).rrup_km


@dataclass(frozen=True)
class RuptureShape:
    """The rupture's size and orientation as ground-motion models take them.

    Parameters
    ----------
    ztor_km : float
        Depth to the top of the rupture: the shallowest top edge of the segments.
    width_km : float
        Down-dip width of the main segment (the one of largest potency, slip x area).
    length_km : float
        Summed length of the segments along strike.
    dip_deg, rake_deg, strike_deg : float
        Orientation and slip direction of the main segment.
    """

    ztor_km: float
    width_km: float
    length_km: float
    dip_deg: float
    rake_deg: float
    strike_deg: float


def rupture_shape(scenario: Scenario) -> RuptureShape:
    """The :class:`RuptureShape` of a scenario's segments (each the whole subfault grid)."""
    if not scenario.segments:
        raise ValueError("the scenario has no fault segment")
    potency = [
        float(np.sum(s.slip, dtype=np.float64)) * s.subfault_length_km * s.subfault_width_km
        for s in scenario.segments
    ]
    main = scenario.segments[int(np.argmax(potency))]
    return RuptureShape(
        ztor_km=float(min(s.top_depth_km for s in scenario.segments)),
        width_km=float(main.slip.shape[0] * main.subfault_width_km),
        length_km=float(sum(s.slip.shape[1] * s.subfault_length_km for s in scenario.segments)),
        dip_deg=float(main.dip_deg),
        rake_deg=float(main.rake_deg),
        strike_deg=float(main.strike_deg),
    )
