"""Kinematic ruptures in the Standard Rupture Format (SRF), versions 1.0 and 2.0.

An SRF file gives the rupture as points on one or more planes, each point with its area, onset
time, final slip and slip-rate functions. :func:`read_srf` gathers the points into the
simulation's grid of equal subfaults:

- Points per subfault: the smallest whole number of points along strike (and down dip) that
  makes a subfault at least ``subfault_km`` long (and wide; 1 % short counts as long enough),
  or one point when the points are coarser. The size comes from the first plane and is shared by every segment, as the
  simulation requires. A point's moment (and its weight in the means below) is shared by the
  subfaults its area overlaps, in proportion to the overlap: whole points per subfault where
  the spacing divides the size, and no holes or stripes in a plane whose points are spaced
  otherwise.
- A plane that is not a whole number of subfaults long keeps the middle of its top edge: it
  becomes the nearest whole number of subfaults (at least one), centred on the same point, and
  what lies beyond an end goes to the subfault at that end. Down dip the top edge stays and the
  bottom row takes the remainder the same way. Moment is never lost.
- Moment: a point's moment is its rigidity (``DEN * VS^2`` in version 2.0; the crust's at the
  point's depth in 1.0) times its area times its slip (the length of the in-plane slip; opening
  carries no moment). A subfault's slip is its points' moment over the rigidity the simulation
  uses there (the crust's at the centre of its row) and its area, so the simulated event has
  the file's moment.
- Rupture time, rise time and rake of a subfault: the moment-weighted means over its points of
  the onset, of the rise time (the span of the non-zero samples of the slip rate along the rake)
  and of the slip direction; a subfault without moment takes plain means. With a uniform rupture
  front the moment-weighted onset is the time the front reaches the subfault's centre. The
  segment's rake, one for the segment in the simulation, is the direction of its summed slip.
- The reference point is the middle of the top edge (``ELON ELAT``; a file whose points show
  that it stands at the start of the top edge or above the plane's centre is read that way, and
  one whose points lie off the plane its header describes is refused); the hypocentre of a plane
  (``SHYP``, from the middle of the top edge) is counted from the start of the top edge. The
  event's hypocentre is that of the plane holding the earliest point with slip.
- Without a PLANE block each POINTS block is one plane, fitted to its points: refused when they
  do not lie on a plane or on a regular grid. Its hypocentre is its earliest point with slip.
"""

from __future__ import annotations

import math
import os
import re
from collections.abc import Iterator, Sequence
from dataclasses import dataclass

import numpy as np

from .. import _memory
from .._earth import from_local_km, to_local_km
from ..errors import InputError
from ..rupture import Rupture, SlipRates, event_hypocentre, plane_vectors
from ..scenario import DEFAULT_CRUST, Segment, VelocityModel, row_depths_km
from ..units import CM2_PER_KM2, DYN_CM2_PER_RIGIDITY_UNIT, DYN_CM_PER_MOMENT_UNIT
from .base import FileFormat, StrPath, atomic_write, first_line, quoted, read_text

__all__ = ["FILE_FORMAT", "read_srf", "write_srf"]

#: Versions read and written.
VERSIONS = ("1.0", "2.0")

#: Values per point on the first line of a point, by version.
_POINT_VALUES = {"1.0": 8, "2.0": 10}

#: A point may lie this far off the plane fitted to its block, as a fraction of the point
#: spacing (positions in SRF files are rounded to about 1e-4 degrees, some 10 m).
_PLANAR_TOLERANCE = 0.25

#: Relative difference between the layouts of points of different writers far from a plane's
#: centre (a sphere against the ellipsoid: up to about 0.3 %).
_LAYOUT_DIFFERENCE = 0.005

#: A subfault may fall short of the size asked for by this fraction.
_SIZE_SLACK = 0.01

#: Smallest tolerance of position checks, km.
_MIN_TOLERANCE_KM = 0.02

#: Slip-rate sample interval of the files :func:`write_srf` writes, s.
_WRITE_DT_S = 0.01


@dataclass
class _Plane:
    """A plane of the file: its header values and the grid position of each of its points."""

    longitude_deg: float
    latitude_deg: float
    nstk: int
    ndip: int
    length_km: float
    width_km: float
    strike_deg: float
    dip_deg: float
    top_depth_km: float
    hyp_along_km: float  # from the start of the top edge
    hyp_down_km: float
    line: int
    points: np.ndarray | None = None  # indices into the point arrays
    column: np.ndarray | None = None  # along-strike position of each point, 0-based
    row: np.ndarray | None = None


#: Most memory the parse of a file takes per character of its text, beside the text: every token
#: becomes a float64 and every piece of line holding tokens three int32s while the text is split
#: (17 bytes per character at the peak for a file of one-digit tokens, one per line; a file as
#: rupture generators write it takes 4, its points and slip rates included).
_BYTES_PER_CHARACTER = 20

#: Characters split into tokens at a time: a chunk's tokens are Python strings only until they
#: are numbers.
_CHUNK_CHARACTERS = 2**20


