"""Rupture-model and crust files: SRF, FSP, crust tables and model96, rupture times."""

from __future__ import annotations

import dataclasses
import math
import re
from pathlib import Path

import numpy as np
import pytest
from package_helpers import GUIDE, small_scenario, small_segment
from varnett import (
    DEFAULT_CRUST,
    DEFAULT_SETTINGS,
    InputError,
    Scenario,
    SourceSettings,
    VelocityModel,
    read_crust,
    read_fsp,
    read_scenario,
    read_settings,
    read_srf,
    rupture_scenario,
    rupture_times_from_hypocentre,
    write_crust,
    write_scenario,
    write_srf,
)
from varnett.io import scenario_to_toml, srf
from varnett.measures.distances import hypocentre, km_per_degree, subfault_corners

# A crust whose second layer holds every fault below: the rigidity there is known.
CRUST = VelocityModel.from_layers(
    [
        (1.0, 4.0, 2.3, 2.4, 230, 115),
        (29.0, 6.0, 3.4, 2.7, 340, 170),
        (0.0, 8.0, 4.6, 3.3, 460, 230),
    ],
    vs_moho_km_s=4.5,
)
VS_KM_S, DENSITY = 3.4, 2.7
RIGIDITY = DENSITY * VS_KM_S**2  # g/cm^3 (km/s)^2
VR_KM_S = 2.8
SLIP_CM = 150.0


@dataclasses.dataclass
class Plane:
    """A rectangular fault plane in the SRF conventions, with its point grid."""

    lon: float
    lat: float
    strike: float
    dip: float
    top_km: float
    length_km: float
    width_km: float
    nstk: int
    ndip: int
    shyp_km: float  # from the middle of the top edge
    dhyp_km: float

    def to_geo(self, along_km: np.ndarray, down_km: np.ndarray) -> tuple[np.ndarray, ...]:
        """Latitude, longitude and depth of points given from the middle of the top edge."""
        phi, delta = np.radians(self.strike), np.radians(self.dip)
        east = along_km * np.sin(phi) + down_km * np.cos(delta) * np.cos(phi)
        north = along_km * np.cos(phi) - down_km * np.cos(delta) * np.sin(phi)
        per_east, per_north = km_per_degree(self.lat)
        return (
            self.lat + north / per_north,
            self.lon + east / per_east,
            self.top_km + down_km * np.sin(delta),
        )

    def points(self) -> tuple[np.ndarray, ...]:
        dx, dz = self.length_km / self.nstk, self.width_km / self.ndip
        along = (np.arange(self.nstk) + 0.5) * dx - 0.5 * self.length_km
        down = (np.arange(self.ndip) + 0.5) * dz
        a, d = (g.ravel() for g in np.meshgrid(along, down))
        onset = np.hypot(a - self.shyp_km, d - self.dhyp_km) / VR_KM_S
        return (*self.to_geo(a, d), onset)

    @property
    def moment(self) -> float:
        return RIGIDITY * self.length_km * self.width_km * SLIP_CM * 1e20

    def hypocentre(self) -> tuple[float, ...]:
        return tuple(float(v) for v in self.to_geo(np.array(self.shyp_km), np.array(self.dhyp_km)))


PLANE_A = Plane(-117.5, 35.7, 90.0, 60.0, 2.0, 8.0, 5.0, 16, 10, -1.25, 3.25)
PLANE_B = Plane(-117.3, 35.75, 120.0, 60.0, 2.0, 6.0, 5.0, 12, 10, -4.0, 2.0)
RISE_SAMPLES, RATE_DT = 10, 0.05


def srf_text(planes: list[Plane], version: str, one_block: bool, plane_block: bool = True) -> str:
    """An SRF file of uniform slip on the planes, written the way rupture generators do."""
    lines = [version]
    if version == "2.0":
        lines.append("# a test rupture")
    if plane_block:
        lines.append(f"PLANE {len(planes)}")
        for p in planes:
            lines.append(f"{p.lon!r} {p.lat!r} {p.nstk} {p.ndip} {p.length_km} {p.width_km}")
            lines.append(f"{p.strike} {p.dip} {p.top_km} {p.shyp_km} {p.dhyp_km}")
    blocks = []
    for p in planes:
        area = p.length_km / p.nstk * p.width_km / p.ndip * 1e10
        block = []
        for lat, lon, depth, onset in zip(*(map(float, c) for c in p.points())):
            extra = f" {VS_KM_S * 1e5:.6e} {DENSITY}" if version == "2.0" else ""
            block.append(
                f"{lon!r} {lat!r} {depth!r} {p.strike} {p.dip} {area:.6e} {onset!r} "
                f"{RATE_DT}{extra}"
            )
            block.append(f"170.0 {SLIP_CM} {RISE_SAMPLES} 0.0 0 0.0 0")
            rate = SLIP_CM / (RISE_SAMPLES * RATE_DT)
            block.append(" ".join([f"{rate:.5e}"] * 6))
            block.append(" ".join([f"{rate:.5e}"] * (RISE_SAMPLES - 6)))
        blocks.append(block)
    if one_block:
        lines.append(f"POINTS {sum(p.nstk * p.ndip for p in planes)}")
        lines += [line for block in blocks for line in block]
    else:
        for p, block in zip(planes, blocks):
            lines.append(f"POINTS {p.nstk * p.ndip}")
            lines += block
    return "\n".join(lines) + "\n"


def within_m(got: tuple[float, ...], expected: tuple[float, ...], metres: float = 1.0) -> bool:
    """Two (latitude, longitude, depth) points within a distance."""
    per_east, per_north = km_per_degree(expected[0])
    east = (got[1] - expected[1]) * per_east
    north = (got[0] - expected[0]) * per_north
    return math.sqrt(east**2 + north**2 + (got[2] - expected[2]) ** 2) * 1000 <= metres


def scenario_of(segments) -> Scenario:
    return small_scenario(velocity_model=CRUST, segments=tuple(segments))


