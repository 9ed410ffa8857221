"""What the subcommands share: one-line user errors, option types and groups, output checks."""

from __future__ import annotations

import argparse
import os
import sys
import warnings
from collections.abc import Callable, Sequence
from pathlib import Path
from types import ModuleType
from typing import Any, TypeVar

import numpy as np

from .. import _memory
from ..bands import BANDS, BROADBAND_FMAX_FACTOR, DEFAULT_CROSSOVER_HZ, simulate
from ..errors import InputError
from ..io import (
    formats,
    read_crust,
    read_scenario,
    read_scenario_and_slip_rates,
    read_settings,
    read_stations,
    rupture_scenario,
)
from ..lowfreq import DEFAULT_FMAX_HZ
from ..records import Records
from ..rupture import SlipRates
from ..scenario import Scenario, Settings, VelocityModel
from ..simulation import MAX_DEFAULT_BATCH, NAMED_STATIONS, default_workers
from ..stations import Stations

T = TypeVar("T")

#: Relative difference between the simulated moment and the one a rupture file states above
#: which the command warns.
MOMENT_MISMATCH = 0.05


class UserError(Exception):
    """An error in the user's input, reported as one line without a traceback."""


class UsageError(Exception):
    """Options that do not go together: reported like argparse's usage errors (status 2)."""


def one_line(error: BaseException) -> str:
    """The error's message with its notes, on one line."""
    if isinstance(error, OSError) and error.strerror:
        text = f"{error.filename}: {error.strerror}" if error.filename else error.strerror
    else:
        text = str(error) or type(error).__name__
    notes = getattr(error, "__notes__", [])
    text = " ".join(text.split())
    return f"{text} ({'; '.join(notes)})" if notes else text


def guard(what: str, action: Callable[[], T], *, values: bool = False) -> T:
    """Run ``action``, turning a file error into a :class:`UserError`.

    With ``values``, the errors of the engine and of the data classes for invalid values
    (``ValueError``, ``TypeError``, ``OverflowError``) become one too, prefixed by ``what``.
    """
    try:
        return action()
    except (InputError, OSError) as error:
        raise UserError(one_line(error)) from None
    except (ValueError, TypeError, OverflowError) as error:
        if not values:
            raise
        raise UserError(f"{what}: {one_line(error)}") from None


def needs_extra(action: Callable[[], T]) -> T:
    """Run ``action``; a missing optional library (its message names the extra) is a user
    error."""
    try:
        return action()
    except ImportError as error:
        raise UserError(str(error)) from None


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a positive integer, got {text!r}")
    return value


def positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number, got {text!r}")
    return value


def station_names(text: str) -> list[str]:
    return [name.strip() for name in text.split(",") if name.strip()]


def add_run_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--workers",
        type=positive_int,
        default=None,
        metavar="N",
        help=f"threads simulating stations at once (default: the CPUs available, "
        f"{default_workers()} here); one shared simulator serves them all",
    )
    parser.add_argument(
        "--batch-size",
        type=positive_int,
        default=None,
        metavar="N",
        help="stations per call of the simulation engine (default: about four batches per "
        f"thread, at most {MAX_DEFAULT_BATCH} stations each); results do not depend on it",
    )
    parser.add_argument(
        "--realizations",
        type=positive_int,
        default=1,
        metavar="N",
        help="independent records per station (default 1); with more, the records are "
        "named NAME#0, NAME#1, ... and realisation 0 keeps the station's own seed",
    )
    parser.add_argument(
        "--quiet",
        action="store_true",
        help="no progress bar on standard error and no summary table",
    )


def add_source_arguments(
    parser: argparse.ArgumentParser, scenario_help: str, rupture_help: str
) -> None:
    """The scenario file, or a rupture file with its crust and settings."""
    parser.add_argument(
        "scenario", type=Path, nargs="?", default=None, metavar="SCENARIO", help=scenario_help
    )
    parser.add_argument("--rupture", type=Path, default=None, metavar="FILE", help=rupture_help)
    add_crust_options(parser)


