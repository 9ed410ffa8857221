"""Published finite-fault models in the FSP format of the SRCMOD database.

Header lines start with ``%`` and hold labelled fields, read as ``NAME = value`` pairs wherever
they stand on the line; 999 and -99 (not known, varies over the fault) count as absent. The
data are one row per subfault, from the top-left corner along strike first, then down dip,
in the columns the last ``%`` line naming at least ``LAT LON X Y Z SLIP`` gives (``X==EW``
and ``Y==NS`` are read as ``X`` and ``Y``). A multi-segment model precedes each segment's rows
by a ``% SEGMENT #`` block with its strike, dip, size and ``Nsbfs``.

What the reader makes of them:

- Slip is read in metres and kept as it is (in cm): the simulated moment follows the crust the
  simulation uses, which is the file's own table when the caller takes :attr:`Rupture.crust`.
- The rows of a segment form a grid whose first row is the run of rows sharing the first
  depth ``Z``. Their ``LAT``, ``LON`` and ``Z`` are taken as each subfault's top-centre, as
  the format describes, unless the header's top depth (``Htop``, ``Z2top``) sits half a
  subfault above the first row's depth, which shows centres; without a top depth the header's
  wording decides ("top-center"), else top-centre.
- Rupture times (``TRUP``) and rise times (``RISE``) are NaN when the file has no such column;
  the segment's rake is the slip-weighted direction of the ``RAKE`` column, or the header's.
- The hypocentre: ``HypX``/``HypZ`` of a single segment (from its top-left corner), or a
  segment block's along-strike and down-dip position, else the header's ``LAT LON DEP``
  projected onto the nearest segment. The other segments get the point level with the
  hypocentre on the line of their strike through it, so that the deepest segment hypocentre,
  which sets the simulation's deep rupture-velocity taper, is the event's.
- The velocity table (``DEPTH P-VEL S-VEL DENS QP QS``, depths to the top of each layer) is
  :attr:`Rupture.crust`; missing quality factors take Qs = 50 Vs (Vs in km/s) and Qp = 2 Qs.
"""

from __future__ import annotations

import math
import os
import re
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .._earth import from_local_km, to_local_km
from ..errors import InputError
from ..rupture import Rupture, event_hypocentre, plane_vectors
from ..scenario import Segment, VelocityModel
from .base import FileFormat, StrPath, first_line, is_number, parse_number, read_text
from .crust import build_crust, layers_from_tops

__all__ = ["FILE_FORMAT", "read_fsp"]

_PAIR = re.compile(r"([A-Za-z][A-Za-z0-9_\-]*)\s*=\s*([-+]?(?:\d+\.?\d*|\.\d+)(?:[eEdD][-+]?\d+)?)")
_SEGMENT_HYPOCENTRE = re.compile(
    r"along[- ]strike\s*\(X\)\s*=\s*([-+.\deE]+).*?down[- ]dip\s*\(Z\)\s*=\s*([-+.\deE]+)",
    re.IGNORECASE,
)
_SENTINELS = (999.0, -99.0)
# The header's wording of where a subfault's coordinates stand ("epicenter" says nothing).
_TOP_CENTRE_WORDS = re.compile(r"top[- ]?cent(?:er|re)")
_CENTRE_WORDS = re.compile(r"\bcent(?:er|re)s? of (?:each |the |every )?(?:subfault|patch)")
_REQUIRED_COLUMNS = ("LAT", "LON", "X", "Y", "Z", "SLIP")
_VELOCITY_COLUMNS = ("DEPTH", "P-VEL", "S-VEL", "DENS", "QP", "QS")


@dataclass
class _Block:
    """Header fields of the whole file or of one segment, and the rows that follow."""

    line: int
    fields: dict[str, tuple[float, int]] = field(default_factory=dict)
    text: list[str] = field(default_factory=list)
    rows: list[tuple[int, list[str]]] = field(default_factory=list)
    columns: tuple[list[str], int] | None = None
    hypocentre: tuple[float, float] | None = None

    def get(self, *names: str) -> float | None:
        for name in names:
            if name in self.fields:
                value = self.fields[name][0]
                if value not in _SENTINELS:
                    return value
        return None