@pytest.mark.parametrize("version", ["1.0", "2.0"])
@pytest.mark.parametrize("one_block", [False, True])
def test_uniform_srf_keeps_moment_geometry_and_hypocentre(
    tmp_path: Path, version: str, one_block: bool
) -> None:
    path = tmp_path / "uniform.srf"
    path.write_text(srf_text([PLANE_A, PLANE_B], version, one_block))
    rupture = read_srf(path, CRUST)
    a, b = rupture.segments
    # Points 0.5 km apart: two by two in 1 km subfaults.
    assert (a.slip.shape, b.slip.shape) == ((5, 8), (5, 6))
    assert (a.subfault_length_km, a.subfault_width_km) == (1.0, 1.0)
    expected = PLANE_A.moment + PLANE_B.moment
    scenario = scenario_of(rupture.segments)
    assert scenario.seismic_moment_dyn_cm() == pytest.approx(expected, rel=1e-6)
    assert rupture.moment_dyn_cm == pytest.approx(expected, rel=1e-9)
    mw = (2.0 / 3.0) * (math.log10(expected) - 16.05)
    assert scenario.moment_magnitude() == pytest.approx(mw, abs=1e-6)
    for segment, plane in ((a, PLANE_A), (b, PLANE_B)):
        assert np.allclose(segment.slip, SLIP_CM, rtol=1e-6)
        assert (segment.strike_deg, segment.dip_deg, segment.top_depth_km) == (
            plane.strike,
            plane.dip,
            plane.top_km,
        )
        assert segment.rake_deg == pytest.approx(170.0)
        # The trace: both ends of the top edge.
        lat, lon, depth = subfault_corners(segment)
        half = 0.5 * plane.length_km
        for k, along in ((0, -half), (-1, half)):
            end = plane.to_geo(np.array(along), np.array(0.0))
            assert within_m((lat[0, k], lon[0, k], depth[0, k]), tuple(map(float, end)))
        assert within_m(hypocentre(segment), plane.hypocentre())
        assert np.all(segment.rise_time_s == np.float32(RISE_SAMPLES * RATE_DT))
    assert within_m(rupture.hypocentre, PLANE_A.hypocentre())
    # The subfault's rupture time is the moment-weighted onset of its four points: the time
    # the front reaches its centre, to within the spread of the points.
    rows, columns = a.slip.shape
    along = (np.arange(columns) + 0.5) - 4.0
    down = np.arange(rows) + 0.5
    distance = np.hypot(*np.meshgrid(along - PLANE_A.shyp_km, down - PLANE_A.dhyp_km))
    assert np.abs(a.rupture_time_s - distance / VR_KM_S).max() < 0.13
    # Every point's slip-rate function is kept.
    points = rupture.points
    assert points is not None and len(points) == 160 + 120
    assert points.rate(0).size == RISE_SAMPLES and points.rate(0, 2).size == 0
    assert points.rate(0).sum() * RATE_DT == pytest.approx(SLIP_CM, rel=1e-5)
    assert set(points.segment.tolist()) == {0, 1}


@pytest.mark.parametrize(
    ("subfault_km", "shape", "size_km"),
    [
        (1.0, (3, 8), 1.2),  # 3 points of 0.4 km; 10 km / 1.2 km rounds to 8 subfaults
        ((0.3, 2.0), (2, 25), (0.4, 2.0)),  # the points themselves along strike
        (5.0, (1, 2), 5.2),  # one row: the plane is narrower than a subfault
    ],
)
def test_points_gather_into_subfaults_of_the_chosen_size(
    tmp_path: Path, subfault_km, shape: tuple[int, int], size_km
) -> None:
    plane = Plane(20.0, 40.0, 200.0, 45.0, 3.0, 10.0, 4.0, 25, 10, 1.3, 2.1)
    path = tmp_path / "coarse.srf"
    path.write_text(srf_text([plane], "2.0", one_block=False))
    (segment,) = read_srf(path, CRUST, subfault_km=subfault_km).segments
    assert segment.slip.shape == shape
    length, width = size_km if isinstance(size_km, tuple) else (size_km, size_km)
    assert (segment.subfault_length_km, segment.subfault_width_km) == pytest.approx((length, width))
    # The middle of the top edge and the hypocentre stay; the moment is all there.
    assert (segment.latitude_deg, segment.longitude_deg) == (plane.lat, plane.lon)
    assert within_m(hypocentre(segment), plane.hypocentre())
    moment = scenario_of([segment]).seismic_moment_dyn_cm()
    assert moment == pytest.approx(plane.moment, rel=1e-6)


@pytest.mark.parametrize(("strike", "dip"), [(90.0, 60.0), (320.0, 90.0), (10.0, 30.0)])
def test_srf_without_plane_block_fits_the_plane(tmp_path: Path, strike: float, dip: float) -> None:
    plane = dataclasses.replace(PLANE_A, strike=strike, dip=dip, shyp_km=-1.75, dhyp_km=2.75)
    path = tmp_path / "points.srf"
    path.write_text(srf_text([plane], "2.0", one_block=True, plane_block=False))
    rupture = read_srf(path, CRUST)
    (segment,) = rupture.segments
    assert segment.strike_deg == pytest.approx(strike, abs=1e-6)
    assert segment.dip_deg == pytest.approx(dip, abs=1e-6)
    assert segment.slip.shape == (5, 8)
    assert within_m(
        (segment.latitude_deg, segment.longitude_deg, segment.top_depth_km),
        (plane.lat, plane.lon, plane.top_km),
    )
    # The hypocentre is the earliest point: here a point itself.
    assert within_m(hypocentre(segment), plane.hypocentre())
    scenario = scenario_of(rupture.segments)
    assert scenario.seismic_moment_dyn_cm() == pytest.approx(plane.moment, rel=1e-6)


