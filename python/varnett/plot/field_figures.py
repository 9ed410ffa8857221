"""Pictures of ground-motion fields (a map file of measures at many sites): a map per measure
and every measure against distance, with the ground-motion models' curves when compared."""

from __future__ import annotations

import os
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from ..io.scenario_toml import scenario_from_toml
from ..measures.distances import fault_distances, hypocentre, km_per_degree, subfault_corners
from ..measures.gmm import Comparison, compare
from ..scenario import Scenario
from ..stations import Stations
from ._shared import (
    CM_S2_PER_G,
    Axes,
    Figure,
    figure_legend,
    readable_axes,
    readable_axis,
    write_figures,
)
from .comparison_figures import model_curves

if TYPE_CHECKING:
    import xarray
    from matplotlib.collections import Collection

__all__ = [
    "COMPARED_SITES",
    "DRAWN_POINTS",
    "fields_comparison",
    "fields_distance",
    "fields_map",
    "save_fields_figures",
]

#: Sites of a fields file compared with ground-motion models in the distance plot: a sample
#: spread over the map keeps the models' cost small for maps of a million sites.
COMPARED_SITES = 200
#: Points drawn in a distance plot: beyond this a sample spread over the sites is drawn.
DRAWN_POINTS = 20_000


def _fields_scenario(dataset: xarray.Dataset) -> Scenario:
    return scenario_from_toml(str(dataset.attrs["scenario"]))


def _typical(dataset: xarray.Dataset, name: str, component: int = 0) -> np.ndarray:
    """The geometric mean over realisations of a measure, per site."""
    values = np.asarray(dataset[name].values[:, :, component], dtype=np.float64)
    with np.errstate(divide="ignore"):
        return np.exp(np.mean(np.log(values), axis=1))


def _in_g(dataset: xarray.Dataset, name: str, values: np.ndarray) -> tuple[np.ndarray, str]:
    if dataset[name].attrs.get("units") == "cm/s^2":
        return values / CM_S2_PER_G, "g"
    return values, str(dataset[name].attrs.get("units", ""))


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


def fields_map(dataset: xarray.Dataset, name: str, component: int = 0) -> Figure:
    """A map of one measure: logarithmic colours (g for accelerations), fault, epicentre, km
    scale, and the aspect of a local map (a degree of longitude shortened by cos(latitude)).

    With several realisations the colours show their geometric mean.
    """
    from matplotlib.colors import LogNorm

    scenario = _fields_scenario(dataset)
    lon = np.asarray(dataset["lon"].values, dtype=np.float64)
    lat = np.asarray(dataset["lat"].values, dtype=np.float64)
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
    image: Collection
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
    components = [str(c) for c in dataset["component"].values]
    label = f"{name} {components[component]} ({units})"
    readable_axis(figure.colorbar(image, ax=axes, label=label, shrink=0.8).long_axis)
    _fault_on_map(axes, scenario)
    mean_latitude = float(np.mean(lat)) if lat.size else 0.0
    axes.set_aspect(1.0 / np.cos(np.radians(mean_latitude)), adjustable="datalim")
    axes.set_xlabel("longitude (degrees)")
    axes.set_ylabel("latitude (degrees)")
    readable_axes(axes)
    figure_legend(figure, [axes])
    _km_scale(axes, mean_latitude)
    realizations = int(dataset.sizes["realization"])
    over = f", geometric mean of {realizations} realisations" if realizations > 1 else ""
    figure.suptitle(
        f"{name} {components[component]}{over}\n{scenario.name or 'scenario'} "
        f"(Mw {scenario.moment_magnitude():.2f}), {lon.size} sites"
    )
    return figure


def fields_comparison(dataset: xarray.Dataset, sites: int = COMPARED_SITES) -> Comparison | None:
    """The RotD50 PGA and SA of a sample of the sites compared with ground-motion models.

    Returns None without pygmm, without RotD50 or without an acceleration measure.
    """
    components = [str(c) for c in dataset["component"].values]
    names = [n for n in dataset.data_vars if str(n) == "PGA" or str(n).startswith("SA(")]
    if "RotD50" not in components or not names:
        return None
    scenario = _fields_scenario(dataset)
    n = int(dataset.sizes["site"])
    picks = np.unique(np.linspace(0, n - 1, min(sites, n)).round().astype(int))
    stations = Stations(
        name=tuple(str(s) for s in dataset["site_id"].values[picks]),
        latitude_deg=dataset["lat"].values[picks],
        longitude_deg=dataset["lon"].values[picks],
    )
    c = components.index("RotD50")
    simulated = np.stack([_typical(dataset, str(m), c)[picks] for m in names], axis=-1)
    periods = [0.0 if m == "PGA" else float(str(m)[3:-1]) for m in names]
    try:
        return compare(scenario, stations, simulated, periods)
    except ImportError:
        return None


def fields_distance(dataset: xarray.Dataset, comparison: Comparison | None = None) -> Figure:
    """Each measure against Rrup, with each model's median and ± one sigma along the footwall
    profile when compared."""
    scenario = _fields_scenario(dataset)
    names = [str(n) for n in dataset.data_vars]
    n = int(dataset.sizes["site"])
    picks = np.unique(np.linspace(0, n - 1, min(DRAWN_POINTS, n)).round().astype(int))
    lat = np.asarray(dataset["lat"].values, dtype=np.float64)[picks]
    lon = np.asarray(dataset["lon"].values, dtype=np.float64)[picks]
    rrup = fault_distances(scenario, lat, lon).rrup_km
    components = [str(c) for c in dataset["component"].values]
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
                model_curves(axes, comparison, int(match[0]))
        axes.set_title(name)
        axes.set_xlabel("Rrup (km)")
        axes.set_ylabel(f"{name} ({units})")
        axes.grid(True, which="both", linewidth=0.3, alpha=0.5)
        readable_axes(axes)
    figure_legend(figure, panels)
    figure.suptitle(
        f"Measures against distance\n{scenario.name or 'scenario'} "
        f"(Mw {scenario.moment_magnitude():.2f})"
        + (f", {picks.size} of {n} sites" if picks.size < n else "")
    )
    return figure


def save_fields_figures(
    dataset: xarray.Dataset,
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
        for name in dataset.data_vars
    }
    figures["fields_distance.png"] = fields_distance(dataset, comparison)
    return write_figures(figures, target, dpi)


def _file_name(measure: str) -> str:
    """``SA(0.2)`` as ``SA0.2``: a measure's name without characters awkward in file names."""
    return measure.replace("(", "").replace(")", "")