class _Tokens:
    """The file's whitespace-separated tokens, and the line each token is on.

    Every token is held as a float64 (NaN where it is not a number); the text of a token, needed
    for keywords and messages, is split again from its piece of line.
    """

    def __init__(self, name: str, text: str) -> None:
        self.name, self.text = name, text
        splitter = _Splitter(text)
        values: list[np.ndarray] = []
        words: list[np.ndarray] = []
        infinite: list[np.ndarray] = []
        pieces: list[np.ndarray] = []
        for start, stop in _chunks(text):
            for parts, part in zip((values, words, infinite, pieces), splitter.split(start, stop)):
                parts.append(part)
        self.values = _joined(values, np.zeros(0))
        #: The tokens that are not numbers, and the numbers that are not finite, in order.
        self.words = _joined(words, np.zeros(0, np.int64))
        self.infinite = _joined(infinite, np.zeros(0, np.int64))
        # Per piece of line holding tokens: its line, its first character, and the tokens up to
        # its end.
        table = _joined(pieces, np.zeros((0, 3), np.int32))
        self.piece_lines, self.piece_starts, self.ends = table.T
        self.last_line = splitter.lines()
        self.position = 0

    def line_of(self, index: int) -> int:
        """The line (from 1) of the token at ``index``; the last line past the end."""
        if index >= self.values.size:
            return self.last_line
        return int(self.piece_lines[np.searchsorted(self.ends, index, side="right")])

    def text_of(self, index: int) -> str:
        """The text of the token at ``index``."""
        k = int(np.searchsorted(self.ends, index, side="right"))
        start = int(self.piece_starts[k])
        end = _LINE_BREAK.search(self.text, start)
        piece = self.text[start : len(self.text) if end is None else end.start()]
        return piece.split()[index - (int(self.ends[k - 1]) if k else 0)]

    def done(self) -> bool:
        return self.position >= self.values.size

    def line(self) -> int:
        return self.line_of(self.position)

    def fail(self, message: str, line: int | None = None) -> InputError:
        return InputError(f"{self.name} line {self.line() if line is None else line}: {message}")

    def word(self, what: str) -> str:
        if self.done():
            raise self.fail(f"the file ends where {what} was expected")
        self.position += 1
        return self.text_of(self.position - 1)

    def number(self, what: str) -> float:
        line = self.line()
        token = self.word(what)
        value = float(self.values[self.position - 1])
        if _first(self.words, self.position - 1, self.position) is not None:
            raise self.fail(f"{what} {quoted(token)} is not a number", line)
        if not math.isfinite(value):
            raise self.fail(f"{what} is {token}; expected a finite number", line)
        return value

    def count(self, what: str) -> int:
        line = self.line()
        value = self.number(what)
        if value != int(value) or value < 0:
            raise self.fail(f"{what} = {value:g}; expected a whole number of at least 0", line)
        return int(value)

    def numbers(self, count: int, what: str) -> np.ndarray:
        """The next ``count`` tokens, finite numbers (a float64 view)."""
        start, stop = self.position, self.position + count
        if stop > self.values.size:
            self.position = self.values.size
            raise self.fail(f"the file ends inside {what}")
        word = _first(self.words, start, stop)
        if word is not None:
            token = quoted(self.text_of(word))
            raise self.fail(f"{what}: {token} is not a number", self.line_of(word))
        infinite = _first(self.infinite, start, stop)
        if infinite is not None:
            token = self.text_of(infinite)
            raise self.fail(f"{what}: {token} is not a finite number", self.line_of(infinite))
        self.position = stop
        return self.values[start:stop]


def _joined(parts: list[np.ndarray], empty: np.ndarray) -> np.ndarray:
    """The parts in one array, the list emptied so that the parts are freed."""
    joined = np.concatenate(parts) if parts else empty
    parts.clear()
    return joined


def _first(indices: np.ndarray, start: int, stop: int) -> int | None:
    """The first of the sorted ``indices`` in ``[start, stop)``, if any."""
    k = int(np.searchsorted(indices, start))
    return int(indices[k]) if k < indices.size and indices[k] < stop else None


_SPACE = re.compile(r"\s")
#: The characters ``str.splitlines`` ends a line at.
_LINE_BREAK = re.compile("[\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029]")


def _chunks(text: str) -> Iterator[tuple[int, int]]:
    """Start and stop of pieces of the text of about :data:`_CHUNK_CHARACTERS`, each ending
    in whitespace (a line break ``\\r\\n`` whole), so that no token is cut."""
    start = 0
    while start < len(text):
        found = _SPACE.search(text, start + _CHUNK_CHARACTERS)
        stop = len(text) if found is None else found.end()
        if text[stop - 1 : stop + 1] == "\r\n":
            stop += 1
        yield start, stop
        start = stop


class _Splitter:
    """Splits a text chunk by chunk into tokens, outside comment lines (their first character
    that is not whitespace a ``#``), keeping the line count across chunks."""

    def __init__(self, text: str) -> None:
        self.text = text
        self.completed = 0  # lines ended by a line break
        self.open = False  # whether the last chunk ended inside a line
        self.comment: bool | None = None  # of the current line; None while it is blank
        self.tokens = 0

    def lines(self) -> int:
        """Lines so far, as ``str.splitlines`` counts them."""
        return self.completed + self.open

    def split(self, start: int, stop: int) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
        """The tokens from ``start`` to ``stop``: their values (NaN for a token that is not a
        number), the indices of those that are not numbers and of the numbers that are not
        finite, and per piece of line holding tokens its line (from 1), its first character
        and the tokens up to its end."""
        tokens: list[str] = []
        pieces = []
        at = start
        for piece in self.text[start:stop].splitlines(keepends=True):
            if not self.open:
                self.comment = None
            if self.comment is None and piece.strip():
                self.comment = piece.lstrip().startswith("#")
            if not self.comment:
                split = piece.split()
                if split:
                    tokens.extend(split)
                    pieces.append((self.completed + 1, at, self.tokens + len(tokens)))
            at += len(piece)
            self.open = piece.splitlines() == [piece]
            self.completed += not self.open
        try:
            values = np.array(tokens, dtype=np.float64)
            words = np.zeros(0, np.int64)
        except ValueError:
            values, words = _numbers_and_words(tokens)
        infinite = ~np.isfinite(values)
        infinite[words] = False
        offset, self.tokens = self.tokens, self.tokens + len(tokens)
        return (
            values,
            words + offset,
            np.flatnonzero(infinite) + offset,
            np.array(pieces, dtype=np.int32).reshape(-1, 3),
        )


def _numbers_and_words(tokens: list[str]) -> tuple[np.ndarray, np.ndarray]:
    """The tokens' values, NaN for those that are not numbers, and the indices of those."""
    values = np.empty(len(tokens))
    words = []
    for k, token in enumerate(tokens):
        try:
            values[k] = float(token)
        except ValueError:
            values[k] = math.nan
            words.append(k)
    return values, np.array(words, dtype=np.int64)


@dataclass
class _Points:
    """The columns of every point, in file order, gathered from the tokens once read."""

    header: np.ndarray  # (n_point, values of the first line)
    slip: np.ndarray  # (n_point, 7): RAKE SLIP1 NT1 SLIP2 NT2 SLIP3 NT3
    starts: np.ndarray  # the token each point starts at, for messages
    rate_offsets: np.ndarray  # (3, n_point + 1)
    rate_values: tuple[np.ndarray, np.ndarray, np.ndarray]

    @classmethod
    def gather(cls, values: np.ndarray, starts: list[int], width: int) -> _Points:
        """The points starting at the tokens ``starts``, each of ``width`` values, 7 more
        (the second line) and its slip-rate samples."""
        first = np.array(starts, dtype=np.int64)
        header = values[first[:, None] + np.arange(width)]
        slip = values[first[:, None] + width + np.arange(7)]
        counts = slip[:, 2::2].astype(np.int64).T  # NT1 NT2 NT3
        offsets = np.zeros((3, first.size + 1), dtype=np.int64)
        np.cumsum(counts, axis=1, out=offsets[:, 1:])
        begin = first + width + 7  # each point's first sample of SLIP1
        rates = []
        for c in range(3):
            rates.append(values[_within(values.size, begin, begin + counts[c])])
            begin = begin + counts[c]
        return cls(header, slip, first, offsets, (rates[0], rates[1], rates[2]))


