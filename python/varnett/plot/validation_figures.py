"""Pictures of the validation suite: every case's residual against period at 10-70 km, with the
models' spread, and the stations' residuals against distance at a few periods."""

from __future__ import annotations

import os
from collections.abc import Sequence
from pathlib import Path

import numpy as np

from .. import validation
from ..validation import CaseResult
from ._shared import MODEL_COLOURS, Figure, figure_legend, readable_axes, write_figures

__all__ = ["save_validation_figures", "validation_distance", "validation_period"]

#: Periods of the residuals drawn against distance, s (0: PGA).
DISTANCE_PERIODS_S = (0.0, 0.5, 2.0, 5.0)


def _colour(k: int) -> str:
    return MODEL_COLOURS[k % len(MODEL_COLOURS)]


def validation_period(results: Sequence[CaseResult]) -> Figure:
    """Each case's mean residual at 10-70 km against period (PGA at the left edge), beside the
    goal of ±0.3 and the models' mean total sigma as a band; one panel per crust, a colour per
    magnitude, solid for strike-slip and dashed for reverse faults."""
    crusts = list(dict.fromkeys(r.case.crust for r in results))
    figure = Figure(figsize=(6.0 * len(crusts), 4.8), layout="constrained")
    panels = np.atleast_1d(figure.subplots(1, len(crusts), sharey=True))
    low, high, _ = validation.BINS[1]
    magnitudes = sorted({r.case.mw for r in results})
    spectral = validation.PERIODS_S > 0
    x = np.where(spectral, validation.PERIODS_S, validation.PERIODS_S[spectral].min() * 0.5)
    for axes, crust in zip(panels, crusts):
        mine = [r for r in results if r.case.crust == crust]
        sigma = np.mean([r.ln_sigma.mean(axis=0) for r in mine], axis=0)
        axes.fill_between(x, -sigma, sigma, color="0.9", label="± model σ (mean)")
        for goal in (-0.3, 0.3):
            axes.axhline(goal, color="0.5", linestyle="--", linewidth=0.8)
        axes.axhline(0.0, color="black", linewidth=0.8)
        for result in mine:
            chosen = (result.rrup_km >= low) & (result.rrup_km < high)
            mean = result.median[chosen].mean(axis=0)
            style = "-" if result.case.mechanism == "strike-slip" else "--"
            axes.plot(
                x,
                mean,
                style,
                marker="o",
                markersize=3,
                color=_colour(magnitudes.index(result.case.mw)),
                label=f"Mw {result.case.mw:g} {result.case.mechanism}",
            )
        axes.set_xscale("log")
        axes.set_xlabel("period (s; PGA at the left)")
        axes.set_title(f"{crust} crust, Rrup {low:g}-{high:g} km")
        readable_axes(axes)
    panels[0].set_ylabel("ln(simulated / model mean)")
    figure_legend(figure, list(panels))
    return figure


def validation_distance(results: Sequence[CaseResult]) -> Figure:
    """Every station's residual (median over realisations) against Rrup at a few periods, all
    cases together, with the goal of ±0.3."""
    figure = Figure(figsize=(10.0, 6.5), layout="constrained")
    panels = figure.subplots(2, 2, sharex=True, sharey=True).ravel()
    for axes, period in zip(panels, DISTANCE_PERIODS_S):
        p = int(np.argmin(np.abs(validation.PERIODS_S - period)))
        for k, result in enumerate(results):
            marker = "o" if result.case.mechanism == "strike-slip" else "^"
            axes.scatter(
                result.rrup_km,
                result.median[:, p],
                s=8,
                marker=marker,
                color=_colour(k),
                alpha=0.7,
                label=result.case.label,
            )
        for goal in (-0.3, 0.3):
            axes.axhline(goal, color="0.5", linestyle="--", linewidth=0.8)
        axes.axhline(0.0, color="black", linewidth=0.8)
        axes.set_xscale("log")
        axes.set_title("PGA" if period == 0 else f"PSA({period:g} s)")
        readable_axes(axes)
    for axes in panels[2:]:
        axes.set_xlabel("Rrup (km)")
    for axes in panels[::2]:
        axes.set_ylabel("ln residual")
    figure_legend(figure, [panels[0]])
    return figure


def save_validation_figures(
    results: Sequence[CaseResult], folder: str | os.PathLike[str], *, dpi: int = 120
) -> list[Path]:
    """Write ``validation_period.png`` and ``validation_distance.png``; returns the files."""
    target = Path(folder)
    target.mkdir(parents=True, exist_ok=True)
    figures = {
        "validation_period.png": validation_period(results),
        "validation_distance.png": validation_distance(results),
    }
    return write_figures(figures, target, dpi)
