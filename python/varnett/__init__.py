"""varnett: high-frequency earthquake ground motion by the stochastic method.

The package around the extension module ``_varnett``: scenario and station files, rupture models
(SRF, FSP) and crust files, parallel runs on threads (:func:`simulate`) or on a Dask cluster
(:mod:`varnett.dask`), intensity fields at many sites (:func:`map_fields`), records with
intensity measures, plots (:mod:`varnett.plot`) and the ``varnett`` command line.
"""

from .bands import simulate, simulate_broadband, simulate_lowfreq, simulate_ruptures
from .errors import InputError
from .io import (
    Sites,
    read_crust,
    read_fields,
    read_fsp,
    read_grid,
    read_rupture,
    read_scenario,
    read_scenario_and_slip_rates,
    read_settings,
    read_sites,
    read_srf,
    read_stations,
    rupture_scenario,
    write_crust,
    write_grid,
    write_scenario,
    write_srf,
    write_stations,
)
from .kinematics import make_rupture
from .maps import grid_sites, map_fields
from .measures.amplitudes import STANDARD_PERIODS_S
from .records import COMPONENTS, Records
from .rupture import (
    FROM_HYPOCENTRE,
    Rupture,
    SlipRates,
    fill_rupture_times,
    rupture_times_from_hypocentre,
)
from .scenario import (
    DEFAULT_CRUST,
    DEFAULT_SETTINGS,
    PathSettings,
    RecordSettings,
    Scenario,
    Segment,
    Settings,
    SiteSettings,
    SourceSettings,
    StationDefaults,
    VelocityModel,
)
from .simulation import run_stations
from .stations import Stations, seed_from_name

__all__ = [
    "COMPONENTS",
    "DEFAULT_CRUST",
    "DEFAULT_SETTINGS",
    "FROM_HYPOCENTRE",
    "STANDARD_PERIODS_S",
    "InputError",
    "PathSettings",
    "RecordSettings",
    "Records",
    "Rupture",
    "Scenario",
    "Segment",
    "Settings",
    "SiteSettings",
    "Sites",
    "SlipRates",
    "SourceSettings",
    "StationDefaults",
    "Stations",
    "VelocityModel",
    "fill_rupture_times",
    "grid_sites",
    "make_rupture",
    "map_fields",
    "read_crust",
    "read_fields",
    "read_fsp",
    "read_grid",
    "read_rupture",
    "read_scenario",
    "read_scenario_and_slip_rates",
    "read_settings",
    "read_sites",
    "read_srf",
    "read_stations",
    "run_stations",
    "rupture_scenario",
    "rupture_times_from_hypocentre",
    "seed_from_name",
    "simulate",
    "simulate_broadband",
    "simulate_lowfreq",
    "simulate_ruptures",
    "write_crust",
    "write_grid",
    "write_scenario",
    "write_srf",
    "write_stations",
]