@pytest.mark.parametrize("version", ["1.0", "2.0"])
@pytest.mark.parametrize("one_block", [False, True])
def test_written_srf_reads_back_to_the_segments(
    tmp_path: Path, version: str, one_block: bool
) -> None:
    scenario = small_scenario()
    second = dataclasses.replace(scenario.segments[0], longitude_deg=-117.2, strike_deg=10.0)
    segments = (scenario.segments[0], second)
    write_srf(
        tmp_path / "s.srf",
        segments,
        scenario.velocity_model,
        version=version,
        one_points_block=one_block,
    )
    rupture = read_srf(
        tmp_path / "s.srf", scenario.velocity_model, subfault_km=0.5, stress_drop_bars=50.0
    )
    for got, original in zip(rupture.segments, segments):
        assert got.geometry == pytest.approx(original.geometry)
        np.testing.assert_allclose(got.slip, original.slip, rtol=1e-6)
        np.testing.assert_array_equal(got.rupture_time_s, original.rupture_time_s)
        np.testing.assert_array_equal(got.rise_time_s, original.rise_time_s)
        np.testing.assert_array_equal(got.stress_drop_bars, original.stress_drop_bars)


def _good_srf(tmp_path: Path) -> tuple[Path, list[str]]:
    lines = srf_text([PLANE_A], "2.0", one_block=False).splitlines()
    return tmp_path / "bad.srf", lines


def _edit(lines: list[str], number: int, text: str) -> list[str]:
    return [*lines[: number - 1], text, *lines[number:]]


# (change to the good file's lines, line named, what the message says)
BAD_SRF = [
    (lambda ls: _edit(ls, 1, "4.0"), 1, "version '4.0'; expected an SRF version, 1.0 or 2.0"),
    (lambda ls: _edit(ls, 1, "3.0"), 1, "SRF version 3.0 is not read"),
    (
        lambda ls: _edit(ls, 6, "POINTS 150"),
        6,
        "POINTS 150; expected 160 points for plane 1 (NSTK x NDIP = 16 x 10)",
    ),
    (lambda ls: ls[:-1], 645, "the file ends inside the slip rates of point 160 of POINTS block 1"),
    (lambda ls: ls[:-3], 643, "the file ends inside point 160 of POINTS block 1 (LON LAT DEP"),
    (lambda ls: _edit(ls, 7, ls[6].replace(" 90.0 ", " nan ", 1)), 7, "nan is not a finite number"),
    (lambda ls: _edit(ls, 8, "170.0 x 10 0.0 0 0.0 0"), 8, "'x' is not a number"),
    (lambda ls: _edit(ls, 4, "-117.5 35.7 16 0 8.0 5.0"), 4, "NDIP of plane 1 is 0"),
    (lambda ls: _edit(ls, 6, "POINT 160"), 6, "'POINT'; expected POINTS"),
    (lambda ls: ls[:5] + ["POINTS 1"] + ls[5:], 6, "POINTS 1; expected 160 points"),
    (lambda ls: ls[:3], 3, "the file ends where"),
]


@pytest.mark.parametrize(("change", "line", "message"), BAD_SRF)
def test_broken_srf_files_name_file_line_and_expectation(
    tmp_path: Path, change, line: int, message: str
) -> None:
    path, lines = _good_srf(tmp_path)
    path.write_text("\n".join(change(lines)) + "\n")
    with pytest.raises(InputError) as caught:
        read_srf(path, CRUST)
    text = str(caught.value)
    assert "\n" not in text
    assert text.startswith(f"{path} line {line}: "), text
    assert message in text, text


@pytest.mark.parametrize("chunk", [1, 13])
@pytest.mark.parametrize(("change", "line", "message"), BAD_SRF)
def test_srf_parsed_in_small_pieces_names_the_same_line(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, chunk: int, change, line: int, message: str
) -> None:
    """The text is split into tokens a piece at a time; pieces that end inside a line, or
    between the two characters of a Windows line end, keep the line count."""
    path, lines = _good_srf(tmp_path)
    path.write_bytes(("\r\n".join(change(lines)) + "\r\n").encode())
    monkeypatch.setattr(srf, "_CHUNK_CHARACTERS", chunk)
    with pytest.raises(InputError) as caught:
        read_srf(path, CRUST)
    assert str(caught.value).startswith(f"{path} line {line}: ")
    assert message in str(caught.value)


@pytest.mark.parametrize("chunk", [1, 13])
def test_srf_parsed_in_small_pieces_reads_the_same_rupture(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, chunk: int
) -> None:
    text = srf_text([PLANE_A, PLANE_B], "2.0", one_block=False).replace(
        "\nPOINTS", "\n   # a comment 1 2 3\n\n \x0c\nPOINTS"
    )
    path = tmp_path / "s.srf"
    path.write_text(text)
    whole = read_srf(path, CRUST)
    monkeypatch.setattr(srf, "_CHUNK_CHARACTERS", chunk)
    pieces = read_srf(path, CRUST)
    assert pieces.moment_dyn_cm == whole.moment_dyn_cm
    for got, expected in zip(pieces.segments, whole.segments):
        np.testing.assert_array_equal(got.slip, expected.slip)
        np.testing.assert_array_equal(got.rise_time_s, expected.rise_time_s)
    for got, expected in zip(pieces.points.rate_values, whole.points.rate_values):
        np.testing.assert_array_equal(got, expected)


def test_points_off_one_plane_are_refused(tmp_path: Path) -> None:
    bent = dataclasses.replace(PLANE_A, lat=PLANE_A.lat + 0.02, strike=60.0)
    text = srf_text([PLANE_A, bent], "2.0", one_block=True, plane_block=False)
    path = tmp_path / "bent.srf"
    path.write_text(text)
    with pytest.raises(
        InputError,
        match=r"bent\.srf line 3: the points of this POINTS block do "
        r"not lie on one plane",
    ):
        read_srf(path, CRUST)


# --- FSP ------------------------------------------------------------------------------------

