"""``varnett export``: records written as standard waveform files into a folder.

The files are written into a hidden folder beside their targets first and moved into place only
when all are written and none would replace a file the run did not write (unless ``--force``):
an export is whole or absent, and never silently overwrites another file of the same name.
"""

from __future__ import annotations

import argparse
import os
import shutil
import tempfile
from pathlib import Path

from ..io import formats
from ..records import EXPORT_FORMATS
from .common import (
    UserError,
    add_origin_time_option,
    guard,
    load_records,
    needs_extra,
    refuse_unknown_stations,
    report_written,
    station_names,
)

#: Suffixes of the files an export writes.
EXPORT_SUFFIXES = formats.EXPORT_SUFFIXES


def add_parser(commands: argparse._SubParsersAction) -> None:
    parser = commands.add_parser(
        "export",
        help="write records as " + ", ".join(EXPORT_FORMATS),
        description="Write the records of RESULT to the folder DIR as "
        + formats.export_help()
        + ". Station names that are not SEED codes get codes, listed with the full names in "
        "station_codes.csv. Files already in DIR are never replaced unless --force is given.",
    )
    parser.add_argument("result", type=Path, metavar="RESULT", help="records file (.npz)")
    parser.add_argument("--format", required=True, choices=EXPORT_FORMATS, help="file format")
    parser.add_argument(
        "--out", type=Path, required=True, metavar="DIR", help="folder, created if missing"
    )
    parser.add_argument(
        "--network",
        default="XX",
        metavar="CODE",
        help="SEED network code, 1 or 2 upper-case letters or digits (default XX)",
    )
    add_origin_time_option(parser, "the time of the first sample")
    parser.add_argument(
        "--stations",
        type=station_names,
        default=None,
        metavar="NAMES",
        help="comma-separated stations to export (default: all)",
    )
    parser.add_argument(
        "--force", action="store_true", help="replace files of the same names in DIR"
    )
    parser.set_defaults(handler=handle)


def handle(args: argparse.Namespace) -> int:
    if args.out.exists() and not args.out.is_dir():
        raise UserError(f"{args.out}: is a file; --out takes the name of a folder")
    if (
        os.path.realpath(args.result.parent) == os.path.realpath(args.out)
        and args.result.suffix.lower() in EXPORT_SUFFIXES
    ):
        raise UserError(f"{args.out}: --out would hold files beside the input {args.result}")
    records = load_records(args.result)
    refuse_unknown_stations(records, args.stations, args.result)
    if args.stations is not None:
        records = records.select(args.stations)
    guard(str(args.out), lambda: args.out.mkdir(parents=True, exist_ok=True))
    staging = Path(guard(str(args.out), lambda: tempfile.mkdtemp(prefix=".export-", dir=args.out)))
    try:
        written = needs_extra(
            lambda: guard(
                str(args.out),
                lambda: records.export(
                    staging, args.format, network=args.network, origin_time=args.origin_time
                ),
                values=True,
            )
        )
        report_written(_move_into(staging, [Path(p) for p in written], args.out, args.force))
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return 0


def _move_into(staging: Path, written: list[Path], folder: Path, force: bool) -> list[Path]:
    """Move the staged files into ``folder``, after checking that none replaces a file unless
    ``force``; the paths they now have."""
    targets = [folder / path.relative_to(staging) for path in written]
    if not force:
        for target in targets:
            if target.exists() or target.is_symlink():
                raise UserError(
                    f"{target}: exists already; varnett export replaces files only with --force"
                )
    for path, target in zip(written, targets):
        guard(str(target), lambda: target.parent.mkdir(parents=True, exist_ok=True))  # noqa: B023
        guard(str(target), lambda: os.replace(path, target))  # noqa: B023
    return targets
