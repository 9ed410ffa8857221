"""Waveform files through ObsPy: MiniSEED with a StationXML inventory and a QuakeML event, SAC.

Writers take plain data (:class:`WaveformSet`); readers return plain data
(:class:`LowFrequencyTrace`), so that the formats stay below the records layer.

Conventions of the files written:

- Samples are acceleration in m/s^2 (SI, as ObsPy and SEED expect; the StationXML response and
  the SAC header ``kuser0`` say so), float32.
- Station names that are not valid SEED station codes (1 to 5 upper-case ASCII letters or
  digits) are given codes by :func:`station_codes`; the full name is kept as the StationXML
  site name and in a side table ``station_codes.csv``.
- The sampling rate comes from the decimal sample interval (``0.01`` s gives 100 Hz exactly),
  the first sample is at the origin time, and channels are ``<band>N<E|N|Z>``.
"""

from __future__ import annotations

import csv
import datetime
import functools
import importlib
import io
import math
import os
import unicodedata
import warnings
from collections.abc import Sequence
from dataclasses import dataclass, field
from fractions import Fraction
from pathlib import Path
from types import ModuleType
from typing import Any, SupportsFloat

import numpy as np

from ..errors import InputError
from ..stations import Stations
from .base import (
    FileFormat,
    StrPath,
    atomic_write,
    file_head,
    format_f32,
    format_f64,
    quoted,
    read_bytes,
)

__all__ = [
    "COMPONENT_ORIENTATION",
    "MSEED_FORMAT",
    "SAC_FORMAT",
    "STATIONXML_FORMAT",
    "UNITS",
    "EventInfo",
    "LowFrequencyTrace",
    "WaveformSet",
    "band_code",
    "coordinate",
    "decimal_interval",
    "is_mseed",
    "is_sac",
    "is_stationxml",
    "iso_utc",
    "obspy_module",
    "obspy_stream",
    "read_inventory",
    "read_obspy_waveforms",
    "record_traces",
    "refuse_non_finite",
    "station_codes",
    "write_code_table",
    "write_mseed",
    "write_sac",
]

#: Orientation of each component of the records: SEED orientation code, azimuth (degrees
#: clockwise from north), SAC incidence ``cmpinc`` (0 up, 90 horizontal) and StationXML dip
#: (-90 up).
COMPONENT_ORIENTATION: dict[str, tuple[str, float, float, float]] = {
    "090": ("E", 90.0, 90.0, 0.0),
    "000": ("N", 0.0, 90.0, 0.0),
    "vertical": ("Z", 0.0, 0.0, -90.0),
}

#: Units a low-frequency record may be given in: the quantity and the factor to cm.
UNITS: dict[str, tuple[str, float]] = {
    "cm/s^2": ("acceleration", 1.0),
    "cm/s": ("velocity", 1.0),
    "m/s^2": ("acceleration", 100.0),
    "m/s": ("velocity", 100.0),
}

#: SEED station codes: at most five characters, upper-case ASCII letters and digits.
_STATION_CODE_LENGTH = 5
_CODE_CHARACTERS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
_M_PER_CM = 0.01
#: SAC's value for an unset number.
_SAC_UNSET = -12345.0
#: Orientations within this angle of north, east or up count as such, degrees.
_ORIENTATION_TOLERANCE_DEG = 0.5


@dataclass(frozen=True)
class EventInfo:
    """The earthquake of a set of records, for the headers of waveform files.

    Parameters
    ----------
    latitude_deg, longitude_deg, depth_km : float
        Hypocentre.
    magnitude : float
        Moment magnitude Mw.
    name : str, optional
        A title.
    """

    latitude_deg: float
    longitude_deg: float
    depth_km: float
    magnitude: float
    name: str = ""