FSP_HEADER = """\
% ---------------------------------- FINITE-SOURCE RUPTURE MODEL ------------------------
% Event : TWO SEGMENTS 2021/03/04 [Test et al.]
% EventTAG: s2021TESTxx01TEST
% Loc  : LAT = {hlat!r}   LON = {hlon!r}   DEP = {hdep!r}
% Size : LEN = 12 km  WID = 4 km  Mw = 6.1  Mo = 1.5e+18 Nm
% Mech : STRK = 999   DIP = 999   RAKE = -99  Htop = {htop} km
% Rupt : HypX = 999 km  HypZ = 999 km  avTr = 1.2 s  avVr = 2.8 km/s
% Invs : Nx = 999   Nz = 2 Fmin = 0.002 Hz  Fmax = 1.0 Hz
% Invs : Dx = 2.00 km  Dz = 2.00 km
% Invs : Ntw = 1  Nsg = 2     (# of time-windows,# of fault-segments)
% VELOCITY-DENSITY STRUCTURE
% No. of layers = 3
%
%      DEPTH  P-VEL  S-VEL  DENS   QP    QS
%      [km]  [km/s] [km/s] [g/cm^3]
%      0.00   4.00   2.30   2.40   230   115
%      1.00   6.00   3.40   2.70   340   170
%     30.00   8.00   4.60   3.30   460   230
%
% Coordinates are given for {wording} of each subfault or patch
"""

FSP_SEGMENTS = [
    Plane(-117.5, 35.7, 90.0, 60.0, 2.0, 6.0, 4.0, 3, 2, 0.0, 0.0),
    Plane(-117.4, 35.65, 120.0, 70.0, 2.0, 6.0, 4.0, 3, 2, 0.0, 0.0),
]


def fsp_text(centres: bool, trup: bool = True) -> str:
    hyp = FSP_SEGMENTS[0].to_geo(np.array(-1.0), np.array(3.0))
    out = [
        FSP_HEADER.format(
            hlat=float(hyp[0]),
            hlon=float(hyp[1]),
            hdep=float(hyp[2]),
            htop=2.0,
            wording="center" if centres else "top-center",
        )
    ]
    columns = "LAT LON X==EW Y==NS Z SLIP RAKE" + (" TRUP" if trup else "") + " RISE SF_MOMENT"
    for k, p in enumerate(FSP_SEGMENTS, start=1):
        out.append(
            f"% SEGMENT # {k}: STRIKE = {p.strike} deg DIP = {p.dip} deg\n"
            f"% LEN = {p.length_km} km WID = {p.width_km} km\n"
            f"% depth to top: Z2top = {p.top_km} km\n"
            f"% LAT = {p.lat}, LON = {p.lon}\n"
            f"% Nsbfs = {p.nstk * p.ndip} subfaults\n"
            f"% {columns}\n% {'-' * 40}\n"
        )
        along = (np.arange(p.nstk) + 0.5) * 2.0 - 0.5 * p.length_km
        down = np.arange(p.ndip) * 2.0 + (1.0 if centres else 0.0)
        a, d = (g.ravel() for g in np.meshgrid(along, down))
        lat, lon, z = (c.tolist() for c in p.to_geo(a, d))
        for n in range(a.size):
            slip_m = 0.5 + 0.25 * n
            out.append(
                f"{lat[n]!r} {lon[n]!r} 0.0 0.0 {z[n]!r} {slip_m} {160 + 5 * n}"
                + (f" {0.4 * n}" if trup else "")
                + " 1.0 0.0\n"
            )
    return "".join(out)


@pytest.mark.parametrize("centres", [False, True])
def test_multi_segment_fsp(tmp_path: Path, centres: bool) -> None:
    path = tmp_path / "two.fsp"
    path.write_text(fsp_text(centres))
    rupture = read_fsp(path)
    assert len(rupture.segments) == 2
    for segment, plane in zip(rupture.segments, FSP_SEGMENTS):
        assert segment.slip.shape == (2, 3)
        assert (segment.strike_deg, segment.dip_deg) == (plane.strike, plane.dip)
        assert segment.top_depth_km == pytest.approx(plane.top_km, abs=1e-9)
        assert within_m(
            (segment.latitude_deg, segment.longitude_deg, segment.top_depth_km),
            (plane.lat, plane.lon, plane.top_km),
        )
        np.testing.assert_allclose(
            segment.slip.ravel(), (0.5 + 0.25 * np.arange(6)) * 100, rtol=1e-7
        )
        np.testing.assert_allclose(segment.rupture_time_s.ravel(), 0.4 * np.arange(6), rtol=1e-6)
        weights = 0.5 + 0.25 * np.arange(6)
        rakes = np.radians(160 + 5 * np.arange(6))
        expected_rake = math.degrees(
            math.atan2(np.sum(weights * np.sin(rakes)), np.sum(weights * np.cos(rakes)))
        )
        assert segment.rake_deg == pytest.approx(expected_rake)
    first = rupture.segments[0]
    assert (first.hypocentre_along_strike_km, first.hypocentre_down_dip_km) == pytest.approx(
        (2.0, 3.0)
    )
    assert rupture.moment_dyn_cm == pytest.approx(1.5e25)
    assert rupture.name == "TWO SEGMENTS 2021/03/04 [Test et al.]"
    assert rupture.crust is not None
    assert rupture.crust.layers == CRUST.layers
    # The deepest segment hypocentre, which sets the deep rupture-velocity taper, is the event's.
    depths = [
        s.top_depth_km + s.hypocentre_down_dip_km * math.sin(math.radians(s.dip_deg))
        for s in rupture.segments
    ]
    assert max(depths) == pytest.approx(rupture.hypocentre[2])


def test_fsp_without_rupture_times_gets_them_from_the_hypocentre(tmp_path: Path) -> None:
    path = tmp_path / "untimed.fsp"
    path.write_text(fsp_text(centres=False, trup=False))
    assert np.isnan(read_fsp(path).segments[0].rupture_time_s).all()
    scenario, rupture = rupture_scenario(path)
    assert scenario.velocity_model == rupture.crust
    times = scenario.segments[0].rupture_time_s
    assert np.isfinite(times).all()
    assert times.min() < times.max()


