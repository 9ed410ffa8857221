"""Station tables as CSV: a header line naming the columns, one station per line."""

from __future__ import annotations

import csv
import math
import os
import warnings
from collections.abc import Sequence
from typing import Any

import numpy as np

from ..errors import InputError
from ..stations import Stations, seed_from_name
from .base import StrPath, atomic_write, format_f32, parse_number, quoted, read_text

__all__ = ["COLUMN_ALIASES", "read_stations", "write_stations"]

REQUIRED_COLUMNS = ("name", "latitude_deg", "longitude_deg")
OPTIONAL_COLUMNS = ("seed", "kappa_s", "q_frequency_exponent", "vs30_m_s")
#: The other names of the columns of station and site tables (in any case): those of hazard
#: and risk tools' site tables (``site_id,lon,lat,vs30``) and of common station lists.
COLUMN_ALIASES = {
    "name": ("site_id", "station"),
    "latitude_deg": ("lat", "latitude"),
    "longitude_deg": ("lon", "longitude"),
    "seed": (),
    "kappa_s": (),
    "q_frequency_exponent": (),
    "vs30_m_s": ("vs30",),
}
_COLUMN_OF = {
    spelling: column
    for column, aliases in COLUMN_ALIASES.items()
    for spelling in (column, *aliases)
}
#: Largest edit distance at which an unknown column is taken for a misspelt known name, and the
#: smaller one for names of up to four letters, where one edit turns ``lat`` into ``lon``.
TYPO_DISTANCE = 2
SHORT_TYPO_DISTANCE = 1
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
    any order, in any case, or by the other names of :data:`COLUMN_ALIASES` (``site_id``,
    ``lat``, ``lon``, ``vs30``, ...). A name within a small edit distance of a known one is an
    error that suggests it; other columns are ignored, with one warning naming them. Lines
    starting with ``#`` and blank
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
        For a missing, repeated or misspelt column, a row of the wrong length, a value that is not a
        finite number or is outside what is physically possible, a seed outside
        ``[0, 2**64)``, an empty, repeated or formula-like name; naming the file and line.
    OSError
        If the file cannot be read.
    """
    name = os.fspath(path)
    lines = csv_lines(path)
    columns = header_columns(name, lines, REQUIRED_COLUMNS)

    defaults = {
        "kappa_s": math.nan if kappa_s is None else kappa_s,
        "q_frequency_exponent": math.nan if q_frequency_exponent is None else q_frequency_exponent,
    }
    table: dict[str, list[Any]] = {column: [] for column in REQUIRED_COLUMNS + OPTIONAL_COLUMNS}
    seen: dict[str, int] = {}
    for number, text in lines[1:]:
        where = f"{name} line {number}"
        row = table_row(columns, text, where)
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


def header_columns(
    name: str, lines: list[tuple[int, str]], shown: Sequence[str]
) -> list[str | None]:
    """The column each cell of a table's header line names (:data:`COLUMN_ALIASES`), None for
    unknown cells, which are ignored with one warning.

    ``shown`` names the required columns in the messages, as the table's kind spells them.
    A missing or repeated column, and an unknown one within a small edit distance of a known
    name (a typo that would silently drop the values), are errors naming the file and line.
    """
    if not lines:
        raise InputError(f"{name}: no header line; expected the columns {', '.join(shown)}")
    number, text = lines[0]
    where = f"{name} line {number}"
    header = [cell.strip() for cell in csv_cells(text, where)]
    columns: list[str | None] = []
    spelt: dict[str, str] = {}
    for cell in header:
        column = _COLUMN_OF.get(cell.lower())
        if column is None:
            near = _nearest_name(cell.lower())
            if near is not None:
                raise InputError(f"{where}: unknown column {quoted(cell)}; did you mean {near!r}?")
        elif column in spelt:
            earlier = spelt[column]
            raise InputError(
                f"{where}: column {quoted(cell)} appears twice"
                if earlier == cell
                else f"{where}: column {quoted(cell)} repeats {quoted(earlier)}"
            )
        else:
            spelt[column] = cell
        columns.append(column)
    missing = [k for k, column in enumerate(REQUIRED_COLUMNS) if column not in spelt]
    if missing:
        raise InputError(
            f"{name}: missing column {shown[missing[0]]!r}; the header line has "
            f"{', '.join(quoted(h) for h in header)}"
        )
    unknown = [cell for cell, column in zip(header, columns) if column is None]
    if unknown:
        warnings.warn(
            f"{name}: ignoring the columns {', '.join(quoted(c) for c in unknown)}",
            stacklevel=3,
        )
    return columns


def _nearest_name(cell: str) -> str | None:
    """The known column name a misspelt cell most likely means, if any is near enough."""
    best, best_distance = None, TYPO_DISTANCE + 1
    for spelling in _COLUMN_OF:
        limit = SHORT_TYPO_DISTANCE if len(spelling) <= 4 else TYPO_DISTANCE
        distance = _edit_distance(cell, spelling)
        if distance <= limit and distance < best_distance:
            best, best_distance = spelling, distance
    return best


def _edit_distance(a: str, b: str) -> int:
    """Levenshtein distance: insertions, deletions and substitutions of one character."""
    previous = list(range(len(b) + 1))
    for i, char_a in enumerate(a, start=1):
        current = [i]
        for j, char_b in enumerate(b, start=1):
            current.append(
                min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (char_a != char_b))
            )
        previous = current
    return previous[-1]


def table_row(columns: list[str | None], text: str, where: str) -> dict[str, str]:
    """The cells of a data line by the column they belong to, unknown columns left out."""
    cells = csv_row(text, len(columns), where)
    return {column: cell for column, cell in zip(columns, cells) if column is not None}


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
    # The length first: Python refuses to convert more than 4300 digits.
    digits = text.lstrip("0")
    if not text.isdigit() or not text.isascii() or len(digits) > 20 or int(text) > _U64_MAX:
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