@dataclass(frozen=True)
class WaveformSet:
    """What a waveform file holds: accelerations with the facts of their headers.

    Parameters
    ----------
    acceleration : numpy.ndarray
        ``(n_component, n_station, n_time)``, cm/s^2.
    dt_s : float
        The decimal sample interval, s.
    stations : Stations
    components : tuple of str
        Names of :data:`COMPONENT_ORIENTATION`.
    event : EventInfo or None
    origin_time : str
        Origin time (ISO 8601, UTC), the time of the first sample.
    network : str
        SEED network code, 1 or 2 characters.
    metadata : dict of str, optional
        How the records were made; written where a format has room for it.
    """

    acceleration: np.ndarray
    dt_s: float
    stations: Stations
    components: tuple[str, ...]
    event: EventInfo | None
    origin_time: str
    network: str = "XX"
    metadata: dict[str, str] = field(default_factory=dict)

    def __post_init__(self) -> None:
        object.__setattr__(self, "origin_time", iso_utc(self.origin_time))
        if not (1 <= len(self.network) <= 2 and _is_code(self.network)):
            raise ValueError(
                f"network code {self.network!r} must be 1 or 2 upper-case letters or digits"
            )
        for component in self.components:
            if component not in COMPONENT_ORIENTATION:
                raise ValueError(f"component {component!r} has no known orientation")

    @property
    def codes(self) -> list[str]:
        """The stations' SEED codes (:func:`station_codes`)."""
        return station_codes(self.stations.name)

    def channel(self, component: str) -> str:
        """The SEED channel of a component: band code, ``N`` (accelerometer), orientation."""
        return f"{band_code(1.0 / self.dt_s)}N{COMPONENT_ORIENTATION[component][0]}"


@dataclass(frozen=True)
class LowFrequencyTrace:
    """One component of one station read from a waveform file.

    Parameters
    ----------
    station : str
        The station name or code the file gives.
    orientation : str
        ``E``, ``N`` or ``Z``.
    start_s : float
        Time of the first sample after the origin, s (negative: before).
    dt_s : float
        Sample interval, s, as a decimal.
    data : numpy.ndarray
        float64 samples in cm/s^2 (acceleration) or cm/s (velocity).
    quantity : str
        ``acceleration`` or ``velocity``.
    source : str
        The file, and the channel within it, for messages.
    """

    station: str
    orientation: str
    start_s: float
    dt_s: float
    data: np.ndarray
    quantity: str
    source: str


def obspy_module(what: str) -> ModuleType:
    """The ``obspy`` package, imported quietly.

    Raises
    ------
    ImportError
        If ObsPy is not installed, naming the extra and ``what`` needs it.
    """
    try:
        with warnings.catch_warnings():
            # Its plug-in registry uses a deprecated interface of importlib.metadata.
            warnings.simplefilter("ignore", DeprecationWarning)
            import obspy
            import obspy.core.event
            import obspy.core.inventory
    except ImportError as error:
        raise ImportError(f"{what} needs ObsPy: pip install 'varnett[obspy]'") from error
    return obspy


def iso_utc(text: str) -> str:
    """An ISO 8601 time as UTC text with microseconds, ``2026-06-11T10:00:00.000000Z``.

    A time without a zone is UTC.

    Raises
    ------
    ValueError
        If ``text`` is not an ISO 8601 date and time.
    """
    try:
        moment = datetime.datetime.fromisoformat(str(text).strip())
    except ValueError:
        raise ValueError(f"origin time {quoted(str(text))} is not an ISO 8601 time") from None
    if moment.tzinfo is not None:
        moment = moment.astimezone(datetime.UTC).replace(tzinfo=None)
    return moment.isoformat(timespec="microseconds") + "Z"


def band_code(sampling_rate_hz: float) -> str:
    """SEED band code of a broadband-response instrument at this sampling rate."""
    for lowest, code in ((1000.0, "F"), (250.0, "C"), (80.0, "H"), (10.0, "B"), (1.0, "M")):
        if sampling_rate_hz >= lowest:
            return code
    return "L"


def decimal_interval(dt_s: float) -> float:
    """The decimal sample interval a stored one stands for.

    A value that is exactly a single-precision number (the records keep the simulation's float32
    interval, 0.009999999776 for 0.01) becomes the shortest decimal that reads back to the same
    float32; any other value is kept.
    """
    value = float(dt_s)
    if math.isfinite(value) and float(np.float32(value)) == value:
        return float(format_f32(value))
    return value