def _fsp_lines_with(old: str, new: str) -> str:
    text = fsp_text(centres=False)
    assert old in text, old
    return text.replace(old, new, 1)


BAD_FSP = [
    (
        "X==EW Y==NS Z SLIP",
        "X==EW Y==NS Z",
        "% LAT LON X==EW",
        "the column line has no SLIP; expected at least LAT LON X Y Z SLIP",
    ),
    (
        "STRIKE = 90.0 deg DIP = 60.0 deg",
        "DIP = 60.0 deg",
        "% LAT LON X==EW",
        "the header gives no strike of segment 1 (STRIKE or STRK = ...); expected a number",
    ),
    ("Nsbfs = 6", "Nsbfs = 8", "Nsbfs = 8", "Nsbfs = 8, but 6 rows follow for segment 1"),
    (" 0.5 160 ", " nan 160 ", " nan 160 ", "SLIP is nan; expected a number"),
    (" 0.5 160 ", " half 160 ", " half 160 ", "SLIP 'half' is not a number"),
    (
        "      1.00   6.00   3.40",
        "      1.00   6.00   8.40",
        "8.40",
        "the layer has a shear velocity 8.4 km/s not below its P velocity 6.0 km/s",
    ),
]


@pytest.mark.parametrize(("old", "new", "marker", "message"), BAD_FSP)
def test_broken_fsp_files_name_file_line_and_expectation(
    tmp_path: Path, old: str, new: str, marker: str, message: str
) -> None:
    path = tmp_path / "bad.fsp"
    text = _fsp_lines_with(old, new)
    path.write_text(text)
    line = next(n for n, t in enumerate(text.splitlines(), start=1) if marker in t)
    with pytest.raises(InputError) as caught:
        read_fsp(path)
    assert str(caught.value).startswith(f"{path} line {line}: "), str(caught.value)
    assert message in str(caught.value)


# --- Crusts ---------------------------------------------------------------------------------

CRUST_TABLE = """\
# thickness vp vs density qp qs
1.0 4.0 2.3 2.4 230 115
29.0 6.0 3.4 2.7 340 170   # the crust
0.0 8.0 4.6 3.3 460 230
"""

MODEL96 = """\
MODEL.01
test crust
ISOTROPIC
KGS
FLAT EARTH
1-D
CONSTANT VELOCITY
LINE08
LINE09
LINE10
LINE11
  H(KM)   VP(KM/S)   VS(KM/S) RHO(GM/CC)     QP         QS       ETAP       ETAS      FREFP      FREFS
  1.0  4.0  2.3  2.4  230  0.00869565217391304  0.0 0.0 1.0 1.0
 29.0  6.0  3.4  2.7  340  170  0.0 0.0 1.0 1.0
  0.0  8.0  4.6  3.3  460  230  0.0 0.0 1.0 1.0
"""


@pytest.mark.parametrize(
    "text",
    [CRUST_TABLE, "3\n" + CRUST_TABLE, CRUST_TABLE.replace("0.0 8.0", "999 8.0"), MODEL96],
    ids=["table", "with count", "half-space 999", "model96"],
)
def test_crust_dialects(tmp_path: Path, text: str) -> None:
    path = tmp_path / "crust.txt"
    path.write_text(text)
    model = read_crust(path)
    expected = dataclasses.replace(CRUST, vs_moho_km_s=4.6)
    assert np.array_equal(model.vsh_km_s, expected.vsh_km_s)
    np.testing.assert_allclose(
        np.array(model.layers)[:, 1:], np.array(expected.layers)[:, 1:], rtol=1e-6
    )
    assert model.thickness_km[:2].tolist() == [1.0, 29.0]
    assert read_crust(path, vs_moho_km_s=4.5).layer_bases_km().tolist() == [1.0, 30.0, 30.0]


def test_crust_written_reads_back_bit_for_bit(tmp_path: Path) -> None:
    write_crust(CRUST, tmp_path / "c.txt")
    assert read_crust(tmp_path / "c.txt", vs_moho_km_s=CRUST.vs_moho_km_s) == CRUST


BAD_CRUSTS = [
    (
        CRUST_TABLE.replace("6.0 3.4", "3.0 3.4"),
        3,
        "the layer has a shear velocity 3.4 km/s not below its P velocity 3.0 km/s",
    ),
    ("4\n" + CRUST_TABLE, 1, "announces 4 layers, but the file has 3"),
    (CRUST_TABLE.replace("340 170", "340"), 3, "5 values; expected 6"),
    (CRUST_TABLE.replace("2.7 340", "nan 340"), 3, "a value that is not a finite number"),
    (MODEL96.replace("FLAT EARTH", "SPHERICAL EARTH"), 5, "expected 'FLAT EARTH'"),
    (MODEL96.replace("340  170", "340  0.0"), 14, "QS = 0; the simulation needs a positive"),
]


@pytest.mark.parametrize(("text", "line", "message"), BAD_CRUSTS)
def test_broken_crusts(tmp_path: Path, text: str, line: int, message: str) -> None:
    path = tmp_path / "crust.txt"
    path.write_text(text)
    with pytest.raises(InputError) as caught:
        read_crust(path)
    assert str(caught.value).startswith(f"{path} line {line}: "), str(caught.value)
    assert message in str(caught.value)


