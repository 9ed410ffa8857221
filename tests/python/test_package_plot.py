"""Pictures that read: rendered at a wide and at a tight scale, no tick labels run together, no
legend covers them, point labels stay clear of each other, and every text stays in the figure."""

from __future__ import annotations

import functools
import itertools

import numpy as np
import pytest
from package_helpers import small_scenario
from varnett import Records, Scenario, Stations, demo, map_fields, maps, read_scenario
from varnett.measures.distances import km_per_degree

pytest.importorskip("matplotlib")
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from varnett import plot
from varnett.plot._shared import readable_axes

#: Distances of the stations from the fault's reference point, km: the demo's spread of two
#: decades, and a tight cluster whose Rrup spans less than one.
SCALES = {"wide": np.geomspace(2.0, 150.0, 12), "tight": np.linspace(9.0, 14.0, 6)}


@functools.cache
def scenario_named(name: str) -> Scenario:
    """The demo's 28 km reverse fault, or the tests' small strike-slip one with a rough rupture
    front (random rupture times)."""
    return read_scenario(demo.SCENARIO) if name == "demo" else small_scenario()


def records_at(distances_km: np.ndarray, scenario: Scenario) -> Records:
    """Noise records of stations around a scenario's fault, weaker with distance."""
    segment = scenario.segments[0]
    azimuth = np.linspace(0.0, 2.0 * np.pi, distances_km.size, endpoint=False)
    east_km, north_km = km_per_degree(segment.latitude_deg)
    stations = Stations(
        name=tuple(f"ST{k:02d}" for k in range(distances_km.size)),
        latitude_deg=segment.latitude_deg + distances_km * np.cos(azimuth) / north_km,
        longitude_deg=segment.longitude_deg + distances_km * np.sin(azimuth) / east_km,
    )
    rng = np.random.default_rng(3)
    time = np.arange(1200) * 0.01
    envelope = np.exp(-(((time - 4.0) / 1.5) ** 2))
    amplitude = 300.0 / (1.0 + distances_km / 10.0)
    noise = rng.standard_normal((3, distances_km.size, time.size))
    acceleration = noise * envelope * amplitude[None, :, None]
    return Records(acceleration.astype(np.float32), 0.01, stations, scenario=scenario)


def collisions(figure: Figure) -> list[str]:
    """What a reader would stumble on: overlapping tick labels of one axis, a legend over a tick
    label, overlapping point labels, and text outside the figure."""
    FigureCanvasAgg(figure)
    figure.draw_without_rendering()
    renderer = figure.canvas.get_renderer()
    page = figure.bbox
    found = []
    ticks = []
    for number, axes in enumerate(figure.axes):
        for axis in (axes.xaxis, axes.yaxis):
            labels = [t for t in axis.get_ticklabels(which="both") if t.get_text()]
            boxes = [t.get_window_extent(renderer) for t in labels]
            ticks += boxes
            for (a, ta), (b, tb) in itertools.combinations(zip(boxes, labels), 2):
                if a.overlaps(b):
                    found.append(f"axes {number}: tick labels {ta.get_text()} and {tb.get_text()}")
        texts = [t for t in axes.texts if t.get_visible()]
        boxes = [t.get_window_extent(renderer) for t in texts]
        for (a, ta), (b, tb) in itertools.combinations(zip(boxes, texts), 2):
            if a.overlaps(b):
                found.append(f"axes {number}: labels {ta.get_text()!r} and {tb.get_text()!r}")
        words = [axes.xaxis.label, axes.yaxis.label, axes.title, *texts]
        for text in words:
            box = text.get_window_extent(renderer)
            if text.get_text() and not (page.x0 <= box.x0 and box.x1 <= page.x1 + 0.5):
                found.append(f"axes {number}: {text.get_text()!r} leaves the figure sideways")
            if text.get_text() and not (page.y0 <= box.y0 and box.y1 <= page.y1 + 0.5):
                found.append(f"axes {number}: {text.get_text()!r} leaves the figure")
    legends = [*figure.legends, *(a.get_legend() for a in figure.axes if a.get_legend())]
    for legend in legends:
        box = legend.get_window_extent(renderer)
        if any(box.overlaps(tick) for tick in ticks):
            found.append("a legend covers tick labels")
        if not (page.x0 <= box.x0 and box.x1 <= page.x1 and page.y0 <= box.y0 <= page.y1):
            found.append("a legend leaves the figure")
    return found


def record_figures(records: Records) -> dict[str, Figure]:
    return {
        "map": plot.fault_map(records),
        "accelerograms": plot.accelerograms(records),
        "spectra": plot.fourier_spectra(records),
        "psa_distance": plot.psa_distance(records),
        "band_spectra": plot.band_spectra(records, records, records, 1.0),
    }


