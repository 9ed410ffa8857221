"""Pictures of a simulation: the fault and stations on a map, accelerograms, spectra, PSA.

Every function returns a ``matplotlib.figure.Figure`` built without ``pyplot``, so nothing here
touches a global backend or opens a window; :func:`save_figures` writes PNG files with the Agg
renderer. Needs the ``plot`` extra: ``pip install 'varnett[plot]'``.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from pathlib import Path

import numpy as np

from .io.base import atomic_write
from .io.scenario_toml import scenario_from_toml
from .measures.distances import fault_distances, hypocentre, km_per_degree, subfault_corners
from .measures.gmm import Comparison, compare
from .records import Records
from .scenario import Scenario, Segment
from .stations import Stations

try:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError("plotting needs matplotlib: pip install 'varnett[plot]'") from error

__all__ = [
    "accelerograms",
    "band_spectra",
    "comparison_psa_distance",
    "fault_map",
    "fields_comparison",
    "fields_distance",
    "fields_map",
    "fourier_spectra",
    "pick_stations",
    "psa_distance",
    "residuals_distance",
    "residuals_period",
    "save_comparison_figures",
    "save_fields_figures",
    "save_figures",
]

#: Periods whose PSA is drawn against distance, s.
PSA_DISTANCE_PERIODS_S = (0.2, 1.0, 3.0)
#: Measures of the comparison drawn against distance: PGA (0) and PSA at these periods, s.
COMPARISON_PERIODS_S = (0.0, 0.1, 0.3, 1.0, 3.0)
_MODEL_COLOURS = ("tab:blue", "tab:orange", "tab:green", "tab:purple", "tab:brown", "tab:olive")
_CM_S2_PER_G = 980.665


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


def _slip_in_fault_plane(axes: Axes, segment: Segment, number: int, peak: float) -> object:
    """One segment's slip in its own plane, with the hypocentre and rupture-time contours."""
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
    if rows > 1 and columns > 1 and np.ptp(segment.rupture_time_s) > 0:
        contours = axes.contour(
            along, down, segment.rupture_time_s, colors="deepskyblue", linewidths=0.8
        )
        axes.clabel(contours, fmt="%g s", fontsize=7)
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
    return image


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
        image = _slip_in_fault_plane(figure.add_subplot(grid[number - 1, 1]), segment, number, peak)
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
    axes.set_aspect(1.0 / np.cos(np.radians(mean_latitude)))
    axes.set_xlabel("longitude (degrees)")
    axes.set_ylabel("latitude (degrees)")
    axes.grid(True, linewidth=0.4, alpha=0.5)
    axes.legend(loc="best", fontsize=9)
    axes.set_title("stations and the slip seen from above (thick line: top edge)", fontsize=10)
    figure.suptitle(_title(records) or "stations")
    _keep_labels_that_fit(figure, axes, labels)
    return figure


#: Above this many stations, the station map draws smaller markers and labels.
MANY_STATIONS = 40