def _within(size: int, starts: np.ndarray, stops: np.ndarray) -> np.ndarray:
    """A mask of ``size`` that is true in the ranges ``[starts, stops)``, which do not overlap
    and are in order (a byte per place, where indices would take eight)."""
    change = np.zeros(size + 1, dtype=np.int8)
    change[starts] += 1
    change[stops] -= 1
    return np.cumsum(change[:-1], dtype=np.int8).astype(bool)


def _version(tokens: _Tokens) -> str:
    line = tokens.line()
    token = tokens.word("the SRF version")
    try:
        value = float(token)
    except ValueError:
        value = math.nan
    for version in VERSIONS:
        if value == float(version):
            return version
    if value == 3.0:
        raise tokens.fail(
            "SRF version 3.0 is not read; write the rupture as version 1.0 or 2.0", line
        )
    raise tokens.fail(f"version {quoted(token)}; expected an SRF version, 1.0 or 2.0", line)


def _planes(tokens: _Tokens) -> list[_Plane]:
    line = tokens.line()
    count = tokens.count("the number of planes")
    if count < 1:
        raise tokens.fail("PLANE 0; expected at least one plane", line)
    planes = []
    for k in range(1, count + 1):
        line = tokens.line()
        values = [
            tokens.number(f"{name} of plane {k}")
            for name in (
                "ELON",
                "ELAT",
                "NSTK",
                "NDIP",
                "LEN",
                "WID",
                "STK",
                "DIP",
                "DTOP",
                "SHYP",
                "DHYP",
            )
        ]
        elon, elat, nstk, ndip, length, width, strike, dip, dtop, shyp, dhyp = values
        for name, value in (("NSTK", nstk), ("NDIP", ndip)):
            if value != int(value) or value < 1:
                raise tokens.fail(
                    f"{name} of plane {k} is {value:g}; expected a whole number of at least 1", line
                )
        if not (length > 0 and width > 0):
            raise tokens.fail(
                f"plane {k} is {length:g} km by {width:g} km; LEN and WID must be positive", line
            )
        planes.append(
            _Plane(
                elon,
                elat,
                int(nstk),
                int(ndip),
                length,
                width,
                strike,
                dip,
                dtop,
                shyp + 0.5 * length,
                dhyp,
                line,
            )
        )
    return planes


#: Largest onset or slip duration read, s: a day, where ruptures last minutes. A time beyond
#: it is a unit error, and would take records past any sample count the simulation holds.
_MAX_TIME_S = 86400.0


def _points_block(tokens: _Tokens, version: str, starts: list[int], block: int) -> int:
    """Check the points of a POINTS block, adding the token each starts at to ``starts``."""
    line = tokens.line()
    count = tokens.count(f"the number of points of POINTS block {block}")
    if count < 1:
        raise tokens.fail(f"POINTS block {block} holds no points", line)
    width = _POINT_VALUES[version]
    columns = "LON LAT DEP STK DIP AREA TINIT DT" + (" VS DEN" if version == "2.0" else "")
    for k in range(1, count + 1):
        start = tokens.position
        values = tokens.numbers(
            width + 7,
            f"point {k} of POINTS block {block} ({columns}, "
            "then RAKE SLIP1 NT1 SLIP2 NT2 SLIP3 NT3)",
        )
        header, slip = values[:width], values[width:]
        nt = [int(n) for n in slip[2::2]]
        if any(n < 0 or n != m for n, m in zip(nt, slip[2::2])):
            raise tokens.fail(
                f"point {k} of POINTS block {block}: NT1, NT2 and NT3 must be "
                "whole numbers of at least 0",
                tokens.line_of(start + width),
            )
        if not header[5] > 0:
            raise tokens.fail(
                f"point {k} of POINTS block {block}: AREA = {header[5]:g} cm^2; "
                "expected a positive area",
                tokens.line_of(start),
            )
        if version == "2.0" and not (header[8] > 0 and header[9] > 0):
            raise tokens.fail(
                f"point {k} of POINTS block {block}: VS and DEN must be positive",
                tokens.line_of(start),
            )
        if not abs(header[6]) <= _MAX_TIME_S:
            raise tokens.fail(
                f"point {k} of POINTS block {block}: TINIT = {header[6]:g} s; expected an onset "
                f"within {_MAX_TIME_S:g} s of the origin",
                tokens.line_of(start),
            )
        if max(nt) * header[7] > _MAX_TIME_S:
            raise tokens.fail(
                f"point {k} of POINTS block {block}: the slip lasts NT x DT = "
                f"{max(nt) * header[7]:g} s; expected at most {_MAX_TIME_S:g} s",
                tokens.line_of(start),
            )
        if nt[0] + nt[1] + nt[2] and not header[7] > 0:
            raise tokens.fail(
                f"point {k} of POINTS block {block}: DT = {header[7]:g} s; "
                "expected a positive sample interval",
                tokens.line_of(start),
            )
        tokens.numbers(sum(nt), f"the slip rates of point {k} of POINTS block {block}")
        starts.append(start)
    return count


def _parse(
    name: str, text: str
) -> tuple[str, list[_Plane] | None, list[tuple[int, int, int]], _Points, _Tokens]:
    _memory.require(
        len(text) * _BYTES_PER_CHARACTER,
        f"reading {name} ({len(text)} characters of SRF)",
        "give the rupture in fewer points, or allow more with --max-memory",
    )
    tokens = _Tokens(name, text)
    version = _version(tokens)
    planes = None
    blocks: list[tuple[int, int, int]] = []  # (first point, count, line)
    starts: list[int] = []
    while not tokens.done():
        line = tokens.line()
        keyword = tokens.word("PLANE or POINTS").upper()
        if keyword == "PLANE" and planes is None and not blocks:
            planes = _planes(tokens)
        elif keyword == "POINTS":
            if planes is not None:
                _check_count(tokens, planes, len(blocks))
            first = len(starts)
            count = _points_block(tokens, version, starts, len(blocks) + 1)
            blocks.append((first, count, line))
        else:
            expected = "POINTS" if planes is not None or blocks else "PLANE or POINTS"
            raise tokens.fail(f"{quoted(keyword)}; expected {expected}", line)
    if not blocks:
        raise tokens.fail("no POINTS block; expected the points of the rupture")
    points = _Points.gather(tokens.values, starts, _POINT_VALUES[version])
    return version, planes, blocks, points, tokens


