"""Pictures of simulated records: the fault and stations on a map, accelerograms, Fourier
spectra, PGA and PSA against distance, and the spectra of the bands of broadband records."""

from __future__ import annotations

import os
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from ..measures.distances import hypocentre, subfault_corners
from ..records import Records
from ..scenario import Segment
from ._shared import (
    CM_S2_PER_G,
    Axes,
    Figure,
    Text,
    figure_legend,
    keep_apart,
    place_labels,
    readable_axes,
    withStroke,
    write_figures,
)

if TYPE_CHECKING:
    from matplotlib.image import AxesImage

__all__ = [
    "MANY_STATIONS",
    "PSA_DISTANCE_PERIODS_S",
    "accelerograms",
    "band_spectra",
    "fault_map",
    "fourier_spectra",
    "pick_stations",
    "psa_distance",
    "save_figures",
]

#: Periods whose PSA is drawn against distance, s.
PSA_DISTANCE_PERIODS_S = (0.2, 1.0, 3.0)
#: Above this many stations, the station map draws smaller markers and labels.
MANY_STATIONS = 40


def pick_stations(records: Records, count: int = 4) -> list[str]:
    """Names of ``count`` stations spread from the nearest to the farthest (all if fewer)."""
    n = len(records.stations)
    if n <= count:
        return list(records.stations.name)
    distance = records.distance_km()
    key = np.arange(n) if np.isnan(distance).all() else np.argsort(distance, kind="stable")
    picks = np.unique(np.round(np.linspace(0, n - 1, count)).astype(int))
    return [records.stations.name[int(key[p])] for p in picks]


def _title(records: Records) -> str:
    if records.scenario is None:
        return ""
    name = records.scenario.name or "scenario"
    return f"{name} (Mw {records.scenario.moment_magnitude():.2f})"


def _slip_in_fault_plane(
    axes: Axes, segment: Segment, number: int, peak: float
) -> tuple[AxesImage, list[Text]]:
    """One segment's slip in its own plane, with the hypocentre and rupture-time contours;
    returns the slip's image and the contours' labels."""
    rows, columns = segment.slip.shape
    extent = (0.0, columns * segment.subfault_length_km, rows * segment.subfault_width_km, 0.0)
    image = axes.imshow(
        segment.slip,
        cmap="magma_r",
        vmin=0.0,
        vmax=peak,
        extent=extent,
        aspect="equal",
        interpolation="nearest",
    )
    along = (np.arange(columns) + 0.5) * segment.subfault_length_km
    down = (np.arange(rows) + 0.5) * segment.subfault_width_km
    labels: list[Text] = []
    if rows > 1 and columns > 1 and np.ptp(segment.rupture_time_s) > 0:
        contours = axes.contour(
            along, down, segment.rupture_time_s, colors="deepskyblue", linewidths=1.0
        )
        # A dark halo keeps the labels legible over the light and the dark ends of the slip.
        labels = axes.clabel(contours, fmt="%g s", fontsize=9, colors="white", inline=False)
        for text in labels:
            text.set_path_effects([withStroke(linewidth=2.5, foreground="black")])
    axes.plot(
        segment.hypocentre_along_strike_km,
        segment.hypocentre_down_dip_km,
        marker="*",
        markersize=16,
        color="gold",
        markeredgecolor="black",
        linestyle="none",
    )
    axes.set_xlabel("along strike (km)")
    axes.set_ylabel("down dip (km)")
    axes.set_title(f"segment {number}: slip, rupture time contours", fontsize=10)
    return image, labels


