"""Pictures of a comparison with ground-motion models: residuals against period and distance,
and the simulated motions beside each model's median curve against distance."""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np

from ..measures.gmm import Comparison
from ._shared import (
    MODEL_COLOURS,
    Axes,
    Figure,
    FuncFormatter,
    figure_legend,
    readable_axes,
    tick_text,
    write_figures,
)

__all__ = [
    "COMPARISON_PERIODS_S",
    "comparison_psa_distance",
    "model_curves",
    "residuals_distance",
    "residuals_period",
    "save_comparison_figures",
]

#: Measures of the comparison drawn against distance: PGA (0) and PSA at these periods, s.
COMPARISON_PERIODS_S = (0.0, 0.1, 0.3, 1.0, 3.0)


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
    pga_x = x.min() * 0.6 if x.size else 0.005  # PGA drawn left of the shortest period
    band = sigma[spectral]
    axes.fill_between(x, -band, band, color="0.88", label="± model σ (mean)")
    axes.axhline(0.0, color="black", linewidth=0.8)
    n_model = len(comparison.models)
    for m, model in enumerate(comparison.models):
        mean = residual[m].mean(axis=0)
        spread = residual[m].std(axis=0)
        last = m == n_model - 1
        colour = "black" if last else MODEL_COLOURS[m % len(MODEL_COLOURS)]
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
                [pga_x * shift],
                [mean[k]],
                yerr=[spread[k]],
                color=colour,
                marker="s",
                capsize=2,
            )
    axes.set_xscale("log")
    readable_axes(axes)
    if (~spectral).any():
        # No period label where PGA stands, lest it read as PGA's period.
        shortest = float(x.min()) if x.size else np.inf
        axes.xaxis.set_major_formatter(
            FuncFormatter(lambda value, _: tick_text(value) if value >= shortest else "")
        )
        axes.annotate(
            "PGA",
            (pga_x, 0.0),
            xycoords=("data", "axes fraction"),
            xytext=(0, 3),
            textcoords="offset points",
            ha="center",
            va="bottom",
            fontsize=8,
        )
    axes.set_xlabel("period (s); squares: PGA")
    axes.set_ylabel("ln(simulated / model median)")
    axes.grid(True, which="both", linewidth=0.3, alpha=0.5)
    figure_legend(figure, [axes])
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
        readable_axes(axes)
    panels[0].set_ylabel("ln(simulated / mean of models)")
    figure.suptitle("Residuals against distance — " + _comparison_title(comparison))
    return figure


def model_curves(axes: Axes, comparison: Comparison, period: int) -> None:
    """Each model's median ± sigma against Rrup along the comparison's profile, one colour per
    model, on log-log axes."""
    profile = comparison.profile
    if profile is None:
        return
    for m, model in enumerate(comparison.models[:-1]):
        colour = MODEL_COLOURS[m % len(MODEL_COLOURS)]
        median = profile.median_g[m, :, period]
        sigma = profile.ln_sigma[m, :, period]
        axes.loglog(profile.rrup_km, median, color=colour, linewidth=1.4, label=model)
        axes.fill_between(
            profile.rrup_km,
            median * np.exp(-sigma),
            median * np.exp(sigma),
            color=colour,
            alpha=0.1,
            linewidth=0,
        )


def comparison_psa_distance(comparison: Comparison) -> Figure:
    """Simulated RotD50 against Rrup with each model's median ± sigma as curves of distance
    (footwall profile, :class:`varnett.measures.gmm.ModelProfile`), per chosen period."""
    picks = _picked_periods(comparison)
    figure = Figure(figsize=(3.8 * max(len(picks), 1), 4.4), layout="constrained")
    panels = figure.subplots(1, max(len(picks), 1), squeeze=False)[0]
    names = comparison.measure_names
    for axes, p in zip(panels, picks):
        model_curves(axes, comparison, p)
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
        readable_axes(axes)
    panels[0].set_ylabel("acceleration (g)")
    figure_legend(figure, panels)
    figure.suptitle(
        "Simulated RotD50 and model medians ± σ (curves: footwall profile) — "
        + _comparison_title(comparison)
    )
    return figure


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
    return write_figures(figures, target, dpi)