def _column_names(tokens: list[str]) -> list[str]:
    names = []
    for token in tokens:
        upper = token.upper()
        names.append(upper.split("==", 1)[0] if "==" in upper else upper)
    return names


def _parse(name: str, text: str) -> tuple[_Block, list[_Block], list[tuple[int, list[float]]]]:
    top = _Block(line=1)
    segments: list[_Block] = []
    velocity: list[tuple[int, list[float]]] = []
    in_velocity = False
    columns: tuple[list[str], int] | None = None
    for number, line in enumerate(text.splitlines(), start=1):
        stripped = line.strip()
        if not stripped:
            continue
        current = segments[-1] if segments else top
        if stripped.startswith("%"):
            body = stripped.lstrip("%").strip()
            tokens = body.split()
            upper = [t.upper() for t in tokens]
            if re.match(r"SEGMENT\s*#", body, re.IGNORECASE):
                segments.append(_Block(line=number))
                current = segments[-1]
                in_velocity = False
            if upper[:1] == ["DEPTH"] and "S-VEL" in upper:
                in_velocity = True
                velocity_columns = upper
                continue
            if in_velocity:
                try:
                    values = [float(t) for t in tokens]
                except ValueError:
                    if velocity:
                        in_velocity = False
                    continue
                if values:
                    velocity.append((number, _velocity_row(velocity_columns, values)))
                continue
            names = _column_names(tokens)
            if (
                "LAT" in names
                and "LON" in names
                and len(names) >= 4
                and not any(is_number(t) or ("=" in t and "==" not in t) for t in tokens)
            ):
                columns = (names, number)
                current.columns = columns
                continue
            current.text.append(body)
            for key, value in _PAIR.findall(body):
                number_value = float(value.replace("d", "e").replace("D", "e"))
                if math.isfinite(number_value):  # 1e400 is no value
                    current.fields.setdefault(key.upper(), (number_value, number))
            found = _SEGMENT_HYPOCENTRE.search(body)
            if found:
                current.hypocentre = (float(found.group(1)), float(found.group(2)))
            continue
        if columns is None:
            raise InputError(
                f"{name} line {number}: a data row before the column line; expected a '%' "
                "line naming the columns (LAT LON X==EW Y==NS Z SLIP ...)"
            )
        current.rows.append((number, line.split()))
        if current.columns is None:
            current.columns = columns
    return top, segments, velocity


def _velocity_row(columns: list[str], values: list[float]) -> list[float]:
    """A velocity-table row as (top, vp, vs, density, qp, qs); NaN where a column is absent."""
    row = []
    for column in _VELOCITY_COLUMNS:
        k = columns.index(column) if column in columns else -1
        row.append(values[k] if 0 <= k < len(values) else math.nan)
    return row


def _crust(name: str, velocity: list[tuple[int, list[float]]]) -> VelocityModel | None:
    if not velocity:
        return None
    rows, lines = [], []
    for line, (top, vp, vs, density, qp, qs) in velocity:
        for label, value in (("DEPTH", top), ("P-VEL", vp), ("S-VEL", vs), ("DENS", density)):
            if not math.isfinite(value):
                raise InputError(f"{name} line {line}: the velocity table has no {label} here")
        qs = qs if math.isfinite(qs) and qs > 0 else 50.0 * vs
        qp = qp if math.isfinite(qp) and qp > 0 else 2.0 * qs
        rows.append([top, vp, vs, density, qp, qs])
        lines.append(line)
    layers, lines = layers_from_tops(name, rows, lines)
    return build_crust(name, layers, lines, None)


