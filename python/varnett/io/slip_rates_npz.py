"""Slip-rate files: the points of a kinematic rupture with their slip-rate functions, as NumPy's
``.npz`` zip of arrays, without pickles.

``varnett convert`` writes one beside a scenario made from an SRF file, and the scenario names it
(``slip_rates = "<file>"``), so that the scenario simulates in the low band with the file's
slip-rate functions, exactly as the SRF file does. The arrays are those of
:class:`~varnett.rupture.SlipRates`, stored at their own precision, so they read back bit for bit.

Members: ``format`` (the text ``varnett-slip-rates-1``), one array per point column of
:class:`~varnett.rupture.SlipRates` (``segment``, ``longitude_deg``, ...), ``slip_cm`` (3 x
points), ``rate_offsets`` (3 x (points + 1)) and ``rate_values_1``, ``rate_values_2``,
``rate_values_3`` (float32, cm/s). The reader checks every member's size before reading it and
their agreement with each other before anything uses them.
"""

from __future__ import annotations

import os

import numpy as np

from ..errors import InputError
from ..rupture import MEDIUM_COLUMNS, POINT_COLUMNS, SlipRates
from .base import MAX_INPUT_BYTES, StrPath, atomic_write
from .npz import npz_members

__all__ = ["read_slip_rates", "write_slip_rates"]

FORMAT = "varnett-slip-rates-1"
_WHAT = "slip-rate file"
#: The slip-rate samples of the three components: the large members.
_RATE_KEYS = ("rate_values_1", "rate_values_2", "rate_values_3")
#: Largest slip-rate file, bytes: four times the largest rupture file read as text.
MAX_SLIP_RATES_BYTES = 4 * MAX_INPUT_BYTES


def write_slip_rates(path: StrPath, points: SlipRates) -> None:
    """Write the points and slip-rate functions of a kinematic rupture, whole or not at all."""
    arrays: dict[str, np.ndarray] = {
        "format": np.array(FORMAT),
        "segment": points.segment,
        **{key: getattr(points, key) for key in POINT_COLUMNS + MEDIUM_COLUMNS},
        "slip_cm": points.slip_cm,
        "rate_offsets": points.rate_offsets,
        **dict(zip(_RATE_KEYS, points.rate_values)),
    }
    with atomic_write(path, binary=True) as stream:
        # NumPy's stub checks the arrays' names against its own keyword allow_pickle.
        np.savez(stream, **arrays)  # type: ignore[arg-type]


def read_slip_rates(path: StrPath) -> SlipRates:
    """Read a slip-rate file written by :func:`write_slip_rates`.

    Raises
    ------
    InputError
        If the file is not a slip-rate file, or a member is missing, of the wrong kind or size,
        not finite where it must be, or does not agree with the others; naming the member.
    OSError
        If the file cannot be read.
    """
    name = os.fspath(path)
    with npz_members(
        path, limit=MAX_SLIP_RATES_BYTES, what=_WHAT, file_format=FORMAT, large=_RATE_KEYS
    ) as members:
        segment = members.array("segment", "iu", 1)
        columns = {key: members.array(key, "f", 1) for key in POINT_COLUMNS + MEDIUM_COLUMNS}
        slip = members.array("slip_cm", "f", 2)
        offsets = members.array("rate_offsets", "iu", 2)
        values = tuple(members.array(key, "f", 1) for key in _RATE_KEYS)
    _check(name, segment, columns, slip, offsets, values)
    return SlipRates(
        segment=segment,
        **columns,
        slip_cm=slip,
        rate_offsets=offsets,
        rate_values=values,
    )


def _check(
    name: str,
    segment: np.ndarray,
    columns: dict[str, np.ndarray],
    slip: np.ndarray,
    offsets: np.ndarray,
    values: tuple[np.ndarray, ...],
) -> None:
    """Refuse members that disagree in size or hold values no rupture has."""
    n = len(segment)

    def fail(key: str, message: str) -> InputError:
        return InputError(f"{name}: the array {key!r} {message}")

    for key, column in columns.items():
        if len(column) != n:
            raise fail(key, f"has {len(column)} values for {n} points")
    if slip.shape != (3, n):
        raise fail("slip_cm", f"is shaped {slip.shape}, expected (3, {n})")
    if offsets.shape != (3, n + 1):
        raise fail("rate_offsets", f"is shaped {offsets.shape}, expected (3, {n + 1})")
    if n and segment.min() < 0:
        raise fail("segment", "holds a negative segment number")
    for key in POINT_COLUMNS:
        if not np.isfinite(columns[key]).all():
            raise fail(key, "holds a value that is not a finite number")
    if not (columns["dt_s"] > 0).all():
        raise fail("dt_s", "holds a sample interval that is not positive")
    if (columns["area_cm2"] < 0).any():
        raise fail("area_cm2", "holds a negative area")
    if not np.isfinite(slip).all():
        raise fail("slip_cm", "holds a value that is not a finite number")
    for c, (key, rates) in enumerate(zip(_RATE_KEYS, values)):
        if not np.isfinite(rates).all():
            raise fail(key, "holds a value that is not a finite number")
        row = offsets[c]
        if row[0] != 0 or (np.diff(row) < 0).any() or row[-1] != len(rates):
            raise fail(
                "rate_offsets",
                f"row {c + 1} does not cut the {len(rates)} values of {key!r} in order",
            )