def add_crust_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--crust",
        type=Path,
        default=None,
        metavar="FILE",
        help="crust file (six-column table or model96); default: the settings' crust, the "
        "crust of an FSP file, or varnett's generic crust",
    )
    parser.add_argument(
        "--settings",
        type=Path,
        default=None,
        metavar="TOML",
        help="source, path, site and record settings (a scenario file without segments, "
        "optionally [rupture] stress_drop_bars, subfault_km, rupture_time_s); default: "
        "varnett's defaults",
    )


def add_band_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--band",
        choices=BANDS,
        default="high",
        help="high: the stochastic high-frequency records (default); low: deterministic "
        "low-frequency records by wavenumber integration in the scenario's crust, up to "
        "--fmax-hz; broad: both, merged at --crossover-hz",
    )
    parser.add_argument(
        "--fmax-hz",
        type=float,
        default=None,
        metavar="F",
        help=f"highest frequency of the low band, Hz (default {DEFAULT_FMAX_HZ:g} for the "
        f"low band, {BROADBAND_FMAX_FACTOR:g} times the crossover for the broad band)",
    )
    parser.add_argument(
        "--crossover-hz",
        type=float,
        default=None,
        metavar="F",
        help=f"crossover of the broad band's matched filters, Hz (default "
        f"{DEFAULT_CROSSOVER_HZ:g})",
    )


def check_band_options(args: argparse.Namespace) -> None:
    """Refuse the band options given with a band they do not set."""
    if args.fmax_hz is not None and args.band == "high":
        raise UserError("--fmax-hz sets the low band; give it with --band low or --band broad")
    if args.crossover_hz is not None and args.band != "broad":
        raise UserError("--crossover-hz sets where the bands meet; give it with --band broad")
    if args.band != "high" and args.realizations != 1:
        raise UserError("--realizations applies to the stochastic high band only")


def crossover_hz(args: argparse.Namespace) -> float:
    return DEFAULT_CROSSOVER_HZ if args.crossover_hz is None else args.crossover_hz


def add_compress_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--compress",
        action="store_true",
        help="deflate the arrays of the records file (smaller, slower to write and read)",
    )


def add_origin_time_option(parser: argparse.ArgumentParser, what: str) -> None:
    parser.add_argument(
        "--origin-time",
        default=None,
        metavar="TIME",
        help=f"origin time of the earthquake, ISO 8601 UTC (e.g. 2026-06-11T10:00:00Z); {what} "
        "(default 1970-01-01T00:00:00Z)",
    )


def simulate_records(
    scenario: Scenario,
    stations: Stations,
    args: argparse.Namespace,
    scenario_name: str,
    slip_rates: SlipRates | None = None,
) -> Records:
    """The records of a run's band from the command's options, errors as one line."""
    return guard(
        scenario_name,
        lambda: simulate(
            scenario,
            stations,
            **band_arguments(args),
            realizations=args.realizations,
            slip_rates=slip_rates,
        ),
        values=True,
    )


def band_arguments(args: argparse.Namespace) -> dict[str, Any]:
    """The run options of a command as keyword arguments of the band runs, checked."""
    check_band_options(args)
    return {
        "band": args.band,
        "fmax_hz": args.fmax_hz,
        "crossover_hz": crossover_hz(args),
        "workers": args.workers,
        "batch_size": args.batch_size,
        "progress": not args.quiet,
    }


def read_inputs(scenario_path: Path, stations_path: Path) -> tuple[Scenario, Stations]:
    scenario = guard(str(scenario_path), lambda: read_scenario(scenario_path), values=True)
    stations = guard(str(stations_path), lambda: read_stations(stations_path), values=True)
    return scenario, stations


def settings_and_crust(args: argparse.Namespace) -> tuple[Settings | None, VelocityModel | None]:
    """The ``--settings`` and ``--crust`` of a command, each None when not given."""
    settings: Settings | None = None
    if args.settings is not None:
        settings = guard(str(args.settings), lambda: read_settings(args.settings), values=True)
    crust = None
    if args.crust is not None:
        crust = guard(str(args.crust), lambda: read_crust(args.crust), values=True)
    return settings, crust


