"""Crafted files against the package's file surfaces: waveform inputs of a merge, exported files
read by other tools, writers on a full disk.

Every crafted file is small enough to be made here. `make test-limits` runs this module under a
4 GB address-space limit: a reader that believes a header and allocates what it declares fails
there.
"""

from __future__ import annotations

import dataclasses
import gc
import os
import pickle
import re
import struct
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import numpy as np
import pytest
import varnett
from package_helpers import one_error_line, run_cli, small_scenario, some_stations
from test_package_ruptures import PLANE_A, fsp_text, srf_text
from varnett import InputError, Records, _memory, map_fields
from varnett.io import read_crust, read_fields, read_rupture, read_sites, write_fields
from varnett.io.formats import fields_format
from varnett.scenario import RecordSettings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    obspy = pytest.importorskip("obspy")

DT = 0.01


def smooth_records(n_station: int = 2, n_time: int = 800) -> Records:
    """Records of tapered low-frequency sines, no energy near the Nyquist frequency."""
    t = np.arange(n_time) * DT
    envelope = np.sin(np.pi * t / t[-1]) ** 4
    rows = [np.sin(2 * np.pi * (0.7 + 0.3 * k) * t) * envelope * 50.0 for k in range(3 * n_station)]
    acceleration = np.array(rows, dtype=np.float32).reshape(3, n_station, n_time)
    stations = dataclasses.replace(
        some_stations(n_station), latitude_deg=np.array([35.754864, 35.1][:n_station])
    )
    return Records(acceleration, np.float32(DT), stations, scenario=small_scenario())


class _RunsCode:
    """Unpickling this writes a marker file: proof that a data file ran code."""

    def __init__(self, marker: Path) -> None:
        self.marker = marker

    def __reduce__(self) -> tuple[object, tuple[str, str]]:
        return (Path.write_text, (str(self.marker), "ran"))  # type: ignore[return-value]


def _sac_with_nan(path: Path) -> None:
    trace = obspy.Trace(np.ones(100, dtype=np.float32), header={"delta": DT, "channel": "HNE"})
    trace.data[7] = np.nan
    trace.stats.sac = obspy.core.util.AttribDict(idep=8)
    trace.write(str(path), format="SAC")


def _sac_claiming_samples(path: Path) -> None:
    trace = obspy.Trace(np.ones(100, dtype=np.float32), header={"delta": DT, "channel": "HNE"})
    trace.write(str(path), format="SAC")
    content = bytearray(path.read_bytes())
    content[316:320] = np.array([10**9], dtype="<i4").tobytes()
    path.write_bytes(bytes(content))


def _crafted(kind: str, folder: Path) -> Path:
    """A crafted low-frequency input of ``kind`` in ``folder``."""
    if kind == "pickle named .sac":
        path = folder / "low.sac"
        path.write_bytes(pickle.dumps(_RunsCode(folder / "ran")))
    elif kind == "pickle without suffix":
        path = folder / "low"
        path.write_bytes(pickle.dumps(_RunsCode(folder / "ran")))
    elif kind == "CSS wfdisc naming another file":
        path = folder / "low.wfdisc"
        path.write_text(
            "STA   BHZ   1000000000.00000   1    1 2001001 1000000099.00000  100 "
            "100.00000 1.0 1.0 - - s4 - /etc passwd 0 - -1 01-Jan-01\n"
        )
    elif kind == "FIFO named .sac":
        path = folder / "low.sac"
        os.mkfifo(path)
    elif kind == "MiniSEED suffix on other bytes":
        path = folder / "low.mseed"
        path.write_bytes(b"\x00\x01 not a record " * 40)
    elif kind == "SAC with a NaN sample":
        path = folder / "low.sac"
        _sac_with_nan(path)
    elif kind == "SAC claiming 10^9 samples":
        path = folder / "low.sac"
        _sac_claiming_samples(path)
    elif kind == "SAC with a station longitude of 1e30":
        path = folder / "low.sac"
        _sac_with_nan(path)
        content = bytearray(path.read_bytes())
        content[4 * 32 : 4 * 33] = np.array([1e30], dtype="<f4").tobytes()  # stlo
        path.write_bytes(bytes(content))
    elif kind == "SAC starting 10^9 s before the origin":
        path = folder / "low"
        smooth_records().export(path, "sac")
        for file in path.glob("*.sac"):
            trace = obspy.read(str(file), format="SAC")[0]
            trace.stats.sac.o = 1e9
            trace.write(str(file), format="SAC")
    elif kind == "text with a NaN sample":
        path = folder / "low.txt"
        path.write_text("# station: S00\n0 1 2 3\n0.01 1 nan 3\n0.02 1 2 3\n")
    elif kind == "records with a NaN sample":
        records = smooth_records()
        records.acceleration[1, 0, 42] = np.nan
        path = folder / "low.npz"
        records.save(path)
    elif kind == "folder without waveforms":
        path = folder / "empty"
        path.mkdir()
        (path / "station_codes.csv").write_text("code\n")
    else:
        raise AssertionError(kind)
    return path