def _keep_labels_that_fit(figure: Figure, axes: Axes, labels: list) -> None:
    """Remove the labels that would overlap a label already kept or leave the axes.

    Labels are kept in the order given, so the first stations of the table win; the figure is
    laid out once first so that the labels are measured where they will be drawn.
    """
    if not labels:
        return
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    FigureCanvasAgg(figure)
    figure.draw_without_rendering()
    renderer = figure.canvas.get_renderer()
    frame = axes.get_window_extent(renderer)
    kept: list = []
    for label in labels:
        box = label.get_window_extent(renderer).expanded(1.15, 1.3)
        inside = (
            box.x0 >= frame.x0 and box.x1 <= frame.x1 and box.y0 >= frame.y0 and box.y1 <= frame.y1
        )
        if inside and not any(box.overlaps(other) for other in kept):
            kept.append(box)
        else:
            label.remove()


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
        limit = float(np.abs(trace).max(initial=0.0)) * 1.1 or 1.0
        for c, component in enumerate(records.components):
            axes = grid[row, c]
            axes.plot(time, trace[c], linewidth=0.6, color="black")
            axes.set_ylim(-limit, limit)
            peak = float(np.abs(trace[c]).max(initial=0.0))
            axes.text(
                0.99,
                0.95,
                f"PGA {peak:.1f} cm/s² ({peak / _CM_S2_PER_G:.3f} g)",
                transform=axes.transAxes,
                ha="right",
                va="top",
                fontsize=8,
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
    panels[0].set_ylabel("Fourier amplitude of acceleration (cm/s)")
    panels[0].legend(fontsize=8)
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
            mean / _CM_S2_PER_G,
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
                vertical / _CM_S2_PER_G,
                marker="s",
                linestyle="none",
                color="tab:gray",
                markersize=4,
                label="vertical",
            )
        axes.set_title(label)
        axes.set_xlabel("Rrup (km)" if x is distance else "station number")
        axes.grid(True, which="both", linewidth=0.3, alpha=0.5)
    panels[0].set_ylabel("acceleration (g)")
    panels[0].legend(fontsize=8)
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
    return _write_figures(figures, target, dpi)


def _comparison_title(comparison: Comparison) -> str:
    site = comparison.site
    return (
        f"Mw {comparison.rupture['mag']:.2f} {comparison.rupture['mechanism']}, "
        f"Vs30 {site['v_s30']:.0f} m/s"
    )


def _picked_periods(comparison: Comparison) -> list[int]:
    """Indices of :data:`COMPARISON_PERIODS_S` among the comparison's periods (nearest)."""
    periods = comparison.periods_s
    picks = []
    for wanted in COMPARISON_PERIODS_S:
        candidates = np.flatnonzero((periods == 0) if wanted == 0 else (periods > 0))
        if candidates.size == 0:
            continue
        if wanted == 0:
            picks.append(int(candidates[0]))
        else:
            near = candidates[np.argmin(np.abs(np.log(periods[candidates] / wanted)))]
            picks.append(int(near))
    return list(dict.fromkeys(picks))


def residuals_period(comparison: Comparison) -> Figure:
    """Mean ln residual ± its spread across stations against period, per model, with the
    models' mean sigma as a band around zero; PGA drawn at the left edge."""
    figure = Figure(figsize=(8.0, 4.8), layout="constrained")
    axes = figure.subplots()
    periods = comparison.periods_s
    spectral = periods > 0
    residual = comparison.residual
    sigma = comparison.ln_sigma[-1].mean(axis=0)
    x = periods[spectral]
    band = sigma[spectral]
    axes.fill_between(x, -band, band, color="0.88", label="± model σ (mean)")
    axes.axhline(0.0, color="black", linewidth=0.8)
    n_model = len(comparison.models)
    for m, model in enumerate(comparison.models):
        mean = residual[m].mean(axis=0)
        spread = residual[m].std(axis=0)
        last = m == n_model - 1
        colour = "black" if last else _MODEL_COLOURS[m % len(_MODEL_COLOURS)]
        shift = 1.0 + 0.02 * (m - (n_model - 1) / 2)
        axes.errorbar(
            x * shift,
            mean[spectral],
            yerr=spread[spectral],
            color=colour,
            marker="o",
            markersize=4 if not last else 6,
            linewidth=1.0 if not last else 2.0,
            capsize=2,
            label=f"{model}" + (" of models" if last else ""),
        )
        if (~spectral).any():
            k = int(np.flatnonzero(~spectral)[0])
            axes.errorbar(
                [x.min() * 0.6 * shift] if x.size else [0.005],
                [mean[k]],
                yerr=[spread[k]],
                color=colour,
                marker="s",
                capsize=2,
            )
    axes.set_xscale("log")
    axes.set_xlabel("period (s); squares: PGA")
    axes.set_ylabel("ln(simulated / model median)")
    axes.grid(True, which="both", linewidth=0.3, alpha=0.5)
    axes.legend(fontsize=8, ncols=2)
    axes.set_title(
        f"RotD50 residuals, mean ± spread over {len(comparison.stations)} stations — "
        + _comparison_title(comparison)
    )
    return figure