def _check_count(tokens: _Tokens, planes: list[_Plane], block: int) -> None:
    """Refuse at once a POINTS count that fits neither its plane nor all planes together."""
    if tokens.done():
        return
    token = tokens.text_of(tokens.position)
    try:
        count = float(token)
    except ValueError:
        return  # reported by the reader of the count
    total = sum(p.nstk * p.ndip for p in planes)
    if block < len(planes):
        plane = planes[block]
        own = plane.nstk * plane.ndip
        if count in (own, total) and (block == 0 or count == own):
            return
        expected = f"{own} points for plane {block + 1} (NSTK x NDIP = {plane.nstk} x {plane.ndip})"
        if block == 0 and len(planes) > 1:
            expected += f", or {total} for all {len(planes)} planes in one block"
        raise tokens.fail(f"POINTS {token}; expected {expected}")


def _assign_planes(name: str, planes: list[_Plane], blocks: list[tuple[int, int, int]]) -> None:
    """Give each plane its points: one POINTS block per plane, or one block for all."""
    expected = [p.nstk * p.ndip for p in planes]
    if len(blocks) == len(planes):
        for k, (plane, (first, count, line), wanted) in enumerate(
            zip(planes, blocks, expected), start=1
        ):
            if count != wanted:
                raise InputError(
                    f"{name} line {line}: POINTS {count}; expected {wanted} points for plane "
                    f"{k} (NSTK x NDIP = {plane.nstk} x {plane.ndip})"
                )
        starts = [first for first, _, _ in blocks]
    elif len(blocks) == 1:
        first, count, line = blocks[0]
        if count != sum(expected):
            sizes = " + ".join(f"{p.nstk} x {p.ndip}" for p in planes)
            raise InputError(
                f"{name} line {line}: POINTS {count}; expected {sum(expected)} points, "
                f"NSTK x NDIP summed over the {len(planes)} planes ({sizes})"
            )
        starts = list(first + np.concatenate(([0], np.cumsum(expected)[:-1])))
    else:
        raise InputError(
            f"{name} line {blocks[1][2]}: {len(blocks)} POINTS blocks for {len(planes)} "
            "planes; expected one block for all planes or one per plane"
        )
    for plane, start, count in zip(planes, starts, expected):
        index = np.arange(count)
        plane.points = int(start) + index
        plane.column, plane.row = index % plane.nstk, index // plane.nstk


#: Where ``ELON ELAT`` may stand, as offsets of the middle of the top edge from it: along
#: strike and horizontally towards the dip, in lengths and widths of the plane. The format
#: puts it at the middle of the top edge; some writers put it at the start of the top edge or
#: above the plane's centre.
_REFERENCE_READINGS = {
    "the middle of the top edge": (0.0, 0.0),
    "the start of the top edge": (0.5, 0.0),
    "the centre of the plane": (0.0, -0.5),
}

#: Off by more than this (km), plus 1 % of the distance from ``ELON ELAT``, a point is not where
#: its plane puts it: far beyond the difference between flat and spherical layouts.
_PLACEMENT_TOLERANCE_KM = 0.25


def _place_reference(name: str, number: int, plane: _Plane, header: np.ndarray) -> None:
    """Read ``ELON ELAT`` the way the plane's points agree with, moving it to the middle of the
    top edge; refuse a plane whose points lie elsewhere."""
    assert plane.points is not None and plane.column is not None and plane.row is not None
    rows = header[plane.points]
    east, north = to_local_km(rows[:, 1], rows[:, 0], plane.latitude_deg, plane.longitude_deg)
    along, down = plane_vectors(plane.strike_deg, plane.dip_deg)
    dx, dz = plane.length_km / plane.nstk, plane.width_km / plane.ndip
    a = (plane.column + 0.5) * dx - 0.5 * plane.length_km
    d = (plane.row + 0.5) * dz
    spacing = max(dx, dz)
    best: tuple[float, str, np.ndarray] | None = None
    for reading, (shift_a, shift_d) in _REFERENCE_READINGS.items():
        offset = shift_a * plane.length_km * along[:2]
        offset = offset + shift_d * plane.width_km * math.cos(math.radians(plane.dip_deg)) * (
            down[:2] / max(np.hypot(*down[:2]), 1e-12)
        )
        expected = offset + a[:, None] * along[:2] + d[:, None] * down[:2]
        miss = np.hypot(east - expected[:, 0], north - expected[:, 1])
        miss = np.hypot(miss, rows[:, 2] - (plane.top_depth_km - d * down[2]))
        allowed = _PLACEMENT_TOLERANCE_KM + 0.5 * spacing + 0.01 * np.hypot(east, north)
        worst = float(np.max(miss - allowed))
        if best is None or worst < best[0]:
            best = (worst, reading, offset)
    assert best is not None
    worst, reading, offset = best
    if worst > 0:
        raise InputError(
            f"{name} line {plane.line}: the points of plane {number} do not lie where its "
            "PLANE header puts them (ELON ELAT at the middle of the top edge, STK, DIP, DTOP, "
            "LEN, WID); expected them on that plane"
        )
    if reading != "the middle of the top edge":
        latitude, longitude = from_local_km(
            offset[0], offset[1], plane.latitude_deg, plane.longitude_deg
        )
        plane.latitude_deg, plane.longitude_deg = float(latitude), float(longitude)


def _fit_plane(
    name: str,
    block: tuple[int, int, int],
    header: np.ndarray,
    onset_moment: tuple[np.ndarray, np.ndarray],
) -> _Plane:
    """The plane of a POINTS block without a PLANE header, from the positions of its points.

    The points are laid out flat around the middle of the plane's top edge, as the simulation
    lays out subfaults: a first fit finds that point, a second fits around it.
    """
    first, _, _ = block
    rough = _fit_plane_around(name, block, header, onset_moment, header[first, 1], header[first, 0])
    return _fit_plane_around(
        name, block, header, onset_moment, rough.latitude_deg, rough.longitude_deg
    )