@pytest.mark.parametrize(
    ("layers", "vs30", "z1", "z25"),
    [
        (
            [
                (0.01, 0.5, 0.2, 1.8, 20, 10),
                (0.05, 1.2, 0.6, 2.0, 60, 30),
                (0.4, 2.5, 1.2, 2.2, 120, 60),
                (2.0, 4.5, 2.6, 2.4, 260, 130),
                (0.0, 6.0, 3.5, 2.7, 350, 175),
            ],
            30.0 / (10.0 / 200.0 + 20.0 / 600.0),
            0.06,
            0.46,
        ),
        ([(2.0, 4.5, 2.6, 2.4, 260, 130), (0.0, 6.0, 3.5, 2.7, 350, 175)], 2600.0, 0.0, 0.0),
        ([(0.1, 0.5, 0.2, 1.8, 20, 10), (0.0, 1.5, 0.8, 2.0, 80, 40)], 200.0, None, None),
    ],
)
def test_vs30_z1_z25_of_a_crust(layers, vs30: float, z1: float, z25: float) -> None:
    model = VelocityModel.from_layers(layers, vs_moho_km_s=4.5)
    assert model.vs30_m_s == pytest.approx(vs30)
    assert (model.z1_0_km, model.z2_5_km) == (
        z1 if z1 is None else pytest.approx(z1),
        z25 if z25 is None else pytest.approx(z25),
    )


def test_scenario_takes_its_crust_from_a_file(tmp_path: Path) -> None:
    (tmp_path / "crust.txt").write_text(MODEL96)
    text = scenario_to_toml(small_scenario())
    text = re.sub(r"layers = \[\n(?:  \[.*\],\n)*\]\n", 'layers = "crust.txt"\n', text)
    (tmp_path / "s.toml").write_text(text.replace("vs_moho_km_s = 4.5\n", ""))
    scenario = read_scenario(tmp_path / "s.toml")
    assert scenario.velocity_model == read_crust(tmp_path / "crust.txt")
    (tmp_path / "s.toml").write_text(text)
    scenario = read_scenario(tmp_path / "s.toml")
    assert scenario.velocity_model == read_crust(tmp_path / "crust.txt", vs_moho_km_s=4.5)


# --- Rupture times --------------------------------------------------------------------------

UNIFORM = VelocityModel.from_layers(
    [(40.0, 6.0, 3.5, 2.7, 350, 175), (0.0, 8.0, 4.6, 3.3, 460, 230)], vs_moho_km_s=4.5
)
STEADY = SourceSettings(2.1, 0.0, 0.8, 1.0, 1.0, 0.1)


@pytest.mark.parametrize(
    ("dip", "hyp"), [(90.0, (3.0, 5.0)), (35.0, (0.5, 7.5)), (60.0, (11.0, 0.0))]
)
def test_rupture_times_of_a_uniform_fault_are_distance_over_velocity(
    dip: float, hyp: tuple[float, float]
) -> None:
    segment = small_segment(
        dip_deg=dip, hypocentre_along_strike_km=hyp[0], hypocentre_down_dip_km=hyp[1]
    )
    (times,) = rupture_times_from_hypocentre([segment], UNIFORM, STEADY)
    rows, columns = segment.slip.shape
    along, down = np.meshgrid((np.arange(columns) + 0.5) * 2.0, (np.arange(rows) + 0.5) * 2.0)
    expected = np.hypot(along - hyp[0], down - hyp[1]) / (0.8 * 3.5)
    np.testing.assert_allclose(times, expected, rtol=1e-6, atol=1e-6)


def test_rupture_times_cross_into_a_continuing_segment() -> None:
    first = small_segment(
        strike_deg=90.0, dip_deg=90.0, hypocentre_along_strike_km=3.0, hypocentre_down_dip_km=4.0
    )
    per_east, _ = km_per_degree(first.latitude_deg)
    second = dataclasses.replace(
        first, longitude_deg=first.longitude_deg + 12.0 / per_east, hypocentre_along_strike_km=-9.0
    )
    times = rupture_times_from_hypocentre([first, second], UNIFORM, STEADY)
    along, down = np.meshgrid((np.arange(6) + 0.5) * 2.0 + 12.0, (np.arange(4) + 0.5) * 2.0)
    expected = np.hypot(along - 3.0, down - 4.0) / (0.8 * 3.5)
    np.testing.assert_allclose(times[1], expected, rtol=0.01)


def test_rupture_times_from_the_hypocentre_in_a_scenario_file(tmp_path: Path) -> None:
    scenario = small_scenario(velocity_model=UNIFORM, source=STEADY)
    write_scenario(scenario, tmp_path / "s.toml", inline_grids=True)
    text = (tmp_path / "s.toml").read_text()
    start = text.index("rupture_time_s = [")
    end = text.index("]\n", text.index(",\n]", start)) + 2
    rise = text.index("rise_time_s = ")
    for grids in ('rupture_time_s = "from_hypocentre"\n', ""):
        changed = text[:start] + grids + text[end:]
        changed = changed[:rise] + changed[changed.index("\n", rise) + 1 :]
        (tmp_path / "t.toml").write_text(changed)
        read = read_scenario(tmp_path / "t.toml")
        (expected,) = rupture_times_from_hypocentre(scenario.segments, UNIFORM, STEADY)
        assert np.array_equal(read.segments[0].rupture_time_s, expected)
        assert np.isnan(read.segments[0].rise_time_s).all()
        write_scenario(read, tmp_path / "u.toml")
        assert read_scenario(tmp_path / "u.toml") == read


def test_settings_file_fills_in_what_it_leaves_out(tmp_path: Path) -> None:
    path = tmp_path / "settings.toml"
    path.write_text(
        'name = "mine"\n[record]\nduration_s = 20.0\ndt = 0.005\n[rupture]\nsubfault_km = 2.0\n'
    )
    settings = read_settings(path)
    assert settings.record.dt == 0.005
    assert (settings.source, settings.path) == (DEFAULT_SETTINGS.source, DEFAULT_SETTINGS.path)
    assert (settings.subfault_km, settings.stress_drop_bars, settings.name) == (2.0, 50.0, "mine")
    assert settings.velocity_model is None
    assert not settings.rupture_times_from_hypocentre
    path.write_text('[rupture]\nrupture_time_s = "from_hypocentre"\n')
    settings = read_settings(path)
    assert settings.rupture_times_from_hypocentre
    (tmp_path / "q.srf").write_text(srf_text([PLANE_A], "2.0", one_block=False))
    scenario, rupture = rupture_scenario(tmp_path / "q.srf", settings=settings)
    (expected,) = rupture_times_from_hypocentre(rupture.segments, DEFAULT_CRUST, settings.source)
    assert np.array_equal(scenario.segments[0].rupture_time_s, expected)
    assert not np.array_equal(rupture.segments[0].rupture_time_s, expected)
    path.write_text('[rupture]\nrupture_time_s = "later"\n')
    with pytest.raises(
        InputError,
        match=r"rupture_time_s must be 'from_hypocentre' or "
        r"'from_file', got the string 'later'",
    ):
        read_settings(path)
    path.write_text("[rupture]\nstress_drop = 3\n")
    with pytest.raises(InputError, match=r"settings\.toml: \[rupture\]: unknown key 'stress_drop'"):
        read_settings(path)


