"""What every family of pictures shares: the matplotlib import, axes whose tick labels never run
together, legends and labels placed clear of each other, and writing PNG files."""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from pathlib import Path
from typing import cast

import numpy as np

from ..io.base import atomic_write

try:
    from matplotlib import rcParams
    from matplotlib.artist import Artist
    from matplotlib.axes import Axes
    from matplotlib.axis import Axis
    from matplotlib.backend_bases import RendererBase
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.font_manager import FontProperties
    from matplotlib.patheffects import withStroke
    from matplotlib.text import Text
    from matplotlib.ticker import FuncFormatter, Locator, MaxNLocator, NullFormatter
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError("plotting needs matplotlib: pip install 'varnett[plot]'") from error

__all__ = [
    "CM_S2_PER_G",
    "MODEL_COLOURS",
    "Axes",
    "Figure",
    "FuncFormatter",
    "Text",
    "figure_legend",
    "keep_apart",
    "place_labels",
    "readable_axes",
    "readable_axis",
    "tick_text",
    "withStroke",
    "write_figures",
]

#: Standard gravity, cm/s^2.
CM_S2_PER_G = 980.665
#: One colour per ground-motion model, in the order the models are given.
MODEL_COLOURS = ("tab:blue", "tab:orange", "tab:green", "tab:purple", "tab:brown", "tab:olive")

#: Width of a digit in DejaVu Sans, matplotlib's default font, in ems (0.636); rounded up so
#: that the estimate of a label's length never falls short.
_DIGIT_WIDTH_EM = 0.65
#: Height of a line of tick label text, in ems.
_LINE_HEIGHT_EM = 1.2
#: Blank space kept between neighbouring tick labels, in ems.
_LABEL_GAP_EM = 0.6
#: Mantissas of the logarithmic tick sets, densest first.
_LOG_MANTISSAS = (tuple(range(1, 10)), (1, 2, 3, 4, 5, 7), (1, 2, 3, 5), (1, 2, 5), (1, 3), (1,))
#: Every how many decades the sparsest sets put a tick, for axes spanning many decades.
_DECADE_STRIDES = (2, 3, 5, 10)


def tick_text(value: float) -> str:
    """A tick value in plain decimals, without exponent or rounding noise: 0.3, 20, 1000, and
    a typographic minus sign."""
    plain = np.format_float_positional(float(f"{value:.6g}") + 0.0, trim="-")  # no "-0"
    return str(plain).replace("-", "\u2212")


class ReadableLocator(Locator):
    """Major ticks chosen so that their labels never run together, on a logarithmic or a linear
    axis.

    Tick sets are tried from dense to sparse and the densest whose labels fit, measured at the
    axis's length and tick font when it is drawn, is kept. On a logarithmic axis the sets are
    every digit, 1-2-3-4-5-7, 1-2-3-5, 1-2-5 and 1-3 times a power of ten, each decade and
    every few decades; where that gives fewer than three ticks, evenly spaced round numbers are
    tried too (10, 12, 14 km), as on a linear axis.
    """

    def __init__(self, *, logarithmic: bool) -> None:
        self.logarithmic = logarithmic

    @property
    def _axis(self) -> Axis:
        # matplotlib puts the locator on an axis before it asks it for ticks.
        return cast(Axis, self.axis)

    def __call__(self) -> Sequence[float]:
        low, high = self._axis.get_view_interval()
        return self.tick_values(low, high)

    def tick_values(self, vmin: float, vmax: float) -> Sequence[float]:
        low, high = sorted((float(vmin), float(vmax)))
        if not (np.isfinite(low) and np.isfinite(high) and low < high):
            return []
        if self.logarithmic and low <= 0:
            return []
        best: list[float] = []
        if self.logarithmic:
            sets = (self._in_range(ticks, low, high) for ticks in _log_tick_sets(low, high))
            best = next((ticks for ticks in sets if self._fits(ticks, low, high)), [])
        if len(best) < 3:
            for bins in (10, 8, 6, 5, 4, 3, 2):
                steps = MaxNLocator(bins, steps=[1, 2, 2.5, 5, 10])
                even = self._in_range(steps.tick_values(low, high), low, high)
                if len(even) > len(best) and self._fits(even, low, high):
                    best = even
                    break
        middle = np.sqrt(low * high) if self.logarithmic else 0.5 * (low + high)
        return best or [float(f"{middle:.2g}")]

    def _in_range(self, ticks: Iterable[float], low: float, high: float) -> list[float]:
        slack = 1e-9 * (high - low)  # a tick at a rounded end of the range still belongs to it
        # Round steps across zero can leave it as 1e-17.
        inside = [
            0.0 if abs(t) < slack else float(t) for t in ticks if low - slack <= t <= high + slack
        ]
        return [t for t in inside if t > 0] if self.logarithmic else inside

    def _fits(self, ticks: Sequence[float], low: float, high: float) -> bool:
        """Whether neighbouring labels of the ticks leave a gap between them on this axis."""
        if len(ticks) < 2:
            return True
        axes = self._axis.axes
        box = axes.get_window_extent()
        horizontal = _axis_name(self._axis) == "x"
        length_px = box.width if horizontal else box.height
        em_px = _tick_font_points(self._axis) * axes.figure.dpi / 72.0
        values = np.asarray(ticks)
        if self.logarithmic:
            position = length_px * np.log(values / low) / np.log(high / low)
        else:
            position = length_px * (values - low) / (high - low)
        if horizontal:
            extent = np.array([len(tick_text(t)) * _DIGIT_WIDTH_EM * em_px for t in ticks])
        else:
            extent = np.full(len(ticks), _LINE_HEIGHT_EM * em_px)
        needed = 0.5 * (extent[1:] + extent[:-1]) + _LABEL_GAP_EM * em_px
        return bool(np.all(np.diff(position) >= needed))


