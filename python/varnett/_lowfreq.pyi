"""Low-frequency synthetics of the layered crust by wavenumber integration (C++ extension)."""

from typing import Any

import numpy as np
import numpy.typing as npt

REFERENCE_FREQUENCY_HZ: float

def crust(
    thickness_km: npt.ArrayLike,
    vp_km_s: npt.ArrayLike,
    vsh_km_s: npt.ArrayLike,
    density_g_cm3: npt.ArrayLike,
    quality_factor_p: npt.ArrayLike,
    quality_factor_s: npt.ArrayLike,
    vs_moho_km_s: float,
    /,
) -> npt.NDArray[np.float64]: ...
def build_tables(
    crust: npt.ArrayLike,
    depths_km: npt.ArrayLike,
    *,
    max_distance_km: float,
    n_time: int,
    dt_s: float,
    fmax_hz: float,
    distance_step_km: float = 0.0,
    threads: int = 0,
    precision: str = "single",
    depth_points_per_wavelength: float = 8.0,
) -> Any: ...
def grid_depths(
    crust: npt.ArrayLike,
    depths_km: npt.ArrayLike,
    *,
    fmax_hz: float,
    depth_points_per_wavelength: float = 8.0,
) -> npt.NDArray[np.float64]: ...
def table_info(tables: Any, /) -> dict[str, Any]: ...
def synthesize(
    tables: Any,
    *,
    depth_index: npt.ArrayLike,
    north_km: npt.ArrayLike,
    east_km: npt.ArrayLike,
    moment: npt.ArrayLike,
    onset_s: npt.ArrayLike,
    rise_time_s: npt.ArrayLike,
    station_north_km: npt.ArrayLike,
    station_east_km: npt.ArrayLike,
    rate_samples: npt.ArrayLike | None = None,
    rate_dt_s: float = 0.0,
    quantity: str = "acceleration",
    threads: int = 0,
) -> npt.NDArray[np.float64]: ...
def prepare_sources(
    tables: Any,
    *,
    depth_index: npt.ArrayLike,
    north_km: npt.ArrayLike,
    east_km: npt.ArrayLike,
    moment: npt.ArrayLike,
    onset_s: npt.ArrayLike,
    rise_time_s: npt.ArrayLike,
    rate_samples: npt.ArrayLike | None = None,
    rate_dt_s: float = 0.0,
    threads: int = 0,
) -> Any: ...
def sum_sources(
    sources: Any,
    *,
    station_north_km: npt.ArrayLike,
    station_east_km: npt.ArrayLike,
    quantity: str = "acceleration",
    threads: int = 0,
) -> npt.NDArray[np.float64]: ...
