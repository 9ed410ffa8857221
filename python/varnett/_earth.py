"""Flat local coordinates around a point of the WGS84 ellipsoid.

East and north offsets in km from a reference point, with the lengths of one degree of
latitude and longitude at the reference latitude: the layout the simulation gives subfaults
around a segment's reference point. Within a few tens of kilometres of the reference it agrees
with geodesic distances to far better than the size of a subfault.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

__all__ = [
    "WGS84_A_KM",
    "WGS84_F",
    "from_local_km",
    "km_per_degree",
    "km_per_degree_at",
    "to_local_km",
]

#: Equatorial radius (km) and flattening of the WGS84 ellipsoid.
WGS84_A_KM = 6378.137
WGS84_F = 1.0 / 298.257223563
_WGS84_E2 = WGS84_F * (2.0 - WGS84_F)


def km_per_degree_at(phi_rad: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Lengths of one degree of longitude and of latitude at latitudes in radians, km."""
    w = 1.0 - _WGS84_E2 * np.sin(phi_rad) ** 2
    east = np.radians(1.0) * WGS84_A_KM * np.cos(phi_rad) / np.sqrt(w)
    north = np.radians(1.0) * WGS84_A_KM * (1.0 - _WGS84_E2) / w**1.5
    return east, north


def km_per_degree(latitude_deg: float) -> tuple[float, float]:
    """Lengths of one degree of longitude and of latitude at a latitude on WGS84, km."""
    east, north = km_per_degree_at(np.radians(np.float64(latitude_deg)))
    return float(east), float(north)


def to_local_km(
    latitude_deg: npt.ArrayLike,
    longitude_deg: npt.ArrayLike,
    origin_latitude_deg: float,
    origin_longitude_deg: float,
) -> tuple[np.ndarray, np.ndarray]:
    """East and north offsets (km) of points from an origin."""
    east_km, north_km = km_per_degree(origin_latitude_deg)
    longitude = np.asarray(longitude_deg, dtype=np.float64) - origin_longitude_deg
    longitude = (longitude + 180.0) % 360.0 - 180.0
    north = (np.asarray(latitude_deg, dtype=np.float64) - origin_latitude_deg) * north_km
    return longitude * east_km, north


def from_local_km(
    east_km: npt.ArrayLike,
    north_km: npt.ArrayLike,
    origin_latitude_deg: float,
    origin_longitude_deg: float,
) -> tuple[np.ndarray, np.ndarray]:
    """Latitude and longitude (degrees) of points east and north (km) of an origin."""
    per_east, per_north = km_per_degree(origin_latitude_deg)
    latitude = origin_latitude_deg + np.asarray(north_km, dtype=np.float64) / per_north
    longitude = origin_longitude_deg + np.asarray(east_km, dtype=np.float64) / per_east
    return latitude, longitude