def fault_map(records: Records) -> Figure:
    """The stations and the slip projected to the surface, beside the slip in the fault plane.

    Without a scenario, only the stations are drawn.
    """
    scenario = records.scenario
    segments = scenario.segments if scenario is not None else ()
    figure = Figure(figsize=(14.0 if segments else 8.0, 7.0), layout="constrained")
    if segments:
        grid = figure.add_gridspec(len(segments), 2, width_ratios=(1.0, 1.0))
        axes = figure.add_subplot(grid[:, 0])
    else:
        axes = figure.add_subplot()
    latitudes = [records.stations.latitude_deg.astype(float)]
    peak = max((float(s.slip.max(initial=0.0)) for s in segments), default=0.0) or 1.0
    image = None
    contour_labels: list[Text] = []
    for number, segment in enumerate(segments, start=1):
        lat, lon, _ = subfault_corners(segment)
        axes.pcolormesh(
            lon, lat, segment.slip, cmap="magma_r", vmin=0.0, vmax=peak, edgecolors="none"
        )
        axes.plot(lon[0], lat[0], color="black", linewidth=2.0)  # the top edge
        hyp_lat, hyp_lon, hyp_depth = hypocentre(segment)
        axes.plot(
            hyp_lon,
            hyp_lat,
            marker="*",
            markersize=16,
            color="gold",
            markeredgecolor="black",
            linestyle="none",
            label=f"hypocentre ({hyp_depth:.1f} km deep)" if number == 1 else None,
        )
        latitudes.append(lat.reshape(-1))
        panel = figure.add_subplot(grid[number - 1, 1])
        image, labels = _slip_in_fault_plane(panel, segment, number, peak)
        contour_labels += labels
    if image is not None:
        figure.colorbar(image, ax=figure.axes[1:], label="slip (cm)", shrink=0.8)
    stations = records.stations
    many = len(stations) > MANY_STATIONS
    axes.plot(
        stations.longitude_deg,
        stations.latitude_deg,
        marker="^",
        markersize=5 if many else 10,
        color="tab:blue",
        markeredgecolor="black",
        markeredgewidth=0.4 if many else 1.0,
        linestyle="none",
        label="stations",
    )
    labels = [
        axes.annotate(
            name,
            (float(lon), float(lat)),
            xytext=(4, 4),
            textcoords="offset points",
            fontsize=7 if many else 9,
        )
        for name, lat, lon in zip(stations.name, stations.latitude_deg, stations.longitude_deg)
    ]
    points = np.concatenate(latitudes)
    mean_latitude = float(points.mean()) if points.size else 0.0
    axes.set_aspect(1.0 / np.cos(np.radians(mean_latitude)), adjustable="datalim")
    axes.set_xlabel("longitude (degrees)")
    axes.set_ylabel("latitude (degrees)")
    readable_axes(axes)
    axes.grid(True, linewidth=0.4, alpha=0.5)
    axes.set_title("stations and the slip seen from above (thick line: top edge)", fontsize=10)
    figure_legend(figure, [axes])
    figure.suptitle(_title(records) or "stations")
    keep_apart(figure, contour_labels)
    place_labels(figure, axes, labels)
    return figure


def accelerograms(records: Records, stations: Sequence[str] | None = None) -> Figure:
    """Three-component accelerograms of a few stations, one row per station."""
    names = list(stations) if stations is not None else pick_stations(records)
    distance = records.distance_km()
    figure = Figure(figsize=(12.0, 1.0 + 2.0 * max(len(names), 1)), layout="constrained")
    grid = figure.subplots(max(len(names), 1), len(records.components), sharex=True, squeeze=False)
    time = records.time_s
    for row, name in enumerate(names):
        k = records.stations.index(name)
        trace = records.acceleration[:, k, :]
        # Headroom above the largest peak of the row for the PGA line.
        limit = float(np.abs(trace).max(initial=0.0)) * 1.4 or 1.0
        for c, component in enumerate(records.components):
            axes = grid[row, c]
            axes.plot(time, trace[c], linewidth=0.6, color="black")
            axes.set_ylim(-limit, limit)
            peak = float(np.abs(trace[c]).max(initial=0.0))
            axes.text(
                0.99,
                0.95,
                f"PGA {peak:.1f} cm/s² ({peak / CM_S2_PER_G:.3f} g)",
                transform=axes.transAxes,
                ha="right",
                va="top",
                fontsize=8,
                bbox={"facecolor": "white", "edgecolor": "none", "alpha": 0.8, "pad": 1.0},
            )
            if row == 0:
                axes.set_title(component)
            if c == 0:
                label = name if np.isnan(distance[k]) else f"{name}\n{distance[k]:.0f} km"
                axes.set_ylabel(f"{label}\ncm/s²")
            if row == len(names) - 1:
                axes.set_xlabel("time (s)")
    figure.suptitle(f"Accelerograms — {_title(records)}" if _title(records) else "Accelerograms")
    return figure


