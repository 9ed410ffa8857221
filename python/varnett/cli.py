"""The ``varnett`` command line: ``demo``, ``init``, ``run``, ``convert``, ``plot``, ``merge``
and ``export``.

Errors in the user's input (a missing file, a malformed table, an invalid model) end the command
with one line on standard error, ``varnett: error: ...``, and exit status 1; usage errors exit
with status 2. Anything else is a fault of the program and shows its traceback.
"""

from __future__ import annotations

import argparse
import os
import sys
import warnings
from collections.abc import Callable, Sequence
from importlib import metadata
from pathlib import Path
from types import ModuleType
from typing import TypeVar

import numpy as np

from . import demo
from .errors import InputError
from .io import (
    read_crust,
    read_scenario,
    read_settings,
    read_stations,
    rupture_scenario,
    write_scenario,
    write_text,
)
from .io.base import read_text
from .io.sites_csv import read_sites
from .io.waveforms import UNITS
from .lowfreq import (
    BROADBAND_FMAX_FACTOR,
    DEFAULT_FMAX_HZ,
    simulate_broadband,
    simulate_lowfreq,
)
from .measures.fields import FieldMeasures, parse_measures
from .measures.gmm import DEFAULT_MODELS, MODELS
from .records import EXPORT_FORMATS, INTENSITY_MEASURES, Records
from .scenario import Scenario, Settings
from .simulation import (
    NAMED_STATIONS,
    default_workers,
    records_for,
    run_stations,
    stations_for,
    warn_implausible,
)
from .stations import Stations

__all__ = ["main"]

T = TypeVar("T")

DESCRIPTION = """\
Simulate high-frequency earthquake ground motion by the stochastic method.

  varnett demo                      simulate the bundled Mw 6.5 scenario into demo-output/
  varnett init                      write a commented scenario and station table to start from
  varnett run SCENARIO --stations FILE --out RESULT
                                    simulate a scenario file at a station table
  varnett run --rupture FILE [--crust FILE] [--settings TOML] --stations FILE --out RESULT
                                    simulate a rupture model (SRF or FSP) at a station table
  varnett convert FILE --out SCENARIO
                                    write a rupture model (SRF or FSP) as a scenario file
  varnett map SCENARIO (--grid LON0,LON1,LAT0,LAT1,SPACING_KM | --sites FILE) --out FIELDS
                                    intensity fields at many sites (.nc or .zarr)
  varnett plot RESULT               draw the fault map, accelerograms, spectra and PSA, or
                                    the maps of a fields file
  varnett compare RESULT            compare RotD50 with ground-motion models (pygmm)
  varnett merge RESULT --low-frequency FILES... --out BROADBAND
                                    combine with a low-frequency simulation at a crossover
  varnett export RESULT --format mseed|sac|text|asdf --out DIR
                                    write records as standard waveform files

The file formats are described in docs/user-guide.md.
"""


#: Relative difference between the simulated moment and the one a rupture file states above
#: which the command warns.
MOMENT_MISMATCH = 0.05


class UserError(Exception):
    """An error in the user's input, reported as one line without a traceback."""


class UsageError(Exception):
    """Options that do not go together: reported like argparse's usage errors (status 2)."""


def _one_line(error: BaseException) -> str:
    """The error's message with its notes, on one line."""
    if isinstance(error, OSError) and error.strerror:
        text = f"{error.filename}: {error.strerror}" if error.filename else error.strerror
    else:
        text = str(error) or type(error).__name__
    notes = getattr(error, "__notes__", [])
    text = " ".join(text.split())
    return f"{text} ({'; '.join(notes)})" if notes else text


def _guard(what: str, action: Callable[[], T], *, values: bool = False) -> T:
    """Run ``action``, turning a file error into a :class:`UserError`.

    With ``values``, the errors of the engine and of the data classes for invalid values
    (``ValueError``, ``TypeError``, ``OverflowError``) become one too, prefixed by ``what``.
    """
    try:
        return action()
    except (InputError, OSError) as error:
        raise UserError(_one_line(error)) from None
    except (ValueError, TypeError, OverflowError) as error:
        if not values:
            raise
        raise UserError(f"{what}: {_one_line(error)}") from None


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a positive integer, got {text!r}")
    return value


def _station_names(text: str) -> list[str]:
    return [name.strip() for name in text.split(",") if name.strip()]