def rupture_inputs(args: argparse.Namespace) -> tuple[Scenario, str, SlipRates | None]:
    """The scenario of ``--rupture`` with ``--settings`` and ``--crust``, its file name and the
    file's points with their slip rates (kinematic files only)."""
    settings, crust = settings_and_crust(args)
    scenario, rupture = guard(
        str(args.rupture),
        lambda: rupture_scenario(args.rupture, settings=settings, crust=crust),
        values=True,
    )
    simulated = scenario.seismic_moment_dyn_cm()
    if abs(simulated / rupture.moment_dyn_cm - 1.0) > MOMENT_MISMATCH:
        warnings.warn(
            f"{args.rupture}: the simulated moment, Mw {scenario.moment_magnitude():.2f}, "
            f"differs from the file's, Mw {rupture.magnitude:.2f}: the file's slip in this "
            "crust gives another moment (if the model was made in another crust, give it "
            "with --crust)",
            stacklevel=1,
        )
    return scenario, str(args.rupture), rupture.points


def source_inputs(args: argparse.Namespace) -> tuple[Scenario, str, SlipRates | None]:
    """The scenario of a SCENARIO file or of ``--rupture``, its file name and the slip-rate
    functions it carries (a kinematic rupture file, or a scenario converted from one)."""
    if args.rupture is not None:
        return rupture_inputs(args)
    scenario, slip_rates = guard(
        str(args.scenario), lambda: read_scenario_and_slip_rates(args.scenario), values=True
    )
    return scenario, str(args.scenario), slip_rates


def rupture_input_paths(args: argparse.Namespace) -> list[Path]:
    return [p for p in (args.scenario, args.rupture, args.crust, args.settings) if p is not None]


def check_outputs(inputs: Sequence[Path], outputs: Sequence[tuple[str, Path | None, str]]) -> None:
    """Refuse, before any work, outputs that would overwrite an input or each other, or that
    cannot be written: a folder, or a file in a folder that cannot be created or written."""
    taken = {_identity(path): f"the input {path}" for path in inputs}
    for option, path, what in outputs:
        if path is None:
            continue
        if path.is_dir():
            raise UserError(f"{path}: is a folder; {option} takes the name of {what}")
        for identity in {_identity(path), _identity(path, follow=True)}:
            if identity in taken:
                raise UserError(f"{path}: {option} would overwrite {taken[identity]}")
        taken[_identity(path)] = f"the output {path}"
        guard(str(path), lambda: path.parent.mkdir(parents=True, exist_ok=True))  # noqa: B023
        if not os.access(path.parent, os.W_OK | os.X_OK):
            raise UserError(f"{path}: the folder {path.parent} is not writable")


def _identity(path: Path, *, follow: bool = False) -> str:
    """Where a path lands: its folder resolved and its own name, or the link's target."""
    return (
        os.path.realpath(path) if follow else os.path.join(os.path.realpath(path.parent), path.name)
    )


def refuse_non_finite(records: Records, what: str) -> None:
    """A record holding NaN or infinity means invalid input reached the engine: say where."""
    bad = ~np.isfinite(records.acceleration).all(axis=(0, 2))
    if bad.any():
        names = [records.stations.name[k] for k in np.flatnonzero(bad)]
        shown = ", ".join(names[:NAMED_STATIONS])
        more = f" and {len(names) - NAMED_STATIONS} more" if len(names) > NAMED_STATIONS else ""
        raise UserError(f"{what}: the records of {shown}{more} hold NaN or infinite samples")


def load_records(path: Path) -> Records:
    """Records from a file, refused when they hold NaN or infinity."""
    records = guard(str(path), lambda: Records.load(path))
    refuse_non_finite(records, str(path))
    return records


def refuse_unknown_stations(records: Records, names: Sequence[str] | None, what: Path) -> None:
    for name in names or ():
        if name not in records.stations.name:
            raise UserError(f"{what}: no station named {name!r}")


def plot_module() -> ModuleType:
    """:mod:`varnett.plot`, or a user error naming the extra it needs."""

    def load() -> ModuleType:
        from .. import plot

        return plot

    return needs_extra(load)


def report_written(paths: Sequence[Path]) -> None:
    for path in paths:
        sys.stdout.write(f"wrote {path}\n")


#: The rupture formats read, for help texts.
RUPTURE_NAMES = " or ".join(f.name.upper() for f in formats.RUPTURE_FORMATS)


def memory_size(text: str) -> int:
    """``--max-memory``: bytes of a size such as ``8G``."""
    try:
        return _memory.parse_size(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
