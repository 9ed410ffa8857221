"""Station tables as CSV: a header line naming the columns, one station per line."""

from __future__ import annotations

import csv
import math
import os
import warnings
from typing import Any

import numpy as np

from ..errors import InputError
from ..stations import Stations, seed_from_name
from .base import StrPath, atomic_write, format_f32, parse_number, quoted, read_text

__all__ = ["read_stations", "write_stations"]

REQUIRED_COLUMNS = ("name", "latitude_deg", "longitude_deg")
OPTIONAL_COLUMNS = ("seed", "kappa_s", "q_frequency_exponent", "vs30_m_s")
_U64_MAX = 2**64 - 1


def read_stations(
    path: StrPath,
    *,
    kappa_s: float | None = None,
    q_frequency_exponent: float | None = None,
) -> Stations:
    """Read a station table from a CSV file.

    The first line names the columns: ``name``, ``latitude_deg`` and ``longitude_deg`` are
    required; ``seed``, ``kappa_s``, ``q_frequency_exponent`` and ``vs30_m_s`` are optional, in
    any order.
    Other columns are ignored, with one warning naming them. Lines starting with ``#`` and blank
    lines are skipped; a UTF-8 byte-order mark is accepted. A seed left out is derived from the
    station name (:func:`~varnett.stations.seed_from_name`); a ``kappa_s`` or
    ``q_frequency_exponent`` left out takes the value given here or, when none is given here,
    stays unset and is taken from the scenario's ``[station_defaults]`` when the stations are
    simulated. A ``vs30_m_s`` left out is unknown (NaN); it serves only the site terms of
    records.

    Parameters
    ----------
    path : str or path-like
        The CSV file: a regular file of at most :data:`~varnett.io.base.MAX_INPUT_BYTES`.
    kappa_s, q_frequency_exponent : float, optional
        Values for the cells left out.

    Returns
    -------
    Stations

    Raises
    ------
    InputError
        For a missing or repeated column, a row of the wrong length, a value that is not a
        finite number or is outside what is physically possible, a seed outside
        ``[0, 2**64)``, an empty, repeated or formula-like name; naming the file and line.
    OSError
        If the file cannot be read.
    """
    name = os.fspath(path)
    lines = csv_lines(path)
    if not lines:
        raise InputError(
            f"{name}: no header line; expected the columns {', '.join(REQUIRED_COLUMNS)}"
        )
    header_line, header_text = lines[0]
    header = [h.strip() for h in csv_cells(header_text, f"{name} line {header_line}")]
    for column in sorted(set(header)):
        if header.count(column) > 1:
            raise InputError(f"{name} line {header_line}: column {quoted(column)} appears twice")
    missing = [column for column in REQUIRED_COLUMNS if column not in header]
    if missing:
        raise InputError(
            f"{name}: missing column {missing[0]!r}; the header line has "
            f"{', '.join(quoted(h) for h in header)}"
        )
    unknown = [column for column in header if column not in REQUIRED_COLUMNS + OPTIONAL_COLUMNS]
    if unknown:
        warnings.warn(
            f"{name}: ignoring the columns {', '.join(quoted(c) for c in unknown)}",
            stacklevel=2,
        )

    defaults = {
        "kappa_s": math.nan if kappa_s is None else kappa_s,
        "q_frequency_exponent": math.nan if q_frequency_exponent is None else q_frequency_exponent,
    }
    table: dict[str, list[Any]] = {column: [] for column in REQUIRED_COLUMNS + OPTIONAL_COLUMNS}
    seen: dict[str, int] = {}
    for number, text in lines[1:]:
        where = f"{name} line {number}"
        row = dict(zip(header, csv_row(text, len(header), where)))
        station = row["name"]
        if not station:
            raise InputError(f"{where}: the station name is empty")
        if station in seen:
            raise InputError(
                f"{where}: station {quoted(station)} already appears on line {seen[station]}"
            )
        seen[station] = number
        table["name"].append(station)
        for column in ("latitude_deg", "longitude_deg"):
            table[column].append(finite_cell(row[column], column, where))
        table["seed"].append(
            seed_cell(row["seed"], where) if row.get("seed") else seed_from_name(station)
        )
        for column, default in {**defaults, "vs30_m_s": math.nan}.items():
            cell = row.get(column, "")
            table[column].append(finite_cell(cell, column, where) if cell else default)
        try:
            Stations.check_row(station, *(table[c][-1] for c in _CHECKED_COLUMNS))
        except ValueError as error:
            raise InputError(f"{where}: {error}") from None
    return Stations(
        name=tuple(table["name"]),
        latitude_deg=np.array(table["latitude_deg"], dtype=np.float32),
        longitude_deg=np.array(table["longitude_deg"], dtype=np.float32),
        seed=np.array(table["seed"], dtype=np.uint64),
        kappa_s=np.array(table["kappa_s"], dtype=np.float32),
        q_frequency_exponent=np.array(table["q_frequency_exponent"], dtype=np.float32),
        vs30_m_s=np.array(table["vs30_m_s"], dtype=np.float32),
    )