def coordinate(value: SupportsFloat) -> float:
    """A station column as the decimal the user wrote: the shortest decimal that reads back to
    the stored single-precision value (35.754864 rather than 35.75486373901367)."""
    return float(format_f32(value))


@functools.lru_cache(maxsize=64)
def interval_fraction(dt_s: float) -> Fraction:
    """The decimal sample interval as an exact fraction (``0.01`` is 1/100)."""
    return Fraction(format_f64(decimal_interval(dt_s)))


def _is_code(text: str) -> bool:
    return bool(text) and all(c in _CODE_CHARACTERS for c in text)


def station_codes(names: Sequence[str]) -> list[str]:
    """SEED station codes for station names, unique and in the order of the names.

    A name that is a valid code (1 to 5 upper-case ASCII letters or digits) keeps it. Any other
    name is folded to ASCII (accents dropped), upper-cased and stripped of everything but letters
    and digits; its first five characters are its code unless another station holds them, in
    which case the first three are followed by two base-36 digits, the first pair free from
    ``00``. The mapping depends only on the names and their order.
    """
    codes: list[str | None] = [
        n if len(n) <= _STATION_CODE_LENGTH and _is_code(n) else None for n in names
    ]
    taken = {c for c in codes if c is not None}
    for k, name in enumerate(names):
        if codes[k] is not None:
            continue
        folded = unicodedata.normalize("NFKD", name).encode("ascii", "ignore").decode().upper()
        letters = "".join(c for c in folded if c in _CODE_CHARACTERS) or "ST"
        candidate = letters[:_STATION_CODE_LENGTH]
        number = 0
        while candidate in taken:
            high, low = divmod(number, len(_CODE_CHARACTERS))
            candidate = letters[:3] + _CODE_CHARACTERS[high] + _CODE_CHARACTERS[low]
            number += 1
        taken.add(candidate)
        codes[k] = candidate
    return [str(c) for c in codes]


