"""Scenario files: TOML with the settings, the layered crust and the fault segments.

Every writer produces what its reader reads back to the same values, bit for bit: single-precision
values are written in the shortest decimal form that reads back to the same single-precision value,
double-precision values in Python's shortest ``repr``. A malformed file raises one
:class:`~varnett.errors.InputError` whose message names the file and the table or key at fault.

A scenario made of a kinematic rupture file may name, with the top-level key ``slip_rates``, a
slip-rate file beside it (:mod:`varnett.io.slip_rates_npz`) that holds the rupture file's
slip-rate functions for the low band; :func:`read_scenario_and_slip_rates` reads both.
"""

from __future__ import annotations

import io
import math
import tomllib
from collections.abc import Callable, Iterable
from dataclasses import fields
from pathlib import Path
from typing import Any, NoReturn, TypeVar

import numpy as np

from ..errors import InputError
from ..rupture import FROM_HYPOCENTRE, SlipRates, fill_rupture_times
from ..scenario import (
    DEFAULT_SETTINGS,
    GRID_NAMES,
    LAYER_COLUMNS,
    PathSettings,
    RecordSettings,
    Scenario,
    Segment,
    Settings,
    SiteSettings,
    SourceSettings,
    StationDefaults,
    VelocityModel,
)
from .base import StrPath, format_f32, format_f64, quoted, read_text, write_text
from .crust import read_crust
from .grid import grid_array, grid_text, read_grid
from .slip_rates_npz import read_slip_rates, write_slip_rates

__all__ = [
    "read_scenario",
    "read_scenario_and_slip_rates",
    "read_settings",
    "scenario_from_toml",
    "scenario_to_toml",
    "write_scenario",
]

#: Grids a segment may leave out: rise times (unused by the high-frequency method; NaN) and
#: rupture times (then computed from the hypocentre).
_OPTIONAL_GRIDS = ("rise_time_s", "rupture_time_s")

T = TypeVar("T")


class _Table:
    """A TOML table with typed access and one-line errors naming the file and the table."""

    def __init__(self, data: object, where: str, source: str) -> None:
        self.where, self.source = where, source
        if not isinstance(data, dict):
            self.fail(f"must be a table, got {_describe(data)}")
        self.data: dict[str, Any] = data

    def fail(self, message: str) -> NoReturn:
        raise InputError(f"{self.source}: {self.where}: {message}")

    def only(self, allowed: Iterable[str]) -> None:
        allowed = list(allowed)
        for key in self.data:
            if key not in allowed:
                self.fail(f"unknown key {quoted(key)}; expected {_listing(allowed)}")

    def get(self, key: str) -> Any:
        if key not in self.data:
            self.fail(f"missing key {key!r}")
        return self.data[key]

    def number(self, key: str) -> float:
        value = self.get(key)
        if isinstance(value, bool) or not isinstance(value, int | float):
            self.fail(f"{key} must be a number, got {_describe(value)}")
        try:
            return float(value)
        except OverflowError:
            self.fail(f"{key} = {value} is too large for a number")

    def integer(self, key: str) -> int:
        value = self.get(key)
        if isinstance(value, bool) or not isinstance(value, int):
            self.fail(f"{key} must be an integer, got {_describe(value)}")
        return value

    def integers(self, key: str) -> tuple[int, ...]:
        value = self.get(key)
        if not isinstance(value, list) or any(
            isinstance(v, bool) or not isinstance(v, int) for v in value
        ):
            self.fail(f"{key} must be an array of integers, got {_describe(value)}")
        return tuple(value)

    def build(self, make: Callable[[], T]) -> T:
        """``make()``, with a value error of the data classes reported in this table."""
        try:
            return make()
        except InputError:
            raise
        except (ValueError, TypeError, OverflowError) as error:
            self.fail(str(error))

    def settings(self, cls: Callable[..., T]) -> T:
        names = [f.name for f in fields(cls)]  # type: ignore[arg-type]  # a settings dataclass
        self.only(names)
        values = {name: self.number(name) for name in names}
        return self.build(lambda: cls(**values))


def _is_number(value: object) -> bool:
    """A TOML integer or float that converts to a double (booleans are not numbers)."""
    if isinstance(value, bool) or not isinstance(value, int | float):
        return False
    try:
        float(value)
    except OverflowError:
        return False
    return True


