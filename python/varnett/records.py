"""Simulated records: the accelerations of a station table with what is needed to read them.

:class:`Records` holds the accelerations ``(3, n_station, n_time)`` in cm/s^2, components 090
(east), 000 (north) and vertical, with the sample interval, the station table and, when known,
the scenario that produced them, and a few words of metadata on how they were made. It saves to
and loads from ``.npz`` files, computes intensity measures (:mod:`varnett.measures`) and the
fault distances of its stations, compares with ground-motion models, selects stations, combines
with a low-frequency simulation into broadband records (:mod:`varnett.crossover`), applies site
terms (:mod:`varnett.site_terms`), converts to an ObsPy ``Stream`` and exports to MiniSEED, SAC,
four-column text and ASDF.
"""

from __future__ import annotations

import csv
import io
import math
import os
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field, replace
from pathlib import Path

import numpy as np
import numpy.typing as npt

from ._arrays import same_bits
from .crossover import match_low_frequency, merge_parts
from .errors import InputError
from .io import formats
from .io.base import StrPath, format_f64
from .io.records_npz import read_records, write_records
from .io.waveforms import (
    EventInfo,
    WaveformSet,
    band_code,
    coordinate,
    decimal_interval,
    record_traces,
)
from .measures import amplitudes, distances, durations, field_measures, gmm
from .scenario import Scenario
from .site_terms import apply_site_terms, rock_pga_g
from .stations import Stations

__all__ = ["COMPONENTS", "EXPORT_FORMATS", "INTENSITY_MEASURES", "Records", "StationSelection"]

#: Component names in the order of the first axis: east (090), north (000), vertical.
COMPONENTS: tuple[str, ...] = ("090", "000", "vertical")

_ORIENTATION_CODES = {"090": "E", "000": "N", "vertical": "Z"}
_CM_PER_M = 100.0
#: Origin time written when none is given: the epoch, as in :meth:`Records.to_obspy`.
DEFAULT_ORIGIN_TIME = "1970-01-01T00:00:00.000000Z"
#: Names of the export formats of :meth:`Records.export`.
EXPORT_FORMATS = tuple(f.name for f in formats.EXPORT_FORMATS)

#: What selects stations of records: a name, names, an index, indices, a slice or a mask.
StationSelection = (
    str
    | int
    | slice
    | Sequence[str]
    | Sequence[int]
    | npt.NDArray[np.integer]
    | npt.NDArray[np.bool_]
)

#: The measures of :meth:`Records.intensity_csv`, in the order of its columns and rows: columns
#: of every component (peak ground acceleration and velocity, PSA at each period, Arias
#: intensity, significant durations, CAV), and rows combining the horizontals (RotD50, RotD100,
#: geometric mean), which carry the chosen peak and PSA columns.
INTENSITY_MEASURES: tuple[str, ...] = (
    "pga",
    "pgv",
    "psa",
    "arias",
    "d5_75",
    "d5_95",
    "cav",
    "rotd50",
    "rotd100",
    "geomean",
)
_COMBINED = ("rotd50", "rotd100", "geomean")