def write_code_table(path: StrPath, waveforms: WaveformSet) -> None:
    """Write the side table of station codes: ``code,network,name,latitude_deg,longitude_deg,
    vs30_m_s`` in UTF-8, whole or not at all."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["code", "network", "name", "latitude_deg", "longitude_deg", "vs30_m_s"])
    stations = waveforms.stations
    for k, code in enumerate(waveforms.codes):
        vs30 = stations.vs30_m_s[k]
        writer.writerow(
            [
                code,
                waveforms.network,
                stations.name[k],
                format_f32(stations.latitude_deg[k]),
                format_f32(stations.longitude_deg[k]),
                "" if np.isnan(vs30) else format_f32(vs30),
            ]
        )
    with atomic_write(path) as stream:
        stream.write(out.getvalue())


def _ascii(text: str, length: int) -> str:
    """``text`` folded to printable ASCII and cut to ``length`` characters (SAC text fields)."""
    folded = unicodedata.normalize("NFKD", text).encode("ascii", "ignore").decode()
    return "".join(c for c in folded if c.isprintable())[:length]


def obspy_stream(waveforms: WaveformSet, obspy: ModuleType) -> Any:
    """The records as an ObsPy ``Stream`` in m/s^2, SAC headers attached to every trace."""
    from obspy.io.sac.header import ENUM_VALS  # SAC's enumerated header values

    start = obspy.UTCDateTime(waveforms.origin_time)
    stations, event = waveforms.stations, waveforms.event
    traces = []
    for k, code in enumerate(waveforms.codes):
        for c, component in enumerate(waveforms.components):
            _, azimuth, incidence, _ = COMPONENT_ORIENTATION[component]
            data = (waveforms.acceleration[c, k] * np.float32(_M_PER_CM)).astype(np.float32)
            trace = obspy.Trace(
                data=data,
                header={
                    "network": waveforms.network,
                    "station": code,
                    "location": "",
                    "channel": waveforms.channel(component),
                    "starttime": start,
                    "delta": waveforms.dt_s,
                },
            )
            sac = {
                "stla": coordinate(stations.latitude_deg[k]),
                "stlo": coordinate(stations.longitude_deg[k]),
                "stel": 0.0,
                "stdp": 0.0,
                "cmpaz": azimuth,
                "cmpinc": incidence,
                "o": 0.0,
                "iztype": ENUM_VALS["io"],
                "idep": ENUM_VALS["iacc"],
                "kuser0": "M/S**2",
                "lcalda": 1,
            }
            if event is not None:
                sac.update(
                    evla=event.latitude_deg,
                    evlo=event.longitude_deg,
                    evdp=event.depth_km,
                    mag=event.magnitude,
                    imagtyp=ENUM_VALS["imw"],
                    kevnm=_ascii(event.name, 16),
                )
            trace.stats.sac = obspy.core.util.AttribDict(sac)
            traces.append(trace)
    return obspy.Stream(traces=traces)


def inventory(waveforms: WaveformSet, obspy: ModuleType) -> Any:
    """A StationXML inventory of the stations: coordinates, full names, channel orientations,
    sampling rate and a response of gain 1 from m/s^2 to m/s^2 (:func:`unit_response`)."""
    inv = obspy.core.inventory
    rate = 1.0 / waveforms.dt_s
    stations = []
    for k, code in enumerate(waveforms.codes):
        latitude = coordinate(waveforms.stations.latitude_deg[k])
        longitude = coordinate(waveforms.stations.longitude_deg[k])
        channels = []
        for component in waveforms.components:
            _, azimuth, _, dip = COMPONENT_ORIENTATION[component]
            channels.append(
                inv.Channel(
                    code=waveforms.channel(component),
                    location_code="",
                    latitude=latitude,
                    longitude=longitude,
                    elevation=0.0,
                    depth=0.0,
                    azimuth=azimuth,
                    dip=dip,
                    sample_rate=rate,
                    calibration_units=_SI_ACCELERATION,
                    calibration_units_description="acceleration in metres per second squared",
                    response=unit_response(rate, obspy),
                )
            )
        stations.append(
            inv.Station(
                code=code,
                latitude=latitude,
                longitude=longitude,
                elevation=0.0,
                site=inv.Site(name=waveforms.stations.name[k]),
                channels=channels,
            )
        )
    network = inv.Network(
        code=waveforms.network, stations=stations, description="varnett simulated records"
    )
    return inv.Inventory(networks=[network], source="varnett")


#: SEED's spelling of the records' unit.
_SI_ACCELERATION = "M/S**2"


def unit_response(sample_rate_hz: float, obspy: ModuleType) -> Any:
    """The response of a record already in m/s^2: one digital stage of gain 1 from m/s^2 to
    m/s^2 (a coefficient filter with the single numerator 1, no decimation) and the matching
    sensitivity, so that response removal and sensitivity removal leave the samples as they
    are."""
    inv = obspy.core.inventory
    stage = inv.CoefficientsTypeResponseStage(
        stage_sequence_number=1,
        stage_gain=1.0,
        stage_gain_frequency=1.0,
        input_units=_SI_ACCELERATION,
        output_units=_SI_ACCELERATION,
        cf_transfer_function_type="DIGITAL",
        numerator=[inv.response.FloatWithUncertaintiesAndUnit(1.0)],
        denominator=[],
        decimation_input_sample_rate=sample_rate_hz,
        decimation_factor=1,
        decimation_offset=0,
        decimation_delay=0.0,
        decimation_correction=0.0,
    )
    return inv.Response(
        instrument_sensitivity=inv.InstrumentSensitivity(
            value=1.0,
            frequency=1.0,
            input_units=_SI_ACCELERATION,
            output_units=_SI_ACCELERATION,
        ),
        response_stages=[stage],
    )


def catalog(waveforms: WaveformSet, obspy: ModuleType) -> Any:
    """A QuakeML catalogue of the event: hypocentre, origin time and Mw (empty without one)."""
    ev = obspy.core.event
    event = waveforms.event
    if event is None:
        return ev.Catalog()
    origin = ev.Origin(
        time=obspy.UTCDateTime(waveforms.origin_time),
        latitude=event.latitude_deg,
        longitude=event.longitude_deg,
        depth=event.depth_km * 1000.0,
    )
    magnitude = ev.Magnitude(mag=event.magnitude, magnitude_type="Mw")
    return ev.Catalog(
        events=[
            ev.Event(
                origins=[origin],
                magnitudes=[magnitude],
                event_descriptions=[ev.EventDescription(text=event.name or "scenario")],
            )
        ]
    )


def _write_with(path: StrPath, writer: Any, **options: Any) -> None:
    """Write through an ObsPy writer into memory, then to ``path`` whole or not at all."""
    buffer = io.BytesIO()
    writer(buffer, **options)
    with atomic_write(path, binary=True) as stream:
        stream.write(buffer.getvalue())


def write_mseed(folder: StrPath, waveforms: WaveformSet) -> list[Path]:
    """Write ``records.mseed`` (float32 samples, m/s^2), ``stations.xml`` (StationXML),
    ``event.xml`` (QuakeML, when the event is known) and ``station_codes.csv`` to ``folder``.

    Returns
    -------
    list of pathlib.Path
        The files written.
    """
    obspy = obspy_module("writing MiniSEED")
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    written = [folder / "records.mseed", folder / "stations.xml", folder / "station_codes.csv"]
    stream = obspy_stream(waveforms, obspy)
    for trace in stream:
        del trace.stats.sac
    _write_with(written[0], stream.write, format="MSEED", encoding="FLOAT32")
    _write_with(written[1], inventory(waveforms, obspy).write, format="STATIONXML")
    write_code_table(written[2], waveforms)
    if waveforms.event is not None:
        written.append(folder / "event.xml")
        _write_with(written[-1], catalog(waveforms, obspy).write, format="QUAKEML")
    return written


def write_sac(folder: StrPath, waveforms: WaveformSet) -> list[Path]:
    """Write one SAC file per trace, ``NET.CODE..CHA.sac``, and ``station_codes.csv``.

    Headers: ``delta``, ``b`` = 0 at the origin time (``o`` = 0, ``iztype`` = ``io``), station
    ``stla``, ``stlo``, ``stel``, event ``evla``, ``evlo``, ``evdp`` (km), ``mag`` (Mw,
    ``imagtyp`` = ``imw``), ``kevnm``, orientation ``cmpaz``/``cmpinc``, ``knetwk``, ``kstnm``,
    ``kcmpnm``; ``idep`` = ``iacc`` with the samples in m/s^2 as ``kuser0`` says.

    Returns
    -------
    list of pathlib.Path
        The files written.
    """
    obspy = obspy_module("writing SAC")
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    written = []
    for trace in obspy_stream(waveforms, obspy):
        path = folder / f"{trace.id}.sac"
        _write_with(path, trace.write, format="SAC")
        written.append(path)
    written.append(folder / "station_codes.csv")
    write_code_table(written[-1], waveforms)
    return written


# --- reading ----------------------------------------------------------------------------------


def read_inventory(path: StrPath, **_: Any) -> Any:
    """A StationXML inventory (for the orientation of MiniSEED channels).

    Raises
    ------
    InputError
        If ObsPy cannot read the file as StationXML.
    """
    obspy_module("reading StationXML")
    reader = importlib.import_module("obspy.io.stationxml.core")._read_stationxml
    content = read_bytes(path)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return reader(io.BytesIO(content))
    except Exception as error:  # noqa: BLE001 - its XML reader raises errors of every kind
        raise InputError(
            f"{os.fspath(path)}: not a StationXML file ({type(error).__name__})"
        ) from None


def is_stationxml(head: bytes) -> bool:
    """Whether a file's first bytes are XML naming FDSNStationXML early on."""
    return head.lstrip().startswith(b"<") and b"FDSNStationXML" in head[:1024]


