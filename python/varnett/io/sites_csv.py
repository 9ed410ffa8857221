"""Site tables of scenario maps as CSV, and regular grids of sites.

A sites file names its columns on the first line, by the names station tables know
(:data:`varnett.io.stations_csv.COLUMN_ALIASES`): an identifier (``site_id``, ``name`` or
``station``), the longitude (``lon`` or ``longitude_deg``) and latitude (``lat`` or
``latitude_deg``), and optionally ``vs30`` (m/s), ``kappa_s``, ``q_frequency_exponent`` and
``seed``. This is the site table of hazard and risk tools (``site_id,lon,lat,vs30``) as well as
the package's station tables.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass

import numpy as np

from .. import _memory
from ..errors import InputError
from ..stations import Stations, seed_from_name
from .base import StrPath, quoted
from .stations_csv import (
    COLUMN_ALIASES,
    csv_lines,
    finite_cell,
    header_columns,
    seed_cell,
    table_row,
)

__all__ = ["MAX_SITES", "Sites", "read_sites"]

#: Most sites a map may have: ten million sites of five measures are 200 MB of float32 fields,
#: and far more than any regional scenario study needs.
MAX_SITES = 10_000_000
#: Memory a row takes while the table is read: its cells as Python objects, its place in the
#: check for repeated identifiers (10^7 rows took 3.5 GB).
_BYTES_PER_SITE = 400

#: How the messages name the required columns, in the order of the station tables' columns.
_SHOWN_REQUIRED = ("site_id", "lat", "lon")


@dataclass(frozen=True, eq=False)
class Sites:
    """The sites of a map: a station table and, where known, each site's Vs30.

    Parameters
    ----------
    stations : Stations
        Its ``vs30_m_s`` holds the sites' Vs30 (NaN where unknown).
    vs30_m_s : numpy.ndarray or None
        float32 Vs30 per site, m/s (NaN where not given), or None when the table has no Vs30
        column: then the fields carry no ``vs30``.
    """

    stations: Stations
    vs30_m_s: np.ndarray | None = None

    def __len__(self) -> int:
        return len(self.stations)


def read_sites(path: StrPath) -> Sites:
    """Read a sites CSV file.

    Lines starting with ``#`` and blank lines are skipped. A seed left out is derived from the
    site's identifier (:func:`~varnett.stations.seed_from_name`); ``kappa_s`` and
    ``q_frequency_exponent`` left out are taken from the scenario's defaults.

    Raises
    ------
    InputError
        For a missing, repeated or misspelt column, a row of the wrong length, a value that is
        not a finite number or is impossible, a repeated identifier; naming the file and line.

    Warns
    -----
    UserWarning
        Once, naming the other unknown columns, which are ignored.
    OSError
        If the file cannot be read.
    """
    name = os.fspath(path)
    lines = csv_lines(path)
    _memory.require(
        len(lines) * _BYTES_PER_SITE,
        f"reading {name} ({len(lines) - 1} rows)",
        "split the sites into several maps, or allow more with --max-memory",
    )
    columns = header_columns(name, lines, _SHOWN_REQUIRED)

    table: dict[str, list[float | int | str]] = {c: [] for c in COLUMN_ALIASES}
    seen: dict[str, int] = {}
    for number, text in lines[1:]:
        where = f"{name} line {number}"
        row = table_row(columns, text, where)
        site = row["name"]
        if not site:
            raise InputError(f"{where}: the site identifier is empty")
        if site in seen:
            raise InputError(f"{where}: site {quoted(site)} already appears on line {seen[site]}")
        seen[site] = number
        table["name"].append(site)
        for column in (
            "longitude_deg",
            "latitude_deg",
            "vs30_m_s",
            "kappa_s",
            "q_frequency_exponent",
        ):
            cell = row.get(column, "")
            table[column].append(finite_cell(cell, column, where) if cell else math.nan)
        vs30 = float(table["vs30_m_s"][-1])
        if not (math.isnan(vs30) or vs30 > 0):
            raise InputError(f"{where}: vs30 {quoted(row['vs30_m_s'])} is not a positive velocity")
        seed = row.get("seed", "")
        table["seed"].append(seed_cell(seed, where) if seed else seed_from_name(site))
        try:
            Stations.check_row(
                site,
                *(
                    float(table[c][-1])
                    for c in (
                        "latitude_deg",
                        "longitude_deg",
                        "kappa_s",
                        "q_frequency_exponent",
                        "vs30_m_s",
                    )
                ),
            )
        except ValueError as error:
            raise InputError(f"{where}: {error}") from None
        if len(seen) > MAX_SITES:
            raise InputError(f"{where}: more than the {MAX_SITES} sites a map may have")
    stations = Stations(
        name=tuple(str(s) for s in table["name"]),
        latitude_deg=np.array(table["latitude_deg"], dtype=np.float32),
        longitude_deg=np.array(table["longitude_deg"], dtype=np.float32),
        seed=np.array(table["seed"], dtype=np.uint64),
        kappa_s=np.array(table["kappa_s"], dtype=np.float32),
        q_frequency_exponent=np.array(table["q_frequency_exponent"], dtype=np.float32),
        vs30_m_s=np.array(table["vs30_m_s"], dtype=np.float32),
    )
    return Sites(stations, stations.vs30_m_s if "vs30_m_s" in columns else None)
