"""Plain four-column waveform text, the exchange format of broadband tools.

Comment lines start with ``#`` or ``%``; then one line per sample: time (s after the origin),
north, east, up. The files written here hold acceleration in cm/s^2 and a header of ``# key:
value`` comments: ``station`` (the full name), ``code``, the coordinates, the event,
``origin_time``, ``dt_s``, ``quantity`` and ``units``. The reader takes the station from the
``station`` comment (else the file name up to its first dot) and the units from ``units``
(``cm/s^2`` or ``cm/s``), unless told otherwise.
"""

from __future__ import annotations

import os
import re
from pathlib import Path
from typing import Any

import numpy as np

from ..errors import InputError
from .base import (
    FileFormat,
    StrPath,
    atomic_write,
    format_f32,
    format_f64,
    parse_number,
    quoted,
    read_text,
)
from .waveforms import (
    UNITS,
    LowFrequencyTrace,
    WaveformSet,
    decimal_interval,
    refuse_non_finite,
    write_code_table,
)

__all__ = ["FILE_FORMAT", "is_text_waveforms", "read_text_waveforms", "write_text_waveforms"]

#: The columns after time, in the order of the file, and the components they hold.
_COLUMNS = (("north", "000"), ("east", "090"), ("up", "vertical"))
#: Largest deviation of a time step from the mean step, as a fraction of the step.
_STEP_TOLERANCE = 1e-3


def write_text_waveforms(folder: StrPath, waveforms: WaveformSet) -> list[Path]:
    """Write one file per station, ``<code>.txt`` (codes as in ``station_codes.csv``, written
    too), each whole or not at all.

    Returns
    -------
    list of pathlib.Path
        The files written.
    """
    folder = Path(folder)
    missing = [c for _, c in _COLUMNS if c not in waveforms.components]
    if missing:
        raise ValueError(f"the text format needs the components {', '.join(missing)}")
    folder.mkdir(parents=True, exist_ok=True)
    order = [waveforms.components.index(c) for _, c in _COLUMNS]
    event = waveforms.event
    stations = waveforms.stations
    n_time = waveforms.acceleration.shape[2]
    times = [format_f64(round(k * waveforms.dt_s, 9)) for k in range(n_time)]
    written = []
    for k, code in enumerate(waveforms.codes):
        header = {
            "station": stations.name[k],
            "code": f"{waveforms.network}.{code}",
            "latitude_deg": format_f32(stations.latitude_deg[k]),
            "longitude_deg": format_f32(stations.longitude_deg[k]),
        }
        if not np.isnan(stations.vs30_m_s[k]):
            header["vs30_m_s"] = format_f32(stations.vs30_m_s[k])
        if event is not None:
            header.update(
                event=event.name,
                event_latitude_deg=format_f64(event.latitude_deg),
                event_longitude_deg=format_f64(event.longitude_deg),
                event_depth_km=format_f64(event.depth_km),
                magnitude_mw=format_f64(round(event.magnitude, 4)),
            )
        header.update(
            origin_time=waveforms.origin_time,
            dt_s=format_f64(waveforms.dt_s),
            quantity="acceleration",
            units="cm/s^2",
            columns="time_s north east up",
        )
        for key, value in waveforms.metadata.items():
            header.setdefault(key, value)
        lines = [f"# {key}: {' '.join(str(value).split())}" for key, value in header.items()]
        data = waveforms.acceleration[order, k, :]
        lines += [
            f"{times[j]} {format_f32(data[0, j])} {format_f32(data[1, j])} {format_f32(data[2, j])}"
            for j in range(n_time)
        ]
        path = folder / f"{code}.txt"
        with atomic_write(path) as stream:
            stream.write("\n".join(lines) + "\n")
        written.append(path)
    written.append(folder / "station_codes.csv")
    write_code_table(written[-1], waveforms)
    return written


