"""Fuzzing the readers of the `varnett` package with hypothesis.

Scenario files (TOML with grid files beside them), grid files, station tables (CSV), records
files (.npz), slip-rate files beside scenarios (.npz), low-frequency waveform files (four-column text, SAC, MiniSEED and records, each
with and without its suffix), rupture models (SRF, FSP), crust files and fields files (netCDF
bytes, zarr metadata) are made from valid files by random edits -- bytes cut, inserted, repeated or
flipped, values replaced by awkward literals, arrays swapped for others of any dtype and shape --
or are random bytes. Every read must return a result or raise `varnett.InputError` or `OSError`
with a message. Any other exception, a crash or a read that runs longer than the per-call limit
(its traceback is dumped and the process ends) fails the session: run this in a subprocess with
a time limit, as `make fuzz` and tests/python/test_fuzz.py do.

    python fuzz_package.py [--examples N] [--seed N | --derandomize] [target ...]
"""

import argparse
import collections
import faulthandler
import importlib
import io
import re
import shutil
import sys
import tempfile
import time
import warnings
import zipfile
from pathlib import Path

import hypothesis
import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from package_helpers import small_scenario, some_stations
from varnett import (
    DEFAULT_CRUST,
    InputError,
    Records,
    map_fields,
    read_crust,
    read_fsp,
    read_grid,
    read_scenario,
    read_scenario_and_slip_rates,
    read_sites,
    read_srf,
    read_stations,
)
from varnett.io import (
    read_fields,
    write_crust,
    write_fields,
    write_scenario,
    write_srf,
    write_stations,
)
from varnett.io.formats import read_waveform_file
from varnett.kinematics import make_rupture

DOCUMENTED = (InputError, OSError)
# Far above the slowest read seen (milliseconds); only a hang reaches it.
PER_CALL_LIMIT_S = 60.0
OUTCOMES = collections.Counter()  # (target, outcome) -> calls

# Values a key of a scenario file may be given in place of its own.
AWKWARD_LITERALS = [
    "nan",
    "inf",
    "-inf",
    "-0.0",
    "0",
    "-1",
    "1e400",
    "1e-320",
    "2147483648",
    "-2147483649",
    "18446744073709551616",
    '"x"',
    '""',
    '"/dev/zero"',
    '"."',
    "[]",
    "[[]]",
    "[[1, 2], [3]]",
    "[[nan]]",
    "true",
    "{a = 1}",
    "1979-05-27",
    "[" * 40 + "]" * 40,
]


def read(target, function, path):
    """Calls the reader; a documented exception must carry a message."""
    faulthandler.dump_traceback_later(PER_CALL_LIMIT_S, exit=True)
    try:
        function(path)
    except DOCUMENTED as error:
        if not str(error):
            raise AssertionError(f"{target}: {type(error).__name__} without a message") from error
        OUTCOMES[target, type(error).__name__] += 1
        return
    except Exception as error:
        raise AssertionError(f"{target}: undocumented {type(error).__name__}: {error}") from error
    finally:
        faulthandler.cancel_dump_traceback_later()
    OUTCOMES[target, "ok"] += 1


@st.composite
def edited(draw, base: bytes) -> bytes:
    """``base`` after a few random edits of its bytes, or random bytes."""
    if draw(st.integers(0, 9)) == 0:
        return draw(st.binary(max_size=400))
    data = bytearray(base)
    for _ in range(draw(st.integers(1, 4))):
        at = draw(st.integers(0, len(data)))
        kind = draw(st.sampled_from(["cut", "insert", "repeat", "flip"]))
        if kind == "cut":
            del data[at : at + draw(st.integers(1, 64))]
        elif kind == "insert":
            data[at:at] = draw(st.binary(min_size=1, max_size=16))
        elif kind == "repeat":
            data[at:at] = data[at : at + draw(st.integers(1, 200))] * draw(st.integers(1, 50))
        elif data:
            data[min(at, len(data) - 1)] ^= 1 << draw(st.integers(0, 7))
    return bytes(data)


@st.composite
def scenario_text(draw, base: str) -> bytes:
    """The scenario with some values replaced by awkward literals, then edited bytes."""
    lines = base.splitlines()
    for _ in range(draw(st.integers(0, 3))):
        k = draw(st.integers(0, len(lines) - 1))
        if " = " in lines[k]:
            key = lines[k].split(" = ", 1)[0]
            lines[k] = f"{key} = {draw(st.sampled_from(AWKWARD_LITERALS))}"
    text = ("\n".join(lines) + "\n").encode()
    return draw(edited(text)) if draw(st.booleans()) else text


