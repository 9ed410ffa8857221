"""Crust files: one-dimensional layered velocity models.

Two dialects are read, told apart by their first line:

- a whitespace table of six columns per layer from the top down, thickness (km), P and S
  velocity (km/s), density (g/cm^3), P and S quality factors, optionally preceded by a line
  holding the number of layers; ``#`` starts a comment;
- the ``model96`` files of Computer Programs in Seismology (first line ``MODEL.01``): eleven
  header lines, a line of column titles, then rows ``H VP VS RHO QP QS ETAP ETAS FREFP
  FREFS``. A quality factor between 0 and 1 is taken as 1/Q, as those programs do.

The last row is the half-space; its thickness is ignored.
"""

from __future__ import annotations

import os

from ..errors import InputError
from ..scenario import LAYER_COLUMNS, VelocityModel
from .base import (
    StrPath,
    atomic_write,
    format_f32,
    format_f64,
    is_number,
    parse_number,
    read_text,
)

__all__ = ["layers_from_tops", "read_crust", "write_crust"]

_MODEL96_HEADER_LINES = 11
_MODEL96_UNITS = "KGS"
_MODEL96_EARTH = "FLAT EARTH"


def read_crust(path: StrPath, vs_moho_km_s: float | None = None) -> VelocityModel:
    """Read a crust file (a six-column table or ``model96``).

    Parameters
    ----------
    path : str or path-like
        A regular file within :data:`~varnett.io.base.MAX_INPUT_BYTES`.
    vs_moho_km_s : float, optional
        Shear velocity at which the simulation cuts the model. By default the shear velocity
        of the last row: the model is cut at the first layer as fast as its half-space.

    Returns
    -------
    VelocityModel

    Raises
    ------
    InputError
        Naming the file and line: a value that is not a number, a row of the wrong length, a
        count line that disagrees with the rows, a layer no crust can have (a shear velocity
        not below the P velocity, a negative thickness, a quality factor that is not positive),
        fewer than two layers, or an unsupported ``model96`` variant.
    OSError
        If the file cannot be read.
    """
    name = os.fspath(path)
    lines = read_text(path).splitlines()
    first = next((line.strip() for line in lines if line.strip()), "")
    if first.upper().startswith("MODEL"):
        rows, numbers = _model96_rows(name, lines)
    else:
        rows, numbers = _table_rows(name, lines)
    return build_crust(name, rows, numbers, vs_moho_km_s)


def build_crust(
    name: str, rows: list[list[float]], lines: list[int], vs_moho_km_s: float | None
) -> VelocityModel:
    """A crust from rows of the six layer values, checked row by row.

    ``lines`` holds the line of each row, for the messages.
    """
    if len(rows) < 2:
        raise InputError(
            f"{name}: {len(rows)} layer{'s' if len(rows) != 1 else ''}; a crust needs at least "
            "two, the layers above and the half-space below"
        )
    for row, line in zip(rows, lines):
        try:
            VelocityModel.from_layers([row], vs_moho_km_s=1.0)
        except ValueError as error:
            problem = str(error).removeprefix("layer 1 ")
            raise InputError(f"{name} line {line}: the layer {problem}") from None
    if not any(row[0] > 0 for row in rows[:-1]):
        raise InputError(
            f"{name} line {lines[0]}: every layer above the half-space is 0 km thick; give at "
            "least one crustal layer of positive thickness"
        )
    moho = rows[-1][2] if vs_moho_km_s is None else vs_moho_km_s
    try:
        return VelocityModel.from_layers(rows, vs_moho_km_s=moho)
    except ValueError as error:
        raise InputError(f"{name}: {error}") from None


def _numbers(name: str, number: int, tokens: list[str]) -> list[float]:
    return [parse_number(t, f"{name} line {number}:") for t in tokens]