def _fit_plane_around(
    name: str,
    block: tuple[int, int, int],
    header: np.ndarray,
    onset_moment: tuple[np.ndarray, np.ndarray],
    origin_lat: float,
    origin_lon: float,
) -> _Plane:
    first, count, line = block
    rows = header[first : first + count]
    lon, lat, depth = rows[:, 0], rows[:, 1], rows[:, 2]
    east, north = to_local_km(lat, lon, origin_lat, origin_lon)
    position = np.column_stack([east, north, -depth])
    spacing = float(np.sqrt(np.median(rows[:, 5]))) * 1e-5  # cm^2 -> km
    tolerance = max(_MIN_TOLERANCE_KM, _PLANAR_TOLERANCE * spacing)
    # Writers lay points out on a sphere or the ellipsoid in their own way: far from the
    # centre their layout and ours part by a few parts in a thousand.
    allowed = tolerance + _LAYOUT_DIFFERENCE * np.linalg.norm(
        position - position.mean(axis=0), axis=1
    )
    centre = position.mean(axis=0)
    if count >= 3:
        normal = np.linalg.svd(position - centre)[2][-1]
    else:
        normal = -np.cross(*plane_vectors(float(rows[0, 3]), float(rows[0, 4])))
    if normal[2] < 0:
        normal = -normal
    dip = math.degrees(math.acos(min(1.0, normal[2])))
    strike = math.degrees(math.atan2(-normal[1], normal[0])) % 360.0
    if count < 3 or dip < 1e-3:
        strike, dip = float(rows[0, 3]), float(rows[0, 4])
    along, down = plane_vectors(strike, dip)
    if float(np.dot(along, plane_vectors(float(rows[0, 3]), dip)[0])) < 0 and dip > 80.0:
        strike, dip = (strike + 180.0) % 360.0, min(90.0, 180.0 - dip)
        along, down = plane_vectors(strike, dip)
    off = np.abs((position - centre) @ np.cross(down, along))
    if np.any(off > allowed):
        worst = int(np.argmax(off - allowed))
        raise InputError(
            f"{name} line {line}: the points of this POINTS block do not lie on one plane "
            f"(point {worst + 1} is {off[worst]:.3g} km off the best plane); give a PLANE block "
            "or one POINTS block per plane"
        )
    a = (position - centre) @ along
    d = (position - centre) @ down
    first_row = np.flatnonzero(np.abs(d - d[0]) > 0.5 * spacing)
    nstk = int(first_row[0]) if first_row.size else count
    if count % nstk:
        raise InputError(
            f"{name} line {line}: the {count} points do not form a grid (the first row down "
            f"dip has {nstk} points)"
        )
    ndip = count // nstk
    dx = float(np.ptp(a)) / (nstk - 1) if nstk > 1 else None
    dz = float(np.ptp(d)) / (ndip - 1) if ndip > 1 else None
    area = float(np.median(rows[:, 5])) * 1e-10
    dx = dx if dx is not None else (area / dz if dz else math.sqrt(area))
    dz = dz if dz is not None else area / dx
    if not (dx > _MIN_TOLERANCE_KM and dz > _MIN_TOLERANCE_KM):
        raise InputError(
            f"{name} line {line}: the points are {dx:.3g} km apart along strike and {dz:.3g} km "
            "down dip; expected distinct points on a grid"
        )
    column = np.round((a - a.min()) / dx).astype(np.int64)
    row = np.round((d - d.min()) / dz).astype(np.int64)
    misplaced = np.hypot(a - a.min() - column * dx, d - d.min() - row * dz)
    cells = row * nstk + column
    if (
        np.any(misplaced > allowed)
        or column.max() >= nstk
        or row.max() >= ndip
        or np.unique(cells).size != count
    ):
        raise InputError(
            f"{name} line {line}: the points do not form a regular grid of {nstk} along "
            f"strike by {ndip} down dip; give a PLANE block"
        )
    start_a, top_d = a.min() - 0.5 * dx, d.min() - 0.5 * dz
    length, width = nstk * dx, ndip * dz
    top_centre = centre + (start_a + 0.5 * length) * along + top_d * down
    latitude, longitude = from_local_km(top_centre[0], top_centre[1], origin_lat, origin_lon)
    top_depth = -float(top_centre[2])
    if -tolerance < top_depth < 0:
        top_depth = 0.0
    onset, moment = onset_moment
    onset = onset[first : first + count]
    slipping = moment[first : first + count] > 0
    pool = np.flatnonzero(slipping) if slipping.any() else np.arange(count)
    hypo = pool[np.argmin(onset[pool])]
    plane = _Plane(
        float(longitude),
        float(latitude),
        nstk,
        ndip,
        length,
        width,
        strike,
        dip,
        top_depth,
        float(a[hypo] - start_a),
        float(d[hypo] - top_d),
        line,
    )
    plane.points = first + np.arange(count)
    plane.column, plane.row = column, row
    return plane


def _rise_times(offsets: np.ndarray, values: np.ndarray, dt: np.ndarray) -> np.ndarray:
    """Span of the non-zero samples of each point's slip rate, s (NaN without samples); point
    ``k``'s samples are ``values[offsets[k]:offsets[k + 1]]``."""
    rise = np.full(dt.size, np.nan)
    moving = np.flatnonzero(values != 0)
    if moving.size:
        owner = np.searchsorted(offsets, moving, side="right") - 1
        points, first = np.unique(owner, return_index=True)
        last = np.append(first[1:], moving.size) - 1
        rise[points] = (moving[last] - moving[first] + 1) * dt[points]
    return rise


def _overlap(count: int, spacing: float, start: float, cells: int, size: float) -> np.ndarray:
    """Share of each of ``count`` point intervals in each of ``cells`` subfaults, ``(count,
    cells)``; rows sum to 1.

    Point ``i`` spans ``start + i * spacing`` to one spacing further, subfault ``c`` spans
    ``c * size`` to ``(c + 1) * size``; what lies beyond the first or last subfault goes to it.
    """
    low = start + np.arange(count) * spacing
    high = low + spacing
    edges = np.arange(cells + 1) * size
    cell_low, cell_high = edges[:-1].copy(), edges[1:].copy()
    cell_low[0], cell_high[-1] = -np.inf, np.inf
    share = np.minimum(high[:, None], cell_high) - np.maximum(low[:, None], cell_low)
    share = np.clip(share, 0.0, None)
    return share / share.sum(axis=1, keepdims=True)