def is_mseed(head: bytes) -> bool:
    """Whether a file's first bytes are a MiniSEED 2 fixed header (a sequence number of six
    digits, blanks or zeros, a data quality code ``D``, ``R``, ``Q`` or ``M``, a blank) or a
    MiniSEED 3 record (``MS`` and version 3)."""
    if head[:3] == b"MS\x03":
        return True
    return (
        len(head) >= 48
        and all(c in b"0123456789 \x00" for c in head[:6])
        and head[6:7] in (b"D", b"R", b"Q", b"M")
        and head[7:8] in (b" ", b"\x00")
    )


#: Byte offsets in a binary SAC header: the header version ``nvhdr``, ``npts`` and ``iftype``.
_SAC_HEADER_BYTES = 632
_SAC_NVHDR, _SAC_NPTS, _SAC_IFTYPE = 304, 316, 340
_SAC_TIME_SERIES = 1


def sac_samples(head: bytes) -> int | None:
    """The number of samples a binary SAC header declares, or None if ``head`` does not start
    with one (header version 6 or 7, an evenly sampled time series, in either byte order)."""
    order = sac_byte_order(head)
    if order is None:
        return None
    return int(np.frombuffer(head, f"{order}i4", 1, _SAC_NPTS)[0])


#: The coordinates of a SAC header (float words 31, 32, 35 and 36) and their ranges: ObsPy computes
#: the distance between them on reading, by a loop that never ends for a longitude of 1e30.
_SAC_COORDINATES = {
    "stla": (31, 90.0),
    "stlo": (32, 360.0),
    "evla": (35, 90.0),
    "evlo": (36, 360.0),
}
#: The value of an unset SAC header word.
_SAC_UNSET = -12345.0


