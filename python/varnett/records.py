"""Simulated records: the accelerations of a station table with what is needed to read them.

:class:`Records` holds the accelerations ``(3, n_station, n_time)`` in cm/s^2, components 090
(east), 000 (north) and vertical, with the sample interval, the station table and, when known,
the scenario that produced them. It saves to and loads from ``.npz`` files, computes intensity
measures (:mod:`varnett.measures`) and the fault distances of its stations, compares with
ground-motion models and converts to an ObsPy ``Stream``.
"""

from __future__ import annotations

import csv
import io
import os
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from ._arrays import same_bits
from .errors import InputError
from .io.base import StrPath
from .io.records_npz import read_records, write_records
from .measures import distances, durations, fields, gmm, spectra
from .scenario import Scenario
from .stations import Stations

__all__ = ["COMPONENTS", "INTENSITY_MEASURES", "Records"]

#: Component names in the order of the first axis: east (090), north (000), vertical.
COMPONENTS: tuple[str, ...] = ("090", "000", "vertical")

_ORIENTATION_CODES = {"090": "E", "000": "N", "vertical": "Z"}
_CM_PER_M = 100.0

#: The measures of :meth:`Records.intensity_csv`, in the order of its columns and rows: columns
#: of every component (peak ground acceleration and velocity, PSA at each period, Arias
#: intensity, significant durations, CAV), and rows combining the horizontals (RotD50, RotD100,
#: geometric mean), which carry the chosen peak and PSA columns.
INTENSITY_MEASURES: tuple[str, ...] = (
    "pga", "pgv", "psa", "arias", "d5_75", "d5_95", "cav", "rotd50", "rotd100", "geomean",
)  # fmt: skip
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

    def __post_init__(self) -> None:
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
        )

    __hash__ = None  # type: ignore[assignment]

    @property
    def n_time(self) -> int:
        """Number of samples per trace."""
        return int(self.acceleration.shape[2])

    @property
    def time_s(self) -> np.ndarray:
        """Time of every sample after the origin, s."""
        return np.arange(self.n_time) * self.dt_s

    def station(self, name: str) -> np.ndarray:
        """The ``(n_component, n_time)`` accelerations of one station."""
        return self.acceleration[:, self.stations.index(name), :]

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
        return spectra.pga(self.acceleration)

    def pgv(self, *, highpass_hz: float | None = None, causal: bool = True) -> np.ndarray:
        """Peak ground velocity, cm/s, shaped ``(n_component, n_station)``.

        The velocity is integrated from rest without baseline treatment, unless ``highpass_hz``
        asks for a Butterworth high-pass first (causal, or zero phase with ``causal=False``); see
        :mod:`varnett.measures.durations`.
        """
        return durations.pgv(
            self.acceleration, self.dt_s, highpass_hz=highpass_hz, causal=causal
        )

    def psa(
        self,
        periods_s: npt.ArrayLike = spectra.STANDARD_PERIODS_S,
        damping: float = spectra.STANDARD_DAMPING,
    ) -> np.ndarray:
        """Pseudo-spectral acceleration, cm/s^2, shaped ``(n_component, n_station, n_period)``.

        Parameters
        ----------
        periods_s : array_like, optional
            Oscillator periods, s (default :data:`varnett.STANDARD_PERIODS_S`); 0 gives PGA.
        damping : float, optional
            Damping ratio (default 0.05).
        """
        return spectra.psa(self.acceleration, self.dt_s, periods_s, damping)

    def rotd(
        self,
        periods_s: npt.ArrayLike = spectra.STANDARD_PERIODS_S,
        percentile: float = 50.0,
        damping: float = spectra.STANDARD_DAMPING,
    ) -> np.ndarray:
        """RotDnn of the horizontals (RotD50 by default), cm/s^2, ``(n_station, n_period)``.

        A period of 0 gives the rotated peak ground acceleration; ``percentile`` 100 gives
        RotD100. See :func:`varnett.measures.spectra.rotd`.
        """
        east, north = self._horizontals()
        return spectra.rotd(
            self.acceleration[east], self.acceleration[north], self.dt_s, periods_s, damping,
            percentile,
        )  # fmt: skip

    def geometric_mean(
        self,
        periods_s: npt.ArrayLike = spectra.STANDARD_PERIODS_S,
        damping: float = spectra.STANDARD_DAMPING,
    ) -> np.ndarray:
        """Geometric mean of the horizontals' PSA, cm/s^2, ``(n_station, n_period)``."""
        east, north = self._horizontals()
        spectrum = self.psa(periods_s, damping)
        return spectra.geometric_mean(spectrum[east], spectrum[north])

    def eas(
        self,
        *,
        bandwidth: float | None = spectra.DEFAULT_KONNO_OHMACHI_B,
        frequencies_hz: npt.ArrayLike | None = None,
    ) -> tuple[np.ndarray, np.ndarray]:
        """Effective amplitude spectrum of the horizontals, Konno-Ohmachi smoothed.

        Returns
        -------
        tuple of numpy.ndarray
            Frequencies (Hz) and EAS (cm/s) shaped ``(n_station, n_frequency)``; see
            :func:`varnett.measures.spectra.effective_amplitude_spectrum`.
        """
        east, north = self._horizontals()
        return spectra.effective_amplitude_spectrum(
            self.acceleration[east],
            self.acceleration[north],
            self.dt_s,
            bandwidth=bandwidth,
            frequencies_hz=frequencies_hz,
        )

    def field_measures(self, chosen: fields.FieldMeasures) -> dict[str, np.ndarray]:
        """Field measures of the horizontals (PGA, PGV, SA(T) as RotD50, RotD100, GeoMean).

        Parameters
        ----------
        chosen : varnett.measures.fields.FieldMeasures
            From :func:`varnett.measures.fields.parse_measures`.

        Returns
        -------
        dict of str to numpy.ndarray
            For each measure, float64 ``(n_component, n_station)``: cm/s^2 for PGA and SA,
            cm/s for PGV (see :mod:`varnett.measures.fields`).
        """
        east, north = self._horizontals()
        return fields.field_measures(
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
        periods_s: npt.ArrayLike = (0.0, *spectra.STANDARD_PERIODS_S),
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
        periods_s: npt.ArrayLike = spectra.STANDARD_PERIODS_S,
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
            "station", "component", "latitude_deg", "longitude_deg",
            "rrup_km", "rjb_km", "rx_km", "ry0_km",
        ]  # fmt: skip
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
                self.stations.latitude_deg[k], self.stations.longitude_deg[k],
                found.rrup_km[k], found.rjb_km[k], found.rx_km[k], found.ry0_km[k],
            ]  # fmt: skip
            text = [_cell(v) for v in [*place, *cells]]
            writer.writerow([self.stations.name[k], component, *text])
        return out.getvalue()

    def eas_csv(self, bandwidth: float = spectra.DEFAULT_KONNO_OHMACHI_B) -> str:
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
                by_angle, pe, pn = spectra.rotated_peaks(a[east], a[north], self.dt_s, chosen)
            elif m == "pgv":
                v = durations.velocity(a[[east, north]], self.dt_s)
                by_angle, pe, pn = spectra.rotated_peaks(v[0], v[1], self.dt_s, [0.0])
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
                    blocks[kind].append(spectra.geometric_mean(pe, pn))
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
        ``N`` or ``Z``; ``starttime`` (default the epoch 1970-01-01), ``delta``, and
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
        band = _band_code(1.0 / self.dt_s)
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
                        "delta": self.dt_s,
                    },
                )
                trace.stats.coordinates = AttribDict(
                    latitude=float(self.stations.latitude_deg[k]),
                    longitude=float(self.stations.longitude_deg[k]),
                    elevation=0.0,
                )
                traces.append(trace)
        return Stream(traces=traces)


def _cell(value: float | None) -> str:
    """A CSV cell: six significant digits, empty for a value that does not apply."""
    if value is None or np.isnan(value):
        return ""
    return f"{value:.6g}"


def _band_code(sampling_rate_hz: float) -> str:
    """SEED band code of a broadband-response instrument at this sampling rate."""
    for lowest, code in ((1000.0, "F"), (250.0, "C"), (80.0, "H"), (10.0, "B"), (1.0, "M")):
        if sampling_rate_hz >= lowest:
            return code
    return "L"