def _describe(value: object) -> str:
    if isinstance(value, str):
        return f"the string {quoted(value)}"
    if isinstance(value, bool):
        return f"the boolean {str(value).lower()}"
    if isinstance(value, list):
        return "an array"
    if isinstance(value, dict):
        return "a table"
    return quoted(repr(value))


def _listing(names: Iterable[str]) -> str:
    return ", ".join(names)


_TOP_LEVEL = (
    "name",
    "slip_rates",
    "source",
    "path",
    "site",
    "record",
    "station_defaults",
    "velocity_model",
    "segment",
)


def read_scenario(path: StrPath) -> Scenario:
    """Read a scenario file.

    The file is TOML with the tables ``[source]``, ``[path]``, ``[site]``, ``[record]``,
    ``[velocity_model]``, an optional ``[station_defaults]`` and one ``[[segment]]`` per fault
    segment; see the user guide (``docs/user-guide.md``) for every key. Grid file names are
    taken relative to the scenario file's folder. The scenario file and its grid files must be
    regular files within :data:`~varnett.io.base.MAX_INPUT_BYTES`.

    Parameters
    ----------
    path : str or path-like
        The scenario file.

    Returns
    -------
    Scenario

    Raises
    ------
    InputError
        For malformed TOML, a missing or unknown key, a value of the wrong kind or outside
        what is physically possible, or a bad grid.
    OSError
        If the scenario file or a grid file cannot be read.
    """
    name = str(path)
    return scenario_from_toml(read_text(path), base_dir=Path(name).parent, source=name)


def scenario_from_toml(
    text: str, *, base_dir: StrPath | None = None, source: str = "<scenario>"
) -> Scenario:
    """Parse a scenario from TOML text.

    Grid file names are taken relative to ``base_dir``; with ``base_dir`` None (the default)
    the scenario must be self-contained, and a grid given as a file name is an error: text from
    elsewhere, such as the scenario stored in a records file, never makes the package read a
    file.
    """
    try:
        document = tomllib.loads(text)
    except RecursionError:
        raise InputError(f"{source}: the TOML is nested too deeply") from None
    except tomllib.TOMLDecodeError as error:
        raise InputError(f"{source}: {error}") from None
    top = _Table(document, "top level", source)
    top.only(_TOP_LEVEL)
    title = _title(top)
    folder = None if base_dir is None else Path(base_dir)
    _slip_rates_file(top, folder)
    segments = top.get("segment")
    if not isinstance(segments, list):
        top.fail("segment must be an array of tables: write each segment as [[segment]]")
    source_settings = _Table(top.get("source"), "[source]", source).settings(SourceSettings)
    velocity_model = _velocity_model(
        _Table(top.get("velocity_model"), "[velocity_model]", source), folder
    )
    read = [
        _segment(_Table(data, f"[[segment]] {k}", source), folder)
        for k, data in enumerate(segments, start=1)
    ]
    built = tuple(segment for segment, _ in read)
    if any(timed for _, timed in read):
        built = top.build(
            lambda: fill_rupture_times(
                built, velocity_model, source_settings, which=[timed for _, timed in read]
            )
        )
    return top.build(
        lambda: Scenario(
            name=title,
            source=source_settings,
            path=_path_settings(top),
            site=_Table(top.get("site"), "[site]", source).settings(SiteSettings),
            record=_Table(top.get("record"), "[record]", source).settings(RecordSettings),
            station_defaults=_station_defaults(top),
            velocity_model=velocity_model,
            segments=built,
        )
    )


def read_scenario_and_slip_rates(path: StrPath) -> tuple[Scenario, SlipRates | None]:
    """Read a scenario file and the slip-rate functions it names, if any.

    A scenario that ``varnett convert`` made of an SRF file names the slip-rate file written
    beside it (``slip_rates = "<stem>.slip_rates.npz"``, see :mod:`varnett.io.slip_rates_npz`);
    give its points to the low band (``slip_rates=`` of :func:`varnett.simulate` and
    :func:`varnett.map_fields`) to simulate the rupture file's own slip-rate functions.

    Returns
    -------
    tuple of (Scenario, SlipRates or None)

    Raises
    ------
    InputError
        As :func:`read_scenario`, and for a slip-rate file that is malformed or names a segment
        the scenario does not have.
    OSError
        If a file cannot be read.
    """
    name = str(path)
    text = read_text(path)
    folder = Path(name).parent
    scenario = scenario_from_toml(text, base_dir=folder, source=name)
    file = _slip_rates_file(_Table(tomllib.loads(text), "top level", name), folder)
    if file is None:
        return scenario, None
    points = read_slip_rates(file)
    if len(points) and int(points.segment.max()) >= len(scenario.segments):
        raise InputError(
            f"{file}: a point belongs to segment {int(points.segment.max()) + 1}, but {name} "
            f"has {len(scenario.segments)} segment(s)"
        )
    return scenario, points