def _axis_name(axis: Axis) -> str:
    return axis.axis_name  # type: ignore[attr-defined]  # set by XAxis and YAxis, not in the stub


def _tick_font_points(axis: Axis) -> float:
    key = f"{_axis_name(axis)}tick.labelsize"
    return float(FontProperties(size=rcParams[key]).get_size())  # type: ignore[index]  # the stub takes literal keys only


def _log_tick_sets(low: float, high: float) -> Iterable[list[float]]:
    first, last = int(np.floor(np.log10(low))), int(np.ceil(np.log10(high)))
    for mantissas in _LOG_MANTISSAS:
        yield [m * 10.0**k for k in range(first, last + 1) for m in mantissas]
    for stride in _DECADE_STRIDES:
        yield [10.0**k for k in range(first - first % stride, last + 1, stride)]


def readable_axes(axes: Axes) -> None:
    """Give both axes of ``axes`` tick labels that never collide (:func:`readable_axis`).

    Call it after the last plotting call: ``loglog`` and ``set_xscale`` reset the ticks.
    """
    readable_axis(axes.xaxis)
    readable_axis(axes.yaxis)


def readable_axis(axis: Axis) -> None:
    """Plain-number tick labels that never collide; on a logarithmic axis, minor ticks left
    unlabelled (matplotlib labels them on short ranges, where they run together)."""
    logarithmic = axis.get_scale() == "log"
    axis.set_major_locator(ReadableLocator(logarithmic=logarithmic))
    axis.set_major_formatter(FuncFormatter(lambda value, _: tick_text(value)))
    if logarithmic:
        axis.set_minor_formatter(NullFormatter())


def figure_legend(figure: Figure, panels: Sequence[Axes]) -> None:
    """One legend of the panels' labelled artists (each label once) in a row below them, where
    it covers no data and no tick label."""
    entries: dict[str, Artist] = {}
    for axes in panels:
        for handle, label in zip(*axes.get_legend_handles_labels()):
            entries.setdefault(label, handle)
    if entries:
        figure.legend(
            list(entries.values()),
            list(entries),
            loc="outside lower center",
            ncols=min(len(entries), 6),
            fontsize=8,
        )


def _laid_out(figure: Figure) -> RendererBase:
    """Lay the figure out as it will be drawn and return the renderer that measures it."""
    canvas = figure.canvas
    if not isinstance(canvas, FigureCanvasAgg):
        canvas = FigureCanvasAgg(figure)
    figure.draw_without_rendering()
    return canvas.get_renderer()


#: Where a point's label may go, in points from the point, in order of preference: above right,
#: above left, below right, below left, right, left.
_LABEL_OFFSETS_PT = ((4, 4), (-4, 4), (4, -4), (-4, -4), (6, 0), (-6, 0))


def place_labels(figure: Figure, axes: Axes, labels: Sequence[Text]) -> None:
    """Move each point label to the first of a few places beside its point where it stays inside
    the axes and clear of the labels already placed; remove the labels that fit nowhere.
    Earlier labels win."""
    if not labels:
        return
    renderer = _laid_out(figure)
    frame = axes.get_window_extent(renderer)
    taken: list = []
    for label in labels:
        for dx, dy in _LABEL_OFFSETS_PT:
            label.set_position((dx, dy))
            label.set_horizontalalignment("left" if dx >= 0 else "right")
            label.set_verticalalignment("bottom" if dy > 0 else "top" if dy < 0 else "center")
            box = label.get_window_extent(renderer).expanded(1.1, 1.2)
            inside = (
                frame.x0 <= box.x0
                and box.x1 <= frame.x1
                and frame.y0 <= box.y0
                and box.y1 <= frame.y1
            )
            if inside and not any(box.overlaps(other) for other in taken):
                taken.append(box)
                break
        else:
            label.remove()


def keep_apart(figure: Figure, texts: Sequence[Text]) -> None:
    """Remove each text that would overlap one kept before it (e.g. crowded contour labels)."""
    if not texts:
        return
    renderer = _laid_out(figure)
    kept: list = []
    for text in texts:
        box = text.get_window_extent(renderer)
        if any(box.overlaps(other) for other in kept):
            text.remove()
        else:
            kept.append(box)


def write_figures(figures: dict[str, Figure], folder: Path, dpi: int) -> list[Path]:
    """Write each figure as PNG under its file name in ``folder``, whole or not at all."""
    for name, figure in figures.items():
        with atomic_write(folder / name, binary=True) as stream:
            figure.savefig(stream, format="png", dpi=dpi)
    return [folder / name for name in figures]
