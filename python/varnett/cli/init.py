"""``varnett init``: a commented scenario and station table to start from."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from .. import demo
from ..io import write_text
from ..io.base import read_text
from .common import UserError, guard


def add_parser(commands: argparse._SubParsersAction) -> None:
    parser = commands.add_parser(
        "init",
        help="write a commented scenario and station table to start from",
        description="Write scenario.toml (a small fault, every key explained) and "
        "stations.csv into a folder; existing files are never overwritten.",
    )
    parser.add_argument(
        "--out",
        type=Path,
        default=Path("."),
        metavar="DIR",
        help="folder for the two files, created if missing (default: the current folder)",
    )
    parser.set_defaults(handler=handle)


def handle(args: argparse.Namespace) -> int:
    targets = [
        (args.out / "scenario.toml", demo.TEMPLATE),
        (args.out / "stations.csv", demo.TEMPLATE_STATIONS),
    ]
    for target, _ in targets:
        if target.exists() or target.is_symlink():
            raise UserError(f"{target}: exists already; varnett init never overwrites a file")
    guard(str(args.out), lambda: args.out.mkdir(parents=True, exist_ok=True))
    for target, template in targets:
        guard(str(target), lambda: write_text(target, read_text(template)))  # noqa: B023
        sys.stdout.write(f"wrote {target}\n")
    return 0