def test_rupture_files_are_told_apart_without_extension(tmp_path: Path) -> None:
    (tmp_path / "a").write_text(srf_text([PLANE_A], "1.0", one_block=False))
    (tmp_path / "b").write_text(fsp_text(centres=False))
    scenario, rupture = rupture_scenario(tmp_path / "a")
    assert scenario.velocity_model == DEFAULT_CRUST
    assert rupture.magnitude == pytest.approx(scenario.moment_magnitude(), abs=1e-6)
    scenario, rupture = rupture_scenario(tmp_path / "b")
    assert scenario.velocity_model == rupture.crust
    (tmp_path / "c").write_text("hello\n")
    with pytest.raises(InputError, match=r"c line 1: 'hello'; expected a rupture file"):
        rupture_scenario(tmp_path / "c")


def test_segments_without_rupture_times_are_refused_by_the_simulator() -> None:
    segment = small_segment(rupture_time_s=np.full((4, 6), np.nan))
    with pytest.raises(ValueError, match="rupture_time_s holds NaN") as caught:
        small_scenario(segments=(segment,)).to_simulator()
    assert caught.value.__notes__ == ["in [[segment]] 1 of the scenario"]


SINGLE_FSP = """\
% Event : ONE SEGMENT 2019/07/06 [Test]
% Loc  : LAT = 35.6   LON = -117.5   DEP = 8.0
% Size : LEN = 6 km  WID = 4 km  Mw = 6.0  Mo = 999 Nm
% Mech : STRK = 90   DIP = 90   RAKE = 180  Htop = 2.0 km
% Rupt : HypX = 1.5 km  HypZ = 3.5 km  avTr = 999 s  avVr = 2.8 km/s
% Invs : Nx = 3  Nz = 2
% Invs : Dx = 2.00 km  Dz = 2.00 km
% Nsbfs = 6 subfaults
% LAT LON X==EW Y==NS Z SLIP
{rows}"""


def test_single_segment_fsp_with_sentinels(tmp_path: Path) -> None:
    per_east, _ = km_per_degree(35.7)
    rows = "".join(
        f"35.7 {-117.5 + (2.0 * i - 2.0) / per_east!r} 0 0 {z} {slip}\n"
        for z, slips in ((2.0, (1.0, 2.0, 3.0)), (4.0, (4.0, 5.0, 6.0)))
        for i, slip in enumerate(slips)
    )
    path = tmp_path / "one.fsp"
    path.write_text(SINGLE_FSP.format(rows=rows))
    rupture = read_fsp(path)
    (segment,) = rupture.segments
    assert segment.geometry == pytest.approx(
        {
            "longitude_deg": -117.5,
            "latitude_deg": 35.7,
            "strike_deg": 90.0,
            "dip_deg": 90.0,
            "rake_deg": 180.0,
            "top_depth_km": 2.0,
            "subfault_length_km": 2.0,
            "subfault_width_km": 2.0,
            "hypocentre_along_strike_km": 1.5,
            "hypocentre_down_dip_km": 3.5,
        }
    )
    assert segment.slip.tolist() == [[100.0, 200.0, 300.0], [400.0, 500.0, 600.0]]
    assert np.isnan(segment.rupture_time_s).all() and np.isnan(segment.rise_time_s).all()
    # Mo = 999 is "not known": the moment comes from Mw.
    assert rupture.magnitude == pytest.approx(6.0)
    assert rupture.crust is None
    # Rows running down dip first are refused: the first row would hold one subfault.
    by_dip = "".join(rows.splitlines(keepends=True)[k] for k in (0, 3, 1, 4, 2, 5))
    path.write_text(SINGLE_FSP.format(rows=by_dip))
    with pytest.raises(
        InputError,
        match=r"one\.fsp line 10: the first row of segment 1 holds 1 "
        r"subfaults, but LEN / Dx = 6 / 2",
    ):
        read_fsp(path)


@pytest.mark.parametrize(
    ("nstk", "ndip"),
    [(24, 20), (3, 2), (15, 4)],
    ids=["0.25 km points", "2 x 2.5 km points", "0.4 x 1.25 km points"],
)
def test_planes_of_different_point_spacing_share_one_subfault_size(
    tmp_path: Path, nstk: int, ndip: int
) -> None:
    # Each point's moment is shared by the subfaults its area overlaps: uniform slip stays
    # uniform, without holes or stripes.
    fine = dataclasses.replace(PLANE_B, nstk=nstk, ndip=ndip)
    path = tmp_path / "mixed.srf"
    path.write_text(srf_text([PLANE_A, fine], "2.0", one_block=False))
    rupture = read_srf(path, CRUST)
    assert [s.slip.shape for s in rupture.segments] == [(5, 8), (5, 6)]
    assert {(s.subfault_length_km, s.subfault_width_km) for s in rupture.segments} == {(1.0, 1.0)}
    np.testing.assert_allclose(rupture.segments[1].slip, SLIP_CM, rtol=1e-6)
    moment = scenario_of(rupture.segments).seismic_moment_dyn_cm()
    assert moment == pytest.approx(PLANE_A.moment + fine.moment, rel=1e-6)


