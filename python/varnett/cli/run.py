"""``varnett run``: a scenario file or a rupture model simulated at a station table."""

from __future__ import annotations

import argparse
import sys
from functools import partial
from pathlib import Path

from ..bands import simulate_ruptures
from ..io import read_stations, rupture_scenario, write_text
from ..io.srf import read_srf_recipe
from ..kinematics import make_rupture
from ..records import INTENSITY_MEASURES, Records
from ..rupture import SlipRates
from ..scenario import Scenario
from .common import (
    RUPTURE_NAMES,
    UsageError,
    UserError,
    add_band_options,
    add_compress_option,
    add_run_options,
    add_source_arguments,
    band_arguments,
    check_outputs,
    guard,
    positive_int,
    refuse_non_finite,
    rupture_input_paths,
    settings_and_crust,
    simulate_records,
    source_inputs,
)


def _measure_names(text: str) -> list[str]:
    names = [name.strip().lower().replace("-", "_") for name in text.split(",") if name.strip()]
    unknown = [n for n in names if n not in INTENSITY_MEASURES]
    if unknown or not names:
        raise argparse.ArgumentTypeError(
            f"unknown measure {unknown[0] if unknown else text!r}; choose among "
            f"{','.join(INTENSITY_MEASURES)}"
        )
    return names


def add_parser(commands: argparse._SubParsersAction) -> None:
    parser = commands.add_parser(
        "run",
        help="simulate a scenario file at a table of stations",
        description="Simulate the earthquake of a scenario file (TOML), or of a rupture model "
        "(SRF or FSP, --rupture), at the stations of a "
        "CSV table and save the three-component records (.npz). A summary table "
        "(station, distance to the rupture, PGA per component) goes to standard "
        "output, a progress bar to standard error.",
    )
    add_source_arguments(
        parser,
        "scenario file (TOML: settings, fault segments, velocity model); or give --rupture",
        f"simulate this rupture model ({RUPTURE_NAMES}) instead of a scenario file",
    )
    parser.add_argument(
        "--rupture-realizations",
        type=positive_int,
        default=None,
        metavar="N",
        help="simulate N ruptures of the earthquake of a --rupture file written by varnett "
        "rupture, made anew with seeds SEED, SEED + 1, ... (the file's seed first) in the "
        "run's crust; the records are named NAME#0, NAME#1, ... and the low band's tables are "
        "computed once",
    )
    parser.add_argument(
        "--stations",
        type=Path,
        required=True,
        metavar="FILE",
        help="station table (CSV with the columns name, latitude_deg, "
        "longitude_deg and optionally seed, kappa_s, q_frequency_exponent, vs30_m_s)",
    )
    parser.add_argument(
        "--out",
        type=Path,
        required=True,
        metavar="RESULT",
        help="where to save the records (.npz; read it with "
        "varnett.Records.load or draw it with varnett plot)",
    )
    parser.add_argument(
        "--intensity",
        type=Path,
        default=None,
        metavar="CSV",
        help="also write the intensity measures of every station and component, with the "
        "station coordinates and Rrup, Rjb, Rx, Ry0, to this CSV file",
    )
    parser.add_argument(
        "--eas",
        type=Path,
        default=None,
        metavar="CSV",
        help="also write the effective amplitude spectrum of every station (Konno-Ohmachi "
        "smoothed, b = 188.5, 100 points per decade) to this CSV file",
    )
    parser.add_argument(
        "--measures",
        type=_measure_names,
        default=list(INTENSITY_MEASURES),
        metavar="LIST",
        help="comma-separated measures of --intensity (default all: "
        f"{','.join(INTENSITY_MEASURES)})",
    )
    add_band_options(parser)
    add_compress_option(parser)
    add_run_options(parser)
    parser.set_defaults(handler=handle)


def handle(args: argparse.Namespace) -> int:
    if (args.scenario is None) == (args.rupture is None):
        raise UsageError("give either a SCENARIO file or --rupture FILE")
    if args.rupture is None and (args.crust is not None or args.settings is not None):
        raise UsageError("--crust and --settings go with --rupture")
    if args.rupture_realizations is not None and args.rupture is None:
        raise UsageError("--rupture-realizations goes with --rupture")
    if args.rupture_realizations is not None and args.realizations != 1:
        raise UsageError("give --realizations or --rupture-realizations, not both")
    check_outputs(
        [*rupture_input_paths(args), args.stations],
        [
            ("--out", args.out, "the records file"),
            ("--intensity", args.intensity, "a CSV file"),
            ("--eas", args.eas, "a CSV file"),
        ],
    )
    if args.rupture_realizations is not None:
        records = _rupture_realizations(args)
    else:
        scenario, scenario_name, slip_rates = source_inputs(args)
        stations = guard(str(args.stations), lambda: read_stations(args.stations), values=True)
        records = simulate_records(scenario, stations, args, scenario_name, slip_rates)
    # The tables are computed before anything is written, and the records file comes last: an
    # interrupted run leaves either nothing new or every output, never records without the
    # tables asked for beside them.
    tables = []
    if args.intensity is not None:
        tables.append((args.intensity, records.intensity_csv(measures=args.measures)))
    if args.eas is not None:
        tables.append((args.eas, records.eas_csv()))
    for path, text in tables:
        guard(str(path), partial(write_text, path, text))
    guard(str(args.out), lambda: records.save(args.out, compress=args.compress))
    if not args.quiet:
        sys.stdout.write(records.summary())
        sys.stdout.write(f"records written to {args.out}\n")
    refuse_non_finite(records, str(args.out))
    return 0


def _rupture_realizations(args: argparse.Namespace) -> Records:
    """The records of ``--rupture-realizations`` ruptures made anew from the recipe that
    ``varnett rupture`` wrote into the ``--rupture`` file."""
    recipe = guard(str(args.rupture), lambda: read_srf_recipe(args.rupture), values=True)
    if recipe is None:
        raise UserError(
            f"{args.rupture}: --rupture-realizations needs a rupture file written by varnett "
            "rupture (its recipe line is missing)"
        )
    settings, crust = settings_and_crust(args)
    first_seed = int(recipe.pop("seed", 0))

    def realization(r: int) -> tuple[Scenario, SlipRates | None]:
        rupture = make_rupture(**recipe, crust=crust, seed=first_seed + r)
        scenario, _ = rupture_scenario(rupture, settings=settings, crust=crust)
        return scenario, rupture.points

    ruptures = guard(
        str(args.rupture),
        lambda: [realization(r) for r in range(args.rupture_realizations)],
        values=True,
    )
    stations = guard(str(args.stations), lambda: read_stations(args.stations), values=True)
    options = band_arguments(args)
    return guard(
        str(args.rupture), lambda: simulate_ruptures(ruptures, stations, **options), values=True
    )