class _Gather:
    """Sums over the subfaults of a plane's points, each point shared by the subfaults its area
    overlaps in proportion to the overlap."""

    def __init__(self, plane: _Plane, down: np.ndarray, along: np.ndarray) -> None:
        self.plane, self.down, self.along = plane, down, along

    def sum(self, values: np.ndarray) -> np.ndarray:
        grid = np.zeros((self.plane.ndip, self.plane.nstk))
        grid[self.plane.row, self.plane.column] = values
        return self.down.T @ grid @ self.along

    def mean(self, values: np.ndarray, weights: np.ndarray) -> np.ndarray:
        """Weighted mean per subfault, or the plain mean where the weights sum to 0; NaN values
        are left out, and a subfault with none is NaN."""
        finite = np.isfinite(values)
        v, w = np.where(finite, values, 0.0), np.where(finite, weights, 0.0)
        total, plain_count = self.sum(w), self.sum(finite.astype(np.float64))
        with np.errstate(invalid="ignore", divide="ignore"):
            weighted = self.sum(w * v) / np.where(total > 0, total, 1.0)
            plain = self.sum(v) / plain_count
        return np.where(total > 0, weighted, plain)


def _points_per_cell(spacing_km: float, target_km: float) -> int:
    # "At least the target" within 1 %: spacings fitted to positions laid out by another
    # program are a hair off, and a 0.499 km spacing should give 1 km subfaults, not 1.5 km.
    return max(1, math.ceil(target_km / spacing_km * (1.0 - _SIZE_SLACK)))


#: Most subfaults of a plane (and most point-subfault shares along one side): far beyond any
#: rupture simulated (a 1000 km by 30 km fault in 1 km subfaults is 3 x 10^4), and the arrays of
#: that many stay within tens of megabytes.
_MAX_SUBFAULTS = 10**6


def _cells(size_km: float, plane_km: float) -> int:
    """Whole subfaults nearest to a plane's length or width, at least one."""
    return max(1, math.floor(plane_km / size_km + 0.5))


def read_srf(
    path: StrPath,
    velocity_model: VelocityModel | None = None,
    *,
    subfault_km: float | tuple[float, float] = 1.0,
    stress_drop_bars: float = 50.0,
) -> Rupture:
    """Read a kinematic rupture in the Standard Rupture Format, version 1.0 or 2.0.

    The points are gathered into subfaults as the module's description says (at least
    ``subfault_km`` on a side, moment conserved against ``velocity_model``, moment-weighted
    rupture time, rise time and rake).

    Parameters
    ----------
    path : str or path-like
        A regular file within :data:`~varnett.io.base.MAX_INPUT_BYTES`.
    velocity_model : VelocityModel, optional
        The crust the simulation will use: a subfault's slip is its moment over this crust's
        rigidity at the subfault (and, in version 1.0, a point's moment uses it too). Default
        :data:`~varnett.scenario.DEFAULT_CRUST`.
    subfault_km : float or (float, float)
        Smallest length and width of a subfault, km; one number for both.
    stress_drop_bars : float
        Stress drop of every subfault, bars (SRF files carry none).

    Returns
    -------
    Rupture
        The segments (one per plane, rise times NaN where the file has no slip rates), the
        file's moment, the hypocentre, the rake of every subfault and the points with their
        slip-rate functions.

    Raises
    ------
    InputError
        Naming the file and line: an unknown version, a value that is not a finite number, a
        truncated block, point counts that disagree with NSTK x NDIP, points that are not
        planar or not on a grid (files without a PLANE block).
    OSError
        If the file cannot be read.
    """
    name = os.fspath(path)
    velocity_model = DEFAULT_CRUST if velocity_model is None else velocity_model
    length_target: float
    width_target: float
    # np.isscalar narrows to any NumPy scalar kind, not to float, and leaves the pair unnarrowed.
    length_target, width_target = (
        (subfault_km, subfault_km) if np.isscalar(subfault_km) else tuple(subfault_km)  # type: ignore[arg-type, assignment]
    )
    if not (length_target > 0 and width_target > 0):
        raise ValueError(f"subfault_km = {subfault_km} must be positive")
    version, planes, blocks, points, tokens = _parse(name, read_text(path))
    header, slip = points.header, points.slip
    along_rake, across_rake = slip[:, 1], slip[:, 3]
    slip_length = np.hypot(along_rake, across_rake)
    if version == "2.0":
        rigidity = header[:, 9] * header[:, 8] ** 2
    else:
        rigidity = velocity_model.rigidity_at(header[:, 2]) * DYN_CM2_PER_RIGIDITY_UNIT
    moment = rigidity * header[:, 5] * slip_length
    if not np.isfinite(moment.sum()):
        k = int(np.flatnonzero(~np.isfinite(moment))[0])
        raise tokens.fail(
            f"point {k + 1} of the file has a moment too large for a number; "
            "expected AREA in cm^2, slip in cm, VS in cm/s",
            tokens.line_of(points.starts[k]),
        )
    if planes is None:
        planes = [_fit_plane(name, b, header, (header[:, 6], moment)) for b in blocks]
    else:
        _assign_planes(name, planes, blocks)
        for number, plane in enumerate(planes, start=1):
            _place_reference(name, number, plane, header)
    header_rake = slip[:, 0]
    direction = header_rake + np.degrees(np.arctan2(across_rake, along_rake))
    rise = _rise_times(points.rate_offsets[0], points.rate_values[0], header[:, 7])
    segment_of = np.zeros(len(header), dtype=np.int32)

    first = planes[0]
    per_length = _points_per_cell(first.length_km / first.nstk, length_target)
    per_width = _points_per_cell(first.width_km / first.ndip, width_target)
    cell_length = per_length * first.length_km / first.nstk
    cell_width = per_width * first.width_km / first.ndip
    segments, rakes = [], []
    for number, plane in enumerate(planes):
        assert plane.points is not None and plane.column is not None and plane.row is not None
        segment_of[plane.points] = number
        columns = _cells(cell_length, plane.length_km)
        rows = _cells(cell_width, plane.width_km)
        if max(rows * columns, plane.ndip * rows, plane.nstk * columns) > _MAX_SUBFAULTS:
            raise InputError(
                f"{name} line {plane.line}: plane {number + 1} of {plane.length_km:g} x "
                f"{plane.width_km:g} km would be cut into {columns} x {rows} subfaults of "
                f"{cell_length:g} x {cell_width:g} km for its {plane.nstk} x {plane.ndip} "
                f"points; expected at most {_MAX_SUBFAULTS} (check LEN and WID, or give a "
                "larger subfault size)"
            )
        dx, dz = plane.length_km / plane.nstk, plane.width_km / plane.ndip
        shift = 0.5 * (columns * cell_length - plane.length_km)
        gather = _Gather(
            plane,
            _overlap(plane.ndip, dz, 0.0, rows, cell_width),
            _overlap(plane.nstk, dx, shift, columns, cell_length),
        )
        m = moment[plane.points]
        cell_moment = gather.sum(m)
        radians = np.radians(direction[plane.points])
        east, north = gather.sum(m * np.cos(radians)), gather.sum(m * np.sin(radians))
        plain = gather.sum(np.cos(radians)), gather.sum(np.sin(radians))
        cell_rake = np.degrees(
            np.where(cell_moment > 0, np.arctan2(north, east), np.arctan2(plain[1], plain[0]))
        )
        if m.sum() > 0:
            rake = math.degrees(math.atan2(float(north.sum()), float(east.sum())))
        else:
            rake = float(np.degrees(np.arctan2(plain[1].sum(), plain[0].sum())))
        onset = gather.mean(header[plane.points, 6], m)
        cell_rise = gather.mean(rise[plane.points], m)
        depths = row_depths_km(plane.top_depth_km, plane.dip_deg, cell_width, rows)
        mu = velocity_model.rigidity_at(depths)
        cell_slip = cell_moment / (
            mu[:, None] * (cell_length * cell_width) * DYN_CM_PER_MOMENT_UNIT
        )
        try:
            segment = Segment(
                longitude_deg=plane.longitude_deg,
                latitude_deg=plane.latitude_deg,
                strike_deg=plane.strike_deg,
                dip_deg=plane.dip_deg,
                rake_deg=rake,
                top_depth_km=plane.top_depth_km,
                subfault_length_km=cell_length,
                subfault_width_km=cell_width,
                hypocentre_along_strike_km=plane.hyp_along_km + shift,
                hypocentre_down_dip_km=plane.hyp_down_km,
                slip=cell_slip,
                rise_time_s=cell_rise,
                rupture_time_s=onset,
                stress_drop_bars=np.full((rows, columns), stress_drop_bars),
            )
        except ValueError as error:
            raise InputError(f"{name} line {plane.line}: plane {number + 1}: {error}") from None
        segments.append(segment)
        rakes.append(cell_rake)
    nan = np.full(len(header), np.nan)
    slip_rates = SlipRates(
        segment=segment_of,
        longitude_deg=header[:, 0],
        latitude_deg=header[:, 1],
        depth_km=header[:, 2],
        strike_deg=header[:, 3],
        dip_deg=header[:, 4],
        rake_deg=header_rake,
        area_cm2=header[:, 5],
        onset_s=header[:, 6],
        dt_s=header[:, 7],
        shear_velocity_cm_s=header[:, 8] if version == "2.0" else nan,
        density_g_cm3=header[:, 9] if version == "2.0" else nan,
        slip_cm=slip[:, 1::2].T,
        rate_offsets=points.rate_offsets,
        rate_values=points.rate_values,
    )
    # The event's hypocentre is that of the plane holding the earliest point with slip.
    slipping = np.flatnonzero(moment > 0) if np.any(moment > 0) else np.arange(len(moment))
    first_plane = int(segment_of[slipping[np.argmin(header[slipping, 6])]])
    _, hypocentre = event_hypocentre([segments[first_plane]])
    return Rupture(
        segments=tuple(segments),
        moment_dyn_cm=float(moment.sum()),
        hypocentre=hypocentre,
        rake_deg=tuple(rakes),
        points=slip_rates,
    )


