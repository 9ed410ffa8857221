"""Subfault grids as plain text: one line per row of subfaults down dip, the top row first."""

from __future__ import annotations

import os

import numpy as np

from ..errors import InputError
from .base import StrPath, atomic_write, format_f32, parse_number, read_text

__all__ = ["grid_array", "grid_text", "read_grid", "write_grid"]


def read_grid(path: StrPath) -> np.ndarray:
    """Read a subfault grid from a plain text file.

    One line per row of subfaults down dip, the top row first; values separated by blanks or
    commas; ``#`` starts a comment; blank lines are skipped. A file with no rows gives an empty
    ``(0, 0)`` grid.

    Parameters
    ----------
    path : str or path-like
        The grid file: a regular file of at most :data:`~varnett.io.base.MAX_INPUT_BYTES`.

    Returns
    -------
    numpy.ndarray
        float32 array of shape ``(down_dip, along_strike)``.

    Raises
    ------
    InputError
        For a file that is not a regular UTF-8 file within the size cap, a value that is not a
        number, or rows of unequal length.
    OSError
        If the file cannot be read.
    """
    name = os.fspath(path)
    rows: list[list[float]] = []
    first_line = 0
    for number, line in enumerate(read_text(path).splitlines(), start=1):
        tokens = line.split("#", 1)[0].replace(",", " ").split()
        if not tokens:
            continue
        row = [parse_number(t, f"{name} line {number}:") for t in tokens]
        if rows and len(row) != len(rows[0]):
            raise InputError(
                f"{name} line {number}: {len(row)} values, but the first row "
                f"(line {first_line}) has {len(rows[0])}"
            )
        first_line = first_line or number
        rows.append(row)
    return grid_array(rows)


def write_grid(path: StrPath, grid: np.ndarray, *, title: str = "") -> None:
    """Write a subfault grid as plain text, one row down dip per line, top row first.

    Parameters
    ----------
    path : str or path-like
        Destination file, written whole or not at all.
    grid : numpy.ndarray
        2-D array of shape ``(down_dip, along_strike)``, written in single precision.
    title : str, optional
        Text for the comment line at the top of the file.
    """
    text = grid_text(grid, title=title)
    with atomic_write(path) as stream:
        stream.write(text)


def grid_text(grid: np.ndarray, *, title: str = "") -> str:
    """The text of a grid file (see :func:`write_grid`)."""
    grid = np.asarray(grid, dtype=np.float32)
    rows, columns = grid.shape
    header = (
        f"# {title + ': ' if title else ''}{rows} rows down dip (top row first) x "
        f"{columns} subfaults along strike\n"
    )
    return header + "".join(" ".join(format_f32(v) for v in row) + "\n" for row in grid)


def grid_array(rows: list[list[float]]) -> np.ndarray:
    """Rows of numbers as a float32 grid, rounded once from double precision."""
    if not rows:
        return np.zeros((0, 0), dtype=np.float32)
    return np.array(rows, dtype=np.float64).astype(np.float32)