def _slip_rates_file(top: _Table, base_dir: Path | None) -> Path | None:
    """The slip-rate file the scenario names, relative to its folder, or None."""
    if "slip_rates" not in top.data:
        return None
    file = top.data["slip_rates"]
    if not isinstance(file, str):
        top.fail(f"slip_rates must be the name of a slip-rate file, got {_describe(file)}")
    if base_dir is None:
        top.fail(
            f"slip_rates names the file {quoted(file)}, but this scenario must be "
            "self-contained: simulate the scenario file itself"
        )
    return base_dir / file


def _title(top: _Table) -> str:
    title = top.data.get("name", "")
    if not isinstance(title, str):
        top.fail(f"name must be a string, got {_describe(title)}")
    return title


def _path_settings(top: _Table) -> PathSettings:
    path_table = _Table(top.get("path"), "[path]", top.source)
    path_table.only(["rayset", "path_duration_model"])
    rayset = path_table.integers("rayset")
    duration_model = path_table.integer("path_duration_model")
    return path_table.build(lambda: _checked_path(PathSettings(rayset, duration_model)))


def _station_defaults(top: _Table) -> StationDefaults:
    if "station_defaults" not in top.data:
        return StationDefaults()
    return _Table(top.data["station_defaults"], "[station_defaults]", top.source).settings(
        StationDefaults
    )


def read_settings(path: StrPath) -> Settings:
    """Read the settings of a rupture model: a scenario file without its fault.

    Every table of a scenario file may be given, each complete, and a ``[rupture]`` table with
    ``stress_drop_bars``, ``subfault_km`` and ``rupture_time_s`` (``"from_file"``, the default,
    or ``"from_hypocentre"``), each optional; tables left out take the values of
    :data:`~varnett.scenario.DEFAULT_SETTINGS`, a missing ``[velocity_model]`` leaves the crust
    to the rupture file or the default crust. A complete scenario file serves too: its
    ``[[segment]]`` tables are not read.

    Raises
    ------
    InputError
        As :func:`read_scenario`, naming the file and the table at fault.
    OSError
        If the file cannot be read.
    """
    name = str(path)
    text = read_text(path)
    try:
        document = tomllib.loads(text)
    except RecursionError:
        raise InputError(f"{name}: the TOML is nested too deeply") from None
    except tomllib.TOMLDecodeError as error:
        raise InputError(f"{name}: {error}") from None
    top = _Table(document, "top level", name)
    top.only([*_TOP_LEVEL, "rupture"])
    folder = Path(name).parent
    default = DEFAULT_SETTINGS
    rupture: dict[str, float] = {}
    rupture_times = False
    if "rupture" in document:
        table = _Table(document["rupture"], "[rupture]", name)
        table.only(["stress_drop_bars", "subfault_km", "rupture_time_s"])
        rupture = {key: table.number(key) for key in table.data if key != "rupture_time_s"}
        if "rupture_time_s" in table.data:
            choice = table.data["rupture_time_s"]
            if choice not in (FROM_HYPOCENTRE, "from_file"):
                table.fail(
                    f"rupture_time_s must be {FROM_HYPOCENTRE!r} or 'from_file', got "
                    f"{_describe(choice)}"
                )
            rupture_times = choice == FROM_HYPOCENTRE

    def settings(key: str, cls: Callable[..., T], fallback: T) -> T:
        if key not in document:
            return fallback
        return _Table(document[key], f"[{key}]", name).settings(cls)

    return top.build(
        lambda: Settings(
            name=_title(top),
            source=settings("source", SourceSettings, default.source),
            path=_path_settings(top) if "path" in document else default.path,
            site=settings("site", SiteSettings, default.site),
            record=settings("record", RecordSettings, default.record),
            station_defaults=_station_defaults(top),
            velocity_model=(
                _velocity_model(
                    _Table(document["velocity_model"], "[velocity_model]", name), folder
                )
                if "velocity_model" in document
                else None
            ),
            rupture_times_from_hypocentre=rupture_times,
            **rupture,
        )
    )


def _checked_path(settings: PathSettings) -> PathSettings:
    """``settings`` once the module accepts them (ray codes from 0 to 1000, a known model)."""
    settings.build()
    return settings