def _table(name: str, block: _Block, number: int) -> dict[str, np.ndarray]:
    assert block.columns is not None
    names, header_line = block.columns
    missing = [c for c in _REQUIRED_COLUMNS if c not in names]
    if missing:
        raise InputError(
            f"{name} line {header_line}: the column line has no {', '.join(missing)}; "
            f"expected at least {' '.join(_REQUIRED_COLUMNS)}"
        )
    if not block.rows:
        raise InputError(f"{name} line {header_line}: segment {number} has no subfault rows")
    values = np.empty((len(block.rows), len(names)))
    for k, (line, tokens) in enumerate(block.rows):
        if len(tokens) < len(names):
            raise InputError(
                f"{name} line {line}: {len(tokens)} values; expected {len(names)} "
                f"({' '.join(names)})"
            )
        for c, token in enumerate(tokens[: len(names)]):
            value = parse_number(token, f"{name} line {line}: {names[c]}")
            if not math.isfinite(value):
                raise InputError(f"{name} line {line}: {names[c]} is {token}; expected a number")
            values[k, c] = value
    return {column: values[:, names.index(column)] for column in names}


def _required(name: str, block: _Block, top: _Block, what: str, *names: str) -> float:
    value = block.get(*names) if block is not top else None
    value = top.get(*names) if value is None else value
    if value is None:
        line = block.columns[1] if block.columns else block.line
        raise InputError(
            f"{name} line {line}: the header gives no {what} ({' or '.join(names)} = ...); "
            "expected a number"
        )
    return value


def _grid_shape(name: str, rows: int, depth: np.ndarray, line: int, number: int) -> tuple[int, int]:
    same = np.abs(depth - depth[0]) <= 1e-6 * max(1.0, abs(float(depth[0]))) + 1e-4
    columns = int(np.argmin(same)) if not same.all() else rows
    if rows % columns:
        raise InputError(
            f"{name} line {line}: the {rows} subfaults of segment {number} do not form a grid "
            f"(its first row, at depth {depth[0]:g} km, holds {columns})"
        )
    return rows // columns, columns