@pytest.mark.parametrize(
    ("kind", "message"),
    [
        ("pickle named .sac", r"low\.sac: not a binary SAC file"),
        ("pickle without suffix", r"low line 1: .*expected low-frequency records"),
        ("CSS wfdisc naming another file", r"low\.wfdisc line 1: .*expected low-frequency"),
        ("FIFO named .sac", r"low\.sac: not a regular file \(a FIFO\)"),
        ("MiniSEED suffix on other bytes", r"low\.mseed: not a MiniSEED file"),
        ("SAC with a NaN sample", r"low\.sac \(\.\.\.HNE\): sample 7 is not a finite number"),
        ("SAC claiming 10^9 samples", r"low\.sac: not a readable SAC file"),
        # ObsPy's distance from such a station loops without end.
        (
            "SAC with a station longitude of 1e30",
            r"low\.sac: SAC header stlo = 1e\+30 is not a coordinate",
        ),
        ("text with a NaN sample", r"low\.txt \(east column\): sample 1 is not a finite number"),
        (
            "SAC starting 10^9 s before the origin",
            (
                r"merging .*\.sac \(XX\.S0\d\.\.HN\w\) \(from -1e\+09 s, every 0\.01 s\) "
                r"needs about [\d.e+]+ GiB, more than the [\d.e+]+ GiB available; start the"
            ),
        ),
        (
            "records with a NaN sample",
            r"low\.npz \(station 'S00' component 000\): sample 42 is not a finite number",
        ),
        ("folder without waveforms", r"empty: a folder with no waveform file"),
    ],
)
def test_crafted_low_frequency_inputs_are_refused_naming_them(
    tmp_path: Path, kind: str, message: str
) -> None:
    path = _crafted(kind, tmp_path)
    with pytest.raises(InputError, match=message):
        smooth_records().merge(path)
    assert not (tmp_path / "ran").exists(), "a data file ran code"
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


@pytest.mark.parametrize("shape", ["records file", "folder of MiniSEED", "folder of SAC", "text"])
def test_low_frequency_records_merge_from_any_named_format(tmp_path: Path, shape: str) -> None:
    records = smooth_records()
    if shape == "records file":
        low: Path = tmp_path / "low.npz"
        records.save(low)
    else:
        kind = {"folder of MiniSEED": "mseed", "folder of SAC": "sac", "text": "text"}[shape]
        low = tmp_path / "export"
        records.export(low, kind)
    expected = records.merge(records)
    merged = records.merge(low)
    peak = np.abs(records.acceleration).max()
    assert np.abs(merged.acceleration - expected.acceleration).max() <= 1e-5 * peak


@pytest.mark.parametrize("kind", ["mseed", "asdf"])
def test_exported_responses_let_obspy_remove_them(tmp_path: Path, kind: str) -> None:
    records = smooth_records()
    written = records.export(tmp_path / "out", kind)
    if kind == "mseed":
        stream = obspy.read(str(written[0]), format="MSEED")
        inventory = obspy.read_inventory(str(written[1]), format="STATIONXML")
    else:
        pyasdf = pytest.importorskip("pyasdf")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with pyasdf.ASDFDataSet(str(written[0]), mode="r") as dataset:
                stream = obspy.Stream()
                inventory = obspy.Inventory()
                for station in dataset.waveforms:
                    stream += station.synthetic_acceleration
                    inventory += station.StationXML
    assert [s.latitude for n in inventory for s in n] == [35.754864, 35.1]
    for trace in stream:
        peak = np.abs(trace.data).max()
        unchanged = trace.copy().remove_sensitivity(inventory=inventory)
        np.testing.assert_array_equal(unchanged.data, trace.data)
        corrected = trace.copy().remove_response(
            inventory=inventory, output="ACC", water_level=None, taper=False, zero_mean=False
        )
        assert np.abs(corrected.data - trace.data).max() <= 1e-4 * peak