def _measure_names(text: str) -> list[str]:
    names = [name.strip().lower().replace("-", "_") for name in text.split(",") if name.strip()]
    unknown = [n for n in names if n not in INTENSITY_MEASURES]
    if unknown or not names:
        raise argparse.ArgumentTypeError(
            f"unknown measure {unknown[0] if unknown else text!r}; choose among "
            f"{','.join(INTENSITY_MEASURES)}"
        )
    return names


def _model_names(text: str) -> list[str]:
    names = [name.strip().upper() for name in text.split(",") if name.strip()]
    unknown = [n for n in names if n not in MODELS]
    if unknown or not names:
        raise argparse.ArgumentTypeError(
            f"unknown model {unknown[0] if unknown else text!r}; choose among {','.join(MODELS)}"
        )
    return names


def _positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number, got {text!r}")
    return value


def _add_run_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--workers",
        type=_positive_int,
        default=None,
        metavar="N",
        help=f"threads simulating stations at once (default: the CPUs available, "
        f"{default_workers()} here); one shared simulator serves them all",
    )
    parser.add_argument(
        "--batch-size",
        type=_positive_int,
        default=None,
        metavar="N",
        help="stations per call of the simulation engine (default: about four batches per "
        "thread, at most 16 stations each); results do not depend on it",
    )
    parser.add_argument(
        "--realizations",
        type=_positive_int,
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


def _add_crust_options(parser: argparse.ArgumentParser) -> None:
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


def _add_rupture_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--rupture",
        type=Path,
        default=None,
        metavar="FILE",
        help="simulate this rupture model (SRF or FSP) instead of a scenario file",
    )
    _add_crust_options(parser)


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of the ``varnett`` command."""
    parser = argparse.ArgumentParser(
        prog="varnett",
        description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    demo = commands.add_parser(
        "demo",
        help="simulate the bundled Mw 6.5 scenario and draw it",
        description="Simulate the bundled scenario (a Mw 6.5 reverse fault, 30 km x 15 km in "
        "1 km subfaults, a layered crust, twelve stations from 5 to 100 km) and "
        "write records.npz, summary.txt, intensity.csv and four pictures to the "
        "output folder.",
    )
    demo.add_argument(
        "--out",
        type=Path,
        default=Path("demo-output"),
        metavar="DIR",
        help="output folder, created if missing (default: demo-output)",
    )
    demo.add_argument(
        "--station-count",
        type=_positive_int,
        default=None,
        metavar="N",
        help="simulate only the first N stations of the demo (a quick check)",
    )
    _add_run_options(demo)
    demo.set_defaults(handler=_demo)

    run = commands.add_parser(
        "run",
        help="simulate a scenario file at a table of stations",
        description="Simulate the earthquake of a scenario file (TOML), or of a rupture model "
        "(SRF or FSP, --rupture), at the stations of a "
        "CSV table and save the three-component records (.npz). A summary table "
        "(station, distance to the rupture, PGA per component) goes to standard "
        "output, a progress bar to standard error.",
    )
    run.add_argument(
        "scenario",
        type=Path,
        nargs="?",
        default=None,
        metavar="SCENARIO",
        help="scenario file (TOML: settings, fault segments, velocity model); or give --rupture",
    )
    _add_rupture_options(run)
    run.add_argument(
        "--stations",
        type=Path,
        required=True,
        metavar="FILE",
        help="station table (CSV with the columns name, latitude_deg, "
        "longitude_deg and optionally seed, kappa_s, q_frequency_exponent)",
    )
    run.add_argument(
        "--out",
        type=Path,
        required=True,
        metavar="RESULT",
        help="where to save the records (.npz; read it with "
        "varnett.Records.load or draw it with varnett plot)",
    )
    run.add_argument(
        "--intensity",
        type=Path,
        default=None,
        metavar="CSV",
        help="also write the intensity measures of every station and component, with the "
        "station coordinates and Rrup, Rjb, Rx, Ry0, to this CSV file",
    )
    run.add_argument(
        "--eas",
        type=Path,
        default=None,
        metavar="CSV",
        help="also write the effective amplitude spectrum of every station (Konno-Ohmachi "
        "smoothed, b = 188.5, 100 points per decade) to this CSV file",
    )
    run.add_argument(
        "--measures",
        type=_measure_names,
        default=list(INTENSITY_MEASURES),
        metavar="LIST",
        help="comma-separated measures of --intensity (default all: "
        f"{','.join(INTENSITY_MEASURES)})",
    )
    _add_band_options(run)
    _add_compress_option(run)
    _add_run_options(run)
    run.set_defaults(handler=_run)

    convert = commands.add_parser(
        "convert",
        help="write a rupture model (SRF or FSP) as a scenario file",
        description="Read a rupture model (SRF or FSP) with the settings and crust that "
        "varnett run --rupture would use and write it as a scenario file (TOML, grids in "
        "text files beside it), which simulates to the same records.",
    )
    convert.add_argument("rupture", type=Path, metavar="FILE", help="SRF or FSP file")
    convert.add_argument(
        "--out", type=Path, required=True, metavar="SCENARIO", help="scenario file to write"
    )
    convert.add_argument(
        "--inline", action="store_true", help="write the grids into the scenario file itself"
    )
    _add_crust_options(convert)
    convert.set_defaults(handler=_convert)

    init = commands.add_parser(
        "init",
        help="write a commented scenario and station table to start from",
        description="Write scenario.toml (a small fault, every key explained) and "
        "stations.csv into a folder; existing files are never overwritten.",
    )
    init.add_argument(
        "--out",
        type=Path,
        default=Path("."),
        metavar="DIR",
        help="folder for the two files, created if missing (default: the current folder)",
    )
    init.set_defaults(handler=_init)

    plot = commands.add_parser(
        "plot",
        help="draw the pictures of saved records or of a fields file",
        description="Draw map.png (fault slip and stations), accelerograms.png, spectra.png "
        "(Fourier amplitude) and psa_distance.png (PGA and PSA against distance) "
        "from a records file; from a fields file (.nc, .zarr), map_<measure>.png for every "
        "measure (logarithmic colours in g, the fault and epicentre, a km scale) and "
        "fields_distance.png (each measure against Rrup, with the medians of ground-motion "
        "models when pygmm is installed). Needs matplotlib (pip install 'varnett[plot]').",
    )
    plot.add_argument(
        "result",
        type=Path,
        metavar="RESULT",
        help="records file written by varnett run or varnett demo, or fields file written "
        "by varnett map",
    )
    plot.add_argument(
        "--out",
        type=Path,
        default=None,
        metavar="DIR",
        help="folder for the pictures (default: the folder of RESULT)",
    )
    plot.add_argument(
        "--stations",
        type=_station_names,
        default=None,
        metavar="NAMES",
        help="comma-separated stations for the accelerograms and spectra "
        "(default: four spread from the nearest to the farthest)",
    )
    plot.set_defaults(handler=_plot)

    compare = commands.add_parser(
        "compare",
        help="compare saved records with ground-motion models",
        description="Compare the RotD50 (and PGA) of saved records with the medians of "
        "NGA-West2 ground-motion models through pygmm (pip install 'varnett[gmm]'): writes "
        "residuals.csv (ln(simulated/model) per station, measure and model) and the pictures "
        "residuals_period.png, residuals_distance.png and gmm_distance.png (these need "
        "matplotlib), and prints the mean residuals.",
    )
    compare.add_argument(
        "result",
        type=Path,
        metavar="RESULT",
        help="records file written by varnett run or varnett demo (it holds the scenario)",
    )
    compare.add_argument(
        "--gmm",
        type=_model_names,
        default=list(DEFAULT_MODELS),
        metavar="LIST",
        help=f"comma-separated models (default {','.join(DEFAULT_MODELS)})",
    )
    compare.add_argument(
        "--vs30",
        type=_positive_float,
        default=None,
        metavar="V",
        help="Vs30 of the sites in m/s (default: that of the top 30 m of the scenario's crust)",
    )
    compare.add_argument(
        "--out",
        type=Path,
        default=None,
        metavar="DIR",
        help="folder for the table and pictures (default: the folder of RESULT)",
    )
    compare.set_defaults(handler=_compare)
    _add_map_parser(commands)
    _add_merge_parser(commands)
    _add_export_parser(commands)
    return parser


def _add_band_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--band",
        choices=("high", "low", "broad"),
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
        help="crossover of the broad band's matched filters, Hz (default 1)",
    )


def _band_choice(args: argparse.Namespace) -> tuple[str, float | None, float | None]:
    """The band, --fmax-hz and --crossover-hz of a command, each given only where it applies."""
    band = getattr(args, "band", "high")
    fmax_hz = getattr(args, "fmax_hz", None)
    crossover_hz = getattr(args, "crossover_hz", None)
    if fmax_hz is not None and band == "high":
        raise UserError("--fmax-hz sets the low band; give it with --band low or --band broad")
    if crossover_hz is not None and band != "broad":
        raise UserError("--crossover-hz sets where the bands meet; give it with --band broad")
    if band != "high" and getattr(args, "realizations", 1) != 1:
        raise UserError("--realizations applies to the stochastic high band only")
    return band, fmax_hz, crossover_hz


def _add_compress_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--compress",
        action="store_true",
        help="deflate the arrays of the records file (smaller, slower to write and read)",
    )


def _origin_time_option(parser: argparse.ArgumentParser, what: str) -> None:
    parser.add_argument(
        "--origin-time",
        default=None,
        metavar="TIME",
        help=f"origin time of the earthquake, ISO 8601 UTC (e.g. 2026-06-11T10:00:00Z); {what} "
        "(default 1970-01-01T00:00:00Z)",
    )


def _add_merge_parser(commands: argparse._SubParsersAction) -> None:
    merge = commands.add_parser(
        "merge",
        help="combine records with a low-frequency simulation into broadband records",
        description="Low-pass the low-frequency records and high-pass the records of RESULT "
        "with matched zero-phase Butterworth filters that add up to one, on the time axis of "
        "RESULT (origin at 0), and save their sum as a records file. Low-frequency records: "
        "MiniSEED or SAC (needs ObsPy) or four-column text (time, north, east, up), "
        "acceleration or velocity, one trace per station and component, matched by station "
        "name (or by the codes of varnett export).",
    )
    merge.add_argument("result", type=Path, metavar="RESULT", help="records file (.npz)")
    merge.add_argument(
        "--low-frequency",
        type=Path,
        nargs="+",
        required=True,
        metavar="FILES",
        help="low-frequency waveform files",
    )
    merge.add_argument(
        "--crossover-hz",
        type=_positive_float,
        default=1.0,
        metavar="HZ",
        help="crossover frequency (default 1 Hz)",
    )
    merge.add_argument(
        "--order",
        type=_positive_int,
        default=4,
        metavar="N",
        help="order of the Butterworth filters (default 4)",
    )
    _origin_time_option(merge, "MiniSEED samples carry absolute times measured from it")
    merge.add_argument(
        "--units",
        choices=sorted(UNITS),
        default=None,
        help="units of every low-frequency file (default: what each file says; SI for "
        "MiniSEED and SAC that say nothing, cm/s^2 for text)",
    )
    merge.add_argument(
        "--site-terms",
        action="store_true",
        help="first scale RESULT from the Vs30 of its crust to each station's vs30_m_s by the "
        "BSSA14 site term (linear and nonlinear)",
    )
    merge.add_argument(
        "--reference-vs30",
        type=_positive_float,
        default=None,
        metavar="M_S",
        help="Vs30 the records were simulated for, m/s (default: the top 30 m of the "
        "scenario's crust)",
    )
    merge.add_argument(
        "--out", type=Path, required=True, metavar="BROADBAND", help="records file to write"
    )
    _add_compress_option(merge)
    merge.set_defaults(handler=_merge)


def _add_export_parser(commands: argparse._SubParsersAction) -> None:
    export = commands.add_parser(
        "export",
        help="write records as MiniSEED, SAC, four-column text or ASDF",
        description="Write the records of RESULT to the folder DIR: mseed (records.mseed in "
        "m/s^2, stations.xml, event.xml, station_codes.csv), sac (one file per trace, m/s^2), "
        "text (one file per station: time, north, east, up in cm/s^2) or asdf (records.h5, "
        "needs pyasdf). Station names that are not SEED codes get codes, listed with the full "
        "names in station_codes.csv.",
    )
    export.add_argument("result", type=Path, metavar="RESULT", help="records file (.npz)")
    export.add_argument("--format", required=True, choices=EXPORT_FORMATS, help="file format")
    export.add_argument(
        "--out", type=Path, required=True, metavar="DIR", help="folder, created if missing"
    )
    export.add_argument(
        "--network",
        default="XX",
        metavar="CODE",
        help="SEED network code, 1 or 2 upper-case letters or digits (default XX)",
    )
    _origin_time_option(export, "the time of the first sample")
    export.add_argument(
        "--stations",
        type=_station_names,
        default=None,
        metavar="NAMES",
        help="comma-separated stations to export (default: all)",
    )
    export.set_defaults(handler=_export)


def _add_map_parser(commands: argparse._SubParsersAction) -> None:
    fields = commands.add_parser(
        "map",
        help="intensity fields of a scenario at many sites",
        description="Simulate a scenario at a grid or a table of sites in batches, keep only "
        "the intensity measures of each site (PGA, PGV, SA(T) of the horizontals combined as "
        "RotD50, RotD100 or GeoMean) and write them as an xarray Dataset to netCDF (.nc) or "
        "zarr (.zarr), optionally also as a hazard-tool CSV (accelerations in g). A zarr run "
        "that is stopped resumes from the batches it wrote. Needs the maps extra "
        "(pip install 'varnett[maps]').",
    )
    fields.add_argument("scenario", type=Path, metavar="SCENARIO", help="scenario file (TOML)")
    where = fields.add_mutually_exclusive_group(required=True)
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
        help="sites CSV: site_id (or name), lon, lat and optionally vs30, kappa_s, "
        "q_frequency_exponent, seed",
    )
    fields.add_argument(
        "--measures",
        type=_field_measures,
        default=_field_measures(""),
        metavar="LIST",
        help="comma-separated measures and conventions, e.g. PGA,PGV,SA(0.2),SA(1.0),RotD50 "
        "(default PGA,PGV,SA(0.3),SA(1.0),SA(3.0) as RotD50)",
    )
    fields.add_argument(
        "--out",
        type=Path,
        required=True,
        metavar="FIELDS",
        help="fields file: FIELDS.nc (netCDF) or FIELDS.zarr (zarr store)",
    )
    fields.add_argument(
        "--hazard-csv",
        type=Path,
        default=None,
        metavar="FILE",
        help="also write one row per site and realisation with one column per measure in g",
    )
    run_on = fields.add_mutually_exclusive_group()
    run_on.add_argument(
        "--workers",
        type=_positive_int,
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
    fields.add_argument(
        "--batch-size",
        type=_positive_int,
        default=None,
        metavar="N",
        help="sites per batch (default: at most 64); results do not depend on it",
    )
    fields.add_argument(
        "--realizations",
        type=_positive_int,
        default=1,
        metavar="N",
        help="independent records per site (default 1)",
    )
    _add_band_options(fields)
    fields.add_argument("--quiet", action="store_true", help="no progress bar")
    fields.set_defaults(handler=_map)


def _field_measures(text: str) -> FieldMeasures:
    try:
        return parse_measures(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _map(args: argparse.Namespace) -> int:
    try:
        from . import maps
        from .io.fields import fields_kind, write_hazard_csv, xarray_module

        xarray_module()
    except ImportError as error:
        raise UserError(str(error)) from None
    try:
        fields_kind(args.out)
        grid = maps.parse_grid(args.grid) if args.grid is not None else None
    except ValueError as error:
        raise UserError(str(error)) from None
    band, fmax_hz, crossover_hz = _band_choice(args)
    inputs = [args.scenario] + ([args.sites] if args.sites is not None else [])
    store = args.out.suffix.lower() == ".zarr"
    if store and args.out.exists() and not (args.out / "zarr.json").is_file():
        raise UserError(f"{args.out}: exists and is not a zarr store; it would be replaced")
    # A zarr store and its partial store are folders that a run replaces or resumes.
    partial = args.out.with_name(args.out.name + ".partial")
    _check_outputs(
        inputs,
        [
            ("--out", None if args.out.is_dir() else args.out, "a fields file"),
            ("--out", partial if store and not partial.is_dir() else None, "a fields file"),
            ("--hazard-csv", args.hazard_csv, "a CSV file"),
        ],
    )
    scenario = _guard(str(args.scenario), lambda: read_scenario(args.scenario), values=True)
    if grid is not None:
        sites = maps.grid_sites(*grid)
        source = f"grid {args.grid}"
    else:
        sites = _guard(str(args.sites), lambda: read_sites(args.sites), values=True)
        source = f"sites file {args.sites.name}"
    _guard(str(args.scenario), scenario.to_simulator, values=True)
    client = None
    if args.scheduler is not None:
        try:
            from distributed import Client
        except ImportError:
            raise UserError("--scheduler needs dask.distributed: pip install 'varnett[dask]'")
        client = _guard(args.scheduler, lambda: Client(args.scheduler, timeout="30s"))
    try:
        dataset = _guard(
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
                band=band,
                fmax_hz=fmax_hz,
                crossover_hz=1.0 if crossover_hz is None else crossover_hz,
            ),
            values=True,
        )
    finally:
        if client is not None:
            client.close()
    if args.hazard_csv is not None:
        _guard(str(args.hazard_csv), lambda: write_hazard_csv(dataset, args.hazard_csv))
    if not args.quiet:
        sys.stdout.write(
            f"{len(sites)} sites x {args.realizations} realisations of "
            f"{', '.join(args.measures.names)} written to {args.out}\n"
        )
    return 0


def _version() -> str:
    try:
        return metadata.version("varnett")
    except metadata.PackageNotFoundError:
        return "unknown"


def _simulate(
    scenario: Scenario,
    stations: Stations,
    args: argparse.Namespace,
    scenario_name: str,
    slip_rates: object | None = None,
) -> Records:
    band, fmax_hz, crossover_hz = _band_choice(args)
    if band == "broad":
        return _guard(
            scenario_name,
            lambda: simulate_broadband(
                scenario,
                stations,
                crossover_hz=1.0 if crossover_hz is None else crossover_hz,
                fmax_hz=fmax_hz,
                workers=args.workers,
                batch_size=args.batch_size,
                progress=not args.quiet,
                slip_rates=slip_rates,
            ),
            values=True,
        )
    if band == "low":
        return _guard(
            scenario_name,
            lambda: simulate_lowfreq(
                scenario,
                stations,
                fmax_hz=DEFAULT_FMAX_HZ if fmax_hz is None else fmax_hz,
                workers=args.workers,
                progress=not args.quiet,
                slip_rates=slip_rates,
            ),
            values=True,
        )
    simulator = _guard(scenario_name, scenario.to_simulator, values=True)
    stations = stations_for(scenario, stations)
    warn_implausible(scenario, stations)
    stations = stations.with_realizations(args.realizations)
    acceleration = run_stations(
        simulator,
        stations,
        workers=args.workers,
        batch_size=args.batch_size,
        progress=not args.quiet,
    )
    return records_for(scenario, stations, acceleration)


def _read_inputs(scenario_path: Path, stations_path: Path) -> tuple[Scenario, Stations]:
    scenario = _guard(str(scenario_path), lambda: read_scenario(scenario_path), values=True)
    stations = _guard(str(stations_path), lambda: read_stations(stations_path), values=True)
    return scenario, stations


def _check_outputs(inputs: Sequence[Path], outputs: Sequence[tuple[str, Path | None, str]]) -> None:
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
        _make_folder(path)
        if not os.access(path.parent, os.W_OK | os.X_OK):
            raise UserError(f"{path}: the folder {path.parent} is not writable")


def _make_folder(path: Path) -> None:
    _guard(str(path), lambda: path.parent.mkdir(parents=True, exist_ok=True))


def _identity(path: Path, *, follow: bool = False) -> str:
    """Where a path lands: its folder resolved and its own name, or the link's target."""
    return (
        os.path.realpath(path) if follow else os.path.join(os.path.realpath(path.parent), path.name)
    )