def read_fsp(path: StrPath, *, stress_drop_bars: float = 50.0) -> Rupture:
    """Read a finite-fault model in the FSP format.

    Parameters
    ----------
    path : str or path-like
        A regular file within :data:`~varnett.io.base.MAX_INPUT_BYTES`.
    stress_drop_bars : float
        Stress drop of every subfault, bars (FSP files carry none).

    Returns
    -------
    Rupture
        One segment per segment of the file (slip in cm; rupture and rise times NaN where the
        file has none), the header's moment (``Mo``, else from ``Mw``; NaN without either), the
        hypocentre, the rake of every subfault and the file's velocity table as ``crust``.

    Raises
    ------
    InputError
        Naming the file and line: a missing column or header field, a value that is not a
        number, rows that do not form a grid or disagree with ``Nsbfs``, segments diced
        differently, a velocity table no crust can have.
    OSError
        If the file cannot be read.
    """
    name = os.fspath(path)
    top, blocks, velocity = _parse(name, read_text(path))
    if not blocks:
        blocks = [top]
    if not any(b.rows for b in blocks):
        raise InputError(f"{name}: no subfault rows; expected one row per subfault")
    planes = []
    for number, block in enumerate(blocks, start=1):
        table = _table(name, block, number)
        first_line = block.rows[0][0]
        count = block.get("NSBFS")
        if count is not None and int(count) != len(block.rows):
            raise InputError(
                f"{name} line {block.fields['NSBFS'][1]}: Nsbfs = {int(count)}, but "
                f"{len(block.rows)} rows follow for segment {number}"
            )
        strike = _required(name, block, top, f"strike of segment {number}", "STRIKE", "STRK")
        dip = _required(name, block, top, f"dip of segment {number}", "DIP")
        rows, columns = _grid_shape(name, len(block.rows), table["Z"], first_line, number)
        length = block.get("LEN") if block is not top else top.get("LEN")
        width = block.get("WID") if block is not top else top.get("WID")
        dx = block.get("DX") or top.get("DX") or (length / columns if length else None)
        dz = block.get("DZ") or top.get("DZ") or (width / rows if width else None)
        if dx is None or dz is None:
            raise InputError(
                f"{name} line {first_line}: the header gives neither the subfault size (Dx, Dz) "
                f"nor the size of segment {number} (LEN, WID); expected numbers"
            )
        if length is not None and dx and not _holds(length / dx, columns):
            raise InputError(
                f"{name} line {first_line}: the first row of segment {number} holds {columns} "
                f"subfaults, but LEN / Dx = {length:g} / {dx:g}; expected the subfaults along "
                "strike first, then down dip"
            )
        depth_rows = table["Z"].reshape(rows, columns)
        uneven = np.abs(depth_rows - depth_rows[:, :1]).max(axis=1) > 1e-3
        if uneven.any():
            row = int(np.argmax(uneven))
            raise InputError(
                f"{name} line {block.rows[row * columns][0]}: row {row + 1} of segment {number} "
                f"does not lie at one depth; expected rows of {columns} subfaults along strike"
            )
        top_depth = block.get("Z2TOP", "HTOP") if block is not top else top.get("HTOP")
        wording = " ".join(top.text + (block.text if block is not top else [])).lower()
        step = 0.5 * dz * math.sin(math.radians(dip))
        z0 = float(table["Z"][0])
        if top_depth is not None:
            centres = abs(z0 - step - top_depth) < abs(z0 - top_depth)
        else:
            centres = not _TOP_CENTRE_WORDS.search(wording) and bool(_CENTRE_WORDS.search(wording))
        planes.append((number, block, table, rows, columns, strike, dip, dx, dz, centres, step))
    size = planes[0][7], planes[0][8]
    segments, rakes = [], []
    for number, block, table, rows, columns, strike, dip, dx, dz, centres, step in planes:
        if not (
            math.isclose(dx, size[0], rel_tol=1e-6) and math.isclose(dz, size[1], rel_tol=1e-6)
        ):
            raise InputError(
                f"{name} line {block.line}: segment {number} has subfaults of {dx:g} x {dz:g} km, "
                f"segment 1 of {size[0]:g} x {size[1]:g} km; the simulation needs one size"
            )
        z0 = float(table["Z"][0])
        lat0, lon0 = float(table["LAT"][0]), float(table["LON"][0])
        east, north = to_local_km(table["LAT"][:columns], table["LON"][:columns], lat0, lon0)
        _, down = plane_vectors(strike, dip)
        shift = 0.5 * dz if centres else 0.0
        ref_lat, ref_lon = from_local_km(
            float(east.mean()) - shift * down[0], float(north.mean()) - shift * down[1], lat0, lon0
        )
        slip = table["SLIP"].reshape(rows, columns) * 100.0
        rake_column = table.get("RAKE")
        header_rake = block.get("RAKE") if block is not top else None
        header_rake = top.get("RAKE") if header_rake is None else header_rake
        if rake_column is None:
            if header_rake is None:
                raise InputError(
                    f"{name} line {block.columns[1] if block.columns else block.line}: no RAKE "
                    "column and no RAKE in the header; expected the slip direction"
                )
            rake_column = np.full(rows * columns, header_rake)
        radians = np.radians(rake_column)
        weight = table["SLIP"]
        vector = (float(np.sum(weight * np.cos(radians))), float(np.sum(weight * np.sin(radians))))
        if vector == (0.0, 0.0):
            vector = (float(np.sum(np.cos(radians))), float(np.sum(np.sin(radians))))
        nan = np.full((rows, columns), np.nan)
        trup = table.get("TRUP")
        rise = table.get("RISE")
        fields_: dict[str, Any] = {
            "longitude_deg": float(ref_lon),
            "latitude_deg": float(ref_lat),
            "strike_deg": strike,
            "dip_deg": dip,
            "rake_deg": math.degrees(math.atan2(vector[1], vector[0])),
            "top_depth_km": max(0.0, z0 - step if centres else z0),
            "subfault_length_km": size[0],
            "subfault_width_km": size[1],
            "slip": slip,
            "rise_time_s": nan if rise is None else rise.reshape(rows, columns),
            "rupture_time_s": nan if trup is None else trup.reshape(rows, columns),
            "stress_drop_bars": np.full((rows, columns), stress_drop_bars),
        }
        try:
            Segment(**fields_, hypocentre_along_strike_km=0.0, hypocentre_down_dip_km=0.0)
        except ValueError as error:
            raise InputError(f"{name} line {first_line}: segment {number}: {error}") from None
        segments.append((number, block, fields_))
        rakes.append(np.asarray(rake_column, dtype=np.float64).reshape(rows, columns))
    built = _with_hypocentres(name, top, segments)
    moment = top.get("MO")
    if moment is not None:
        moment *= 1e7  # N m -> dyn cm
        if not math.isfinite(moment):
            raise InputError(f"{name} line {top.fields['MO'][1]}: Mo is beyond any earthquake")
    elif top.get("MW") is not None:
        moment = 10.0 ** (1.5 * _magnitude(name, top) + 16.05)
    _, hypocentre = event_hypocentre(built)
    return Rupture(
        segments=tuple(built),
        moment_dyn_cm=math.nan if moment is None else moment,
        hypocentre=hypocentre,
        crust=_crust(name, velocity),
        rake_deg=tuple(rakes),
        name=_event_name(top),
    )


