"""``varnett validate``: the validation suite against the NGA-West2 models."""

from __future__ import annotations

import argparse
import sys
import time
from functools import partial
from pathlib import Path

from .. import validation
from ..io import write_text
from .common import UserError, guard, needs_extra, plot_module, positive_int, report_written


def add_parser(commands: argparse._SubParsersAction) -> None:
    parser = commands.add_parser(
        "validate",
        help="run the validation suite against the NGA-West2 ground-motion models",
        description="Simulate generated ruptures (Mw 5.5, 6.2, 6.6 and 7.0, strike-slip and "
        "reverse, in the default crust and a soft-rock crust of Vs30 760 m/s) in both bands "
        "on rings and a profile of stations, compare their RotD50 with the mean of ASK14, "
        "BSSA14, CB14 and CY14 (pygmm), and write the residual table, a summary and two "
        "pictures. Needs the gmm and plot extras. See docs/validation.md.",
    )
    parser.add_argument(
        "--out", type=Path, required=True, metavar="DIR", help="output folder, created if missing"
    )
    parser.add_argument(
        "--quick",
        action="store_true",
        help=f"{len(validation.QUICK_CASES)} cases of {validation.QUICK_REALIZATIONS} "
        "realisations instead of the whole suite",
    )
    parser.add_argument(
        "--realizations",
        type=positive_int,
        default=None,
        metavar="N",
        help=f"realisations per case (default {validation.REALIZATIONS}, "
        f"{validation.QUICK_REALIZATIONS} with --quick)",
    )
    parser.add_argument("--workers", type=positive_int, default=None, metavar="N", help="threads")
    parser.set_defaults(handler=handle)


def handle(args: argparse.Namespace) -> int:
    if args.out.exists() and not args.out.is_dir():
        raise UserError(f"{args.out}: is a file; --out takes the name of a folder")
    plot = plot_module()
    cases = validation.QUICK_CASES if args.quick else validation.CASES
    count = args.realizations or (
        validation.QUICK_REALIZATIONS if args.quick else validation.REALIZATIONS
    )
    results = []
    started = time.monotonic()
    for number, case in enumerate(cases, start=1):
        sys.stderr.write(f"validate: case {number} of {len(cases)}, {case.label}\n")
        results.append(needs_extra(partial(validation.run_case, case, count, workers=args.workers)))
    args.out.mkdir(parents=True, exist_ok=True)
    summary = validation.summary(results)
    table, text = args.out / "residuals.csv", args.out / "summary.txt"
    guard(str(table), lambda: write_text(table, validation.residual_table_csv(results)))
    guard(str(text), lambda: write_text(text, summary))
    pictures = guard(str(args.out), lambda: plot.save_validation_figures(results, args.out))
    sys.stdout.write(summary)
    sys.stdout.write(f"{len(cases)} cases in {time.monotonic() - started:.0f} s\n")
    report_written([table, text, *pictures])
    return 0
