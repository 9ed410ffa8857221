"""``varnett convert``: a rupture model (SRF or FSP) written as a scenario file."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from ..io import write_scenario
from .common import (
    RUPTURE_NAMES,
    add_crust_options,
    check_outputs,
    guard,
    rupture_input_paths,
    rupture_inputs,
)


def add_parser(commands: argparse._SubParsersAction) -> None:
    parser = commands.add_parser(
        "convert",
        help="write a rupture model (SRF or FSP) as a scenario file",
        description="Read a rupture model (SRF or FSP) with the settings and crust that "
        "varnett run --rupture would use and write it as a scenario file (TOML, grids in "
        "text files beside it), which simulates to the same records in every band: the "
        "slip-rate functions of an SRF file go to SCENARIO's stem + .slip_rates.npz beside it, "
        "named by the scenario file.",
    )
    parser.add_argument("rupture", type=Path, metavar="FILE", help=f"{RUPTURE_NAMES} file")
    parser.add_argument(
        "--out", type=Path, required=True, metavar="SCENARIO", help="scenario file to write"
    )
    parser.add_argument(
        "--inline", action="store_true", help="write the grids into the scenario file itself"
    )
    add_crust_options(parser)
    parser.set_defaults(handler=handle, scenario=None)


def handle(args: argparse.Namespace) -> int:
    rates_file = args.out.with_name(f"{args.out.stem}.slip_rates.npz")
    check_outputs(
        rupture_input_paths(args),
        [("--out", args.out, "the scenario file"), ("--out", rates_file, "a slip-rate file")],
    )
    scenario, _, slip_rates = rupture_inputs(args)
    guard(
        str(args.out),
        lambda: write_scenario(scenario, args.out, inline_grids=args.inline, slip_rates=slip_rates),
    )
    segments = len(scenario.segments)
    rates = "" if slip_rates is None else f", slip-rate functions in {rates_file.name}"
    sys.stdout.write(
        f"wrote {args.out}: {segments} segment{'s' if segments != 1 else ''}, "
        f"Mw {scenario.moment_magnitude():.2f}{rates}\n"
    )
    return 0