def sac_byte_order(head: bytes) -> str | None:
    """``"<"`` or ``">"``: the byte order of a binary SAC header, or None for another file."""
    if len(head) < _SAC_HEADER_BYTES:
        return None
    for order in ("<", ">"):
        version, count, kind = (
            int(np.frombuffer(head, f"{order}i4", 1, offset)[0])
            for offset in (_SAC_NVHDR, _SAC_NPTS, _SAC_IFTYPE)
        )
        if version in (6, 7) and kind == _SAC_TIME_SERIES and count >= 0:
            return order
    return None


def check_sac_coordinates(path: StrPath, head: bytes) -> None:
    """Refuse station or event coordinates of a SAC header that are set but not a latitude or
    longitude, naming the header word."""
    order = sac_byte_order(head)
    if order is None:
        return
    for name, (word, limit) in _SAC_COORDINATES.items():
        value = float(np.frombuffer(head, f"{order}f4", 1, 4 * word)[0])
        if value != _SAC_UNSET and not abs(value) <= limit:
            raise InputError(
                f"{os.fspath(path)}: SAC header {name} = {value:g} is not a coordinate "
                f"(|{name}| <= {limit:g} degrees, or -12345 for unset)"
            )


def is_sac(head: bytes) -> bool:
    """Whether a file's first bytes are a binary SAC header of a time series."""
    return sac_samples(head) is not None


#: The ObsPy reader of each waveform format read through it: module and function, called
#: directly so that ObsPy never guesses a format nor writes a temporary file.
_OBSPY_READERS = {
    "MSEED": ("obspy.io.mseed.core", "_read_mseed"),
    "SAC": ("obspy.io.sac.core", "_read_sac"),
}