@dataclass(frozen=True, eq=False)
class Records:
    """Three-component accelerograms of a table of stations.

    Parameters
    ----------
    acceleration : numpy.ndarray
        float32 array ``(n_component, n_station, n_time)``, cm/s^2.
    dt_s : float
        Sample interval, s; sample ``k`` is at time ``k * dt_s`` after the origin.
    stations : Stations
        The stations, in the order of the second axis.
    components : tuple of str, optional
        Names of the components along the first axis (default :data:`COMPONENTS`).
    scenario : Scenario or None, optional
        The scenario simulated; it gives distances and the fault for plots.
    metadata : dict of str to str, optional
        How the records were made (e.g. the parts of broadband records); saved with them.

    Raises
    ------
    ValueError
        If the array's shape does not match the components and stations.
    """

    acceleration: npt.NDArray[np.float32]
    dt_s: float
    stations: Stations
    components: tuple[str, ...] = COMPONENTS
    scenario: Scenario | None = None
    metadata: dict[str, str] = field(default_factory=dict)

    def __post_init__(self) -> None:
        object.__setattr__(self, "metadata", {str(k): str(v) for k, v in self.metadata.items()})
        acceleration = np.asarray(self.acceleration, dtype=np.float32)
        object.__setattr__(self, "acceleration", acceleration)
        object.__setattr__(self, "components", tuple(self.components))
        object.__setattr__(self, "dt_s", float(self.dt_s))
        expected = (len(self.components), len(self.stations))
        if acceleration.ndim != 3 or acceleration.shape[:2] != expected:
            raise ValueError(
                f"acceleration of shape {acceleration.shape} does not match {expected[0]} "
                f"components and {expected[1]} stations: expected (n_component, n_station, "
                "n_time)"
            )

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Records):
            return NotImplemented
        return (
            same_bits(self.acceleration, other.acceleration)
            and same_bits(np.float64(self.dt_s), np.float64(other.dt_s))
            and self.stations == other.stations
            and self.components == other.components
            and self.scenario == other.scenario
            and self.metadata == other.metadata
        )

    __hash__ = None  # type: ignore[assignment]  # unhashable: equality compares arrays

    @property
    def n_time(self) -> int:
        """Number of samples per trace."""
        return int(self.acceleration.shape[2])

    @property
    def time_s(self) -> np.ndarray:
        """Time of every sample after the origin, s."""
        return np.arange(self.n_time) * self.dt_s

    @property
    def decimal_dt_s(self) -> float:
        """The sample interval as the user wrote it, s.

        The records keep the interval the simulation used, the single-precision image of the
        scenario's ``dt`` (0.009999999776 for 0.01). This is the scenario's ``record.dt`` when
        its image is :attr:`dt_s`, else the shortest decimal that reads back to the same
        single-precision value (or :attr:`dt_s` itself when it is not one): the interval
        written to waveform files, so that 0.01 s gives 100 Hz exactly.
        """
        if self.scenario is not None:
            given = float(self.scenario.record.dt)
            if float(np.float32(given)) == self.dt_s:
                return given
        return decimal_interval(self.dt_s)

    def station(self, name: str) -> np.ndarray:
        """The ``(n_component, n_time)`` accelerations of one station."""
        return self.acceleration[:, self.stations.index(name), :]

    # --- selection ---------------------------------------------------------------------------

    def __getitem__(self, index: StationSelection) -> Records:
        """The records of some stations, as :meth:`select` (``records["A"]``,
        ``records[["A", "B"]]``, ``records[:10]``, ``records[mask]``)."""
        return self.select(index)

    def select(self, index: StationSelection) -> Records:
        """The records of the stations a selection picks, in its order.

        Parameters
        ----------
        index : str, int, slice, sequence of str or int, or boolean mask
            As :meth:`varnett.Stations.positions`: names, indices (negative ones count from
            the end), a slice or one boolean per station.

        Raises
        ------
        KeyError
            If a name is not a station of the records.
        IndexError
            If an index is out of range or a mask has the wrong length.
        """
        picks = self.stations.positions(index)
        return replace(
            self, acceleration=self.acceleration[:, picks, :], stations=self.stations[picks]
        )

    # --- intensity measures ------------------------------------------------------------------

    def _horizontals(self) -> tuple[int, int]:
        """Indices of the east (090) and north (000) components."""
        try:
            return self.components.index("090"), self.components.index("000")
        except ValueError:
            raise ValueError(
                f"records with components {self.components} lack the horizontals 090 and 000"
            ) from None

    def pga(self) -> np.ndarray:
        """Peak ground acceleration, cm/s^2, shaped ``(n_component, n_station)``."""
        return amplitudes.pga(self.acceleration)

    def pgv(self, *, highpass_hz: float | None = None, causal: bool = True) -> np.ndarray:
        """Peak ground velocity, cm/s, shaped ``(n_component, n_station)``.

        The velocity is integrated from rest without baseline treatment, unless ``highpass_hz``
        asks for a Butterworth high-pass first (causal, or zero phase with ``causal=False``); see
        :mod:`varnett.measures.durations`.
        """
        return durations.pgv(self.acceleration, self.dt_s, highpass_hz=highpass_hz, causal=causal)

    def psa(
        self,
        periods_s: npt.ArrayLike = amplitudes.STANDARD_PERIODS_S,
        damping: float = amplitudes.STANDARD_DAMPING,
    ) -> np.ndarray:
        """Pseudo-spectral acceleration, cm/s^2, shaped ``(n_component, n_station, n_period)``.

        Parameters
        ----------
        periods_s : array_like, optional
            Oscillator periods, s (default :data:`varnett.STANDARD_PERIODS_S`); 0 gives PGA.
        damping : float, optional
            Damping ratio (default 0.05).
        """
        return amplitudes.psa(self.acceleration, self.dt_s, periods_s, damping)

    def rotd(
        self,
        periods_s: npt.ArrayLike = amplitudes.STANDARD_PERIODS_S,
        percentile: float = 50.0,
        damping: float = amplitudes.STANDARD_DAMPING,
    ) -> np.ndarray:
        """RotDnn of the horizontals (RotD50 by default), cm/s^2, ``(n_station, n_period)``.

        A period of 0 gives the rotated peak ground acceleration; ``percentile`` 100 gives
        RotD100. See :func:`varnett.measures.amplitudes.rotd`.
        """
        east, north = self._horizontals()
        return amplitudes.rotd(
            self.acceleration[east],
            self.acceleration[north],
            self.dt_s,
            periods_s,
            damping,
            percentile,
        )

    def geometric_mean(
        self,
        periods_s: npt.ArrayLike = amplitudes.STANDARD_PERIODS_S,
        damping: float = amplitudes.STANDARD_DAMPING,
    ) -> np.ndarray:
        """Geometric mean of the horizontals' PSA, cm/s^2, ``(n_station, n_period)``."""
        east, north = self._horizontals()
        spectrum = self.psa(periods_s, damping)
        return amplitudes.geometric_mean(spectrum[east], spectrum[north])

    def eas(
        self,
        *,
        bandwidth: float | None = amplitudes.DEFAULT_KONNO_OHMACHI_B,
        frequencies_hz: npt.ArrayLike | None = None,
    ) -> tuple[np.ndarray, np.ndarray]:
        """Effective amplitude spectrum of the horizontals, Konno-Ohmachi smoothed.

        Returns
        -------
        tuple of numpy.ndarray
            Frequencies (Hz) and EAS (cm/s) shaped ``(n_station, n_frequency)``; see
            :func:`varnett.measures.amplitudes.effective_amplitude_spectrum`.
        """
        east, north = self._horizontals()
        return amplitudes.effective_amplitude_spectrum(
            self.acceleration[east],
            self.acceleration[north],
            self.dt_s,
            bandwidth=bandwidth,
            frequencies_hz=frequencies_hz,
        )

    def field_measures(
        self, chosen: field_measures.FieldMeasures | Iterable[str] | str
    ) -> dict[str, np.ndarray]:
        """Field measures of the horizontals (PGA, PGV, SA(T) as RotD50, RotD100, GeoMean).

        Parameters
        ----------
        chosen : varnett.measures.field_measures.FieldMeasures, sequence of str or str
            The measures and conventions, as :func:`varnett.measures.field_measures.parse_measures`
            reads them (``["PGA", "SA(1.0)", "RotD100"]`` or ``"PGA,SA(1.0)"``), or its result.

        Returns
        -------
        dict of str to numpy.ndarray
            For each measure, float64 ``(n_component, n_station)``: cm/s^2 for PGA and SA,
            cm/s for PGV (see :mod:`varnett.measures.field_measures`).
        """
        if not isinstance(chosen, field_measures.FieldMeasures):
            chosen = field_measures.parse_measures(chosen)
        east, north = self._horizontals()
        return field_measures.field_measures(
            self.acceleration[east], self.acceleration[north], self.dt_s, chosen
        )

    def arias_intensity(self) -> np.ndarray:
        """Arias intensity, cm/s, shaped ``(n_component, n_station)``."""
        return durations.arias_intensity(self.acceleration, self.dt_s)

    def significant_duration(self, start: float = 0.05, end: float = 0.75) -> np.ndarray:
        """Significant duration (D5-75 by default; ``end=0.95`` for D5-95), s,
        ``(n_component, n_station)``."""
        return durations.significant_duration(self.acceleration, self.dt_s, start, end)

    def cav(self) -> np.ndarray:
        """Cumulative absolute velocity, cm/s, shaped ``(n_component, n_station)``."""
        return durations.cav(self.acceleration, self.dt_s)

    def distances(self) -> distances.FaultDistances:
        """Rrup, Rjb, Rx and Ry0 of every station, km (NaN without a scenario).

        See :mod:`varnett.measures.distances` for the definitions.
        """
        if self.scenario is None:
            nan = np.full(len(self.stations), np.nan)
            return distances.FaultDistances(nan, nan.copy(), nan.copy(), nan.copy())
        return distances.fault_distances(
            self.scenario, self.stations.latitude_deg, self.stations.longitude_deg
        )

    def distance_km(self) -> np.ndarray:
        """Rrup, the distance from each station to the rupture plane, km (NaN without scenario)."""
        return self.distances().rrup_km

    def compare_gmm(
        self,
        models: Sequence[str] = gmm.DEFAULT_MODELS,
        *,
        vs30_m_s: float | None = None,
        periods_s: npt.ArrayLike = (0.0, *amplitudes.STANDARD_PERIODS_S),
    ) -> gmm.Comparison:
        """Compare the RotD50 of every station with the medians of ground-motion models.

        Needs the scenario (for the rupture, the distances and the crust) and pygmm (the extra
        ``gmm``); see :mod:`varnett.measures.gmm`.

        Parameters
        ----------
        models : sequence of str, optional
            Among ``ASK14``, ``BSSA14``, ``CB14``, ``CY14`` (default all four).
        vs30_m_s : float, optional
            Vs30 of the sites, m/s (default: that of the crust's top 30 m).
        periods_s : array_like, optional
            Periods, s, 0 for PGA (default PGA and the 21 standard periods).

        Returns
        -------
        varnett.measures.gmm.Comparison

        Raises
        ------
        ValueError
            Without a scenario, or for an unknown model.
        ImportError
            Without pygmm.
        """
        if self.scenario is None:
            raise ValueError("comparing with ground-motion models needs the records' scenario")
        periods = np.asarray(periods_s, dtype=np.float64).reshape(-1)
        return gmm.compare(
            self.scenario,
            self.stations,
            self.rotd(periods),
            periods,
            models=models,
            vs30_m_s=vs30_m_s,
        )

    def summary(self) -> str:
        """A headline (scenario, Mw, record size) and a table of station, Rrup and Rjb (to the
        rupture plane and its surface projection) and PGA of every component."""
        headline = f"{len(self.stations)} stations, {self.n_time} samples at {self.dt_s:g} s"
        if self.scenario is not None:
            name = self.scenario.name or "scenario"
            headline = f"{name}, Mw {self.scenario.moment_magnitude():.2f}: {headline}"
        found = self.distances()
        peak = self.pga()
        head = ["station", "Rrup km", "Rjb km"] + [f"PGA {c}" for c in self.components]
        rows = [
            [name, f"{found.rrup_km[k]:.1f}", f"{found.rjb_km[k]:.1f}"]
            + [f"{peak[c, k]:.2f}" for c in range(len(peak))]
            for k, name in enumerate(self.stations.name)
        ]
        widths = [max(len(r[i]) for r in [head, *rows]) for i in range(len(head))]
        lines = [
            "  ".join(
                cell.ljust(widths[i]) if i == 0 else cell.rjust(widths[i])
                for i, cell in enumerate(row)
            ).rstrip()
            for row in [head, *rows]
        ]
        return "\n".join([headline, *lines, "(PGA in cm/s^2)"]) + "\n"

    def intensity_csv(
        self,
        periods_s: npt.ArrayLike = amplitudes.STANDARD_PERIODS_S,
        measures: Sequence[str] = INTENSITY_MEASURES,
    ) -> str:
        """Intensity measures of every station as CSV text.

        One row per station and component (090, 000, vertical) with the per-component
        measures, then, when chosen, one row per station for each combination of the
        horizontals (``rotd50``, ``rotd100``, ``geomean``) with its PGA, PGV and PSA. Every row
        starts with the station, the component, its coordinates and the distances Rrup, Rjb,
        Rx and Ry0. Units: cm/s^2 (PGA, PSA), cm/s (PGV, Arias intensity, CAV), s (durations).
        Cells that do not apply to a row are empty.

        Parameters
        ----------
        periods_s : array_like, optional
            PSA periods, s (default the 21 standard periods).
        measures : sequence of str, optional
            A choice among :data:`INTENSITY_MEASURES` (default all).

        Raises
        ------
        ValueError
            For an unknown measure.
        """
        chosen = list(dict.fromkeys(measures))
        unknown = [m for m in chosen if m not in INTENSITY_MEASURES]
        if unknown:
            raise ValueError(
                f"unknown intensity measure {unknown[0]!r}; choose among "
                f"{', '.join(INTENSITY_MEASURES)}"
            )
        periods = np.asarray(periods_s, dtype=np.float64).reshape(-1)
        combined = [m for m in _COMBINED if m in chosen]
        columns = [m for m in INTENSITY_MEASURES[:7] if m in chosen]
        if combined and not {"pga", "pgv", "psa"} & set(columns):
            columns.insert(0, "psa")
        found = self.distances()
        head = [
            "station",
            "component",
            "latitude_deg",
            "longitude_deg",
            "rrup_km",
            "rjb_km",
            "rx_km",
            "ry0_km",
        ]
        names = {
            "pga": ["pga_cm_s2"],
            "pgv": ["pgv_cm_s"],
            "psa": [f"psa_{p:g}s_cm_s2" for p in periods],
            "arias": ["arias_cm_s"],
            "d5_75": ["d5_75_s"],
            "d5_95": ["d5_95_s"],
            "cav": ["cav_cm_s"],
        }
        for m in columns:
            head += names[m]
        per_component = {
            "pga": lambda: self.pga()[..., None],
            "pgv": lambda: self.pgv()[..., None],
            "psa": lambda: self.psa(periods),
            "arias": lambda: self.arias_intensity()[..., None],
            "d5_75": lambda: self.significant_duration(0.05, 0.75)[..., None],
            "d5_95": lambda: self.significant_duration(0.05, 0.95)[..., None],
            "cav": lambda: self.cav()[..., None],
        }
        values = np.concatenate([per_component[m]() for m in columns], axis=-1)
        rows: list[tuple[int, str, list[float | None]]] = []
        for k in range(len(self.stations)):
            for c, component in enumerate(self.components):
                rows.append((k, component, list(values[c, k])))
        if combined:
            extra = self._combined_measures(periods, columns, combined)
            for k in range(len(self.stations)):
                for kind in combined:
                    rows.append((k, kind, extra[kind][k]))
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(head)
        for k, component, cells in rows:
            place = [
                self.stations.latitude_deg[k],
                self.stations.longitude_deg[k],
                found.rrup_km[k],
                found.rjb_km[k],
                found.rx_km[k],
                found.ry0_km[k],
            ]
            text = [_cell(v) for v in [*place, *cells]]
            writer.writerow([self.stations.name[k], component, *text])
        return out.getvalue()

    def eas_csv(self, bandwidth: float = amplitudes.DEFAULT_KONNO_OHMACHI_B) -> str:
        """The smoothed effective amplitude spectrum of every station as CSV text.

        One row per station and frequency (100 per decade, see :meth:`eas`): ``station``,
        ``frequency_hz``, ``eas_cm_s``; frequencies where the smoothing window holds too few
        spectral lines are left out.
        """
        frequencies, values = self.eas(bandwidth=bandwidth)
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(["station", "frequency_hz", "eas_cm_s"])
        for k, name in enumerate(self.stations.name):
            for f, v in zip(frequencies, values[k]):
                if not np.isnan(v):
                    writer.writerow([name, f"{f:.6g}", f"{v:.6g}"])
        return out.getvalue()

    def _combined_measures(
        self, periods: np.ndarray, columns: list[str], combined: list[str]
    ) -> dict[str, list[list[float | None]]]:
        """The cells of the rows combining the horizontals, per kind and station."""
        east, north = self._horizontals()
        a = self.acceleration
        blocks: dict[str, list[np.ndarray]] = {kind: [] for kind in combined}
        n = len(self.stations)
        for m in columns:
            if m in ("pga", "psa"):
                chosen = np.zeros(1) if m == "pga" else periods
                by_angle, pe, pn = amplitudes.rotated_peaks(a[east], a[north], self.dt_s, chosen)
            elif m == "pgv":
                v = durations.velocity(a[[east, north]], self.dt_s)
                by_angle, pe, pn = amplitudes.rotated_peaks(v[0], v[1], self.dt_s, [0.0])
            else:  # Arias intensity, durations and CAV belong to single components
                for kind in combined:
                    blocks[kind].append(np.full((n, 1), np.nan))
                continue
            for kind in combined:
                if kind == "rotd50":
                    blocks[kind].append(np.median(by_angle, axis=-1))
                elif kind == "rotd100":
                    blocks[kind].append(by_angle.max(axis=-1))
                else:
                    blocks[kind].append(amplitudes.geometric_mean(pe, pn))
        return {
            kind: [
                [None if np.isnan(x) else float(x) for x in row]
                for row in np.concatenate(blocks[kind], axis=-1)
            ]
            for kind in combined
        }

    # --- files -------------------------------------------------------------------------------

    def save(self, path: StrPath, *, compress: bool = False) -> None:
        """Write the records to a ``.npz`` file (NumPy's zip of arrays, no pickles).

        The file is written whole or not at all: an earlier file at ``path`` stays as it was if
        the save fails. The scenario, when present, is stored as scenario TOML text with its
        grids inline, so the file stands alone.

        Parameters
        ----------
        path : str or path-like
        compress : bool, optional
            Deflate the arrays (smaller files, slower to write and read).
        """
        write_records(
            path,
            self.acceleration,
            self.dt_s,
            self.stations,
            self.components,
            self.scenario,
            metadata=self.metadata,
            compress=compress,
        )

    @classmethod
    def load(cls, path: StrPath) -> Records:
        """Read records written by :meth:`save`.

        Only the arrays of a records file are read, each after its size is checked; the
        scenario in the file is read as self-contained text and never makes the package open
        another file.

        Raises
        ------
        InputError
            If the file is not a varnett records file or is inconsistent.
        OSError
            If the file cannot be read.
        """
        data = read_records(path)
        try:
            return cls(*data)
        except ValueError as error:
            raise InputError(f"{os.fspath(path)}: inconsistent records file: {error}") from None

    # --- ObsPy -------------------------------------------------------------------------------

    def to_obspy(
        self, *, network: str = "XX", location: str = "", starttime: object = None
    ) -> object:
        """The records as an ObsPy ``Stream``, one ``Trace`` per station and component.

        Traces hold float32 acceleration in m/s^2 (SI, as ObsPy expects of corrected data).
        Headers: the network and location given, the station name, a SEED channel code made of
        the band code for the sampling rate, ``N`` (accelerometer) and the orientation ``E``,
        ``N`` or ``Z``; ``starttime`` (default the epoch 1970-01-01), ``delta`` (the decimal
        interval, :attr:`decimal_dt_s`), and
        ``coordinates`` (latitude, longitude, elevation 0) for ObsPy's distance plots.

        Parameters
        ----------
        network, location : str, optional
            SEED network and location codes.
        starttime : obspy.UTCDateTime or str, optional
            Time of the first sample, i.e. the earthquake's origin time.

        Returns
        -------
        obspy.Stream

        Raises
        ------
        ImportError
            If ObsPy is not installed (``pip install 'varnett[obspy]'``).
        """
        try:
            from obspy import Stream, Trace, UTCDateTime
            from obspy.core.util import AttribDict
        except ImportError as error:
            raise ImportError(
                "converting records to ObsPy needs ObsPy: pip install 'varnett[obspy]'"
            ) from error
        start = UTCDateTime(0) if starttime is None else UTCDateTime(starttime)
        band = band_code(1.0 / self.decimal_dt_s)
        traces = []
        for k, name in enumerate(self.stations.name):
            for c, component in enumerate(self.components):
                orientation = _ORIENTATION_CODES.get(component, component[:1].upper())
                trace = Trace(
                    data=(self.acceleration[c, k] / np.float32(_CM_PER_M)).astype(np.float32),
                    header={
                        "network": network,
                        "station": name,
                        "location": location,
                        "channel": f"{band}N{orientation}",
                        "starttime": start,
                        "delta": self.decimal_dt_s,
                    },
                )
                trace.stats.coordinates = AttribDict(
                    latitude=coordinate(self.stations.latitude_deg[k]),
                    longitude=coordinate(self.stations.longitude_deg[k]),
                    elevation=0.0,
                )
                traces.append(trace)
        return Stream(traces=traces)

    # --- standard files ----------------------------------------------------------------------

    def event(self) -> EventInfo | None:
        """The earthquake for file headers: the hypocentre of the segment where the rupture
        starts, Mw from the scenario's moment, its name; None without a scenario."""
        if self.scenario is None:
            return None
        first = min(
            self.scenario.segments, key=lambda segment: float(np.min(segment.rupture_time_s))
        )
        latitude, longitude, depth = distances.hypocentre(first)
        return EventInfo(
            latitude_deg=latitude,
            longitude_deg=longitude,
            depth_km=depth,
            magnitude=self.scenario.moment_magnitude(),
            name=self.scenario.name,
        )

    def waveform_set(self, *, network: str = "XX", origin_time: str | None = None) -> WaveformSet:
        """The records with the facts the waveform writers put in headers.

        Parameters
        ----------
        network : str, optional
            SEED network code (1 or 2 upper-case letters or digits).
        origin_time : str, optional
            Origin time, ISO 8601 UTC (default 1970-01-01T00:00:00Z): the first sample's time.
        """
        return WaveformSet(
            acceleration=self.acceleration,
            dt_s=self.decimal_dt_s,
            stations=self.stations,
            components=self.components,
            event=self.event(),
            origin_time=origin_time or DEFAULT_ORIGIN_TIME,
            network=network,
            metadata=self.metadata,
        )

    def export(
        self,
        path: StrPath,
        format: str,
        *,
        network: str = "XX",
        origin_time: str | None = None,
    ) -> list[Path]:
        """Write the records in a standard format; every file is written whole or not at all.

        Parameters
        ----------
        path : str or path-like
            The folder to write into (created if missing); for ``asdf`` the file, or a folder
            to hold ``records.h5``.
        format : {"mseed", "sac", "text", "asdf"}
            ``mseed``: ``records.mseed`` (m/s^2), ``stations.xml``, ``event.xml`` (QuakeML)
            and ``station_codes.csv``; ``sac``: one file per trace (m/s^2) and
            ``station_codes.csv``; ``text``: one four-column file per station (cm/s^2) and
            ``station_codes.csv``; ``asdf``: one HDF5 file (m/s^2, needs pyasdf).
        network, origin_time : str, optional
            See :meth:`waveform_set`.

        Returns
        -------
        list of pathlib.Path
            The files written.

        Raises
        ------
        ValueError
            For an unknown format or network code.
        ImportError
            If ObsPy (or pyasdf for ASDF) is missing.
        """
        writer = formats.by_name(formats.EXPORT_FORMATS, format).write
        assert writer is not None
        waveforms = self.waveform_set(network=network, origin_time=origin_time)
        return writer(Path(path), waveforms)

    # --- broadband records and site terms ----------------------------------------------------

    def merge(
        self,
        low: Records | StrPath | Sequence[StrPath],
        crossover_hz: float = 1.0,
        order: int = 4,
        *,
        origin_time: str | None = None,
        units: str | None = None,
    ) -> Records:
        """Broadband records: these (high-frequency) records combined with low-frequency ones.

        Both parts are filtered by matched zero-phase Butterworth filters that add up to one
        (see :mod:`varnett.crossover`): the low-frequency part low-passed, these records
        high-passed at ``crossover_hz``, on the time axis of these records (first sample at
        the origin, their sample interval), extended to the end of the longer part.

        Parameters
        ----------
        low : Records, or path or paths of waveform files or folders
            Low-frequency records: :class:`Records`, or files of the formats of
            :data:`varnett.io.formats.WAVEFORM_FORMATS` (records ``.npz``, MiniSEED, SAC,
            four-column text), or folders of exported files, in acceleration or velocity
            (differentiated), matched to the stations by name (or by the codes of
            :meth:`export`). StationXML files among them give the orientation (azimuth, dip)
            of the channels, checked like SAC's.
        crossover_hz : float, optional
            Crossover frequency, Hz (default 1).
        order : int, optional
            Order of the Butterworth filters (default 4; the forward-backward gain is of order
            ``2 order``).
        origin_time : str, optional
            Origin time (ISO 8601) for MiniSEED files, whose samples carry absolute times;
            default 1970-01-01T00:00:00Z, the origin time of exports that give none.
        units : str, optional
            ``cm/s^2``, ``cm/s``, ``m/s^2`` or ``m/s`` for every file; default what each file
            says (see :func:`varnett.io.waveforms.read_obspy_waveforms`).

        Returns
        -------
        Records
            The broadband records, with the stations and scenario of these records and
            metadata naming the parts, the crossover and the filters.

        Raises
        ------
        InputError
            If a station or component has no low-frequency record, a component is misoriented,
            a record starts after the origin or a file cannot be read; naming it.
        ValueError
            For a crossover that is not a positive frequency below the Nyquist frequency, or an
            order that is not a positive integer.
        """
        if isinstance(low, Records):
            source = "records" + (f" of {low.scenario.name!r}" if low.scenario else "")
            traces = record_traces(
                low.acceleration, low.decimal_dt_s, low.stations.name, low.components, source
            )
        else:
            paths = [low] if isinstance(low, (str, os.PathLike)) else list(low)
            traces = formats.read_waveform_inputs(paths, origin_time=origin_time, units=units)
            source = ", ".join(os.fspath(p) for p in paths)
        rows = match_low_frequency(traces, self.stations, self.components)
        flat = [trace for component in rows for trace in component]
        n_component, n_station = len(self.components), len(self.stations)
        merged = merge_parts(
            self.acceleration.reshape(n_component * n_station, self.n_time),
            self.decimal_dt_s,
            flat,
            crossover_hz,
            order,
        )
        quantities = sorted({trace.quantity for trace in flat})
        intervals = sorted({format_f64(trace.dt_s) for trace in flat})
        metadata = {
            "kind": "broadband",
            "high_frequency": self.metadata.get("source", "varnett stochastic simulation")
            + (f" of {self.scenario.name!r}" if self.scenario and self.scenario.name else ""),
            "low_frequency": source,
            "low_frequency_quantity": ", ".join(quantities),
            "low_frequency_dt_s": ", ".join(intervals),
            "crossover_hz": format_f64(crossover_hz),
            "filter": f"matched zero-phase Butterworth of order {order}: low-pass "
            f"1/(1+(f/fc)^{2 * order}), high-pass its complement, in the frequency domain",
            "resampling": "low-frequency part by Fourier interpolation to the high-frequency "
            "sample interval",
            **{f"high_frequency_{key}": value for key, value in self.metadata.items()},
        }
        return Records(
            acceleration=merged.reshape(n_component, n_station, -1),
            dt_s=self.dt_s,
            stations=self.stations,
            components=self.components,
            scenario=self.scenario,
            metadata=metadata,
        )

    def reference_vs30_m_s(self) -> float:
        """Vs30 of the simulation's crust, :attr:`VelocityModel.vs30_m_s`, m/s; NaN without a
        scenario."""
        if self.scenario is None:
            return math.nan
        return self.scenario.velocity_model.vs30_m_s

    def with_site_terms(
        self,
        reference_vs30_m_s: float | None = None,
        pga_rock_g: npt.ArrayLike | None = None,
    ) -> Records:
        """The records scaled from the crust's Vs30 to each station's ``vs30_m_s`` by the
        BSSA14 site term, linear and nonlinear (see :mod:`varnett.site_terms`).

        Parameters
        ----------
        reference_vs30_m_s : float, optional
            Vs30 the records were simulated for (default :meth:`reference_vs30_m_s`, from the
            scenario's crust).
        pga_rock_g : float or array_like, optional
            PGA on reference rock (Vs30 760 m/s), g, per station or for all; default the
            geometric mean of each station's horizontal PGAs brought from the reference Vs30 to
            760 m/s by the model's linear term.

        Raises
        ------
        ValueError
            If a station has no ``vs30_m_s``, or there is no reference Vs30 (no scenario and
            none given), naming them.
        """
        reference = (
            self.reference_vs30_m_s() if reference_vs30_m_s is None else float(reference_vs30_m_s)
        )
        if not (math.isfinite(reference) and reference > 0):
            raise ValueError(
                "site terms need the reference Vs30 of the records: give reference_vs30_m_s "
                "or records with a scenario"
            )
        unknown = [n for n, v in zip(self.stations.name, self.stations.vs30_m_s) if np.isnan(v)]
        if unknown:
            raise ValueError(
                f"site terms need every station's vs30_m_s; unknown for {', '.join(unknown[:5])}"
                + (f" and {len(unknown) - 5} more" if len(unknown) > 5 else "")
            )
        if pga_rock_g is None:
            horizontal = [self.components.index(c) for c in ("090", "000") if c in self.components]
            peaks = np.abs(self.acceleration[horizontal]).max(axis=2, initial=0.0)
            pga_rock_g = rock_pga_g(
                np.exp(np.log(np.maximum(peaks, 1e-30)).mean(axis=0)), reference
            )
        scaled = apply_site_terms(
            self.acceleration, self.decimal_dt_s, self.stations.vs30_m_s, reference, pga_rock_g
        )
        metadata = {
            **self.metadata,
            "site_terms": "BSSA14 linear and nonlinear site term relative to Vs30 "
            f"{reference:.6g} m/s, applied in the frequency domain",
        }
        return replace(self, acceleration=scaled, metadata=metadata)


def _cell(value: float | None) -> str:
    """A CSV cell: six significant digits, empty for a value that does not apply."""
    if value is None or np.isnan(value):
        return ""
    return f"{value:.6g}"