def _format(value: float) -> str:
    return repr(float(value))


def _plane_header(segment: Segment) -> str:
    """The two PLANE lines of a segment: reference point, point counts, length and width; strike,
    dip, top depth and hypocentre (along strike from the middle of the top edge)."""
    rows, columns = segment.slip.shape
    length = columns * segment.subfault_length_km
    width = rows * segment.subfault_width_km
    first = " ".join(_format(v) for v in (segment.longitude_deg, segment.latitude_deg))
    second = " ".join(
        _format(v)
        for v in (
            segment.strike_deg,
            segment.dip_deg,
            segment.top_depth_km,
            segment.hypocentre_along_strike_km - 0.5 * length,
            segment.hypocentre_down_dip_km,
        )
    )
    return f"{first} {columns} {rows} {_format(length)} {_format(width)}\n{second}\n"


def write_srf(
    path: StrPath,
    segments: Sequence[Segment],
    velocity_model: VelocityModel,
    *,
    version: str = "2.0",
    one_points_block: bool = False,
) -> None:
    """Write segments as an SRF file with one point at the centre of every subfault.

    Each point carries its subfault's area, slip, rupture time and the segment's rake; its slip
    rate along the rake is a boxcar as long as the subfault's rise time (sampled every
    0.01 s; no samples where the rise time is NaN). In version 2.0 ``VS`` and ``DEN`` are the
    crust's at the point, so :func:`read_srf` with the same crust reads back the same slip.

    Parameters
    ----------
    path : str or path-like
        Written whole or not at all.
    segments : sequence of Segment
    velocity_model : VelocityModel
        The crust whose rigidity the slips refer to.
    version : {"2.0", "1.0"}
    one_points_block : bool
        One POINTS block for all planes instead of one per plane.
    """
    if version not in VERSIONS:
        raise ValueError(f"version {version!r}; expected one of {', '.join(VERSIONS)}")
    planes, blocks = [], []
    for segment in segments:
        rows, columns = segment.slip.shape
        length = columns * segment.subfault_length_km
        planes.append(_plane_header(segment))
        along_vector, down_vector = plane_vectors(segment.strike_deg, segment.dip_deg)
        along = (np.arange(columns) + 0.5) * segment.subfault_length_km - 0.5 * length
        down = (np.arange(rows) + 0.5) * segment.subfault_width_km
        grid_a, grid_d = np.meshgrid(along, down)
        offset = grid_a[..., None] * along_vector + grid_d[..., None] * down_vector
        latitude, longitude = from_local_km(
            offset[..., 0], offset[..., 1], segment.latitude_deg, segment.longitude_deg
        )
        depth = segment.top_depth_km - offset[..., 2]
        row_depth = row_depths_km(
            segment.top_depth_km, segment.dip_deg, segment.subfault_width_km, rows
        )
        layer = velocity_model.layer_at(row_depth)
        vs_cm_s = np.asarray(velocity_model.vsh_km_s, dtype=np.float64)[layer] * 1e5
        density = np.asarray(velocity_model.density_g_cm3, dtype=np.float64)[layer]
        area = segment.subfault_length_km * segment.subfault_width_km * CM2_PER_KM2
        lines = []
        for j in range(rows):
            for i in range(columns):
                values = [
                    longitude[j, i],
                    latitude[j, i],
                    depth[j, i],
                    segment.strike_deg,
                    segment.dip_deg,
                    area,
                    segment.rupture_time_s[j, i],
                    _WRITE_DT_S,
                ]
                if version == "2.0":
                    values += [vs_cm_s[j], density[j]]
                slip = float(segment.slip[j, i])
                rise = float(segment.rise_time_s[j, i])
                samples = max(1, round(rise / _WRITE_DT_S)) if math.isfinite(rise) else 0
                rate = slip / (samples * _WRITE_DT_S) if samples else 0.0
                lines.append(" ".join(_format(v) for v in values) + "\n")
                lines.append(f"{_format(segment.rake_deg)} {_format(slip)} {samples} 0 0 0 0\n")
                if samples:
                    lines.append(" ".join([_format(rate)] * samples) + "\n")
        blocks.append(lines)
    with atomic_write(path) as stream:
        stream.write(f"{version}\n")
        if version == "2.0":
            stream.write("# written by varnett: one point per subfault\n")
        stream.write(f"PLANE {len(planes)}\n")
        stream.writelines(planes)
        if one_points_block:
            stream.write(f"POINTS {sum(s.slip.size for s in segments)}\n")
        for segment, lines in zip(segments, blocks):
            if not one_points_block:
                stream.write(f"POINTS {segment.slip.size}\n")
            stream.writelines(lines)