def read_obspy_waveforms(
    path: StrPath,
    format: str,
    *,
    origin_time: str | None = None,
    units: str | None = None,
    inventory: Any = None,
) -> list[LowFrequencyTrace]:
    """The traces of a MiniSEED or SAC file.

    Parameters
    ----------
    path : str or path-like
        A regular file under :data:`~varnett.io.base.MAX_INPUT_BYTES`.
    format : {"MSEED", "SAC"}
        The format: the file is read by this ObsPy reader alone.
    origin_time : str, optional
        Origin time (ISO 8601, UTC) to measure start times from; default the SAC header's
        ``o`` when set, else 1970-01-01T00:00:00 (the origin time of exports that give none).
    units : str, optional
        One of :data:`UNITS`; default from the file: SAC ``kuser0`` when it names a unit of
        :data:`UNITS`, else SI, with the quantity from SAC ``idep`` (``iacc``, ``ivel``) or from
        the SEED instrument code (``N`` accelerometer; ``H``, ``L`` seismometer: velocity).
    inventory : obspy.Inventory, optional
        StationXML of the channels: their azimuth and dip are checked against (or, for
        channels ``1`` and ``2``, name) the orientation, as SAC's ``cmpaz`` and ``cmpinc`` are.

    Raises
    ------
    InputError
        If the file is not of the format, a channel has gaps, a sample is not finite, its
        orientation is not north, east or up, or its quantity is unknown; naming the file and
        channel.
    """
    obspy = obspy_module("reading MiniSEED and SAC")
    module, function = _OBSPY_READERS[format]
    reader = getattr(importlib.import_module(module), function)
    name = os.fspath(path)
    origin = None if origin_time is None else obspy.UTCDateTime(iso_utc(origin_time))
    content = read_bytes(path)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            stream = reader(io.BytesIO(content))
    except Exception as error:  # noqa: BLE001 - its format readers raise errors of every kind
        raise InputError(f"{name}: not a readable {format} file ({type(error).__name__})") from None
    seen: set[str] = set()
    traces = []
    for trace in stream:
        where = f"{name} ({trace.id})"
        if trace.id in seen:
            raise InputError(f"{where}: the channel has gaps or appears twice")
        seen.add(trace.id)
        sac = dict(trace.stats.get("sac", {}))
        if inventory is not None:
            try:
                angles = inventory.get_orientation(trace.id, trace.stats.starttime)
            except Exception:  # noqa: BLE001 - the inventory does not hold the channel
                angles = None
            if angles:
                sac["cmpaz"], sac["cmpinc"] = angles["azimuth"], angles["dip"] + 90.0
        orientation = _orientation(trace.stats.channel, sac, where)
        quantity, factor = _quantity(trace.stats.channel, sac, units, where)
        if origin is not None:
            start = float(trace.stats.starttime - origin)
        elif _set(sac.get("o")):
            start = float(sac.get("b", 0.0)) - float(sac["o"])
        else:
            start = float(trace.stats.starttime - obspy.UTCDateTime(0))
        data = np.asarray(trace.data, dtype=np.float64)
        refuse_non_finite(data, where)
        traces.append(
            LowFrequencyTrace(
                station=trace.stats.station,
                orientation=orientation,
                start_s=start,
                dt_s=decimal_interval(trace.stats.delta),
                data=data * factor,
                quantity=quantity,
                source=where,
            )
        )
    return traces


def refuse_non_finite(samples: np.ndarray, where: str) -> None:
    """Refuse a NaN or infinite sample, naming ``where`` (file and channel) and its index.

    Raises
    ------
    InputError
        ``<where>: sample <k> is not a finite number``, counted from 0.
    """
    bad = np.flatnonzero(~np.isfinite(samples))
    if bad.size:
        raise InputError(
            f"{where}: sample {int(bad[0])} is not a finite number ({samples[bad[0]]})"
        )


def _set(value: SupportsFloat | None) -> bool:
    return value is not None and float(value) != _SAC_UNSET


def _orientation(channel: str, sac: dict, where: str) -> str:
    """``E``, ``N`` or ``Z`` from the channel code, checked against SAC's azimuth and incidence."""
    code = channel[-1:].upper()
    azimuth = float(sac["cmpaz"]) if _set(sac.get("cmpaz")) else None
    incidence = float(sac["cmpinc"]) if _set(sac.get("cmpinc")) else None
    expected = {"E": (90.0, 90.0), "N": (0.0, 90.0), "Z": (None, 0.0)}
    if code not in expected and azimuth is not None and incidence is not None:
        # Channels 1, 2, 3 named by their orientation alone.
        for candidate, (az, inc) in expected.items():
            if _close(incidence, inc) and (az is None or _close(azimuth, az)):
                code = candidate
    if code not in expected:
        raise InputError(f"{where}: component {quoted(channel)} is not oriented north, east or up")
    az, inc = expected[code]
    if (incidence is not None and not _close(incidence, inc)) or (
        az is not None and azimuth is not None and not _close(azimuth, az)
    ):
        raise InputError(
            f"{where}: component {quoted(channel)} is misoriented (azimuth {azimuth:g}, "
            f"incidence {incidence:g}; {code} needs azimuth {az if az is not None else 'any'}, "
            f"incidence {inc:g})"
        )
    return code


