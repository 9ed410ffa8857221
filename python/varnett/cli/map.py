"""``varnett map``: intensity fields of a scenario at a grid or a table of sites."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import TYPE_CHECKING

from .. import maps
from ..io.fields import fields_kind, write_hazard_csv, xarray_module
from ..io.sites_csv import read_sites
from ..measures.field_measures import FieldMeasures, parse_measures
from ..simulation import default_workers
from .common import (
    RUPTURE_NAMES,
    UsageError,
    UserError,
    add_band_options,
    add_source_arguments,
    check_band_options,
    check_outputs,
    crossover_hz,
    guard,
    needs_extra,
    positive_int,
    rupture_input_paths,
    source_inputs,
)

if TYPE_CHECKING:
    from distributed import Client


def _field_measures(text: str) -> FieldMeasures:
    try:
        return parse_measures(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def add_parser(commands: argparse._SubParsersAction) -> None:
    parser = commands.add_parser(
        "map",
        help="intensity fields of a scenario at many sites",
        description="Simulate a scenario (or a rupture model, --rupture) at a grid or a table "
        "of sites in batches, keep only the intensity measures of each site (PGA, PGV, SA(T) of the horizontals combined as "
        "RotD50, RotD100 or GeoMean) and write them as an xarray Dataset to netCDF (.nc) or "
        "zarr (.zarr), optionally also as a hazard-tool CSV (accelerations in g). A zarr run "
        "that is stopped resumes from the batches it wrote. Needs the maps extra "
        "(pip install 'varnett[maps]').",
    )
    add_source_arguments(
        parser,
        "scenario file (TOML); or give --rupture",
        f"map this rupture model ({RUPTURE_NAMES}) instead of a scenario file, as "
        "varnett run --rupture simulates it (in the low band with an SRF file's slip-rate "
        "functions)",
    )
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument(
        "--grid",
        metavar="LON0,LON1,LAT0,LAT1,SPACING_KM",
        help="a regular grid of sites between these bounds, SPACING_KM apart (write "
        "--grid=-118.5,-117,33.5,34.5,2 when LON0 is negative)",
    )
    where.add_argument(
        "--sites",
        type=Path,
        metavar="FILE",
        help="sites CSV: site_id (or name, station), lon (or longitude_deg), lat (or "
        "latitude_deg) and optionally vs30, kappa_s, q_frequency_exponent, seed",
    )
    parser.add_argument(
        "--site-terms",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="scale each site's records from the Vs30 of the crust to the site's vs30 by the "
        "BSSA14 site terms (as varnett merge --site-terms does) before measuring them; default: "
        "on when the sites file has a vs30 column",
    )
    parser.add_argument(
        "--measures",
        type=_field_measures,
        default=_field_measures(""),
        metavar="LIST",
        help="comma-separated measures and conventions, e.g. PGA,PGV,SA(0.2),SA(1.0),RotD50 "
        "(default PGA,PGV,SA(0.3),SA(1.0),SA(3.0) as RotD50)",
    )
    parser.add_argument(
        "--out",
        type=Path,
        required=True,
        metavar="FIELDS",
        help="fields file: FIELDS.nc (netCDF) or FIELDS.zarr (zarr store)",
    )
    parser.add_argument(
        "--hazard-csv",
        type=Path,
        default=None,
        metavar="FILE",
        help="also write one row per site and realisation with one column per measure in g",
    )
    run_on = parser.add_mutually_exclusive_group()
    run_on.add_argument(
        "--workers",
        type=positive_int,
        default=None,
        metavar="N",
        help=f"threads on this machine (default: the CPUs available, {default_workers()} here)",
    )
    run_on.add_argument(
        "--scheduler",
        default=None,
        metavar="ADDRESS",
        help="run the batches on this dask.distributed scheduler (needs varnett[dask])",
    )
    parser.add_argument(
        "--batch-size",
        type=positive_int,
        default=None,
        metavar="N",
        help=f"sites per batch (default: at most {maps.DEFAULT_BATCH_SIZE}); results do not "
        "depend on it",
    )
    parser.add_argument(
        "--realizations",
        type=positive_int,
        default=1,
        metavar="N",
        help="independent records per site (default 1)",
    )
    add_band_options(parser)
    parser.add_argument("--quiet", action="store_true", help="no progress bar")
    parser.set_defaults(handler=handle)


def handle(args: argparse.Namespace) -> int:
    if (args.scenario is None) == (args.rupture is None):
        raise UsageError("give either a SCENARIO file or --rupture FILE")
    if args.rupture is None and (args.crust is not None or args.settings is not None):
        raise UsageError("--crust and --settings go with --rupture")
    needs_extra(xarray_module)
    try:
        fields_kind(args.out)
        grid = maps.parse_grid(args.grid) if args.grid is not None else None
    except ValueError as error:
        raise UserError(str(error)) from None
    check_band_options(args)
    inputs = rupture_input_paths(args) + ([args.sites] if args.sites is not None else [])
    store = args.out.suffix.lower() == ".zarr"
    if store and args.out.exists() and not (args.out / "zarr.json").is_file():
        raise UserError(f"{args.out}: exists and is not a zarr store; it would be replaced")
    # A zarr store and its partial store are folders that a run replaces or resumes.
    partial = args.out.with_name(args.out.name + ".partial")
    check_outputs(
        inputs,
        [
            ("--out", None if args.out.is_dir() else args.out, "a fields file"),
            ("--out", partial if store and not partial.is_dir() else None, "a fields file"),
            ("--hazard-csv", args.hazard_csv, "a CSV file"),
        ],
    )
    scenario, scenario_name, slip_rates = source_inputs(args)
    if grid is not None:
        sites = maps.grid_sites(*grid)
        source = f"grid {args.grid}"
    else:
        sites = guard(str(args.sites), lambda: read_sites(args.sites), values=True)
        source = f"sites file {args.sites.name}"
    if args.site_terms and sites.vs30_m_s is None:
        if args.sites is None:
            raise UserError("--site-terms scales to each site's Vs30, which a grid has not")
        raise UserError(f"{args.sites}: --site-terms scales to each site's Vs30: no vs30 column")
    guard(scenario_name, scenario.to_simulator, values=True)
    client = _client(args.scheduler) if args.scheduler is not None else None
    try:
        dataset = guard(
            str(args.out),
            lambda: maps.map_fields(
                scenario,
                sites,
                measures=args.measures,
                realizations=args.realizations,
                workers=args.workers,
                batch_size=args.batch_size,
                client=client,
                out=args.out,
                progress=not args.quiet,
                source=source,
                band=args.band,
                fmax_hz=args.fmax_hz,
                crossover_hz=crossover_hz(args),
                slip_rates=slip_rates,
                site_terms=args.site_terms,
            ),
            values=True,
        )
    finally:
        if client is not None:
            client.close()
    if args.hazard_csv is not None:
        guard(str(args.hazard_csv), lambda: write_hazard_csv(dataset, args.hazard_csv))
    if not args.quiet:
        sys.stdout.write(
            f"{len(sites)} sites x {args.realizations} realisations of "
            f"{', '.join(args.measures.names)} written to {args.out}\n"
        )
    return 0


def _client(address: str) -> Client:
    """A client of the dask.distributed scheduler at ``address``."""
    try:
        from distributed import Client
    except ImportError:
        raise UserError("--scheduler needs dask.distributed: pip install 'varnett[dask]'")
    return guard(address, lambda: Client(address, timeout="30s"))