def read_text_waveforms(path: StrPath, *, units: str | None = None) -> list[LowFrequencyTrace]:
    """The three components of a four-column text file (time, north, east, up).

    Parameters
    ----------
    path : str or path-like
    units : str, optional
        ``cm/s^2`` or ``cm/s`` (or the SI ones of :data:`~varnett.io.waveforms.UNITS`); default
        the file's ``units`` comment, else a unit or quantity a comment names (``cm/s^2`` or
        ``acceleration``, ``cm/s`` or ``velocity``), else cm/s^2.

    Raises
    ------
    InputError
        For a line that is not four numbers, fewer than two samples, times that are not evenly
        spaced or units that are not known; naming the file and line.
    """
    name = os.fspath(path)
    header: dict[str, str] = {}
    comments: list[str] = []
    rows: list[list[float]] = []
    for number, line in enumerate(read_text(path).splitlines(), start=1):
        text = line.strip()
        if not text:
            continue
        if text[0] in "#%":
            comments.append(text[1:])
            key, colon, value = text[1:].partition(":")
            if colon:
                header.setdefault(key.strip().lower(), value.strip())
            continue
        cells = text.replace(",", " ").split()
        if len(cells) != 4:
            raise InputError(
                f"{name} line {number}: {len(cells)} columns; expected time, north, east and up"
            )
        rows.append([parse_number(c, f"{name} line {number}:") for c in cells])
    if len(rows) < 2:
        raise InputError(f"{name}: fewer than two samples")
    table = np.array(rows, dtype=np.float64)
    for column, label_name in enumerate(("time", "north", "east", "up")):
        refuse_non_finite(table[:, column], f"{name} ({label_name} column)")
    steps = np.diff(table[:, 0])
    step = (table[-1, 0] - table[0, 0]) / (len(table) - 1)
    if not step > 0 or np.abs(steps - step).max() > _STEP_TOLERANCE * step:
        raise InputError(f"{name}: the times are not evenly spaced and increasing")
    label = units or _units(header.get("units"), comments)
    if label not in UNITS:
        raise InputError(f"{name}: units {quoted(label)} are not one of {', '.join(UNITS)}")
    quantity, factor = UNITS[label]
    # The decimal interval of the header when it agrees with the times; else the mean step to
    # nine digits, which undoes the rounding of times written with few decimals.
    dt = decimal_interval(float(header["dt_s"])) if _number(header.get("dt_s")) else step
    if abs(dt - step) > _STEP_TOLERANCE * step:
        dt = float(f"{step:.9g}")
    station = header.get("station") or Path(name).name.split(".")[0]
    return [
        LowFrequencyTrace(
            station=station,
            orientation=orientation,
            start_s=float(table[0, 0]),
            dt_s=dt,
            # Samples in single precision, as records hold them: the shortest decimals of a
            # written record read back to its very samples.
            data=table[:, column + 1].astype(np.float32).astype(np.float64) * factor,
            quantity=quantity,
            source=f"{name} ({label_name} column)",
        )
        for column, (label_name, orientation) in enumerate(
            (("north", "N"), ("east", "E"), ("up", "Z"))
        )
    ]


def _unit_label(text: str) -> str:
    """A unit as spelt in :data:`~varnett.io.waveforms.UNITS` (``cm/s/s``, ``cm/s**2``, ``cm/s²``
    and ``cm/s2`` are ``cm/s^2``)."""
    label = "".join(text.lower().split()).replace("**", "^").replace("²", "^2")
    label = label.replace("/s/s", "/s^2")
    return label[:-1] + "^2" if label.endswith("/s2") else label


def _units(given: str | None, comments: list[str]) -> str:
    """The units of a file: its ``units`` comment, else a unit or quantity named in any comment
    (``cm/s^2`` or ``acceleration``; ``cm/s`` or ``velocity``), else cm/s^2."""
    if given is not None:
        return _unit_label(given)
    words = " ".join(comments).lower()
    for pattern, label in (
        (r"cm\s*/\s*s\s*(\^\s*2|\*\*\s*2|²|/\s*s|2)", "cm/s^2"),
        (r"cm\s*/\s*s\b", "cm/s"),
        (r"\bacceleration", "cm/s^2"),
        (r"\bvelocity", "cm/s"),
    ):
        if re.search(pattern, words):
            return label
    return "cm/s^2"


def _number(text: str | None) -> bool:
    try:
        return text is not None and float(text) > 0
    except ValueError:
        return False


#: First characters of a text waveform file (after blanks): a comment or a number.
_TEXT_STARTS = "#%+-.0123456789"


def is_text_waveforms(head: bytes) -> bool:
    """Whether a file's first bytes are UTF-8 text starting with a comment or a number."""
    try:
        text = head.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        # A multi-byte character cut at the end of the head is still text.
        text = head[: error.start].decode("utf-8-sig") if error.start > len(head) - 4 else ""
    stripped = text.lstrip()
    return bool(stripped) and stripped[0] in _TEXT_STARTS and "\x00" not in text


def _read_text(
    path: StrPath,
    *,
    origin_time: str | None = None,
    units: str | None = None,
    inventory: Any = None,
) -> list[LowFrequencyTrace]:
    return read_text_waveforms(path, units=units)


FILE_FORMAT = FileFormat(
    name="text",
    description="four-column text (time, north, east, up), cm/s^2, one file per station",
    suffixes=(".txt", ".asc", ".acc", ".vel"),
    recognise=is_text_waveforms,
    read=_read_text,
    write=write_text_waveforms,
    outputs=("CODE.txt", "station_codes.csv"),
)