def test_peak_labels_leave_the_traces_clear() -> None:
    # Records that grow to their peak at the last sample, right under the PGA label.
    ramp = np.linspace(0.0, 100.0, 400, dtype=np.float32)
    stations = Stations(name=("A", "B"), latitude_deg=[38.1, 38.3], longitude_deg=[22.0, 22.2])
    acceleration = np.broadcast_to(ramp, (3, 2, ramp.size)).copy()
    records = Records(acceleration, 0.01, stations, scenario=scenario_named("demo"))
    figure = plot.accelerograms(records)
    FigureCanvasAgg(figure)
    figure.draw_without_rendering()
    renderer = figure.canvas.get_renderer()
    for axes in figure.axes:
        label = axes.texts[0].get_window_extent(renderer)
        trace = axes.transData.transform(np.column_stack(axes.lines[0].get_data()))
        assert label.count_contains(trace) == 0, axes.texts[0].get_text()


@pytest.mark.parametrize("scenario", ["demo", "small"])
@pytest.mark.parametrize("scale", SCALES)
def test_record_figures_read(scale: str, scenario: str) -> None:
    records = records_at(SCALES[scale], scenario_named(scenario))
    for name, figure in record_figures(records).items():
        assert collisions(figure) == [], name


@pytest.mark.parametrize("scale", SCALES)
def test_comparison_figures_read(scale: str) -> None:
    pytest.importorskip("pygmm")
    records = records_at(SCALES[scale], scenario_named("demo"))
    comparison = records.compare_gmm(vs30_m_s=demo.COMPARISON_VS30_M_S)
    figures = {
        "residuals_period": plot.residuals_period(comparison),
        "residuals_distance": plot.residuals_distance(comparison),
        "gmm_distance": plot.comparison_psa_distance(comparison),
    }
    for name, figure in figures.items():
        assert collisions(figure) == [], name


def test_model_medians_are_drawn_as_curves_of_distance() -> None:
    pytest.importorskip("pygmm")
    records = records_at(SCALES["wide"], scenario_named("demo"))
    comparison = records.compare_gmm(["ASK14", "CY14"], vs30_m_s=demo.COMPARISON_VS30_M_S)
    figure = plot.comparison_psa_distance(comparison)
    for axes in figure.axes:
        curves = [line for line in axes.get_lines() if line.get_label() in ("ASK14", "CY14")]
        assert len(curves) == 2
        for line in curves:
            distance, median = line.get_data()
            # Stations at many azimuths joined in order of distance would zig-zag.
            assert np.all(np.diff(distance) > 0)
            assert np.all(np.diff(median) <= 0)


@pytest.mark.parametrize(
    "box",
    [(-117.8, -117.2, 35.45, 35.95, 5.0), (-117.56, -117.44, 35.66, 35.76, 2.0)],
    ids=["wide", "tight"],
)
def test_field_figures_read(box: tuple[float, ...]) -> None:
    pytest.importorskip("xarray")
    fields = map_fields(small_scenario(), maps.grid_sites(*box), measures=["PGA", "SA(1.0)"])
    comparison = plot.fields_comparison(fields)
    figures = {
        "map": plot.fields_map(fields, "PGA"),
        "distance": plot.fields_distance(fields, comparison),
    }
    for name, figure in figures.items():
        assert collisions(figure) == [], name


@pytest.mark.parametrize(
    ("low", "high"),
    [
        (0.5, 2.0),
        (10.0, 11.0),
        (10.0, 14.0),
        (9.0, 40.0),
        (3.0, 150.0),
        (0.01, 20000.0),
    ],
)
@pytest.mark.parametrize("width_in", [1.6, 6.0])
def test_log_axis_labels_fit_any_range(low: float, high: float, width_in: float) -> None:
    figure = Figure(figsize=(width_in, width_in), layout="constrained")
    axes = figure.subplots()
    axes.loglog([low, high], [low, high])
    axes.set_xlim(low, high)
    axes.set_ylim(low, high)
    readable_axes(axes)
    assert collisions(figure) == []
    for axis in (axes.xaxis, axes.yaxis):
        # A reader needs two numbers to read a logarithmic scale.
        shown = [t.get_text() for t in axis.get_ticklabels() if t.get_text()]
        assert len(shown) >= 2, shown
        assert not any("e" in text or "^" in text for text in shown), shown


def test_station_labels_move_aside_rather_than_vanish() -> None:
    # Two stations so close that their labels, both above right, would overlap.
    scenario = small_scenario()
    segment = scenario.segments[0]
    stations = Stations(
        name=("NEAR1", "NEAR2"),
        latitude_deg=np.array([segment.latitude_deg + 0.2, segment.latitude_deg + 0.2]),
        longitude_deg=np.array([segment.longitude_deg, segment.longitude_deg + 0.004]),
    )
    records = Records(np.zeros((3, 2, 8), np.float32), 0.01, stations, scenario=scenario)
    figure = plot.fault_map(records)
    shown = [t.get_text() for t in figure.axes[0].texts]
    assert sorted(shown) == ["NEAR1", "NEAR2"]
    assert collisions(figure) == []
