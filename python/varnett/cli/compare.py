"""``varnett compare``: saved records against the medians of ground-motion models."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from types import ModuleType

from ..io import write_text
from ..measures.gmm import DEFAULT_MODELS, MODELS
from ..records import Records
from .common import (
    UserError,
    check_outputs,
    guard,
    needs_extra,
    positive_float,
    refuse_non_finite,
    report_written,
)

#: The files ``varnett compare`` writes into its folder.
COMPARISON_FILES = (
    "residuals.csv",
    "residuals_period.png",
    "residuals_distance.png",
    "gmm_distance.png",
)


def _model_names(text: str) -> list[str]:
    names = [name.strip().upper() for name in text.split(",") if name.strip()]
    unknown = [n for n in names if n not in MODELS]
    if unknown or not names:
        raise argparse.ArgumentTypeError(
            f"unknown model {unknown[0] if unknown else text!r}; choose among {','.join(MODELS)}"
        )
    return names


def add_parser(commands: argparse._SubParsersAction) -> None:
    parser = commands.add_parser(
        "compare",
        help="compare saved records with ground-motion models",
        description="Compare the RotD50 (and PGA) of saved records with the medians of "
        "NGA-West2 ground-motion models through pygmm (pip install 'varnett[gmm]'): writes "
        "residuals.csv (ln(simulated/model) per station, measure and model) and the pictures "
        "residuals_period.png, residuals_distance.png and gmm_distance.png (these need "
        "matplotlib), and prints the mean residuals.",
    )
    parser.add_argument(
        "result",
        type=Path,
        metavar="RESULT",
        help="records file written by varnett run or varnett demo (it holds the scenario)",
    )
    parser.add_argument(
        "--gmm",
        type=_model_names,
        default=list(DEFAULT_MODELS),
        metavar="LIST",
        help=f"comma-separated models (default {','.join(DEFAULT_MODELS)})",
    )
    parser.add_argument(
        "--vs30",
        type=positive_float,
        default=None,
        metavar="V",
        help="Vs30 of the sites in m/s (default: that of the top 30 m of the scenario's crust)",
    )
    parser.add_argument(
        "--out",
        type=Path,
        default=None,
        metavar="DIR",
        help="folder for the table and pictures (default: the folder of RESULT)",
    )
    parser.set_defaults(handler=handle)


def handle(args: argparse.Namespace) -> int:
    folder = args.out if args.out is not None else args.result.parent
    check_outputs(
        [args.result], [("--out", folder / name, "a folder") for name in COMPARISON_FILES]
    )
    records = guard(str(args.result), lambda: Records.load(args.result))
    if records.scenario is None:
        raise UserError(f"{args.result}: the records hold no scenario to compare with")
    if not len(records.stations) or not records.n_time:
        raise UserError(f"{args.result}: no samples to compare (the records are empty)")
    refuse_non_finite(records, str(args.result))
    comparison = needs_extra(lambda: records.compare_gmm(args.gmm, vs30_m_s=args.vs30))
    plot: ModuleType | None
    try:
        from .. import plot
    except ImportError:
        plot = None
    table = folder / COMPARISON_FILES[0]
    guard(str(table), lambda: write_text(table, comparison.table_csv()))
    written = [table]
    if plot is not None:
        written += guard(str(folder), lambda: plot.save_comparison_figures(comparison, folder))
    sys.stdout.write(comparison.summary())
    report_written(written)
    if plot is None:
        sys.stdout.write("no pictures: they need matplotlib (pip install 'varnett[plot]')\n")
    return 0