def residuals_distance(comparison: Comparison) -> Figure:
    """ln residuals against the models' mean, against Rrup, one panel per chosen period."""
    picks = _picked_periods(comparison)
    figure = Figure(figsize=(3.6 * max(len(picks), 1), 3.8), layout="constrained")
    panels = figure.subplots(1, max(len(picks), 1), squeeze=False, sharey=True)[0]
    residual = comparison.residual[-1]
    names = comparison.measure_names
    for axes, p in zip(panels, picks):
        sigma = comparison.ln_sigma[-1, :, p].mean()
        axes.axhspan(-sigma, sigma, color="0.88")
        axes.axhline(0.0, color="black", linewidth=0.8)
        axes.semilogx(
            comparison.rrup_km,
            residual[:, p],
            marker="o",
            linestyle="none",
            color="tab:red",
            markeredgecolor="black",
        )
        axes.set_title(names[p])
        axes.set_xlabel("Rrup (km)")
        axes.grid(True, which="both", linewidth=0.3, alpha=0.5)
    panels[0].set_ylabel("ln(simulated / mean of models)")
    figure.suptitle("Residuals against distance — " + _comparison_title(comparison))
    return figure


def comparison_psa_distance(comparison: Comparison) -> Figure:
    """Simulated RotD50 against Rrup with each model's median ± sigma, per chosen period."""
    picks = _picked_periods(comparison)
    figure = Figure(figsize=(3.8 * max(len(picks), 1), 4.2), layout="constrained")
    panels = figure.subplots(1, max(len(picks), 1), squeeze=False)[0]
    order = np.argsort(comparison.rrup_km, kind="stable")
    r = comparison.rrup_km[order]
    names = comparison.measure_names
    for axes, p in zip(panels, picks):
        for m, model in enumerate(comparison.models[:-1]):
            colour = _MODEL_COLOURS[m % len(_MODEL_COLOURS)]
            median = comparison.median_g[m, order, p]
            sigma = comparison.ln_sigma[m, order, p]
            axes.loglog(r, median, color=colour, linewidth=1.2, label=model)
            axes.fill_between(
                r, median * np.exp(-sigma), median * np.exp(sigma), color=colour, alpha=0.12
            )
        axes.loglog(
            comparison.rrup_km,
            comparison.simulated_g[:, p],
            marker="o",
            linestyle="none",
            color="tab:red",
            markeredgecolor="black",
            label="simulated RotD50",
        )
        axes.set_title(names[p])
        axes.set_xlabel("Rrup (km)")
        axes.grid(True, which="both", linewidth=0.3, alpha=0.5)
    panels[0].set_ylabel("acceleration (g)")
    panels[0].legend(fontsize=7)
    figure.suptitle("Simulated and model medians ± σ — " + _comparison_title(comparison))
    return figure


def _write_figures(figures: dict[str, Figure], folder: Path, dpi: int) -> list[Path]:
    """Write each figure as PNG under its file name in ``folder``, whole or not at all."""
    for name, figure in figures.items():
        with atomic_write(folder / name, binary=True) as stream:
            figure.savefig(stream, format="png", dpi=dpi)
    return [folder / name for name in figures]


def save_comparison_figures(
    comparison: Comparison, folder: str | os.PathLike[str], *, dpi: int = 120
) -> list[Path]:
    """Write ``residuals_period.png``, ``residuals_distance.png`` and ``gmm_distance.png``.

    Returns
    -------
    list of pathlib.Path
        The files written.
    """
    target = Path(folder)
    target.mkdir(parents=True, exist_ok=True)
    figures = {
        "residuals_period.png": residuals_period(comparison),
        "residuals_distance.png": residuals_distance(comparison),
        "gmm_distance.png": comparison_psa_distance(comparison),
    }
    return _write_figures(figures, target, dpi)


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
    panels[0].set_ylabel("Fourier amplitude of horizontal acceleration (cm/s)")
    panels[0].legend(fontsize=8)
    figure.suptitle(
        "Low, high and broadband spectra" + (f" — {_title(broad)}" if _title(broad) else "")
    )
    return figure


