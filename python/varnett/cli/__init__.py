"""The ``varnett`` command line: one module per subcommand, ``demo``, ``init``, ``run``,
``rupture``, ``convert``, ``plot``, ``compare``, ``map``, ``merge``, ``export`` and ``validate``.

Errors in the user's input (a missing file, a malformed table, an invalid model) end the command
with one line on standard error, ``varnett: error: ...``, and exit status 1; usage errors exit
with status 2. Anything else is a fault of the program and shows its traceback. Output cut
short by a closed pipe (``varnett compare ... | head -1``) ends the command quietly.
"""

from __future__ import annotations

import argparse
import itertools
import os
import re
import sys
import warnings
from collections.abc import Sequence
from importlib import metadata

from .. import _memory
from . import compare, convert, demo, export, init, merge, plot, run, rupture, validate
from . import map as map_
from .common import UsageError, UserError, memory_size

__all__ = ["main"]

DESCRIPTION = """\
Simulate high-frequency earthquake ground motion by the stochastic method.

  varnett demo                      simulate the bundled Mw 6.5 scenario into demo-output/
  varnett init                      write a commented scenario and station table to start from
  varnett run SCENARIO --stations FILE --out RESULT
                                    simulate a scenario file at a station table
  varnett run --rupture FILE [--crust FILE] [--settings TOML] --stations FILE --out RESULT
                                    simulate a rupture model (SRF or FSP) at a station table
  varnett rupture --mw M --lat LAT --lon LON --strike S --dip D --rake R --out FILE.srf
                                    make a kinematic rupture from a magnitude (SRF 2.0)
  varnett convert FILE --out SCENARIO
                                    write a rupture model (SRF or FSP) as a scenario file
  varnett map SCENARIO (--grid LON0,LON1,LAT0,LAT1,SPACING_KM | --sites FILE) --out FIELDS
                                    intensity fields at many sites (.nc or .zarr)
  varnett plot RESULT               draw the fault map, accelerograms, spectra and PSA, or
                                    the maps of a fields file
  varnett compare RESULT            compare RotD50 with ground-motion models (pygmm)
  varnett merge RESULT --low-frequency FILES... --out BROADBAND
                                    combine with a low-frequency simulation at a crossover
  varnett validate --out DIR [--quick]
                                    compare generated earthquakes with NGA-West2 models
  varnett export RESULT --format mseed|sac|text|asdf --out DIR
                                    write records as standard waveform files
  varnett validate --out DIR [--quick]
                                    compare generated earthquakes with NGA-West2 models

The file formats are described in docs/user-guide.md.
"""

#: The subcommands in the order of the help.
SUBCOMMANDS = (demo, run, rupture, convert, init, plot, compare, map_, merge, export, validate)

#: Exit status of a command whose output pipe closed: that of a process ended by SIGPIPE.
BROKEN_PIPE_STATUS = 128 + 13

#: A value that begins like a negative number: argparse reads it as an option unless it is a
#: plain negative number (argparse's own rule below), as in --grid -118,-117,33,34,2.
_NEGATIVE_VALUE = re.compile(r"-\.?\d")
_PLAIN_NEGATIVE_NUMBER = re.compile(r"-\d+|-\d*\.\d+")


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of the ``varnett`` command."""
    parser = argparse.ArgumentParser(
        prog="varnett",
        description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    parser.add_argument(
        "--max-memory",
        type=memory_size,
        default=None,
        metavar="SIZE",
        help="largest memory a step may take, e.g. 8G (default: what the machine has free); "
        "a step that would need more stops first, saying how much it needs",
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for subcommand in SUBCOMMANDS:
        subcommand.add_parser(commands)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run the ``varnett`` command; returns the exit status."""
    try:
        try:
            return _run(sys.argv[1:] if argv is None else list(argv))
        finally:
            sys.stdout.flush()  # a closed pipe shows here, not at the interpreter's exit
    except BrokenPipeError:
        _silence_stdout()
        return BROKEN_PIPE_STATUS


def _run(argv: list[str]) -> int:
    try:
        args = build_parser().parse_args(argv)
    except SystemExit as exit:
        if exit.code:
            _hint_negative_values(argv)
        raise
    _memory.set_limit(args.max_memory)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("default")
            warnings.showwarning = _show_warning
            return int(args.handler(args))
    except UserError as error:
        sys.stderr.write(f"varnett: error: {error}\n")
        return 1
    except UsageError as error:
        sys.stderr.write(f"varnett {args.command}: error: {error}\n")
        return 2
    except KeyboardInterrupt:
        sys.stderr.write("\nvarnett: interrupted\n")
        return 130


def _hint_negative_values(argv: Sequence[str]) -> None:
    """After a usage error, point at an option whose negative value was read as an option."""
    for option, value in itertools.pairwise(argv):
        if (
            option.startswith("--")
            and "=" not in option
            and _NEGATIVE_VALUE.match(value)
            and not _PLAIN_NEGATIVE_NUMBER.fullmatch(value)
        ):
            sys.stderr.write(
                f"varnett: hint: a value starting with '-' is read as an option; write "
                f"{option}={value}\n"
            )
            return


def _silence_stdout() -> None:
    """Point standard output at the null device, so that the interpreter's last flush into
    the closed pipe raises nothing at exit."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):  # a standard output without a descriptor
        pass


def _show_warning(message: Warning | str, *_: object, **__: object) -> None:
    sys.stderr.write(f"varnett: warning: {' '.join(str(message).split())}\n")


def _version() -> str:
    try:
        return metadata.version("varnett")
    except metadata.PackageNotFoundError:
        return "unknown"
