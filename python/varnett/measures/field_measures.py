"""Intensity measures of ground-motion fields: one value per site for each measure.

A field measure is a peak of the two horizontals combined by one convention: ``PGA``, ``PGV``
and ``SA(T)`` (5 %-damped pseudo-spectral acceleration at period ``T`` seconds), each as
``RotD50`` (the default), ``RotD100`` or ``GeoMean`` (the geometric mean of the horizontals'
peaks). Names are read without regard to case: ``pga``, ``sa(0.2)``, ``SA(1)`` and ``rotd50``
are accepted and written back as ``PGA``, ``SA(0.2)``, ``SA(1.0)`` and ``RotD50``.

All the PGA and SA periods of a batch are computed in one call of
:func:`~varnett.measures.amplitudes.rotated_peaks` (the record is resampled once, by the largest
factor the periods need), and PGV from the velocity integrated from rest without baseline
treatment (:func:`~varnett.measures.durations.velocity`). A station's values depend only on its
record and the set of measures asked for, never on the other stations of the batch.
"""

from __future__ import annotations

import re
from collections.abc import Iterable
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from . import amplitudes, durations

__all__ = [
    "COMPONENTS",
    "DEFAULT_MEASURES",
    "FieldMeasures",
    "field_measures",
    "parse_measures",
    "split_measures",
]

#: Conventions combining the horizontals, in the order they are stored.
COMPONENTS: tuple[str, ...] = ("RotD50", "RotD100", "GeoMean")
#: Measures of a map when none are named.
DEFAULT_MEASURES: tuple[str, ...] = ("PGA", "PGV", "SA(0.3)", "SA(1.0)", "SA(3.0)")
#: Longest oscillator period accepted, s.
MAX_PERIOD_S = 100.0

_SA = re.compile(r"^SA\((?P<period>[0-9.eE+-]+)\)$", re.IGNORECASE)
_UNITS = {"PGA": "cm/s^2", "PGV": "cm/s", "SA": "cm/s^2"}


@dataclass(frozen=True)
class FieldMeasures:
    """A checked choice of field measures and of the conventions combining the horizontals.

    Parameters
    ----------
    names : tuple of str
        Measures in canonical spelling (``PGA``, ``PGV``, ``SA(0.2)``), without repeats.
    components : tuple of str
        Conventions among :data:`COMPONENTS`, in that order.
    """

    names: tuple[str, ...]
    components: tuple[str, ...] = ("RotD50",)

    @property
    def periods_s(self) -> np.ndarray:
        """The oscillator periods computed together: 0 for PGA, then the SA periods, s."""
        return np.array([period_of(name) for name in self.names if name != "PGV"])

    def units(self, name: str) -> str:
        """Units of a measure as stored: cm/s^2 for accelerations, cm/s for PGV."""
        return _UNITS[name.split("(")[0]]


def period_of(name: str) -> float:
    """The oscillator period of a canonical acceleration measure, s (0 for PGA)."""
    return 0.0 if name == "PGA" else float(name[3:-1])


def split_measures(text: str) -> list[str]:
    """Split a list such as ``PGA,SA(0.2),RotD50`` at the commas outside parentheses."""
    items, depth, current = [], 0, ""
    for character in text:
        depth += {"(": 1, ")": -1}.get(character, 0)
        if character == "," and depth == 0:
            items.append(current)
            current = ""
        else:
            current += character
    return [*items, current]


def parse_measures(items: Iterable[str] | str) -> FieldMeasures:
    """Read measure and convention names, e.g. ``["PGA", "SA(0.2)", "RotD100"]`` or the text
    ``"PGA,SA(0.2),RotD100"``.

    Conventions (``RotD50``, ``RotD100``, ``GeoMean``) select how the horizontals are combined;
    RotD50 alone when none is named. Measures default to :data:`DEFAULT_MEASURES` when only
    conventions are named.

    Raises
    ------
    ValueError
        For an unknown name or a period that is not a positive number up to
        :data:`MAX_PERIOD_S`, naming it.
    """
    if isinstance(items, str):
        items = split_measures(items)
    names: list[str] = []
    components: set[str] = set()
    by_lower = {c.lower(): c for c in COMPONENTS}
    for item in items:
        text = item.strip()
        if not text:
            continue
        upper = text.upper()
        if text.lower() in by_lower:
            components.add(by_lower[text.lower()])
        elif upper in ("PGA", "PGV"):
            names.append(upper)
        elif (match := _SA.match(text)) is not None:
            try:
                period = float(match["period"])
            except ValueError:
                period = float("nan")
            if not 0.0 < period <= MAX_PERIOD_S:
                raise ValueError(
                    f"{text!r}: the period of SA(T) must be a number of seconds in "
                    f"(0, {MAX_PERIOD_S:g}]"
                )
            names.append(f"SA({period!r})")
        else:
            shown = text if len(text) <= 16 else text[:16] + "..."
            raise ValueError(
                f"unknown measure {shown!r}; choose among PGA, PGV, SA(T) with T in seconds, "
                f"and the conventions {', '.join(COMPONENTS)}"
            )
    return FieldMeasures(
        names=tuple(dict.fromkeys(names)) or DEFAULT_MEASURES,
        components=tuple(c for c in COMPONENTS if c in components) or ("RotD50",),
    )


def field_measures(
    east: npt.ArrayLike, north: npt.ArrayLike, dt_s: float, chosen: FieldMeasures
) -> dict[str, np.ndarray]:
    """The field measures of records given by their horizontals.

    Parameters
    ----------
    east, north : array_like
        The horizontals 090 and 000, ``(n_station, n_time)``, cm/s^2.
    dt_s : float
        Sample interval, s.
    chosen : FieldMeasures

    Returns
    -------
    dict of str to numpy.ndarray
        For each measure, float64 ``(n_component, n_station)`` in the units of
        :meth:`FieldMeasures.units`, components in the order of ``chosen.components``.
    """
    e = np.asarray(east, dtype=np.float64)
    n = np.asarray(north, dtype=np.float64)
    out: dict[str, np.ndarray] = {}
    accelerations = [name for name in chosen.names if name != "PGV"]
    if accelerations:
        combined = _combine(*amplitudes.rotated_peaks(e, n, dt_s, chosen.periods_s), chosen)
        for k, name in enumerate(accelerations):
            out[name] = combined[..., k]
    if "PGV" in chosen.names:
        v = durations.velocity(np.stack([e, n]), dt_s)
        out["PGV"] = _combine(*amplitudes.rotated_peaks(v[0], v[1], dt_s, [0.0]), chosen)[..., 0]
    return {name: out[name] for name in chosen.names}


def _combine(
    by_angle: np.ndarray, east: np.ndarray, north: np.ndarray, chosen: FieldMeasures
) -> np.ndarray:
    """``(n_component, n_station, n_period)`` from the peaks of :func:`rotated_peaks`."""
    rows = []
    for component in chosen.components:
        if component == "RotD50":
            rows.append(np.median(by_angle, axis=-1))
        elif component == "RotD100":
            rows.append(by_angle.max(axis=-1))
        else:
            rows.append(amplitudes.geometric_mean(east, north))
    return np.stack(rows)