# --- ground-motion fields ----------------------------------------------------------------------

#: Sites of a fields file compared with ground-motion models in the distance plot: a sample
#: spread over the map keeps the models' cost small for maps of a million sites.
COMPARED_SITES = 200
#: Points drawn in a distance plot: beyond this a sample spread over the sites is drawn.
DRAWN_POINTS = 20_000


def _fields_scenario(dataset: object) -> Scenario:
    return scenario_from_toml(str(dataset.attrs["scenario"]))  # type: ignore[attr-defined]


def _typical(dataset: object, name: str, component: int = 0) -> np.ndarray:
    """The geometric mean over realisations of a measure, per site."""
    values = np.asarray(dataset[name].values[:, :, component], dtype=np.float64)  # type: ignore[index]
    with np.errstate(divide="ignore"):
        return np.exp(np.mean(np.log(values), axis=1))


def _in_g(dataset: object, name: str, values: np.ndarray) -> tuple[np.ndarray, str]:
    if dataset[name].attrs.get("units") == "cm/s^2":  # type: ignore[index]
        return values / _CM_S2_PER_G, "g"
    return values, str(dataset[name].attrs.get("units", ""))  # type: ignore[index]


def _grid_shape(lon: np.ndarray, lat: np.ndarray) -> tuple[int, int] | None:
    """``(n_lat, n_lon)`` when the sites are a grid written row by row, else None."""
    n_lon = int(np.argmax(lat != lat[0])) if np.any(lat != lat[0]) else lon.size
    if n_lon < 2 or lon.size % n_lon:
        return None
    n_lat = lon.size // n_lon
    if n_lat < 2:
        return None
    lon2, lat2 = lon.reshape(n_lat, n_lon), lat.reshape(n_lat, n_lon)
    if np.all(lon2 == lon2[:1]) and np.all(lat2 == lat2[:, :1]):
        return n_lat, n_lon
    return None


def _fault_on_map(axes: Axes, scenario: Scenario) -> None:
    """Each segment's surface projection (thin), its top edge (thick) and the epicentre."""
    for number, segment in enumerate(scenario.segments):
        lat, lon, _ = subfault_corners(segment)
        outline_lon = np.concatenate([lon[0], lon[1:, -1], lon[-1, ::-1], lon[::-1, 0]])
        outline_lat = np.concatenate([lat[0], lat[1:, -1], lat[-1, ::-1], lat[::-1, 0]])
        axes.plot(outline_lon, outline_lat, color="black", linewidth=0.6, alpha=0.7)
        axes.plot(
            lon[0],
            lat[0],
            color="black",
            linewidth=2.2,
            label="fault: top edge and surface projection" if number == 0 else None,
        )
    if scenario.segments:
        hyp_lat, hyp_lon, _ = hypocentre(scenario.segments[0])
        axes.plot(
            hyp_lon,
            hyp_lat,
            marker="*",
            markersize=15,
            color="gold",
            markeredgecolor="black",
            linestyle="none",
            label="epicentre",
        )


def _km_scale(axes: Axes, mean_latitude: float) -> None:
    """A scale bar of a round number of km, about a fifth of the map's width."""
    from mpl_toolkits.axes_grid1.anchored_artists import AnchoredSizeBar

    east_km, _ = km_per_degree(mean_latitude)
    left, right = axes.get_xlim()
    width_km = abs(right - left) * east_km
    target = width_km / 5.0
    length = max(v for v in (1, 2, 5, 10, 20, 50, 100, 200, 500, 1000) if v <= max(target, 1))
    axes.add_artist(
        AnchoredSizeBar(
            axes.transData,
            length / east_km,
            f"{length:g} km",
            "lower left",
            pad=0.5,
            sep=4,
            frameon=True,
            size_vertical=0,
        )
    )