def _close(angle: float, target: float) -> bool:
    return abs((angle - target + 180.0) % 360.0 - 180.0) <= _ORIENTATION_TOLERANCE_DEG


def _quantity(channel: str, sac: dict, units: str | None, where: str) -> tuple[str, float]:
    """The quantity of a trace and the factor that brings its samples to cm."""
    if units is not None:
        return UNITS[units]
    label = str(sac.get("kuser0", "")).strip().lower().replace("**", "^")
    if label in UNITS:
        return UNITS[label]
    idep = sac.get("idep")
    by_idep = {8: "acceleration", 7: "velocity", "iacc": "acceleration", "ivel": "velocity"}
    quantity = by_idep.get(idep)
    if quantity is None and len(channel) == 3:
        quantity = {"N": "acceleration", "H": "velocity", "L": "velocity"}.get(channel[1])
    if quantity is None:
        raise InputError(
            f"{where}: the file does not say whether it holds acceleration or velocity; "
            "give the units"
        )
    return quantity, 100.0


def record_traces(
    acceleration: np.ndarray,
    dt_s: float,
    names: Sequence[str],
    components: Sequence[str],
    source: str,
) -> list[LowFrequencyTrace]:
    """The rows of records ``(n_component, n_station, n_time)`` in cm/s^2, first sample at the
    origin, as low-frequency traces; ``source`` names them in messages.

    Raises
    ------
    InputError
        If a sample is not finite, naming the station, component and sample.
    """
    traces = []
    finite = bool(np.isfinite(acceleration).all())  # else the rows are searched for the first
    for c, component in enumerate(components):
        for k, name in enumerate(names):
            where = f"{source} (station {name!r} component {component})"
            data = np.asarray(acceleration[c, k], dtype=np.float64)
            if not finite:
                refuse_non_finite(data, where)
            traces.append(
                LowFrequencyTrace(
                    station=name,
                    orientation=COMPONENT_ORIENTATION[component][0]
                    if component in COMPONENT_ORIENTATION
                    else component[:1].upper(),
                    start_s=0.0,
                    dt_s=dt_s,
                    data=data,
                    quantity="acceleration",
                    source=where,
                )
            )
    return traces


def _read_mseed(
    path: StrPath,
    *,
    origin_time: str | None = None,
    units: str | None = None,
    inventory: Any = None,
) -> list[LowFrequencyTrace]:
    _require(path, is_mseed, "MiniSEED")
    return read_obspy_waveforms(
        path, "MSEED", origin_time=origin_time, units=units, inventory=inventory
    )


def _read_sac(
    path: StrPath,
    *,
    origin_time: str | None = None,
    units: str | None = None,
    inventory: Any = None,
) -> list[LowFrequencyTrace]:
    _require(path, is_sac, "binary SAC")
    check_sac_coordinates(path, file_head(path))
    return read_obspy_waveforms(
        path, "SAC", origin_time=origin_time, units=units, inventory=inventory
    )


def _require(path: StrPath, recognise: Any, what: str) -> None:
    """Refuse a file that does not start like ``what`` before a library parses it."""
    if not recognise(file_head(path)):
        raise InputError(f"{os.fspath(path)}: not a {what} file (it does not start like one)")


MSEED_FORMAT = FileFormat(
    name="mseed",
    description="MiniSEED, m/s^2",
    suffixes=(".mseed", ".miniseed", ".ms"),
    recognise=is_mseed,
    read=_read_mseed,
    write=write_mseed,
    outputs=("records.mseed", "stations.xml", "event.xml", "station_codes.csv"),
    extra="obspy",
)

SAC_FORMAT = FileFormat(
    name="sac",
    description="binary SAC, m/s^2, one file per trace",
    suffixes=(".sac",),
    recognise=is_sac,
    read=_read_sac,
    write=write_sac,
    outputs=("NET.CODE..CHA.sac", "station_codes.csv"),
    extra="obspy",
)

STATIONXML_FORMAT = FileFormat(
    name="stationxml",
    description="StationXML: orientations of the channels",
    suffixes=(),
    recognise=is_stationxml,
    read=read_inventory,
    extra="obspy",
)