#: Largest moment magnitude read: above any earthquake, far below where the moment overflows.
_MAX_MW = 12.0


def _magnitude(name: str, top: _Block) -> float:
    """The header's Mw, refused beyond :data:`_MAX_MW` naming its line."""
    value, line = top.fields["MW"]
    if not abs(value) <= _MAX_MW:
        raise InputError(
            f"{name} line {line}: Mw = {value:g}; expected a moment magnitude within "
            f"{-_MAX_MW:g} to {_MAX_MW:g}"
        )
    return float(value)


def _holds(ratio: float, count: int) -> bool:
    """Whether a size over a subfault size makes ``count`` subfaults."""
    return math.isfinite(ratio) and round(ratio) == count


def _check_inside(
    name: str, top: _Block, number: int, fields_: dict[str, Any], along: float, down: float
) -> None:
    """Refuse a hypocentre off its segment (by more than a subfault), naming HypX and HypZ."""
    rows, columns = fields_["slip"].shape
    dx, dz = fields_["subfault_length_km"], fields_["subfault_width_km"]
    if -dx <= along <= (columns + 1) * dx and -dz <= down <= (rows + 1) * dz:
        return
    line = top.fields["HYPX"][1] if "HYPX" in top.fields else top.line
    raise InputError(
        f"{name} line {line}: the hypocentre (HypX = {along:g} km, HypZ = {down:g} km) lies off "
        f"segment {number}, {columns * dx:g} km long and {rows * dz:g} km wide; expected it on "
        "the segment"
    )


def _event_name(top: _Block) -> str:
    for text in top.text:
        if text.lower().startswith("event"):
            return text.split(":", 1)[-1].strip()
    return ""


def _in_plane(
    fields_: dict[str, Any], latitude: float, longitude: float, depth: float
) -> tuple[float, float, float]:
    """Along strike from the start of the top edge, down dip, and distance off the plane, km."""
    east, north = to_local_km(
        latitude, longitude, fields_["latitude_deg"], fields_["longitude_deg"]
    )
    point = np.array([float(east), float(north), fields_["top_depth_km"] - depth])
    along, down = plane_vectors(fields_["strike_deg"], fields_["dip_deg"])
    length = fields_["slip"].shape[1] * fields_["subfault_length_km"]
    off = float(np.dot(point, np.cross(down, along)))
    return float(point @ along) + 0.5 * length, float(point @ down), abs(off)