def fuzz_scenario(folder: Path):
    write_scenario(small_scenario(), folder / "s.toml")
    base = (folder / "s.toml").read_text(encoding="utf-8")

    @given(scenario_text(base))
    def fuzz(content):
        (folder / "fuzzed.toml").write_bytes(content)
        read("read_scenario", read_scenario, folder / "fuzzed.toml")

    return fuzz


def fuzz_grid(folder: Path):
    base = b"# slip\n1 2 3\n4.5, 5e1 ,6\n\n7 8 9  # deepest\n"

    @given(edited(base))
    def fuzz(content):
        (folder / "g.txt").write_bytes(content)
        read("read_grid", read_grid, folder / "g.txt")

    return fuzz


def fuzz_stations(folder: Path):
    write_stations(some_stations(4), folder / "s.csv")
    base = b"# table\n" + (folder / "s.csv").read_bytes()
    cells = st.sampled_from(["", "nan", "inf", "-91", "1e400", '"a,b"', '"', "=1+1", "\ufeff"])

    @given(edited(base), st.lists(cells, max_size=3))
    def fuzz(content, extra):
        lines = content.split(b"\n")
        if extra and len(lines) > 2:
            lines[2] += ("," + ",".join(extra)).encode()
        (folder / "f.csv").write_bytes(b"\n".join(lines))
        read("read_stations", read_stations, folder / "f.csv")

    return fuzz


def fuzz_records(folder: Path):
    stations = some_stations(2)
    Records(np.ones((3, 2, 8), np.float32), 0.01, stations, scenario=small_scenario()).save(
        folder / "r.npz"
    )
    base = (folder / "r.npz").read_bytes()
    with np.load(folder / "r.npz") as data:
        members = {key: data[key] for key in data.files}
    arrays = _npz_arrays(members, [np.array(0.01), np.array("varnett-records-1")])

    @given(
        st.booleans(),
        edited(base),
        st.dictionaries(st.sampled_from(sorted(members)), st.one_of(st.none(), arrays)),
    )
    def fuzz(raw, content, changes):
        (folder / "f.npz").write_bytes(content if raw else _npz_bytes({**members, **changes}))
        read("Records.load", Records.load, folder / "f.npz")

    return fuzz


def fuzz_slip_rates(folder: Path):
    rupture = make_rupture(
        5.0, latitude_deg=35.7, longitude_deg=-117.5, strike_deg=320, dip_deg=60, rake_deg=170
    )
    scenario = small_scenario(segments=rupture.segments)
    write_scenario(scenario, folder / "s.toml", inline_grids=True, slip_rates=rupture.points)
    path = folder / "s.slip_rates.npz"
    base = path.read_bytes()
    with np.load(path) as data:
        members = {key: data[key] for key in data.files}
    arrays = _npz_arrays(members, [np.array([np.nan, -1.0]), np.array("varnett-slip-rates-1")])

    @given(
        st.booleans(),
        edited(base),
        st.dictionaries(st.sampled_from(sorted(members)), st.one_of(st.none(), arrays)),
    )
    def fuzz(raw, content, changes):
        path.write_bytes(content if raw else _npz_bytes({**members, **changes}))
        read("read_scenario_and_slip_rates", read_scenario_and_slip_rates, folder / "s.toml")

    return fuzz


def _npz_arrays(members: dict[str, np.ndarray], extra: list[np.ndarray]):
    """An archive's own arrays, zeros of any small shape and dtype, or ``extra``."""
    return st.one_of(
        st.sampled_from(list(members.values())),
        st.builds(
            np.zeros,
            st.tuples(*[st.integers(0, 3)] * 3),
            st.sampled_from(["f4", "f8", "i8", "u8", "U3", "?", "c8"]),
        ),
        st.sampled_from(extra),
    )