def _smoothed_amplitude(trace: np.ndarray, dt_s: float, bands: np.ndarray) -> np.ndarray:
    """Fourier amplitude (cm/s) averaged in logarithmic frequency bands (RMS per band; NaN
    for a band that holds no frequency of the transform)."""
    amplitude = np.abs(np.fft.rfft(trace.astype(np.float64))) * dt_s
    frequency = np.fft.rfftfreq(trace.size, dt_s)
    index = np.digitize(frequency, bands)
    out = np.full(bands.size - 1, np.nan)
    for b in range(1, bands.size):
        values = amplitude[index == b]
        if values.size:
            out[b - 1] = np.sqrt(np.mean(values**2))
    return out


def fourier_spectra(records: Records, stations: Sequence[str] | None = None) -> Figure:
    """Fourier amplitude spectra of a few stations, one panel per component."""
    names = list(stations) if stations is not None else pick_stations(records)
    distance = records.distance_km()
    nyquist = 0.5 / records.dt_s
    lowest = max(0.05, 4.0 / (records.n_time * records.dt_s))  # a few frequency samples per band
    bands = np.geomspace(lowest, nyquist, 60)
    centres = np.sqrt(bands[1:] * bands[:-1])
    figure = Figure(figsize=(13.0, 4.5), layout="constrained")
    panels = figure.subplots(1, len(records.components), sharey=True, squeeze=False)[0]
    colours = [f"C{k % 10}" for k in range(len(names))]
    for c, component in enumerate(records.components):
        axes = panels[c]
        for name, colour in zip(names, colours):
            k = records.stations.index(name)
            spectrum = _smoothed_amplitude(records.acceleration[c, k], records.dt_s, bands)
            label = name if np.isnan(distance[k]) else f"{name} ({distance[k]:.0f} km)"
            filled = ~np.isnan(spectrum)  # the narrowest low bands may hold no frequency
            axes.loglog(centres[filled], spectrum[filled], color=colour, linewidth=1.2, label=label)
        axes.set_title(component)
        axes.set_xlabel("frequency (Hz)")
        axes.grid(True, which="both", linewidth=0.3, alpha=0.5)
        readable_axes(axes)
    panels[0].set_ylabel("Fourier amplitude of acceleration (cm/s)")
    figure_legend(figure, panels[:1])
    figure.suptitle("Fourier spectra" + (f" — {_title(records)}" if _title(records) else ""))
    return figure


def psa_distance(records: Records) -> Figure:
    """PGA and 5 %-damped PSA against distance: geometric mean of the two horizontals."""
    distance = records.distance_km()
    horizontal = [c for c, name in enumerate(records.components) if name != "vertical"]
    periods = np.array(PSA_DISTANCE_PERIODS_S)
    spectra = records.psa(periods)
    peak = records.pga()
    measures = [("PGA", peak)] + [(f"PSA {p:g} s", spectra[..., k]) for k, p in enumerate(periods)]
    figure = Figure(figsize=(4.0 * len(measures), 4.2), layout="constrained")
    panels = figure.subplots(1, len(measures), squeeze=False)[0]
    x = distance if not np.isnan(distance).all() else np.arange(1, len(distance) + 1)
    for axes, (label, values) in zip(panels, measures):
        mean = np.exp(np.mean(np.log(np.maximum(values[horizontal], 1e-30)), axis=0))
        axes.loglog(
            x,
            mean / CM_S2_PER_G,
            marker="o",
            linestyle="none",
            color="tab:red",
            markeredgecolor="black",
            label="horizontal (geometric mean)",
        )
        if "vertical" in records.components:
            vertical = values[records.components.index("vertical")]
            axes.loglog(
                x,
                vertical / CM_S2_PER_G,
                marker="s",
                linestyle="none",
                color="tab:gray",
                markersize=4,
                label="vertical",
            )
        axes.set_title(label)
        axes.set_xlabel("Rrup (km)" if x is distance else "station number")
        axes.grid(True, which="both", linewidth=0.3, alpha=0.5)
        readable_axes(axes)
    panels[0].set_ylabel("acceleration (g)")
    figure_legend(figure, panels[:1])
    figure.suptitle(
        "Peak and 5 %-damped spectral acceleration"
        + (f" — {_title(records)}" if _title(records) else "")
    )
    return figure