def _with_hypocentres(
    name: str, top: _Block, segments: list[tuple[int, _Block, dict[str, Any]]]
) -> list[Segment]:
    """Build the segments with their hypocentres (see the module's description)."""
    chosen: tuple[int, float, float] | None = None
    single = len(segments) == 1
    hypx, hypz = top.get("HYPX"), top.get("HYPZ")
    if single and hypx is not None and hypz is not None:
        chosen = (0, hypx, hypz)
    for k, (_, block, _) in enumerate(segments):
        if chosen is None and block.hypocentre is not None and block is not top:
            chosen = (k, *block.hypocentre)
    lat, lon, depth = top.get("LAT"), top.get("LON"), top.get("DEP")
    if chosen is None and lat is not None and lon is not None and depth is not None:
        best = None
        for k, (_, _, fields_) in enumerate(segments):
            a, d, off = _in_plane(fields_, lat, lon, depth)
            rows, columns = fields_["slip"].shape
            a_in = min(max(a, 0.0), columns * fields_["subfault_length_km"])
            d_in = min(max(d, 0.0), rows * fields_["subfault_width_km"])
            distance = math.hypot(off, a - a_in, d - d_in)
            if best is None or distance < best[0]:
                best = (distance, k, a_in, d_in)
        assert best is not None
        chosen = best[1:]
    if chosen is None:
        times = [f["rupture_time_s"] for _, _, f in segments]
        if all(np.isnan(t).all() for t in times):
            raise InputError(
                f"{name}: the header gives no hypocentre (LAT LON DEP, or HypX HypZ) and the "
                "rows no rupture times; expected one of them"
            )
        k = int(np.argmin([np.nanmin(t) if not np.isnan(t).all() else np.inf for t in times]))
        fields_ = segments[k][2]
        j, i = np.unravel_index(np.nanargmin(fields_["rupture_time_s"]), fields_["slip"].shape)
        chosen = (
            k,
            (i + 0.5) * fields_["subfault_length_km"],
            (j + 0.5) * fields_["subfault_width_km"],
        )
    k_hyp, along, down = chosen
    hyp_fields = segments[k_hyp][2]
    _check_inside(name, top, segments[k_hyp][0], hyp_fields, along, down)
    _, (h_lat, h_lon, h_depth) = event_hypocentre(
        [Segment(**hyp_fields, hypocentre_along_strike_km=along, hypocentre_down_dip_km=down)]
    )
    built = []
    for k, (number, block, fields_) in enumerate(segments):
        a, d = along, down
        if k != k_hyp:
            # Level with the hypocentre, on the line of this segment's strike through it; kept
            # off the segment's length so that the event's hypocentre stays unambiguous.
            a, _, _ = _in_plane(fields_, h_lat, h_lon, h_depth)
            sin_dip = math.sin(math.radians(fields_["dip_deg"]))
            d = max(0.0, (h_depth - fields_["top_depth_km"]) / sin_dip)
            length = fields_["slip"].shape[1] * fields_["subfault_length_km"]
            if 0.0 <= a <= length:
                a = length * (1.0 + 1e-3) if a > 0.5 * length else -1e-3 * length
        try:
            built.append(Segment(**fields_, hypocentre_along_strike_km=a, hypocentre_down_dip_km=d))
        except ValueError as error:
            raise InputError(f"{name} line {block.line}: segment {number}: {error}") from None
    return built


def _is_fsp(head: bytes) -> bool:
    """Whether a file starts with an FSP header line (``%``)."""
    return first_line(head).startswith("%")


def _read_rupture(
    path: StrPath,
    velocity_model: VelocityModel | None,
    *,
    subfault_km: float | tuple[float, float],
    stress_drop_bars: float,
) -> Rupture:
    # FSP files give slip and subfaults directly: the crust and subfault size do not enter.
    return read_fsp(path, stress_drop_bars=stress_drop_bars)


FILE_FORMAT = FileFormat(
    name="fsp",
    description="SRCMOD's FSP format (header lines starting with '%')",
    suffixes=(".fsp",),
    recognise=_is_fsp,
    read=_read_rupture,
)
