"""``varnett demo``: the bundled scenario simulated, drawn, and merged with its low band."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from .. import demo
from ..bands import BROADBAND_FMAX_FACTOR, simulate
from .common import (
    UserError,
    add_run_options,
    guard,
    plot_module,
    positive_int,
    read_inputs,
    report_written,
)


def add_parser(commands: argparse._SubParsersAction) -> None:
    parser = commands.add_parser(
        "demo",
        help="simulate the bundled Mw 6.5 scenario and draw it",
        description="Simulate the bundled scenario (a Mw 6.5 reverse fault, 28 km x 11 km in "
        "about 1 km subfaults, a layered crust, twelve stations from 5 to 100 km) and "
        "write records.npz, summary.txt, intensity.csv and four pictures to the "
        "output folder.",
    )
    parser.add_argument(
        "--out",
        type=Path,
        default=Path("demo-output"),
        metavar="DIR",
        help="output folder, created if missing (default: demo-output)",
    )
    parser.add_argument(
        "--station-count",
        type=positive_int,
        default=None,
        metavar="N",
        help="simulate only the first N stations of the demo (a quick check)",
    )
    add_run_options(parser)
    parser.set_defaults(handler=handle)


def handle(args: argparse.Namespace) -> int:
    plot = plot_module()
    if args.out.exists() and not args.out.is_dir():
        raise UserError(f"{args.out}: is a file; --out takes the name of a folder")
    scenario, stations = read_inputs(demo.SCENARIO, demo.STATIONS)
    if args.station_count is not None:
        stations = stations[: args.station_count]
    records = guard(
        str(demo.SCENARIO),
        lambda: simulate(
            scenario,
            stations,
            workers=args.workers,
            batch_size=args.batch_size,
            progress=not args.quiet,
            realizations=args.realizations,
        ),
        values=True,
    )
    written = guard(str(args.out), lambda: demo.write_outputs(records, args.out, plot))
    low = guard(
        str(demo.SCENARIO),
        lambda: simulate(
            scenario,
            records.stations,
            band="low",
            fmax_hz=BROADBAND_FMAX_FACTOR * demo.CROSSOVER_HZ,
            workers=args.workers,
            progress=not args.quiet,
        ),
        values=True,
    )
    broad = records.merge(low, crossover_hz=demo.CROSSOVER_HZ)
    written += guard(
        str(args.out), lambda: demo.write_broadband(records, low, broad, args.out, plot)
    )
    if not args.quiet:
        sys.stdout.write(records.summary())
    report_written(written)
    return 0