def save_figures(
    records: Records,
    folder: str | os.PathLike[str],
    *,
    stations: Sequence[str] | None = None,
    dpi: int = 120,
) -> list[Path]:
    """Write ``map.png``, ``accelerograms.png``, ``spectra.png`` and ``psa_distance.png``.

    Parameters
    ----------
    records : Records
    folder : str or path-like
        Output folder, created if missing.
    stations : sequence of str, optional
        Stations for the accelerograms and spectra (default: four spread over distance).
    dpi : int, optional
        Resolution of the PNG files.

    Returns
    -------
    list of pathlib.Path
        The files written.
    """
    target = Path(folder)
    target.mkdir(parents=True, exist_ok=True)
    figures = {
        "map.png": fault_map(records),
        "accelerograms.png": accelerograms(records, stations),
        "spectra.png": fourier_spectra(records, stations),
        "psa_distance.png": psa_distance(records),
    }
    return write_figures(figures, target, dpi)

    return write_figures(figures, target, dpi)


def band_spectra(
    high: Records,
    low: Records,
    broad: Records,
    crossover_hz: float,
    stations: Sequence[str] | None = None,
) -> Figure:
    """Fourier spectra of the high-frequency, low-frequency and broadband records of a few
    stations (the horizontal components' quadratic mean), with the crossover marked."""
    names = list(stations) if stations is not None else pick_stations(broad, 3)
    distance = broad.distance_km()
    nyquist = 0.5 / broad.dt_s
    lowest = max(0.02, 4.0 / (broad.n_time * broad.dt_s))
    bands = np.geomspace(lowest, nyquist, 70)
    centres = np.sqrt(bands[1:] * bands[:-1])
    figure = Figure(figsize=(4.4 * len(names), 4.5), layout="constrained")
    panels = figure.subplots(1, len(names), sharey=True, squeeze=False)[0]
    parts = (
        (high, "high frequencies", "C0"),
        (low, "low frequencies", "C1"),
        (broad, "broadband", "k"),
    )
    for axes, name in zip(panels, names):
        for records, label, colour in parts:
            k = records.stations.index(name)
            spectra = [
                _smoothed_amplitude(records.acceleration[c, k], records.dt_s, bands)
                for c in range(min(2, len(records.components)))
            ]
            spectrum = np.sqrt(np.mean(np.square(spectra), axis=0))
            filled = ~np.isnan(spectrum) & (spectrum > 0)
            axes.loglog(
                centres[filled],
                spectrum[filled],
                color=colour,
                linewidth=1.6 if records is broad else 1.0,
                label=label,
            )
        axes.axvline(crossover_hz, color="0.4", linestyle="--", linewidth=1.0)
        axes.text(
            crossover_hz,
            0.02,
            f" crossover {crossover_hz:g} Hz",
            rotation=90,
            transform=axes.get_xaxis_transform(),
            fontsize=8,
            color="0.3",
        )
        where = (
            ""
            if np.isnan(distance[broad.stations.index(name)])
            else (f" ({distance[broad.stations.index(name)]:.0f} km)")
        )
        axes.set_title(name + where)
        axes.set_xlabel("frequency (Hz)")
        axes.grid(True, which="both", linewidth=0.3, alpha=0.5)
        readable_axes(axes)
    panels[0].set_ylabel("Fourier amplitude of horizontal acceleration (cm/s)")
    figure_legend(figure, panels[:1])
    figure.suptitle(
        "Low, high and broadband spectra" + (f" — {_title(broad)}" if _title(broad) else "")
    )
    return figure