def fields_map(dataset: object, name: str, component: int = 0) -> Figure:
    """A map of one measure: logarithmic colours (g for accelerations), fault, epicentre, km
    scale, and the aspect of a local map (a degree of longitude shortened by cos(latitude)).

    With several realisations the colours show their geometric mean.
    """
    from matplotlib.colors import LogNorm

    scenario = _fields_scenario(dataset)
    lon = np.asarray(dataset["lon"].values, dtype=np.float64)  # type: ignore[index]
    lat = np.asarray(dataset["lat"].values, dtype=np.float64)  # type: ignore[index]
    values, units = _in_g(dataset, name, _typical(dataset, name, component))
    positive = values[np.isfinite(values) & (values > 0)]
    low, high = (positive.min(), positive.max()) if positive.size else (1e-4, 1.0)
    if high <= low:
        low, high = low / 2, high * 2
    norm = LogNorm(vmin=low, vmax=high)
    shown = np.where(values > 0, values, np.nan)
    figure = Figure(figsize=(8.0, 7.0), layout="constrained")
    axes = figure.add_subplot()
    shape = _grid_shape(lon, lat)
    if shape is not None:
        image = axes.pcolormesh(
            lon.reshape(shape),
            lat.reshape(shape),
            shown.reshape(shape),
            norm=norm,
            cmap="viridis",
            shading="nearest",
        )
    else:
        size = float(np.clip(4000.0 / max(lon.size, 1), 2.0, 40.0))
        image = axes.scatter(lon, lat, c=shown, norm=norm, cmap="viridis", s=size, linewidths=0)
    components = [str(c) for c in dataset["component"].values]  # type: ignore[index]
    figure.colorbar(image, ax=axes, label=f"{name} {components[component]} ({units})", shrink=0.8)
    _fault_on_map(axes, scenario)
    mean_latitude = float(np.mean(lat)) if lat.size else 0.0
    axes.set_aspect(1.0 / np.cos(np.radians(mean_latitude)))
    axes.set_xlabel("longitude (degrees)")
    axes.set_ylabel("latitude (degrees)")
    axes.legend(loc="upper right", fontsize=8)
    _km_scale(axes, mean_latitude)
    realizations = int(dataset.sizes["realization"])  # type: ignore[attr-defined]
    over = f", geometric mean of {realizations} realisations" if realizations > 1 else ""
    figure.suptitle(
        f"{name} {components[component]}{over}\n{scenario.name or 'scenario'} "
        f"(Mw {scenario.moment_magnitude():.2f}), {lon.size} sites"
    )
    return figure


def fields_comparison(dataset: object, sites: int = COMPARED_SITES) -> Comparison | None:
    """The RotD50 PGA and SA of a sample of the sites compared with ground-motion models.

    Returns None without pygmm, without RotD50 or without an acceleration measure.
    """
    components = [str(c) for c in dataset["component"].values]  # type: ignore[index]
    names = [n for n in dataset.data_vars if str(n) == "PGA" or str(n).startswith("SA(")]  # type: ignore[attr-defined]
    if "RotD50" not in components or not names:
        return None
    scenario = _fields_scenario(dataset)
    n = int(dataset.sizes["site"])  # type: ignore[attr-defined]
    picks = np.unique(np.linspace(0, n - 1, min(sites, n)).round().astype(int))
    stations = Stations(
        name=tuple(str(s) for s in dataset["site_id"].values[picks]),  # type: ignore[index]
        latitude_deg=dataset["lat"].values[picks],  # type: ignore[index]
        longitude_deg=dataset["lon"].values[picks],  # type: ignore[index]
    )
    c = components.index("RotD50")
    simulated = np.stack([_typical(dataset, str(m), c)[picks] for m in names], axis=-1)
    periods = [0.0 if m == "PGA" else float(str(m)[3:-1]) for m in names]
    try:
        return compare(scenario, stations, simulated, periods)
    except ImportError:
        return None


