"""ASDF files (HDF5) through pyasdf: waveforms, StationXML, the event as QuakeML, and the full
station names and the records' metadata as auxiliary data.

Layout: waveforms under ``/Waveforms/NET.CODE/`` with the tag ``synthetic_acceleration``
(m/s^2, as in the MiniSEED export), one StationXML per station (site name = full station name),
the event in QuakeML, and auxiliary data ``StationNames/<code>`` (latitude, longitude and Vs30
with the full name as the parameter ``name``) and ``Metadata/records`` (the records' metadata as
parameters).
"""

from __future__ import annotations

import io
import os
import warnings
from pathlib import Path
from types import ModuleType
from typing import Any

import numpy as np

from .base import FileFormat, StrPath, write_bytes
from .waveforms import WaveformSet, catalog, coordinate, inventory, obspy_module, obspy_stream

__all__ = ["FILE_FORMAT", "TAG", "write_asdf"]

#: Tag of the waveforms in the file.
TAG = "synthetic_acceleration"


def _pyasdf() -> ModuleType:
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            import pyasdf
    except ImportError as error:
        raise ImportError("writing ASDF needs pyasdf: pip install 'varnett[asdf]'") from error
    return pyasdf


def write_asdf(path: StrPath, waveforms: WaveformSet) -> list[Path]:
    """Write the records to one ASDF file at ``path``, whole or not at all.

    Returns
    -------
    list of pathlib.Path
        The file written.
    """
    obspy = obspy_module("writing ASDF")
    pyasdf = _pyasdf()
    stream = obspy_stream(waveforms, obspy)
    for trace in stream:
        del trace.stats.sac
    events = catalog(waveforms, obspy)
    memory = _MemoryFile(path)
    with warnings.catch_warnings():
        # pyasdf warns that it runs without MPI and about ObsPy's deprecations.
        warnings.simplefilter("ignore")
        with pyasdf.ASDFDataSet(memory, mode="w", compression=None) as dataset:
            _fill(dataset, waveforms, stream, events)
    write_bytes(path, memory.getbuffer())
    return [Path(path)]


class _MemoryFile(io.BytesIO):
    """An in-memory file that HDF5 writes into, with the name of the file it becomes.

    HDF5 is built in memory and the bytes are written by :func:`~varnett.io.base.write_bytes`:
    a full disk then fails a plain write, which names the file and leaves nothing behind,
    instead of failing inside HDF5, which can bring the process down. pyasdf asks for the
    file's name, hence the path.
    """

    def __init__(self, path: StrPath) -> None:
        super().__init__()
        self.path = os.fspath(path)

    def __fspath__(self) -> str:
        return self.path


#: Suffixes of an ASDF file; any other destination is a folder to hold ``records.h5``.
_SUFFIXES = (".h5", ".asdf", ".hdf5")


def export_asdf(path: StrPath, waveforms: WaveformSet) -> list[Path]:
    """Write ``path`` when it names an ASDF file, else ``records.h5`` in the folder ``path``
    (created if missing)."""
    target = Path(path)
    if target.suffix.lower() not in _SUFFIXES:
        target.mkdir(parents=True, exist_ok=True)
        target = target / "records.h5"
    else:
        target.parent.mkdir(parents=True, exist_ok=True)
    return write_asdf(target, waveforms)


def _fill(dataset: Any, waveforms: WaveformSet, stream: Any, events: Any) -> None:
    """Add the event, the stations, the waveforms and the auxiliary data to an open data set.

    The data set, the stream and the events are pyasdf's and ObsPy's, which ship no types."""
    event = None
    if len(events):
        dataset.add_quakeml(events)
        event = events[0]
    obspy = obspy_module("writing ASDF")
    dataset.add_stationxml(inventory(waveforms, obspy))
    dataset.add_waveforms(stream, tag=TAG, event_id=event)
    stations = waveforms.stations
    for k, code in enumerate(waveforms.codes):
        dataset.add_auxiliary_data(
            data=np.array(
                [
                    coordinate(stations.latitude_deg[k]),
                    coordinate(stations.longitude_deg[k]),
                    coordinate(stations.vs30_m_s[k]),
                ],
                dtype=np.float64,
            ),
            data_type="StationNames",
            path=code,
            parameters={"name": stations.name[k], "network": waveforms.network},
        )
    dataset.add_auxiliary_data(
        data=np.zeros(1),
        data_type="Metadata",
        path="records",
        parameters={
            "origin_time": waveforms.origin_time,
            "dt_s": repr(waveforms.dt_s),
            "units": "m/s^2",
            **waveforms.metadata,
        },
    )


FILE_FORMAT = FileFormat(
    name="asdf",
    description="ASDF (HDF5), m/s^2, one file, needs pyasdf",
    suffixes=_SUFFIXES,
    write=export_asdf,
    outputs=("records.h5",),
    extra="asdf",
)
