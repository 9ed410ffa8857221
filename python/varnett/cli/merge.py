"""``varnett merge``: records combined with a low-frequency simulation at a crossover."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from ..io import formats
from ..io.waveforms import UNITS
from .common import (
    add_compress_option,
    add_origin_time_option,
    check_outputs,
    guard,
    load_records,
    needs_extra,
    positive_float,
    positive_int,
)


def add_parser(commands: argparse._SubParsersAction) -> None:
    parser = commands.add_parser(
        "merge",
        help="combine records with a low-frequency simulation into broadband records",
        description="Low-pass the low-frequency records and high-pass the records of RESULT "
        "with matched zero-phase Butterworth filters that add up to one, on the time axis of "
        "RESULT (origin at 0), and save their sum as a records file. Low-frequency records, "
        "files or folders of exported files: "
        + "; ".join(f.description for f in formats.WAVEFORM_FORMATS)
        + "; acceleration or velocity, one trace per station and component, matched by "
        "station name (or by the codes of varnett export); StationXML among them gives the "
        "channels' orientation.",
    )
    parser.add_argument("result", type=Path, metavar="RESULT", help="records file (.npz)")
    parser.add_argument(
        "--low-frequency",
        type=Path,
        nargs="+",
        required=True,
        metavar="FILES",
        help="low-frequency waveform files or folders",
    )
    parser.add_argument(
        "--crossover-hz",
        type=positive_float,
        default=1.0,
        metavar="HZ",
        help="crossover frequency (default 1 Hz)",
    )
    parser.add_argument(
        "--order",
        type=positive_int,
        default=4,
        metavar="N",
        help="order of the Butterworth filters (default 4)",
    )
    add_origin_time_option(parser, "MiniSEED samples carry absolute times measured from it")
    parser.add_argument(
        "--units",
        choices=sorted(UNITS),
        default=None,
        help="units of every low-frequency file (default: what each file says; SI for "
        "MiniSEED and SAC that say nothing, cm/s^2 for text)",
    )
    parser.add_argument(
        "--site-terms",
        action="store_true",
        help="first scale RESULT from the Vs30 of its crust to each station's vs30_m_s by the "
        "BSSA14 site term (linear and nonlinear)",
    )
    parser.add_argument(
        "--reference-vs30",
        type=positive_float,
        default=None,
        metavar="M_S",
        help="Vs30 the records were simulated for, m/s (default: the top 30 m of the "
        "scenario's crust)",
    )
    parser.add_argument(
        "--out", type=Path, required=True, metavar="BROADBAND", help="records file to write"
    )
    add_compress_option(parser)
    parser.set_defaults(handler=handle)


def handle(args: argparse.Namespace) -> int:
    check_outputs([args.result, *args.low_frequency], [("--out", args.out, "the records file")])
    records = load_records(args.result)
    if args.site_terms:
        records = guard(
            str(args.result),
            lambda: records.with_site_terms(reference_vs30_m_s=args.reference_vs30),
            values=True,
        )
    broadband = needs_extra(
        lambda: guard(
            str(args.result),
            lambda: records.merge(
                args.low_frequency,
                crossover_hz=args.crossover_hz,
                order=args.order,
                origin_time=args.origin_time,
                units=args.units,
            ),
            values=True,
        )
    )
    guard(str(args.out), lambda: broadband.save(args.out, compress=args.compress))
    sys.stdout.write(
        f"broadband records of {len(broadband.stations)} stations, {broadband.n_time} samples "
        f"at {broadband.decimal_dt_s:g} s, crossover {args.crossover_hz:g} Hz, written to "
        f"{args.out}\n"
    )
    return 0