def fields_distance(dataset: object, comparison: Comparison | None = None) -> Figure:
    """Each measure against Rrup, with each model's median and ± one sigma when compared."""
    scenario = _fields_scenario(dataset)
    names = [str(n) for n in dataset.data_vars]  # type: ignore[attr-defined]
    n = int(dataset.sizes["site"])  # type: ignore[attr-defined]
    picks = np.unique(np.linspace(0, n - 1, min(DRAWN_POINTS, n)).round().astype(int))
    lat = np.asarray(dataset["lat"].values, dtype=np.float64)[picks]  # type: ignore[index]
    lon = np.asarray(dataset["lon"].values, dtype=np.float64)[picks]  # type: ignore[index]
    rrup = fault_distances(scenario, lat, lon).rrup_km
    components = [str(c) for c in dataset["component"].values]  # type: ignore[index]
    figure = Figure(figsize=(3.8 * max(len(names), 1), 4.2), layout="constrained")
    panels = figure.subplots(1, max(len(names), 1), squeeze=False)[0]
    size = float(np.clip(3000.0 / max(picks.size, 1), 1.0, 25.0))
    for axes, name in zip(panels, names):
        values, units = _in_g(dataset, name, _typical(dataset, name)[picks])
        axes.loglog(
            rrup,
            values,
            marker="o",
            markersize=np.sqrt(size),
            linestyle="none",
            color="tab:red",
            alpha=0.6,
            label=f"simulated {components[0]}",
        )
        if comparison is not None and units == "g":
            period = 0.0 if name == "PGA" else float(name[3:-1])
            match = np.flatnonzero(np.isclose(comparison.periods_s, period))
            if match.size:
                p = int(match[0])
                order = np.argsort(comparison.rrup_km, kind="stable")
                r = comparison.rrup_km[order]
                for m, model in enumerate(comparison.models[:-1]):
                    colour = _MODEL_COLOURS[m % len(_MODEL_COLOURS)]
                    median = comparison.median_g[m, order, p]
                    sigma = comparison.ln_sigma[m, order, p]
                    axes.loglog(r, median, color=colour, linewidth=1.2, label=model)
                    axes.fill_between(
                        r,
                        median * np.exp(-sigma),
                        median * np.exp(sigma),
                        color=colour,
                        alpha=0.12,
                    )
        axes.set_title(name)
        axes.set_xlabel("Rrup (km)")
        axes.set_ylabel(f"{name} ({units})")
        axes.grid(True, which="both", linewidth=0.3, alpha=0.5)
    panels[0].legend(fontsize=7)
    figure.suptitle(
        f"Measures against distance\n{scenario.name or 'scenario'} "
        f"(Mw {scenario.moment_magnitude():.2f})"
        + (f", {picks.size} of {n} sites" if picks.size < n else "")
    )
    return figure


def save_fields_figures(
    dataset: object,
    folder: str | os.PathLike[str],
    *,
    comparison: Comparison | None = None,
    dpi: int = 120,
) -> list[Path]:
    """Write ``map_<measure>.png`` for every measure and ``fields_distance.png``.

    Returns
    -------
    list of pathlib.Path
        The files written.
    """
    target = Path(folder)
    target.mkdir(parents=True, exist_ok=True)
    figures = {
        f"map_{_file_name(str(name))}.png": fields_map(dataset, str(name))
        for name in dataset.data_vars  # type: ignore[attr-defined]
    }
    figures["fields_distance.png"] = fields_distance(dataset, comparison)
    return _write_figures(figures, target, dpi)


def _file_name(measure: str) -> str:
    """``SA(0.2)`` as ``SA0.2``: a measure's name without characters awkward in file names."""
    return measure.replace("(", "").replace(")", "")
