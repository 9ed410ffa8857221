"""The file formats of the package, gathered by kind from the records their modules declare.

Each format module declares its format once, as a :class:`~varnett.io.base.FileFormat` (name,
suffixes, how to recognise it, reader, writer). Everything that takes or writes a file of
several possible formats goes through the tuples here: :func:`read_rupture`, the low-frequency
input of a merge (:func:`read_waveform_file`, :func:`read_waveform_inputs`), the export of
records, the fields files of a map (:func:`fields_format`) and the command line's choices and
help. A new format is one record in its module
and one entry below.

A file's format is told by its suffix, else by its first bytes, and by nothing else: no
library is ever asked to guess, so a file is only ever parsed by the reader of a format we
name.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from ..errors import InputError
from ..rupture import Rupture
from ..scenario import VelocityModel
from . import asdf, fields, fsp, records_npz, srf, waveform_text, waveforms
from .base import FileFormat, StrPath, file_head, first_line, quoted
from .waveforms import LowFrequencyTrace, iso_utc

__all__ = [
    "EXPORT_FORMATS",
    "EXPORT_SUFFIXES",
    "FIELDS_FORMATS",
    "RUPTURE_FORMATS",
    "WAVEFORM_FORMATS",
    "by_name",
    "export_help",
    "fields_format",
    "file_format",
    "read_rupture",
    "read_waveform_file",
    "read_waveform_inputs",
    "rupture_format",
]

#: Rupture models: SRF and FSP.
RUPTURE_FORMATS: tuple[FileFormat, ...] = (srf.FILE_FORMAT, fsp.FILE_FORMAT)

#: Low-frequency records a merge reads, in the order tried.
WAVEFORM_FORMATS: tuple[FileFormat, ...] = (
    records_npz.FILE_FORMAT,
    waveforms.MSEED_FORMAT,
    waveforms.SAC_FORMAT,
    waveform_text.FILE_FORMAT,
)

#: Channel metadata read beside waveforms.
METADATA_FORMATS: tuple[FileFormat, ...] = (waveforms.STATIONXML_FORMAT,)

#: Formats records are exported to.
EXPORT_FORMATS: tuple[FileFormat, ...] = (
    waveforms.MSEED_FORMAT,
    waveforms.SAC_FORMAT,
    waveform_text.FILE_FORMAT,
    asdf.FILE_FORMAT,
)

#: Ground-motion fields a map writes and a plot reads, chosen by the suffix alone: a
#: destination does not exist yet, and a zarr store is a folder.
FIELDS_FORMATS: tuple[FileFormat, ...] = (fields.NETCDF_FORMAT, fields.ZARR_FORMAT)

#: Suffixes of every file an export writes.
EXPORT_SUFFIXES: tuple[str, ...] = tuple(
    sorted({Path(name).suffix for f in EXPORT_FORMATS for name in f.outputs})
)


def by_name(formats: Sequence[FileFormat], name: str) -> FileFormat:
    """The format called ``name``.

    Raises
    ------
    ValueError
        For a name that is none of ``formats``, listing them.
    """
    for candidate in formats:
        if candidate.name == name:
            return candidate
    raise ValueError(f"format {name!r} is not one of {', '.join(f.name for f in formats)}")


def export_help() -> str:
    """The export formats for a help text: name and description of each."""
    return "; ".join(f"{f.name}: {f.description} ({', '.join(f.outputs)})" for f in EXPORT_FORMATS)


def file_format(path: StrPath, formats: Sequence[FileFormat], what: str) -> FileFormat:
    """The format of a file among ``formats``: the one its suffix names, else the first that
    recognises its first bytes.

    Raises
    ------
    InputError
        If none does, naming the file, its first line and the formats expected.
    """
    suffix = Path(path).suffix.lower()
    for candidate in formats:
        if suffix in candidate.suffixes:
            return candidate
    head = file_head(path)
    for candidate in formats:
        if candidate.recognise is not None and candidate.recognise(head):
            return candidate
    raise InputError(
        f"{os.fspath(path)} line 1: {quoted(first_line(head))}; expected {what}: "
        + "; ".join(f"{f.description}" for f in formats)
    )


def fields_format(path: StrPath) -> FileFormat:
    """The format of :data:`FIELDS_FORMATS` that the path's suffix names.

    Raises
    ------
    ValueError
        For another suffix.
    """
    suffix = Path(path).suffix.lower()
    for candidate in FIELDS_FORMATS:
        if suffix in candidate.suffixes:
            return candidate
    raise ValueError(
        f"{os.fspath(path)}: fields are written to netCDF (.nc) or zarr (.zarr), chosen by the "
        "suffix"
    )


def rupture_format(path: StrPath) -> str:
    """``"srf"`` or ``"fsp"``: the format of a rupture file (:func:`file_format`)."""
    return file_format(path, RUPTURE_FORMATS, "a rupture file").name


def read_rupture(
    path: StrPath,
    velocity_model: VelocityModel | None = None,
    *,
    subfault_km: float | tuple[float, float] = 1.0,
    stress_drop_bars: float = 50.0,
) -> Rupture:
    """Read a rupture file of any format of :data:`RUPTURE_FORMATS`.

    ``velocity_model`` is the crust the slips of an SRF file are referred to; FSP files give
    slip directly and ignore it, as they ignore ``subfault_km``.
    """
    reader = file_format(path, RUPTURE_FORMATS, "a rupture file").read
    assert reader is not None
    return reader(path, velocity_model, subfault_km=subfault_km, stress_drop_bars=stress_drop_bars)


def read_waveform_file(
    path: StrPath,
    *,
    origin_time: str | None = None,
    units: str | None = None,
    inventory: Any = None,
) -> list[LowFrequencyTrace]:
    """The traces of a waveform file of any format of :data:`WAVEFORM_FORMATS`.

    Raises
    ------
    InputError
        If the file is of none of them, or as its format's reader.
    """
    reader = file_format(path, WAVEFORM_FORMATS, "low-frequency records").read
    assert reader is not None
    return reader(path, origin_time=origin_time, units=units, inventory=inventory)


def read_waveform_inputs(
    paths: Sequence[StrPath], *, origin_time: str | None = None, units: str | None = None
) -> list[LowFrequencyTrace]:
    """The traces of waveform files and folders of exported files, with the StationXML among
    them giving the orientation of the channels.

    A folder contributes its regular files of a waveform format (by suffix) and its
    StationXML; its other files (the station-code table, QuakeML, hidden files) are passed
    over.

    Raises
    ------
    InputError
        If a file is of no format read, or as its reader; if a folder holds no waveform file.
    ValueError
        If ``origin_time`` is not an ISO 8601 time.
    """
    if origin_time is not None:
        iso_utc(origin_time)  # refused before any file is read, whatever the files hold
    files = [file for path in paths for file in _expand(path)]
    metadata = [f for f in files if waveforms.is_stationxml(file_head(f))]
    inventory = None
    for path in metadata:
        more = waveforms.read_inventory(path)
        inventory = more if inventory is None else inventory + more
    return [
        trace
        for path in files
        if path not in metadata
        for trace in read_waveform_file(
            path, origin_time=origin_time, units=units, inventory=inventory
        )
    ]


def _expand(path: StrPath) -> list[StrPath]:
    """A file, or the waveform and StationXML files of a folder, sorted by name."""
    if not os.path.isdir(path):
        return [path]
    suffixes = {s for f in WAVEFORM_FORMATS for s in f.suffixes} | {".xml"}
    chosen = [
        entry
        for entry in sorted(Path(path).iterdir())
        if not entry.name.startswith(".")
        and entry.suffix.lower() in suffixes
        and entry.is_file()
        and not entry.is_symlink()
    ]
    # QuakeML beside the StationXML of a MiniSEED export carries no waveform.
    chosen = [
        e for e in chosen if e.suffix.lower() != ".xml" or waveforms.is_stationxml(file_head(e))
    ]
    if not [e for e in chosen if e.suffix.lower() != ".xml"]:
        raise InputError(
            f"{os.fspath(path)}: a folder with no waveform file (expected "
            f"{', '.join(sorted(suffixes - {'.xml'}))})"
        )
    return list(chosen)
