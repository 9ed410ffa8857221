"""ASDF files (HDF5) through pyasdf: waveforms, StationXML, the event as QuakeML, and the full
station names and the records' metadata as auxiliary data.

Layout: waveforms under ``/Waveforms/NET.CODE/`` with the tag ``synthetic_acceleration``
(m/s^2, as in the MiniSEED export), one StationXML per station (site name = full station name),
the event in QuakeML, and auxiliary data ``StationNames/<code>`` (latitude, longitude and Vs30
with the full name as the parameter ``name``) and ``Metadata/records`` (the records' metadata as
parameters).
"""

from __future__ import annotations

import warnings
from pathlib import Path
from types import ModuleType

import numpy as np

from .base import StrPath, atomic_path
from .waveforms import WaveformSet, catalog, inventory, obspy_module, obspy_stream

__all__ = ["TAG", "write_asdf"]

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
    with atomic_path(path) as temporary:
        temporary.unlink()
        with warnings.catch_warnings():
            # pyasdf warns that it runs without MPI and about ObsPy's deprecations.
            warnings.simplefilter("ignore")
            with pyasdf.ASDFDataSet(str(temporary), mode="w", compression=None) as dataset:
                _fill(dataset, waveforms, stream, events)
    return [Path(path)]


def _fill(dataset: object, waveforms: WaveformSet, stream: object, events: object) -> None:
    """Add the event, the stations, the waveforms and the auxiliary data to an open data set."""
    event = None
    if len(events):  # type: ignore[arg-type]
        dataset.add_quakeml(events)  # type: ignore[attr-defined]
        event = events[0]  # type: ignore[index]
    obspy = obspy_module("writing ASDF")
    dataset.add_stationxml(inventory(waveforms, obspy))  # type: ignore[attr-defined]
    dataset.add_waveforms(stream, tag=TAG, event_id=event)  # type: ignore[attr-defined]
    stations = waveforms.stations
    for k, code in enumerate(waveforms.codes):
        dataset.add_auxiliary_data(  # type: ignore[attr-defined]
            data=np.array(
                [stations.latitude_deg[k], stations.longitude_deg[k], stations.vs30_m_s[k]],
                dtype=np.float64,
            ),
            data_type="StationNames",
            path=code,
            parameters={"name": stations.name[k], "network": waveforms.network},
        )
    dataset.add_auxiliary_data(  # type: ignore[attr-defined]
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