def write_rupture_srf(path: StrPath, rupture: Rupture, *, comments: Sequence[str] = ()) -> None:
    """Write a rupture with its points' slip-rate functions as an SRF 2.0 file.

    One POINTS block per plane; the points of segment ``k`` (``rupture.points.segment == k``)
    must be one per subfault, along strike fastest, as :func:`~varnett.make_rupture` gives
    them. ``comments`` become ``#`` lines after the version.

    Parameters
    ----------
    path : str or path-like
        Written whole or not at all.
    rupture : Rupture
        With :attr:`~varnett.Rupture.points`.
    comments : sequence of str
        One line each, without the ``#``.
    """
    points = rupture.points
    if points is None:
        raise ValueError("the rupture has no points with slip-rate functions to write")
    blocks = []
    for number, segment in enumerate(rupture.segments):
        mine = np.flatnonzero(points.segment == number)
        if mine.size != segment.slip.size:
            raise ValueError(
                f"segment {number + 1} has {segment.slip.size} subfaults and {mine.size} points; "
                "an SRF plane needs one point per subfault"
            )
        lines = [f"POINTS {mine.size}\n"]
        for k in mine:
            values = (
                points.longitude_deg[k],
                points.latitude_deg[k],
                points.depth_km[k],
                points.strike_deg[k],
                points.dip_deg[k],
                points.area_cm2[k],
                points.onset_s[k],
                points.dt_s[k],
                points.shear_velocity_cm_s[k],
                points.density_g_cm3[k],
            )
            rates = [points.rate(int(k), c) for c in (1, 2, 3)]
            counts = " ".join(f"{_format(points.slip_cm[c, k])} {rates[c].size}" for c in range(3))
            lines.append(" ".join(_format(v) for v in values) + "\n")
            lines.append(f"{_format(points.rake_deg[k])} {counts}\n")
            lines += [" ".join(_format(v) for v in rate) + "\n" for rate in rates if rate.size]
        blocks.append(lines)
    with atomic_write(path) as stream:
        stream.write("2.0\n")
        stream.writelines(f"# {line}\n" for line in comments)
        stream.write(f"PLANE {len(rupture.segments)}\n")
        stream.writelines(_plane_header(segment) for segment in rupture.segments)
        for lines in blocks:
            stream.writelines(lines)


def read_srf_recipe(path: StrPath) -> dict[str, float] | None:
    """The :func:`~varnett.make_rupture` arguments that ``varnett rupture`` recorded in an SRF
    file's comment lines (after the version line), or ``None`` when it holds none."""
    for line in read_text(path).splitlines()[1:]:
        if not line.startswith("#"):
            return None
        recipe = recipe_from_line(line)
        if recipe is not None:
            return recipe
    return None


#: How a rupture file written by ``varnett rupture`` records the call that made it, in a
#: comment line: ``varnett rupture: mw=6.5 latitude_deg=34 ... seed=7 [overrides]``.
RECIPE_PREFIX = "varnett rupture:"


def recipe_line(arguments: dict[str, float]) -> str:
    """The comment line recording the keyword arguments of a :func:`~varnett.make_rupture` call (numbers
    only: ``mw``, the event, ``seed`` and the overrides)."""
    return " ".join([RECIPE_PREFIX, *(f"{k}={v!r}" for k, v in arguments.items())])


def recipe_from_line(line: str) -> dict[str, float] | None:
    """The arguments :func:`recipe_line` recorded, or ``None`` for another line."""
    text = line.lstrip("#").strip()
    if not text.startswith(RECIPE_PREFIX):
        return None
    arguments: dict[str, float] = {}
    for item in text[len(RECIPE_PREFIX) :].split():
        name, _, value = item.partition("=")
        number = float(value)
        arguments[name] = int(number) if name == "seed" else number
    return arguments


def _is_srf(head: bytes) -> bool:
    """Whether a file starts with an SRF version number (1.0, 2.0 or 3.0)."""
    try:
        return float(first_line(head).split()[0]) in (1.0, 2.0, 3.0)
    except (IndexError, ValueError):
        return False


def _read_rupture(
    path: StrPath,
    velocity_model: VelocityModel | None,
    *,
    subfault_km: float | tuple[float, float],
    stress_drop_bars: float,
) -> Rupture:
    return read_srf(
        path, velocity_model, subfault_km=subfault_km, stress_drop_bars=stress_drop_bars
    )


FILE_FORMAT = FileFormat(
    name="srf",
    description="Standard Rupture Format, version 1.0 or 2.0 (first line the version)",
    suffixes=(".srf",),
    recognise=_is_srf,
    read=_read_rupture,
    write=write_srf,
)
