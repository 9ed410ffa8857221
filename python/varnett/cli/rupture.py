"""``varnett rupture``: a kinematic rupture from a magnitude, written as an SRF 2.0 file."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from ..io import read_crust
from ..io.srf import recipe_line, write_rupture_srf
from ..kinematics import make_rupture
from .common import UsageError, check_outputs, guard

#: The options of the event and their names in make_rupture.
EVENT_OPTIONS = {
    "mw": "mw",
    "lat": "latitude_deg",
    "lon": "longitude_deg",
    "strike": "strike_deg",
    "dip": "dip_deg",
    "rake": "rake_deg",
}


def add_parser(commands: argparse._SubParsersAction) -> None:
    parser = commands.add_parser(
        "rupture",
        help="make a kinematic rupture from a magnitude and write it as SRF 2.0",
        description="Make a kinematic rupture of a scenario earthquake from published scaling "
        "relations (fault size, slip, hypocentre, rupture and rise times, regularized Yoffe "
        "slip rates; see the user guide) and write it as an SRF 2.0 file, which varnett run "
        "--rupture and other tools read. The same seed gives the same rupture.",
    )
    for option, unit in (
        ("mw", "moment magnitude"),
        ("lat", "epicentre latitude, degrees"),
        ("lon", "epicentre longitude, degrees"),
        ("strike", "degrees"),
        ("dip", "degrees"),
        ("rake", "degrees"),
    ):
        parser.add_argument(f"--{option}", type=float, required=True, help=unit)
    parser.add_argument("--seed", type=int, default=0, help="seed of the random draws (default 0)")
    parser.add_argument(
        "--crust",
        type=Path,
        default=None,
        metavar="FILE",
        help="crust file whose shear velocities set the rupture velocity and whose rigidity "
        "turns the moment into slip (default: varnett's generic crust)",
    )
    parser.add_argument(
        "--set",
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="override one choice of the generator (e.g. rise_time_s=1.2, "
        "hypocentre_along_strike=0.3); see varnett.kinematics.RuptureRecipe",
    )
    parser.add_argument("--out", type=Path, required=True, metavar="SRF", help="file to write")
    parser.set_defaults(handler=handle)


def overrides(settings: list[str]) -> dict[str, float]:
    """``NAME=VALUE`` pairs as make_rupture's keyword arguments."""
    chosen = {}
    for item in settings:
        name, equals, value = item.partition("=")
        if not equals:
            raise UsageError(f"--set {item!r}: write NAME=VALUE")
        try:
            chosen[name.strip()] = float(value)
        except ValueError:
            raise UsageError(f"--set {item!r}: {value!r} is not a number") from None
    return chosen


def handle(args: argparse.Namespace) -> int:
    inputs = [args.crust] if args.crust is not None else []
    check_outputs(inputs, [("--out", args.out, "the rupture file")])
    crust = None
    if args.crust is not None:
        crust = guard(str(args.crust), lambda: read_crust(args.crust), values=True)
    arguments = {name: getattr(args, option) for option, name in EVENT_OPTIONS.items()}
    arguments |= {"seed": args.seed, **overrides(args.set)}
    rupture = guard("varnett rupture", lambda: make_rupture(**arguments, crust=crust), values=True)
    comments = ["written by varnett rupture", recipe_line(arguments)]
    guard(str(args.out), lambda: write_rupture_srf(args.out, rupture, comments=comments))
    segment = rupture.segments[0]
    rows, columns = segment.slip.shape
    sys.stdout.write(
        f"wrote {args.out}: Mw {rupture.magnitude:.2f}, "
        f"{columns * segment.subfault_length_km:.1f} km x {rows * segment.subfault_width_km:.1f} km "
        f"({columns} x {rows} subfaults), top {segment.top_depth_km:.2f} km, hypocentre "
        f"{segment.hypocentre_along_strike_km:.1f} km along strike and "
        f"{segment.hypocentre_down_dip_km:.1f} km down dip ({rupture.hypocentre[2]:.1f} km deep), "
        f"largest slip {float(segment.slip.max()):.0f} cm, seed {args.seed}\n"
    )
    return 0