def _velocity_model(table: _Table, base_dir: Path | None) -> VelocityModel:
    table.only(["vs_moho_km_s", "layers"])
    layers = table.get("layers")
    if isinstance(layers, str):
        if base_dir is None:
            table.fail(
                f"layers names the file {quoted(layers)}, but this scenario must be "
                "self-contained: give the layers inline"
            )
        vs_moho = table.number("vs_moho_km_s") if "vs_moho_km_s" in table.data else None
        crust = read_crust(base_dir / layers, vs_moho_km_s=vs_moho)
        return crust
    if not isinstance(layers, list):
        table.fail(f"layers must be an array of rows or a crust file name, got {_describe(layers)}")
    width = len(LAYER_COLUMNS)
    for number, row in enumerate(layers, start=1):
        if not isinstance(row, list) or len(row) != width or not all(_is_number(v) for v in row):
            table.fail(
                f"layer {number} must be a row of {width} numbers ({_listing(LAYER_COLUMNS)})"
            )
    vs_moho = table.number("vs_moho_km_s")
    return table.build(lambda: VelocityModel.from_layers(layers, vs_moho_km_s=vs_moho))


def _segment(table: _Table, base_dir: Path | None) -> tuple[Segment, bool]:
    """The segment, and whether its rupture times are still to be computed from the
    hypocentre (they are NaN until then)."""
    geometry = [f.name for f in fields(Segment) if f.name not in GRID_NAMES]
    table.only([*geometry, *GRID_NAMES])
    scalars: dict[str, Any] = {name: table.number(name) for name in geometry}
    grids: dict[str, np.ndarray | float] = {}
    timed = table.data.get("rupture_time_s", FROM_HYPOCENTRE) == FROM_HYPOCENTRE
    for name in GRID_NAMES:
        if name in _OPTIONAL_GRIDS and table.data.get(name, FROM_HYPOCENTRE) == FROM_HYPOCENTRE:
            if name == "rise_time_s" and name in table.data:
                table.fail(
                    f"rise_time_s = {FROM_HYPOCENTRE!r}: only rupture_time_s can be "
                    "computed from the hypocentre; leave rise_time_s out"
                )
            grids[name] = math.nan
            continue
        value = table.get(name)
        if isinstance(value, str):
            if base_dir is None:
                table.fail(
                    f"{name} names the file {quoted(value)}, but this scenario must be "
                    "self-contained: give the grid inline"
                )
            grids[name] = read_grid(base_dir / value)
        elif isinstance(value, list):
            grids[name] = _inline_grid(table, name, value)
        elif _is_number(value):
            grids[name] = float(value)
        else:
            table.fail(
                f"{name} must be a grid file name, an array of rows, or one number for every "
                f"subfault; got {_describe(value)}"
            )
    shape = next((g.shape for g in grids.values() if isinstance(g, np.ndarray)), None)
    if shape is None:
        table.fail(
            f"give at least one of {_listing(GRID_NAMES)} as a grid (a file name or an array "
            "of rows); it sets the number of subfaults"
        )
    full: dict[str, Any] = {
        name: g if isinstance(g, np.ndarray) else np.full(shape, g, dtype=np.float32)
        for name, g in grids.items()
    }
    return table.build(lambda: Segment(**scalars, **full)), timed


def _inline_grid(table: _Table, name: str, rows: list[Any]) -> np.ndarray:
    for number, row in enumerate(rows, start=1):
        if not isinstance(row, list) or not all(_is_number(v) for v in row):
            table.fail(f"{name}: row {number} must be an array of numbers")
        if len(row) != len(rows[0]):
            table.fail(f"{name}: row {number} has {len(row)} values, but row 1 has {len(rows[0])}")
    return grid_array([[float(v) for v in row] for row in rows])