def test_max_memory_bounds_a_merge_before_it_takes_it(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    records = smooth_records()
    records.save(tmp_path / "hf.npz")
    records.export(tmp_path / "low", "sac")
    fine = tmp_path / "low" / "XX.S00..HNE.sac"
    trace = obspy.read(str(fine), format="SAC")[0]
    trace.stats.delta = 1e-5
    trace.write(str(fine), format="SAC")
    argv = ["merge", tmp_path / "hf.npz", "--low-frequency", tmp_path / "low"]
    status, _, err = run_cli(capsys, "--max-memory", "20M", *argv, "--out", tmp_path / "b.npz")
    assert status == 1
    assert re.fullmatch(
        r".*XX\.S00\.\.HNE\.sac \(XX\.S00\.\.HNE\) \(from 0 s, every 1e-05 s\) needs about "
        r"[\d.]+ GiB, "
        r"more than the 0\.0195 GiB available; .*",
        one_error_line(err),
    )
    assert not (tmp_path / "b.npz").exists()


def test_a_record_longer_than_memory_is_refused_before_it_is_simulated() -> None:
    scenario = small_scenario(record=RecordSettings(duration_s=1e7, dt=0.01))
    with pytest.raises(
        InputError,
        match=r"records of 2 stations, 1e\+07 s at 0\.01 s needs about [\d.]+ GiB, more than the "
        r"[\d.]+ GiB available; shorten \[record\] duration_s",
    ):
        varnett.simulate(scenario, some_stations(2))


@pytest.mark.parametrize(
    ("name", "text", "read", "message"),
    [
        (
            "big.srf",
            srf_text([PLANE_A], "2.0", one_block=False),
            read_rupture,
            r"reading .*big\.srf \(\d+ characters of SRF\) needs about",
        ),
        (
            "sites.csv",
            "site_id,lon,lat\n" + "".join(f"s{k},-117.5,35.7\n" for k in range(1000)),
            read_sites,
            r"reading .*sites\.csv \(1000 rows\) needs about",
        ),
    ],
)
def test_a_file_larger_than_memory_allows_is_refused_before_it_is_parsed(
    tmp_path: Path, name: str, text: str, read: object, message: str
) -> None:
    path = tmp_path / name
    path.write_text(text)
    _memory.set_limit(100_000)
    try:
        with pytest.raises(InputError, match=message):
            read(path)  # type: ignore[operator]
    finally:
        _memory.set_limit(None)


# --- ruptures whose numbers would overflow a run ---------------------------------------------


def _one_segment_fsp(old: str, new: str) -> str:
    text = fsp_text(False).replace("LAT = ", "LATX = ", 1).replace(old, new)
    return text[: text.index("% SEGMENT # 2")]


def _srf_point_value(column: int, value: str) -> str:
    lines = srf_text([PLANE_A], "2.0", one_block=False).splitlines()
    cells = lines[6].split()
    cells[column] = value
    lines[6] = " ".join(cells)
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize(
    ("name", "text", "message"),
    [
        (
            "mw.fsp",
            fsp_text(False).replace("Mw = 6.1  Mo = 1.5e+18 Nm", "Mw = 1.0e18"),
            r"line 5: Mw = 1e\+18; expected a moment magnitude",
        ),
        (
            "mo.fsp",
            fsp_text(False).replace("Mo = 1.5e+18", "Mo = 1e308"),
            r"line 5: Mo is beyond any earthquake",
        ),
        (
            "len.fsp",
            fsp_text(False)
            .replace("% LEN = 6.0 km", "% LEN = 1e308 km")
            .replace("Dx = 2.00 km", "Dx = 1e-300 km"),
            r"LEN / Dx = 1e\+308 / 1e-300",
        ),
        (
            "hypx.fsp",
            _one_segment_fsp("HypX = 999 km  HypZ = 999 km", "HypX = 1e300 km  HypZ = 1 km"),
            r"line 7: the hypocentre \(HypX = 1e\+300 km, HypZ = 1 km\) lies off segment 1",
        ),
        (
            "plane.srf",
            srf_text(
                [
                    PLANE_A,
                    dataclasses.replace(PLANE_A, nstk=1, ndip=1, length_km=3e4, width_km=3e4),
                ],
                "2.0",
                one_block=False,
            ),
            r"line 6: plane 2 of 30000 x 30000 km would be cut into 30000 x 30000 subfaults",
        ),
        ("tinit.srf", _srf_point_value(6, "1e30"), r"line 7: .*TINIT = 1e\+30 s; expected an"),
        ("dt.srf", _srf_point_value(7, "1e300"), r"line 7: .*the slip lasts NT x DT = 1e\+301 s"),
    ],
)
def test_rupture_numbers_that_would_overflow_a_run_name_their_line(
    tmp_path: Path, name: str, text: str, message: str
) -> None:
    path = tmp_path / name
    path.write_text(text)
    with pytest.raises(InputError, match=message):
        read_rupture(path)


def test_a_crust_of_layers_without_thickness_is_refused_naming_the_crust_file(
    tmp_path: Path,
) -> None:
    path = tmp_path / "flat.txt"
    path.write_text("2\n0 3.2 1.8 2.2 180 90\n0 8.0 4.6 3.3 460 230\n")
    with pytest.raises(InputError, match=r"flat\.txt line 2: every layer above the half-space"):
        read_crust(path)


@pytest.mark.parametrize("count", ["nan", "inf", "-inf", "1e400", "2.5", "0"])
def test_a_crust_layer_count_that_is_no_whole_number_names_its_line(
    tmp_path: Path, count: str
) -> None:
    """Found by `make fuzz`: a count of nan or inf layers reached int() unchecked."""
    path = tmp_path / "crust.txt"
    path.write_text(f"# layers\n{count}\n2 4.5 2.6 2.4 130 65\n0 8 4.6 3.3 460 230\n")
    with pytest.raises(InputError, match=r"crust\.txt line 2: the number of layers must be"):
        read_crust(path)


@pytest.mark.parametrize(
    ("field", "value"),
    [(8, b"\x63\x00"), (6, b"\x01\x00")],  # compression method 99; the encrypted flag
    ids=["unknown compression", "encrypted"],
)
def test_a_records_member_zip_cannot_open_is_refused_naming_it(
    tmp_path: Path, field: int, value: bytes
) -> None:
    """Found by `make fuzz`: zipfile raises NotImplementedError and RuntimeError for these."""
    path = tmp_path / "r.npz"
    smooth_records(1, 20).save(path)
    content = bytearray(path.read_bytes())
    for header in (b"PK\x03\x04", b"PK\x01\x02"):  # local and central headers alike
        at = content.find(header)
        while at >= 0:
            offset = field if header == b"PK\x03\x04" else field + 2
            content[at + offset : at + offset + 2] = value
            at = content.find(header, at + 4)
    path.write_bytes(bytes(content))
    with pytest.raises(InputError, match=r"r\.npz: the array '\w+' is encrypted or compressed"):
        Records.load(path)


def test_a_records_member_whose_header_leaves_a_bracket_open_is_refused_naming_it(
    tmp_path: Path,
) -> None:
    """Found by `make fuzz`: NumPy tokenizes the header first and raises tokenize.TokenError."""
    path = tmp_path / "r.npz"
    smooth_records(1, 20).save(path)
    # The scenario's header, at its length: a member that long is checked against its CRC only
    # once read, after NumPy has parsed the header (the short ones are checked first).
    content = path.read_bytes()
    at = content.index(b"'shape': (), }", content.index(b"scenario_toml.npy"))
    path.write_bytes(content[:at] + b"'shape':((), }" + content[at + 14 :])
    with pytest.raises(InputError, match=r"r\.npz: the array 'scenario_toml' is not a plain NumPy"):
        Records.load(path)


@pytest.mark.parametrize(
    ("seed", "ok"),
    [("1" * 5000, False), ("18446744073709551616", False), ("0" * 30 + "7", True)],
)
def test_a_station_seed_of_any_length_is_read_or_refused_naming_its_line(
    tmp_path: Path, seed: str, ok: bool
) -> None:
    """Found by `make fuzz`: a seed of more than 4300 digits reached int() unchecked."""
    path = tmp_path / "stations.csv"
    path.write_text(f"name,latitude_deg,longitude_deg,seed\nS00,35.75,-117.5,{seed}\n")
    if ok:
        assert varnett.read_stations(path).seed[0] == int(seed)
        return
    with pytest.raises(InputError, match=r"stations\.csv line 2: seed '\d+\.\.\.' is not an"):
        varnett.read_stations(path)


def _zip_version_zipfile_lacks(central: bytearray) -> None:
    central[6] = 109  # the version needed to extract: 10.9


def _name_flagged_utf8_that_is_not(central: bytearray) -> None:
    central[9] |= 0x08  # general purpose flag 0x800: the name is UTF-8
    central[46] = 0xC4  # a lead byte followed by ASCII


@pytest.mark.parametrize(
    ("edit", "message"),
    [
        # zipfile raises NotImplementedError
        (_zip_version_zipfile_lacks, r"\(zip file version"),
        # zipfile raises UnicodeDecodeError
        (_name_flagged_utf8_that_is_not, r"\('utf-8' codec"),
    ],
)
def test_a_records_file_zipfile_cannot_list_is_refused_naming_it(
    tmp_path: Path, edit: object, message: str
) -> None:
    """Found by `make fuzz`: the first member's entry in the central directory edited."""
    path = tmp_path / "r.npz"
    smooth_records(1, 20).save(path)
    content = bytearray(path.read_bytes())
    central = content.find(b"PK\x01\x02")
    entry = content[central : central + 64]
    edit(entry)  # type: ignore[operator]
    content[central : central + 64] = entry
    path.write_bytes(bytes(content))
    with pytest.raises(InputError, match=r"r\.npz: not a varnett records file " + message):
        Records.load(path)


# --- fields files ------------------------------------------------------------------------------


def _fields_store(folder: Path) -> Path:
    pytest.importorskip("zarr")
    dataset = map_fields(small_scenario(), some_stations(2), measures="PGA,RotD50")
    write_fields(dataset, folder / "f.zarr")
    return folder / "f.zarr"


def _declaring_sites(folder: Path) -> Path:
    store = _fields_store(folder)
    for document in store.rglob("zarr.json"):
        text = document.read_text()
        document.write_text(text.replace('"shape": [\n    2', '"shape": [\n    10000000000'))
    return store


def _store_with_two_broken_members(folder: Path) -> Path:
    store = _fields_store(folder)
    for member in ("lon", "lat"):
        (store / member / "zarr.json").write_text("{")
    return store


def _netcdf_with_empty_heap_free_space(folder: Path) -> Path:
    """A netCDF file whose global heap ends in a free-space object of size 0, on which HDF5's
    decoding of the heap (every string and dimension list) would stop moving (found by `make
    fuzz`: a flipped bit that lengthened an object into the heap's free space)."""
    pytest.importorskip("h5netcdf")
    dataset = map_fields(small_scenario(), some_stations(2), measures="PGA,RotD50")
    write_fields(dataset, folder / "f.nc")
    content = bytearray((folder / "f.nc").read_bytes())
    at = content.find(b"GCOL") + 16
    while struct.unpack_from("<H", content, at)[0] != 0:  # objects up to the free space
        at += 16 + -(-struct.unpack_from("<Q", content, at + 8)[0] // 8) * 8
    content[at + 8 : at + 16] = bytes(8)
    (folder / "f.nc").write_bytes(bytes(content))
    return folder / "f.nc"


def _fifo_netcdf(folder: Path) -> Path:
    os.mkfifo(folder / "fields.nc")
    return folder / "fields.nc"


def _fifo_in_store(folder: Path) -> Path:
    store = _fields_store(folder)
    document = next(store.rglob("c/*/*/*"))
    document.unlink()
    os.mkfifo(document)
    return store


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (_fifo_netcdf, r"fields\.nc: not a regular file \(a FIFO\)"),
        (_fifo_in_store, r"not a regular file in a zarr store"),
        (_declaring_sites, r"f\.zarr: declares \d+ bytes of fields in \d+ bytes on disk"),
        (_store_with_two_broken_members, r"f\.zarr: not a fields file \(JSONDecodeError"),
        (_netcdf_with_empty_heap_free_space, r"f\.nc: not a fields file \(a damaged HDF5 global"),
    ],
)
def test_crafted_fields_files_are_refused_before_they_are_loaded(
    tmp_path: Path, make: object, message: str
) -> None:
    pytest.importorskip("xarray")
    path = make(tmp_path)  # type: ignore[operator]
    with pytest.raises(InputError, match=message):
        read_fields(path)