def _npz_bytes(arrays: dict[str, np.ndarray | None]) -> bytes:
    """An .npz archive of the arrays that are not None."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for key, value in arrays.items():
            if value is not None:
                member = io.BytesIO()
                np.save(member, value)
                archive.writestr(f"{key}.npy", member.getvalue())
    return out.getvalue()


def _numbers_replaced(draw, base: str) -> bytes:
    """``base`` with a few numbers replaced by awkward ones, then perhaps edited bytes."""
    tokens = base.split(" ")
    for _ in range(draw(st.integers(0, 3))):
        k = draw(st.integers(0, len(tokens) - 1))
        tokens[k] = draw(st.sampled_from(["nan", "-1", "0", "1e400", "x", "999", "-99", "3.0"]))
    text = " ".join(tokens).encode()
    return draw(edited(text)) if draw(st.booleans()) else text


def fuzz_srf(folder: Path):
    scenario = small_scenario()
    segment = scenario.segments[0]
    small = type(segment)(
        **{
            **segment.geometry,
            **{
                name: getattr(segment, name)[:2, :3]
                for name in ("slip", "rise_time_s", "rupture_time_s", "stress_drop_bars")
            },
        }
    )
    write_srf(folder / "s.srf", [small, small], DEFAULT_CRUST)
    base = (folder / "s.srf").read_text()
    # Without the PLANE block the planes are fitted to the points.
    lines = base.splitlines(keepends=True)
    unplaned = lines[0] + "".join(lines[7:])

    @given(st.data(), st.booleans())
    def fuzz(data, planes):
        content = _numbers_replaced(data.draw, base if planes else unplaned)
        (folder / "f.srf").write_bytes(content)
        read("read_srf", lambda path: read_srf(path, DEFAULT_CRUST), folder / "f.srf")

    return fuzz


FSP_BASE = """\
% Event : FUZZ 2020/01/01
% Loc  : LAT = 35.7   LON = -117.5   DEP = 5.0
% Size : LEN = 4 km  WID = 4 km  Mw = 6.0  Mo = 1.0e18 Nm
% Mech : STRK = 90   DIP = 60   RAKE = 180  Htop = 2.0 km
% Rupt : HypX = 2.0 km  HypZ = 3.0 km
% Invs : Dx = 2.00 km  Dz = 2.00 km
% DEPTH P-VEL S-VEL DENS QP QS
% 0.00 4.00 2.30 2.40 230 115
% 1.00 6.00 3.40 2.70 340 170
% Coordinates are given for top-center of each subfault
% LAT LON X==EW Y==NS Z SLIP RAKE TRUP RISE
35.7 -117.511 0 0 2.0 1.0 180 0.5 1.0
35.7 -117.489 0 0 2.0 2.0 170 0.9 1.0
35.691 -117.511 0 0 3.732 1.5 175 1.0 1.0
35.691 -117.489 0 0 3.732 0.5 180 1.3 1.0
"""


def fuzz_fsp(folder: Path):
    @given(st.data())
    def fuzz(data):
        (folder / "f.fsp").write_bytes(_numbers_replaced(data.draw, FSP_BASE))
        read("read_fsp", read_fsp, folder / "f.fsp")

    return fuzz


def fuzz_crust(folder: Path):
    write_crust(DEFAULT_CRUST, folder / "c.txt")
    base = (folder / "c.txt").read_text()
    model96 = (
        "MODEL.01\nfuzz\nISOTROPIC\nKGS\nFLAT EARTH\n1-D\nCONSTANT VELOCITY\nLINE08\n"
        "LINE09\nLINE10\nLINE11\nH VP VS RHO QP QS ETAP ETAS FREFP FREFS\n"
        "2 4.5 2.6 2.4 0.004 130 0 0 1 1\n0 8 4.6 3.3 460 230 0 0 1 1\n"
    )

    @given(st.data(), st.booleans())
    def fuzz(data, dialect):
        (folder / "f.txt").write_bytes(_numbers_replaced(data.draw, model96 if dialect else base))
        read("read_crust", read_crust, folder / "f.txt")

    return fuzz


def fuzz_waveforms(folder: Path):
    records = Records(np.ones((3, 1, 6), np.float32), 0.01, some_stations(1))
    records.export(folder / "out", "text")
    text = (folder / "out" / "S00.txt").read_bytes()
    records.export(folder / "out", "sac")
    sac = (folder / "out" / "XX.S00..HNE.sac").read_bytes()
    records.export(folder / "out", "mseed")
    mseed = (folder / "out" / "records.mseed").read_bytes()
    records.save(folder / "out" / "r.npz")
    npz = (folder / "out" / "r.npz").read_bytes()
    # Each kind under its suffix, and without one: told by its first bytes.
    kinds = st.sampled_from(
        [
            (content, name)
            for content, suffix in ((text, ".txt"), (sac, ".sac"), (mseed, ".mseed"), (npz, ".npz"))
            for name in (f"f{suffix}", "f")
        ]
    )

    @given(kinds.flatmap(lambda kind: st.tuples(edited(kind[0]), st.just(kind[1]))))
    def fuzz(case):
        content, name = case
        (folder / name).write_bytes(content)
        read("read_waveform_file", read_waveform_file, folder / name)

    return fuzz


def fuzz_fields(folder: Path):
    xarray = pytest_free_import("xarray")
    if xarray is None:
        return None
    dataset = map_fields(small_scenario(), some_stations(2), measures="PGA,RotD50")
    write_fields(dataset, folder / "f.nc")
    netcdf = (folder / "f.nc").read_bytes()
    write_fields(dataset, folder / "f.zarr")
    metadata = {
        path.relative_to(folder / "f.zarr"): path.read_bytes()
        for path in (folder / "f.zarr").rglob("zarr.json")
    }
    documents = sorted(metadata)

    @given(st.data())
    def fuzz(data):
        if data.draw(st.booleans()):
            (folder / "g.nc").write_bytes(data.draw(edited(netcdf)))
            read("read_fields", read_fields, folder / "g.nc")
            return
        store = folder / "g.zarr"
        shutil.rmtree(store, ignore_errors=True)
        shutil.copytree(folder / "f.zarr", store)
        chosen = data.draw(st.sampled_from(documents))
        (store / chosen).write_bytes(data.draw(_json_edited(metadata[chosen])))
        read("read_fields", read_fields, store)

    return fuzz


@st.composite
def _json_edited(draw, base: bytes) -> bytes:
    """A zarr metadata document with a number or a shape made huge, negative or odd, or edited
    bytes."""
    if draw(st.booleans()):
        return draw(edited(base))
    text = base.decode()
    numbers = re.findall(r"(?<![\w.])\d+(?![\w.])", text)
    for _ in range(draw(st.integers(1, 3))):
        if numbers:
            old = draw(st.sampled_from(numbers))
            new = draw(st.sampled_from(["0", "-1", "10000000000", "1e308", "2147483648", "null"]))
            text = text.replace(old, new, 1)
    return text.encode()


def pytest_free_import(name: str):
    """A module, or None when it is not installed (the fields target needs the maps extra)."""
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def fuzz_sites(folder: Path):
    base = (
        b"# sites\nsite_id,lon,lat,vs30,kappa_s\nA,-117.5,35.7,760,0.03\nB,-117.6,35.6,,\n"
        b"C,-117.4,35.8,400,\n"
    )
    cells = st.sampled_from(["", "nan", "inf", "-91", "0", "1e400", '"a,b"', '"', "=1+1"])

    @given(edited(base), st.lists(cells, max_size=3))
    def fuzz(content, extra):
        lines = content.split(b"\n")
        if extra and len(lines) > 3:
            lines[3] += ("," + ",".join(extra)).encode()
        (folder / "sites.csv").write_bytes(b"\n".join(lines))
        read("read_sites", read_sites, folder / "sites.csv")

    return fuzz


TARGETS = {
    "read_scenario": fuzz_scenario,
    "read_grid": fuzz_grid,
    "read_stations": fuzz_stations,
    "read_sites": fuzz_sites,
    "Records.load": fuzz_records,
    "read_scenario_and_slip_rates": fuzz_slip_rates,
    "read_waveform_file": fuzz_waveforms,
    "read_srf": fuzz_srf,
    "read_fsp": fuzz_fsp,
    "read_crust": fuzz_crust,
    "read_fields": fuzz_fields,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--examples", type=int, default=200, help="examples per target")
    parser.add_argument("--seed", type=int, help="hypothesis seed (random when omitted)")
    parser.add_argument("--derandomize", action="store_true", help="the same examples every run")
    parser.add_argument("targets", nargs="*", help=f"some of {', '.join(TARGETS)} (all)")
    options = parser.parse_args()
    unknown = set(options.targets) - set(TARGETS)
    if unknown:
        parser.error(f"unknown targets {sorted(unknown)}")
    warnings.simplefilter("ignore")  # readers warn about unknown columns; not the point here
    faulthandler.enable()
    seed = (
        options.seed
        if options.seed is not None
        else int.from_bytes(np.random.SeedSequence().generate_state(1).tobytes(), "little")
    )
    mode = "derandomized" if options.derandomize else f"seed {seed}"
    print(f"fuzz: {options.examples} examples per reader, {mode}", flush=True)
    for name in options.targets or TARGETS:
        with tempfile.TemporaryDirectory() as folder:
            target = TARGETS[name](Path(folder))
            if target is None:
                print(f"  {name}: skipped (its extra is not installed)", flush=True)
                continue
            test = settings(
                max_examples=options.examples,
                deadline=None,
                database=None,
                derandomize=options.derandomize,
                suppress_health_check=list(HealthCheck),
            )(target)
            if not options.derandomize:
                test = hypothesis.seed(seed)(test)
            started = time.monotonic()
            test()
        outcomes = {o: n for (t, o), n in sorted(OUTCOMES.items()) if t == name}
        listing = ", ".join(f"{k} {v}" for k, v in outcomes.items())
        print(
            f"  {name}: {sum(outcomes.values())} reads in {time.monotonic() - started:.1f} s "
            f"({listing})",
            flush=True,
        )
    print(f"fuzz: {sum(OUTCOMES.values())} reads, each a result or a documented exception")


if __name__ == "__main__":
    sys.exit(main())