def test_rupture_times_need_a_positive_rupture_velocity() -> None:
    stopped = dataclasses.replace(STEADY, rupture_velocity_fraction=0.0)
    with pytest.raises(ValueError, match="need a positive rupture_velocity_fraction"):
        rupture_times_from_hypocentre([small_segment()], UNIFORM, stopped)


@pytest.mark.parametrize(
    ("along_km", "down_km"),
    [(0.0, 0.0), (-4.0, 0.0), (0.0, 2.5)],
    ids=["middle of the top edge", "start of the top edge", "above the centre"],
)
def test_srf_reference_point_read_the_way_its_points_agree_with(
    tmp_path: Path, along_km: float, down_km: float
) -> None:
    lat, lon, _ = (float(v) for v in PLANE_A.to_geo(np.array(along_km), np.array(down_km)))
    lines = srf_text([PLANE_A], "2.0", one_block=False).splitlines()
    lines[3] = f"{lon!r} {lat!r} 16 10 8.0 5.0"
    path = tmp_path / "ref.srf"
    path.write_text("\n".join(lines) + "\n")
    (segment,) = read_srf(path, CRUST).segments
    assert within_m(
        (segment.latitude_deg, segment.longitude_deg, segment.top_depth_km),
        (PLANE_A.lat, PLANE_A.lon, PLANE_A.top_km),
    )
    assert within_m(hypocentre(segment), PLANE_A.hypocentre())
    lines[3] = f"{lon + 0.2!r} {lat!r} 16 10 8.0 5.0"
    path.write_text("\n".join(lines) + "\n")
    with pytest.raises(
        InputError,
        match=r"ref\.srf line 4: the points of plane 1 do not lie "
        r"where its PLANE header puts them",
    ):
        read_srf(path, CRUST)


@pytest.mark.parametrize(
    ("wording", "depths"),
    [
        ("% Coordinates are given for center of each subfault or patch\n", (3.0, 5.0)),
        ("% Coordinates are given for top-center of each subfault or patch\n", (2.0, 4.0)),
        ("% Origin of local coordinate system at epicenter\n", (2.0, 4.0)),
    ],
)
def test_fsp_wording_tells_centres_when_the_top_depth_is_unknown(
    tmp_path: Path, wording: str, depths: tuple[float, float]
) -> None:
    per_east, _ = km_per_degree(35.7)
    rows = "".join(
        f"35.7 {-117.5 + (2.0 * i - 2.0) / per_east!r} 0 0 {z} 1.0\n"
        for z in depths
        for i in range(3)
    )
    text = SINGLE_FSP.format(rows=rows).replace("Htop = 2.0", "Htop = 999")
    path = tmp_path / "w.fsp"
    path.write_text(text.replace("% Nsbfs", wording + "% Nsbfs"))
    (segment,) = read_fsp(path).segments
    assert segment.top_depth_km == pytest.approx(2.0)


def test_a_segment_may_leave_out_its_rise_times() -> None:
    fields = small_segment().geometry
    grids = {
        name: getattr(small_segment(), name)
        for name in ("slip", "rupture_time_s", "stress_drop_bars")
    }
    segment = dataclasses.replace(small_segment(), rise_time_s=None)
    assert segment == type(segment)(**fields, **grids)
    assert np.isnan(segment.rise_time_s).all() and segment.rise_time_s.shape == (4, 6)
    small_scenario(segments=(segment,)).to_simulator()


class SphericalPlane(Plane):
    """A plane whose points a writer laid out on a sphere of radius 6371 km."""

    def to_geo(self, along_km: np.ndarray, down_km: np.ndarray) -> tuple[np.ndarray, ...]:
        phi, delta = np.radians(self.strike), np.radians(self.dip)
        east = along_km * np.sin(phi) + down_km * np.cos(delta) * np.cos(phi)
        north = along_km * np.cos(phi) - down_km * np.cos(delta) * np.sin(phi)
        per_degree = 6371.0 * np.pi / 180.0
        return (
            self.lat + north / per_degree,
            self.lon + east / (per_degree * np.cos(np.radians(self.lat))),
            self.top_km + down_km * np.sin(delta),
        )


@pytest.mark.parametrize("plane_block", [True, False])
def test_srf_laid_out_on_a_sphere_reads_within_a_tenth_of_a_kilometre(
    tmp_path: Path, plane_block: bool
) -> None:
    plane = SphericalPlane(139.5, 36.0, 25.0, 40.0, 1.0, 60.0, 20.0, 120, 40, 12.25, 10.25)
    path = tmp_path / "sphere.srf"
    path.write_text(srf_text([plane], "2.0", one_block=False, plane_block=plane_block))
    rupture = read_srf(path, CRUST)
    (segment,) = rupture.segments
    assert segment.slip.shape == (20, 60)
    assert (segment.strike_deg, segment.dip_deg) == pytest.approx((25.0, 40.0), abs=0.2)
    lat, lon, depth = subfault_corners(segment)
    for k, along in ((0, -30.0), (-1, 30.0)):
        end = tuple(float(v) for v in plane.to_geo(np.array(along), np.array(0.0)))
        assert within_m((lat[0, k], lon[0, k], depth[0, k]), end, metres=100.0)
    assert within_m(hypocentre(segment), plane.hypocentre(), metres=100.0)
    assert scenario_of(rupture.segments).seismic_moment_dyn_cm() == pytest.approx(
        plane.moment, rel=1e-6
    )


def test_the_crust_example_of_the_user_guide(tmp_path: Path) -> None:
    text = GUIDE.read_text(encoding="utf-8")
    start = text.index("```text\n# thickness_km") + len("```text\n")
    (tmp_path / "crust.txt").write_text(text[start : text.index("```", start)])
    model = read_crust(tmp_path / "crust.txt")
    assert model.layer_bases_km().tolist() == [2.0, 20.0, 35.0, 35.0]
    assert (model.vs30_m_s, model.z1_0_km, model.z2_5_km) == (pytest.approx(2600.0), 0.0, 0.0)