def test_a_broken_zarr_store_gives_one_line_and_no_report_of_zarrs_tasks(
    tmp_path: Path, caplog: pytest.LogCaptureFixture
) -> None:
    # zarr reads a store's members in concurrent tasks; those that failed after the first are
    # reported by asyncio when the garbage collector meets them, a traceback beside the error.
    pytest.importorskip("xarray")
    store = _store_with_two_broken_members(tmp_path)
    with pytest.raises(InputError):
        read_fields(store)
    gc.collect()
    assert "never retrieved" not in caplog.text


@pytest.mark.parametrize(
    ("name", "kind"),
    [("m.nc", "netcdf"), ("m.NC4", "netcdf"), ("m.netcdf", "netcdf"), ("m.zarr", "zarr")],
)
def test_fields_files_are_told_by_their_suffix_and_read_back(
    tmp_path: Path, name: str, kind: str
) -> None:
    pytest.importorskip("zarr")
    pytest.importorskip("h5netcdf")
    assert fields_format(tmp_path / name).name == kind
    dataset = map_fields(small_scenario(), some_stations(2), measures="PGA")
    write_fields(dataset, tmp_path / name)
    assert read_fields(tmp_path / name).identical(dataset)


@pytest.mark.parametrize("name", ["m.h5", "m", "m.zarr.partial", "m.csv"])
def test_fields_files_of_another_suffix_are_refused_naming_them(tmp_path: Path, name: str) -> None:
    with pytest.raises(ValueError, match=rf"{re.escape(name)}: fields are written to netCDF"):
        write_fields(None, tmp_path / name)
    assert not list(tmp_path.iterdir())


