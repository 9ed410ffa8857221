"""``varnett plot``: the pictures of saved records or of a fields file."""

from __future__ import annotations

import argparse
from pathlib import Path
from types import ModuleType
from typing import Any

from ..io.formats import FIELDS_FORMATS
from ..records import Records
from .common import (
    UserError,
    guard,
    needs_extra,
    plot_module,
    refuse_non_finite,
    refuse_unknown_stations,
    report_written,
    station_names,
)

#: Suffixes of the fields files ``varnett map`` writes.
FIELDS_SUFFIXES = tuple(suffix for f in FIELDS_FORMATS for suffix in f.suffixes)


def add_parser(commands: argparse._SubParsersAction) -> None:
    parser = commands.add_parser(
        "plot",
        help="draw the pictures of saved records or of a fields file",
        description="Draw map.png (fault slip and stations), accelerograms.png, spectra.png "
        "(Fourier amplitude) and psa_distance.png (PGA and PSA against distance) "
        "from a records file; from a fields file (.nc, .zarr), map_<measure>.png for every "
        "measure (logarithmic colours in g, the fault and epicentre, a km scale) and "
        "fields_distance.png (each measure against Rrup, with the medians of ground-motion "
        "models when pygmm is installed). Needs matplotlib (pip install 'varnett[plot]').",
    )
    parser.add_argument(
        "result",
        type=Path,
        metavar="RESULT",
        help="records file written by varnett run or varnett demo, or fields file written "
        "by varnett map",
    )
    parser.add_argument(
        "--out",
        type=Path,
        default=None,
        metavar="DIR",
        help="folder for the pictures (default: the folder of RESULT)",
    )
    parser.add_argument(
        "--stations",
        type=station_names,
        default=None,
        metavar="NAMES",
        help="comma-separated stations for the accelerograms and spectra "
        "(default: four spread from the nearest to the farthest)",
    )
    parser.set_defaults(handler=handle)


def handle(args: argparse.Namespace) -> int:
    plot = plot_module()
    if args.result.suffix.lower() in FIELDS_SUFFIXES:
        return _plot_fields(plot, args)
    records = guard(str(args.result), lambda: Records.load(args.result))
    if not len(records.stations) or not records.n_time:
        raise UserError(f"{args.result}: no samples to draw (the records are empty)")
    refuse_non_finite(records, str(args.result))
    refuse_unknown_stations(records, args.stations, args.result)
    folder = args.out if args.out is not None else args.result.parent
    report_written(
        guard(str(folder), lambda: plot.save_figures(records, folder, stations=args.stations))
    )
    return 0


def _plot_fields(plot: ModuleType, args: argparse.Namespace) -> int:
    def read() -> Any:  # an xarray Dataset
        from ..io.fields import read_fields

        return guard(str(args.result), lambda: read_fields(args.result), values=True)

    dataset = needs_extra(read)
    if not dataset.sizes["site"] or not dataset.data_vars:
        raise UserError(f"{args.result}: no sites or no measures to draw")
    folder = args.out if args.out is not None else args.result.parent
    comparison = guard(str(args.result), lambda: plot.fields_comparison(dataset), values=True)
    report_written(
        guard(str(folder), lambda: plot.save_fields_figures(dataset, folder, comparison=comparison))
    )
    return 0