_CHECKED_COLUMNS = ("latitude_deg", "longitude_deg", "kappa_s", "q_frequency_exponent", "vs30_m_s")


def csv_lines(path: StrPath) -> list[tuple[int, str]]:
    """The numbered lines of a CSV file that are neither blank nor ``#`` comments."""
    return [
        (number, line)
        for number, line in enumerate(read_text(path).splitlines(), start=1)
        if line.strip() and not line.lstrip().startswith("#")
    ]


def csv_row(text: str, width: int, where: str) -> list[str]:
    """The stripped cells of a data line, which must have one per column of the header."""
    cells = [c.strip() for c in csv_cells(text, where)]
    if len(cells) != width:
        raise InputError(f"{where}: {len(cells)} fields, but the header has {width} columns")
    return cells


def csv_cells(text: str, where: str) -> list[str]:
    """The cells of one CSV line; a malformed line is an error naming ``where``."""
    try:
        return next(csv.reader([text]))
    except csv.Error as error:
        raise InputError(f"{where}: {error}") from None


def finite_cell(text: str, column: str, where: str) -> float:
    """A cell that must hold a finite number."""
    value = parse_number(text, f"{where}: {column}")
    if not math.isfinite(value):
        raise InputError(f"{where}: {column} {quoted(text)} is not a finite number")
    return value


def seed_cell(text: str, where: str) -> int:
    """A cell that must hold a seed, an integer in ``[0, 2**64)``."""
    if not text.isdigit() or not text.isascii() or int(text) > _U64_MAX:
        raise InputError(f"{where}: seed {quoted(text)} is not an integer from 0 to {_U64_MAX}")
    return int(text)


def write_stations(stations: Stations, path: StrPath) -> None:
    """Write a station table with all seven columns; :func:`read_stations` reads it back equal.

    Values left unset (to be taken from a scenario's defaults) are written as empty cells. The
    file is written whole or not at all.
    """
    lines = [",".join(REQUIRED_COLUMNS + OPTIONAL_COLUMNS)]
    for k, station in enumerate(stations.name):
        cells = [
            _csv_name(station),
            format_f32(stations.latitude_deg[k]),
            format_f32(stations.longitude_deg[k]),
            str(int(stations.seed[k])),
            _optional(stations.kappa_s[k]),
            _optional(stations.q_frequency_exponent[k]),
            _optional(stations.vs30_m_s[k]),
        ]
        lines.append(",".join(cells))
    with atomic_write(path) as stream:
        stream.write("\n".join(lines) + "\n")


def _csv_name(name: str) -> str:
    """A name as a CSV field, quoted when it holds a separator or quote or would read as a comment."""
    if name.startswith("#") or "," in name or '"' in name:
        return '"' + name.replace('"', '""') + '"'
    return name


def _optional(value: np.float32) -> str:
    return "" if np.isnan(value) else format_f32(value)