def _refuse_non_finite(records: Records, what: str) -> None:
    """A record holding NaN or infinity means invalid input reached the engine: say where."""
    bad = ~np.isfinite(records.acceleration).all(axis=(0, 2))
    if bad.any():
        names = [records.stations.name[k] for k in np.flatnonzero(bad)]
        shown = ", ".join(names[:NAMED_STATIONS])
        more = f" and {len(names) - NAMED_STATIONS} more" if len(names) > NAMED_STATIONS else ""
        raise UserError(f"{what}: the records of {shown}{more} hold NaN or infinite samples")


def _rupture_inputs(args: argparse.Namespace) -> tuple[Scenario, str, object | None]:
    """The scenario of ``--rupture`` with ``--settings`` and ``--crust``, its file name and the
    file's points with their slip rates (kinematic files only)."""
    settings: Settings | None = None
    if args.settings is not None:
        settings = _guard(str(args.settings), lambda: read_settings(args.settings), values=True)
    crust = None
    if args.crust is not None:
        crust = _guard(str(args.crust), lambda: read_crust(args.crust), values=True)
    scenario, rupture = _guard(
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


def _inputs_of(args: argparse.Namespace) -> list[Path]:
    return [p for p in (args.scenario, args.rupture, args.crust, args.settings) if p is not None]


def _run(args: argparse.Namespace) -> int:
    if (args.scenario is None) == (args.rupture is None):
        raise UsageError("give either a SCENARIO file or --rupture FILE")
    if args.rupture is None and (args.crust is not None or args.settings is not None):
        raise UsageError("--crust and --settings go with --rupture")
    _check_outputs(
        [*_inputs_of(args), args.stations],
        [
            ("--out", args.out, "the records file"),
            ("--intensity", args.intensity, "a CSV file"),
            ("--eas", args.eas, "a CSV file"),
        ],
    )
    if args.rupture is not None:
        scenario, scenario_name, slip_rates = _rupture_inputs(args)
        stations = _guard(str(args.stations), lambda: read_stations(args.stations), values=True)
    else:
        scenario, stations = _read_inputs(args.scenario, args.stations)
        scenario_name, slip_rates = str(args.scenario), None
    records = _simulate(scenario, stations, args, scenario_name, slip_rates)
    _guard(str(args.out), lambda: records.save(args.out, compress=args.compress))
    if args.intensity is not None:
        _guard(
            str(args.intensity),
            lambda: write_text(args.intensity, records.intensity_csv(measures=args.measures)),
        )
    if args.eas is not None:
        _guard(str(args.eas), lambda: write_text(args.eas, records.eas_csv()))
    if not args.quiet:
        sys.stdout.write(records.summary())
        sys.stdout.write(f"records written to {args.out}\n")
    _refuse_non_finite(records, str(args.out))
    return 0


def _convert(args: argparse.Namespace) -> int:
    args.scenario = None
    _check_outputs(_inputs_of(args), [("--out", args.out, "the scenario file")])
    scenario, _, _ = _rupture_inputs(args)
    _guard(str(args.out), lambda: write_scenario(scenario, args.out, inline_grids=args.inline))
    sys.stdout.write(
        f"wrote {args.out}: {len(scenario.segments)} segment"
        f"{'s' if len(scenario.segments) != 1 else ''}, "
        f"Mw {scenario.moment_magnitude():.2f}\n"
    )
    return 0


def _load(path: Path) -> Records:
    records = _guard(str(path), lambda: Records.load(path))
    _refuse_non_finite(records, str(path))
    return records


def _merge(args: argparse.Namespace) -> int:
    _check_outputs([args.result, *args.low_frequency], [("--out", args.out, "the records file")])
    records = _load(args.result)
    if args.site_terms:
        records = _guard(
            str(args.result),
            lambda: records.with_site_terms(reference_vs30_m_s=args.reference_vs30),
            values=True,
        )
    try:
        broadband = _guard(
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
    except ImportError as error:
        raise UserError(str(error)) from None
    _guard(str(args.out), lambda: broadband.save(args.out, compress=args.compress))
    sys.stdout.write(
        f"broadband records of {len(broadband.stations)} stations, {broadband.n_time} samples "
        f"at {broadband.decimal_dt_s:g} s, crossover {args.crossover_hz:g} Hz, written to "
        f"{args.out}\n"
    )
    return 0


def _init(args: argparse.Namespace) -> int:
    targets = [
        (args.out / "scenario.toml", demo.TEMPLATE),
        (args.out / "stations.csv", demo.TEMPLATE_STATIONS),
    ]
    for target, _ in targets:
        if target.exists() or target.is_symlink():
            raise UserError(f"{target}: exists already; varnett init never overwrites a file")
    _guard(str(args.out), lambda: args.out.mkdir(parents=True, exist_ok=True))
    for target, template in targets:
        _guard(str(target), lambda: write_text(target, read_text(template)))  # noqa: B023
        sys.stdout.write(f"wrote {target}\n")
    return 0


#: Suffixes of the files an export writes.
_EXPORT_SUFFIXES = (".mseed", ".xml", ".csv", ".sac", ".txt", ".h5")


def _export(args: argparse.Namespace) -> int:
    if args.out.exists() and not args.out.is_dir():
        raise UserError(f"{args.out}: is a file; --out takes the name of a folder")
    if (
        os.path.realpath(args.result.parent) == os.path.realpath(args.out)
        and args.result.suffix.lower() in _EXPORT_SUFFIXES
    ):
        raise UserError(f"{args.out}: --out would hold files beside the input {args.result}")
    records = _load(args.result)
    if args.stations is not None:
        for name in args.stations:
            if name not in records.stations.name:
                raise UserError(f"{args.result}: no station named {name!r}")
        records = records.select(args.stations)
    try:
        written = _guard(
            str(args.out),
            lambda: records.export(
                args.out, args.format, network=args.network, origin_time=args.origin_time
            ),
            values=True,
        )
    except ImportError as error:
        raise UserError(str(error)) from None
    for path in written:
        sys.stdout.write(f"wrote {path}\n")
    return 0


def _plot_module() -> ModuleType:
    try:
        from . import plot
    except ImportError as error:
        raise UserError(str(error)) from None
    return plot


def _plot(args: argparse.Namespace) -> int:
    plot = _plot_module()
    if args.result.suffix.lower() in (".nc", ".nc4", ".netcdf", ".zarr"):
        return _plot_fields(plot, args)
    records = _guard(str(args.result), lambda: Records.load(args.result))
    if not len(records.stations) or not records.n_time:
        raise UserError(f"{args.result}: no samples to draw (the records are empty)")
    _refuse_non_finite(records, str(args.result))
    if args.stations is not None:
        for name in args.stations:
            if name not in records.stations.name:
                raise UserError(f"{args.result}: no station named {name!r}")
    folder = args.out if args.out is not None else args.result.parent
    written = _guard(
        str(folder),
        lambda: plot.save_figures(records, folder, stations=args.stations),
    )
    for path in written:
        sys.stdout.write(f"wrote {path}\n")
    return 0


def _plot_fields(plot: ModuleType, args: argparse.Namespace) -> int:
    try:
        from .io.fields import read_fields
    except ImportError as error:
        raise UserError(str(error)) from None
    try:
        dataset = _guard(str(args.result), lambda: read_fields(args.result), values=True)
    except ImportError as error:
        raise UserError(str(error)) from None
    if not dataset.sizes["site"] or not dataset.data_vars:
        raise UserError(f"{args.result}: no sites or no measures to draw")
    folder = args.out if args.out is not None else args.result.parent
    comparison = _guard(str(args.result), lambda: plot.fields_comparison(dataset), values=True)
    written = _guard(
        str(folder), lambda: plot.save_fields_figures(dataset, folder, comparison=comparison)
    )
    for path in written:
        sys.stdout.write(f"wrote {path}\n")
    return 0


#: The files ``varnett compare`` writes into its folder.
COMPARISON_FILES = (
    "residuals.csv",
    "residuals_period.png",
    "residuals_distance.png",
    "gmm_distance.png",
)


def _compare(args: argparse.Namespace) -> int:
    folder = args.out if args.out is not None else args.result.parent
    _check_outputs(
        [args.result], [("--out", folder / name, "a folder") for name in COMPARISON_FILES]
    )
    records = _guard(str(args.result), lambda: Records.load(args.result))
    if records.scenario is None:
        raise UserError(f"{args.result}: the records hold no scenario to compare with")
    if not len(records.stations) or not records.n_time:
        raise UserError(f"{args.result}: no samples to compare (the records are empty)")
    _refuse_non_finite(records, str(args.result))
    try:
        comparison = records.compare_gmm(args.gmm, vs30_m_s=args.vs30)
    except ImportError as error:
        raise UserError(str(error)) from None
    try:
        from . import plot
    except ImportError:
        plot = None
    table = folder / COMPARISON_FILES[0]
    _guard(str(table), lambda: write_text(table, comparison.table_csv()))
    written = [table]
    if plot is not None:
        written += _guard(str(folder), lambda: plot.save_comparison_figures(comparison, folder))
    sys.stdout.write(comparison.summary())
    for path in written:
        sys.stdout.write(f"wrote {path}\n")
    if plot is None:
        sys.stdout.write("no pictures: they need matplotlib (pip install 'varnett[plot]')\n")
    return 0


def _demo(args: argparse.Namespace) -> int:
    plot = _plot_module()
    if args.out.exists() and not args.out.is_dir():
        raise UserError(f"{args.out}: is a file; --out takes the name of a folder")
    scenario, stations = _read_inputs(demo.SCENARIO, demo.STATIONS)
    if args.station_count is not None:
        stations = stations[: args.station_count]
    records = _simulate(scenario, stations, args, str(demo.SCENARIO))
    written = _guard(str(args.out), lambda: demo.write_outputs(records, args.out, plot))
    low = _guard(
        str(demo.SCENARIO),
        lambda: simulate_lowfreq(
            scenario,
            records.stations,
            fmax_hz=BROADBAND_FMAX_FACTOR * demo.CROSSOVER_HZ,
            workers=args.workers,
            progress=not args.quiet,
        ),
        values=True,
    )
    broad = records.merge(low, crossover_hz=demo.CROSSOVER_HZ)
    written += _guard(
        str(args.out), lambda: demo.write_broadband(records, low, broad, args.out, plot)
    )
    if not args.quiet:
        sys.stdout.write(records.summary())
    for path in written:
        sys.stdout.write(f"wrote {path}\n")
    return 0


def _show_warning(message: Warning | str, *_: object, **__: object) -> None:
    sys.stderr.write(f"varnett: warning: {' '.join(str(message).split())}\n")


def main(argv: Sequence[str] | None = None) -> int:
    """Run the ``varnett`` command; returns the exit status."""
    args = build_parser().parse_args(argv)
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


if __name__ == "__main__":
    sys.exit(main())