def _table_rows(name: str, lines: list[str]) -> tuple[list[list[float]], list[int]]:
    rows: list[list[float]] = []
    numbers: list[int] = []
    count: tuple[int, int] | None = None
    width = len(LAYER_COLUMNS)
    for number, line in enumerate(lines, start=1):
        tokens = line.split("#", 1)[0].split()
        if not tokens:
            continue
        if not rows and count is None and len(tokens) == 1:
            value = parse_number(tokens[0], f"{name} line {number}: the number of layers")
            if not value.is_integer() or value < 1:
                raise InputError(
                    f"{name} line {number}: the number of layers must be a positive whole "
                    f"number, got {tokens[0]}"
                )
            count = (int(value), number)
            continue
        if len(tokens) != width:
            raise InputError(
                f"{name} line {number}: {len(tokens)} values; expected {width}: thickness_km, "
                "vp_km_s, vs_km_s, density_g_cm3, qp, qs"
            )
        rows.append(_numbers(name, number, tokens))
        numbers.append(number)
    if count is not None and count[0] != len(rows):
        raise InputError(
            f"{name} line {count[1]}: announces {count[0]} layers, but the file has {len(rows)}"
        )
    return rows, numbers


def _model96_rows(name: str, lines: list[str]) -> tuple[list[list[float]], list[int]]:
    content = [(n, line.strip()) for n, line in enumerate(lines, start=1) if line.strip()]
    if len(content) < _MODEL96_HEADER_LINES:
        raise InputError(
            f"{name}: a model96 file has {_MODEL96_HEADER_LINES} header lines, this one "
            f"{len(content)} lines in all"
        )
    header = [text.upper() for _, text in content[:_MODEL96_HEADER_LINES]]
    for text, line in (("ISOTROPIC", 3), (_MODEL96_UNITS, 4), (_MODEL96_EARTH, 5)):
        if not header[line - 1].startswith(text):
            raise InputError(
                f"{name} line {content[line - 1][0]}: expected {text!r} (only isotropic "
                f"flat-earth models in km, km/s and g/cm^3 are read), got "
                f"{content[line - 1][1][:24]!r}"
            )
    rows: list[list[float]] = []
    numbers: list[int] = []
    for number, text in content[_MODEL96_HEADER_LINES:]:
        tokens = text.split()
        if not rows and not is_number(tokens[0]):
            continue  # the column titles
        if len(tokens) < len(LAYER_COLUMNS):
            raise InputError(
                f"{name} line {number}: {len(tokens)} values; expected H VP VS RHO QP QS "
                "ETAP ETAS FREFP FREFS"
            )
        h, vp, vs, rho, qp, qs = _numbers(name, number, tokens[: len(LAYER_COLUMNS)])
        rows.append(
            [h, vp, vs, rho, _quality(name, number, "QP", qp), _quality(name, number, "QS", qs)]
        )
        numbers.append(number)
    return rows, numbers


def _quality(name: str, number: int, column: str, value: float) -> float:
    """Q from a model96 column, which holds Q, or 1/Q when below 1."""
    if not value > 0:
        raise InputError(
            f"{name} line {number}: {column} = {value:g}; the simulation needs a positive "
            "quality factor (0, no attenuation, cannot be simulated)"
        )
    return 1.0 / value if value < 1.0 else value


def layers_from_tops(
    name: str, rows: list[list[float]], lines: list[int]
) -> tuple[list[list[float]], list[int]]:
    """Rows of (depth of the layer's top, vp, vs, density, qp, qs) as rows of thicknesses.

    Raises
    ------
    InputError
        If the tops do not increase downwards, naming the line.
    """
    out = []
    for k, row in enumerate(rows):
        if k + 1 < len(rows):
            thickness = rows[k + 1][0] - row[0]
            if not thickness > 0:
                raise InputError(
                    f"{name} line {lines[k + 1]}: layer top at {rows[k + 1][0]:g} km is not "
                    f"below the one above at {row[0]:g} km"
                )
        else:
            thickness = 0.0
        out.append([thickness, *row[1:]])
    return out, lines


def write_crust(model: VelocityModel, path: StrPath, *, title: str = "") -> None:
    """Write a crust as a six-column table with a count line, whole or not at all.

    :func:`read_crust` reads it back to the same layers, bit for bit (give it the same
    ``vs_moho_km_s``).
    """
    formats = [
        format_f32 if dtype.__name__ == "float32" else format_f64
        for dtype in LAYER_COLUMNS.values()
    ]
    with atomic_write(path) as stream:
        stream.write(
            f"# {title or 'crust'}: one layer per row from the top, the last the "
            "half-space\n# thickness_km vp_km_s vs_km_s density_g_cm3 qp qs\n"
        )
        stream.write(f"{len(model.thickness_km)}\n")
        for row in model.layers:
            stream.write(" ".join(f(v) for f, v in zip(formats, row)) + "\n")