def write_scenario(
    scenario: Scenario,
    path: StrPath,
    *,
    inline_grids: bool = False,
    slip_rates: SlipRates | None = None,
) -> None:
    """Write a scenario file that :func:`read_scenario` reads back to an equal scenario.

    Every file is written whole or not at all (a temporary file renamed into place), the
    scenario file last.

    Parameters
    ----------
    scenario : Scenario
    path : str or path-like
        The TOML file to write.
    inline_grids : bool, optional
        Write the grids into the TOML file as arrays of rows. By default each grid that is not
        one value throughout goes to a text file beside the TOML file, named
        ``<stem>.segment<k>.<grid>.txt``; a grid holding one value is written as that value.
    slip_rates : SlipRates, optional
        The points and slip-rate functions of a kinematic rupture file, written beside the
        TOML file as ``<stem>.slip_rates.npz`` and named by it, for
        :func:`read_scenario_and_slip_rates`.
    """
    target = Path(path)
    grid_files: dict[str, str] | None = None if inline_grids else {}
    rates_file = None if slip_rates is None else f"{target.stem}.slip_rates.npz"
    text = _render(scenario, grid_files, target.stem, rates_file)
    # Everything is rendered before the first file is written.
    for name, grid in (grid_files or {}).items():
        write_text(target.parent / name, grid)
    if rates_file is not None and slip_rates is not None:
        write_slip_rates(target.parent / rates_file, slip_rates)
    write_text(target, text)


def scenario_to_toml(scenario: Scenario) -> str:
    """The scenario as self-contained TOML text, every grid inline."""
    return _render(scenario, None, "")


def _render(
    scenario: Scenario,
    grid_files: dict[str, str] | None,
    stem: str,
    slip_rates_file: str | None = None,
) -> str:
    """The scenario's TOML text. With ``grid_files`` None every grid is inline; otherwise each
    grid file's name and text are put in it, named after ``stem``."""
    out = io.StringIO()
    out.write("# varnett scenario: one earthquake and the settings to simulate it.\n")
    if scenario.name:
        out.write(f"name = {_toml_string(scenario.name)}\n")
    if slip_rates_file is not None:
        out.write("# the rupture file's slip-rate functions, for the low band\n")
        out.write(f"slip_rates = {_toml_string(slip_rates_file)}\n")
    for key, settings in (
        ("source", scenario.source),
        ("site", scenario.site),
        ("record", scenario.record),
        ("station_defaults", scenario.station_defaults),
    ):
        out.write(f"\n[{key}]\n")
        for f in fields(settings):
            out.write(f"{f.name} = {format_f64(getattr(settings, f.name))}\n")
    out.write("\n[path]\n")
    out.write(f"rayset = [{', '.join(str(int(r)) for r in scenario.path.rayset)}]\n")
    out.write(f"path_duration_model = {int(scenario.path.path_duration_model)}\n")

    model = scenario.velocity_model
    out.write("\n[velocity_model]\n")
    out.write(f"vs_moho_km_s = {format_f64(model.vs_moho_km_s)}\n")
    out.write(f"# {', '.join(LAYER_COLUMNS)}\nlayers = [\n")
    formats = [
        format_f32 if dtype is np.float32 else format_f64 for dtype in LAYER_COLUMNS.values()
    ]
    for row in model.layers:
        out.write(f"  [{', '.join(fmt(v) for fmt, v in zip(formats, row))}],\n")
    out.write("]\n")

    for number, segment in enumerate(scenario.segments, start=1):
        out.write("\n[[segment]]\n")
        for key, value in segment.geometry.items():
            out.write(f"{key} = {format_f64(value)}\n")
        for name in GRID_NAMES:
            if name == "rise_time_s" and np.isnan(segment.rise_time_s).all():
                out.write("# rise_time_s not given: the high-frequency method does not use it\n")
                continue
            out.write(f"{name} = {_grid_value(segment, name, number, grid_files, stem)}\n")
    return out.getvalue()


def _grid_value(
    segment: Segment, name: str, number: int, grid_files: dict[str, str] | None, stem: str
) -> str:
    grid = getattr(segment, name)
    uniform = grid.size > 0 and len(np.unique(grid.view(np.uint32))) == 1
    if name != GRID_NAMES[0] and uniform:
        return format_f32(grid.flat[0])
    if grid_files is None:
        rows = ",\n".join(f"  [{', '.join(format_f32(v) for v in row)}]" for row in grid)
        return f"[\n{rows},\n]" if grid.shape[0] else "[]"
    file_name = f"{stem}.segment{number}.{name}.txt"
    grid_files[file_name] = grid_text(grid, title=f"{name} of segment {number}")
    return _toml_string(file_name)


def _toml_string(text: str) -> str:
    """A TOML basic string: quotes, backslashes and control characters escaped."""
    escaped = []
    for char in text:
        if char in '"\\':
            escaped.append("\\" + char)
        elif ord(char) < 0x20 or ord(char) == 0x7F:
            escaped.append(f"\\u{ord(char):04X}")
        else:
            escaped.append(char)
    return '"' + "".join(escaped) + '"'
