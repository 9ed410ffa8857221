"""Records files: NumPy's ``.npz`` zip of arrays, without pickles.

Members: ``format`` (the text ``varnett-records-1``), ``acceleration`` (float32, components x
stations x samples, cm/s^2), ``dt_s``, ``components``, ``station_name`` and one
``station_<column>`` per station column (``station_vs30_m_s`` may be absent: unknown), and
optionally ``scenario_toml``, the scenario as self-contained TOML text, and ``metadata_json``, a
JSON object of text keys and text values saying how the records were made. The reader opens only these members, checks each one's declared size
before decompressing it, and reads the scenario without following any file name in it.
"""

from __future__ import annotations

import json
import os
from typing import NamedTuple

import numpy as np

from ..errors import InputError
from ..scenario import Scenario
from ..stations import Stations
from .base import FileFormat, StrPath, atomic_write
from .npz import npz_members
from .scenario_toml import scenario_from_toml, scenario_to_toml
from .waveforms import LowFrequencyTrace, decimal_interval, record_traces

__all__ = ["FILE_FORMAT", "RecordsData", "read_records", "write_records"]

FORMAT = "varnett-records-1"
_STATION_KEYS = ("latitude_deg", "longitude_deg", "seed", "kappa_s", "q_frequency_exponent")
#: Station columns added later: a file without them reads as if they were unset.
_OPTIONAL_STATION_KEYS = ("vs30_m_s",)
#: Largest records file, bytes (the result of 100,000 stations of 12,000 samples).
MAX_RECORDS_BYTES = 16 * 2**30


class RecordsData(NamedTuple):
    """The content of a records file."""

    acceleration: np.ndarray
    dt_s: float
    stations: Stations
    components: tuple[str, ...]
    scenario: Scenario | None
    metadata: dict[str, str]


def write_records(
    path: StrPath,
    acceleration: np.ndarray,
    dt_s: float,
    stations: Stations,
    components: tuple[str, ...],
    scenario: Scenario | None,
    *,
    metadata: dict[str, str] | None = None,
    compress: bool = False,
) -> None:
    """Write a records file, whole or not at all; ``compress`` deflates the members."""
    arrays: dict[str, np.ndarray] = {
        "format": np.array(FORMAT),
        "acceleration": np.asarray(acceleration, dtype=np.float32),
        "dt_s": np.array(dt_s, dtype=np.float64),
        "components": np.array(components, dtype=str),
        "station_name": np.array(stations.name, dtype=str).reshape(-1),
        **{
            f"station_{key}": getattr(stations, key)
            for key in _STATION_KEYS + _OPTIONAL_STATION_KEYS
        },
    }
    if scenario is not None:
        arrays["scenario_toml"] = np.array(scenario_to_toml(scenario))
    if metadata:
        arrays["metadata_json"] = np.array(json.dumps(metadata, ensure_ascii=False))
    save = np.savez_compressed if compress else np.savez
    with atomic_write(path, binary=True) as stream:
        # NumPy's stub checks the arrays' names against its own keyword allow_pickle.
        save(stream, **arrays)  # type: ignore[arg-type]


def read_records(path: StrPath) -> RecordsData:
    """Read a records file written by :func:`write_records`.

    Raises
    ------
    InputError
        If the file is not a varnett records file, a member is missing, of the wrong kind or
        larger than it may be, or the scenario in it is invalid.
    OSError
        If the file cannot be read.
    """
    name = os.fspath(path)
    with npz_members(
        path,
        limit=MAX_RECORDS_BYTES,
        what="records file",
        file_format=FORMAT,
        large=("acceleration",),
    ) as members:
        acceleration = members.array("acceleration", "f", 3)
        if acceleration.dtype != np.float32:
            raise InputError(f"{name}: acceleration must be float32 samples")
        dt_s = members.array("dt_s", "f", 0)
        components = members.array("components", "U", 1)
        station_name = members.array("station_name", "U", 1)
        columns = {key: members.array(f"station_{key}", "uif", 1) for key in _STATION_KEYS}
        for key in _OPTIONAL_STATION_KEYS:
            if f"station_{key}.npy" in members.archive.namelist():
                columns[key] = members.array(f"station_{key}", "f", 1)
        scenario_text = members.text("scenario_toml", optional=True)
        metadata_text = members.text("metadata_json", optional=True)
    try:
        stations = Stations(name=tuple(str(s) for s in station_name), **columns)
        scenario = (
            None
            if scenario_text is None
            else scenario_from_toml(scenario_text, source=f"{name} (scenario)")
        )
        return RecordsData(
            acceleration=acceleration,
            dt_s=float(dt_s),
            stations=stations,
            components=tuple(str(c) for c in components),
            scenario=scenario,
            metadata=_metadata(metadata_text, name),
        )
    except InputError:
        raise
    except (ValueError, TypeError, OverflowError) as error:
        raise InputError(f"{name}: inconsistent records file: {error}") from None


def _metadata(text: str | None, name: str) -> dict[str, str]:
    """The metadata member: a JSON object of text values, or empty when absent."""
    if text is None:
        return {}
    try:
        value = json.loads(text)
    except (ValueError, RecursionError):
        raise InputError(f"{name}: the array 'metadata_json' is not JSON text") from None
    if not isinstance(value, dict) or not all(isinstance(v, str) for v in value.values()):
        raise InputError(f"{name}: the array 'metadata_json' is not an object of text values")
    return value


def _is_zip(head: bytes) -> bool:
    return head.startswith(b"PK\x03\x04")


def _read_low_frequency(path: StrPath, **_: object) -> list[LowFrequencyTrace]:
    """The records of a records file as low-frequency traces (acceleration from the origin)."""
    data = read_records(path)
    return record_traces(
        data.acceleration,
        decimal_interval(data.dt_s),
        data.stations.name,
        data.components,
        os.fspath(path),
    )


FILE_FORMAT = FileFormat(
    name="npz",
    description="varnett records (.npz, as run and run --band low write them), cm/s^2",
    suffixes=(".npz",),
    recognise=_is_zip,
    read=_read_low_frequency,
)