# --- full disk ----------------------------------------------------------------------------------

_WRITE_UNDER_LIMIT = textwrap.dedent(
    """
    import resource, sys, warnings
    warnings.simplefilter("ignore")
    import numpy as np
    sys.path.insert(0, {tests!r})
    from test_package_crafted_files import smooth_records
    records = smooth_records(2, 40000)
    resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
    try:
        {action}
    except OSError as error:
        print("OSError", error.filename, error.strerror)
    """
)


@pytest.mark.parametrize(
    ("what", "action", "written"),
    [
        ("records", "records.save({out!r} + '/r.npz')", "r.npz"),
        ("ASDF", "records.export({out!r} + '/r.h5', 'asdf')", "r.h5"),
        ("MiniSEED", "records.export({out!r}, 'mseed')", "records.mseed"),
        ("netCDF fields", "write_map({out!r} + '/m.nc')", "m.nc"),
    ],
)
def test_a_write_on_a_full_disk_names_the_file_and_leaves_nothing(
    tmp_path: Path, what: str, action: str, written: str
) -> None:
    if what == "ASDF":
        pytest.importorskip("pyasdf")
    if what == "netCDF fields":
        pytest.importorskip("h5netcdf")
    out = tmp_path / "out"
    out.mkdir()
    setup = ""
    if what == "netCDF fields":
        setup = textwrap.dedent(
            """
            import xarray
            from varnett.io.fields import write_fields
            def write_map(path):
                values = np.random.default_rng(1).random((300000, 1, 1))
                dataset = xarray.Dataset({"PGA": (("site", "realization", "component"), values)})
                write_fields(dataset, path)
            """
        )
    script = _WRITE_UNDER_LIMIT.format(
        tests=str(Path(__file__).parent), limit=200_000, action=action.format(out=str(out))
    ).replace("records = smooth_records", setup + "records = smooth_records")
    done = subprocess.run(
        [sys.executable, "-c", script], check=False, capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith("OSError "), done.stdout + done.stderr[-2000:]
    assert written in done.stdout
    assert "File too large" in done.stdout
    assert sorted(p.name for p in out.iterdir()) == [], f"{what} left files behind"
