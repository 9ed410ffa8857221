"""Readers and writers of every file kind the package handles.

Each module holds one format and follows the rules of :mod:`varnett.io.base`: files read are
regular files under a size cap, files written are written whole or not at all. Readers return
the data classes of :mod:`varnett.scenario` and :mod:`varnett.stations` or plain data.
"""

from .base import MAX_INPUT_BYTES, atomic_write, write_text
from .crust import read_crust, write_crust
from .fields import read_fields, write_fields, write_hazard_csv
from .formats import (
    EXPORT_FORMATS,
    RUPTURE_FORMATS,
    WAVEFORM_FORMATS,
    read_waveform_file,
    read_waveform_inputs,
)
from .fsp import read_fsp
from .grid import read_grid, write_grid
from .records_npz import read_records, write_records
from .ruptures import read_rupture, rupture_format, rupture_scenario
from .scenario_toml import (
    read_scenario,
    read_scenario_and_slip_rates,
    read_settings,
    scenario_from_toml,
    scenario_to_toml,
    write_scenario,
)
from .sites_csv import Sites, read_sites
from .slip_rates_npz import read_slip_rates, write_slip_rates
from .srf import read_srf, write_srf
from .stations_csv import read_stations, write_stations

__all__ = [
    "EXPORT_FORMATS",
    "MAX_INPUT_BYTES",
    "RUPTURE_FORMATS",
    "WAVEFORM_FORMATS",
    "Sites",
    "atomic_write",
    "read_crust",
    "read_fields",
    "read_fsp",
    "read_grid",
    "read_records",
    "read_rupture",
    "read_scenario",
    "read_scenario_and_slip_rates",
    "read_settings",
    "read_sites",
    "read_slip_rates",
    "read_srf",
    "read_stations",
    "read_waveform_file",
    "read_waveform_inputs",
    "rupture_format",
    "rupture_scenario",
    "scenario_from_toml",
    "scenario_to_toml",
    "write_crust",
    "write_fields",
    "write_grid",
    "write_hazard_csv",
    "write_records",
    "write_scenario",
    "write_slip_rates",
    "write_srf",
    "write_stations",
    "write_text",
]
