"""Hostile and careless input: what the package reads, what it writes, and how it refuses."""

from __future__ import annotations

import dataclasses
import io
import os
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import numpy as np
import pytest
from package_helpers import (
    inputs,
    one_error_line,
    replace_segment,
    run_cli,
    small_scenario,
    some_stations,
)
from varnett import (
    InputError,
    Records,
    VelocityModel,
    read_grid,
    read_scenario,
    read_stations,
    simulate,
)
from varnett.io import grid, scenario_to_toml, write_scenario
from varnett.simulation import last_arrival_s

SAFE_SCENARIO = scenario_to_toml(small_scenario())


def scenario_with(tmp_path: Path, old: str, new: str) -> Path:
    """The small scenario written to s.toml with its grid files, one piece of text replaced."""
    path = tmp_path / "s.toml"
    write_scenario(small_scenario(), path)
    text = path.read_text(encoding="utf-8")
    assert old in text
    path.write_text(text.replace(old, new, 1), encoding="utf-8")
    return path


def records_file(tmp_path: Path, **changes: object) -> Path:
    """A records file whose arrays are changed or, given None, left out."""
    path = tmp_path / "r.npz"
    Records(np.zeros((3, 2, 10), np.float32), 0.01, some_stations(2)).save(path)
    with np.load(path) as data:
        arrays = {key: data[key] for key in data.files}
    for key, value in changes.items():
        if value is None:
            del arrays[key]
        else:
            arrays[key] = np.asarray(value)
    np.savez(path, **arrays)
    return path


# --- files that may not be read -------------------------------------------------------------

GRID_LINE = 'rupture_time_s = "s.segment1.rupture_time_s.txt"'


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda p: os.mkfifo(p), ": not a regular file (a FIFO)"),
        (lambda p: os.symlink("/dev/zero", p), ": not a regular file (a character device)"),
        (lambda p: os.mkdir(p), ": not a regular file (a folder)"),
        (
            lambda p: os.truncate(Path(p).touch() or p, 257 * 2**20),
            ": 269484032 bytes, more than the 268435456 a file may have",
        ),
        (lambda p: Path(p).write_bytes(b"1 2\n3 \xff\n"), " line 2: not UTF-8 text"),
    ],
    ids=["fifo", "device", "folder", "oversized", "not-utf8"],
)
def test_grid_files_must_be_small_regular_text_files(tmp_path: Path, make, message: str) -> None:
    make(tmp_path / "grid.txt")
    with pytest.raises(InputError) as caught:
        read_grid(tmp_path / "grid.txt")
    assert str(caught.value) == f"{tmp_path / 'grid.txt'}{message}"
    # The scenario reader refuses them the same way, without hanging on the FIFO.
    path = scenario_with(tmp_path, GRID_LINE, 'rupture_time_s = "grid.txt"')
    with pytest.raises(InputError, match="not a regular file|more than|not UTF-8"):
        read_scenario(path)


def test_a_value_that_is_not_a_number_is_quoted_short(tmp_path: Path) -> None:
    (tmp_path / "secret.txt").write_text("password=hunter2-and-more\n")
    path = scenario_with(tmp_path, GRID_LINE, 'rupture_time_s = "secret.txt"')
    with pytest.raises(InputError) as caught:
        read_scenario(path)
    assert str(caught.value) == (
        f"{tmp_path / 'secret.txt'} line 1: 'password=hun...' is not a number"
    )


@pytest.mark.parametrize("target", ["/etc/passwd", "fifo"])
def test_records_files_never_make_the_package_read_another_file(
    tmp_path: Path, target: str
) -> None:
    os.mkfifo(tmp_path / "fifo")
    text = scenario_to_toml(small_scenario()).replace(
        "rise_time_s = 0.8", f'rise_time_s = "{target}"'
    )
    path = records_file(tmp_path, scenario_toml=np.array(text))
    with pytest.raises(InputError) as caught:
        Records.load(path)
    assert "rise_time_s names the file" in str(caught.value)
    assert "give the grid inline" in str(caught.value)


def test_records_members_are_checked_before_they_are_decompressed(tmp_path: Path) -> None:
    # A 10 MB member deflated to a few kB, whose size in the archive's directory is then made to
    # claim 2 GiB: the claim alone refuses it.
    path = tmp_path / "bomb.npz"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("format.npy", _npy(np.array("varnett-records-1")))
        archive.writestr("acceleration.npy", _npy(np.zeros((3, 1, 2**20 * 5 // 6), np.float32)))
    raw = bytearray(path.read_bytes())
    directory = raw.rindex(b"PK\x01\x02")  # the last entry: acceleration.npy
    raw[directory + 24 : directory + 28] = (2**31).to_bytes(4, "little")
    path.write_bytes(raw)
    with pytest.raises(InputError, match="'acceleration' claims 2147483648 bytes"):
        Records.load(path)


def _npy(array: np.ndarray) -> bytes:
    out = io.BytesIO()
    np.save(out, array)
    return out.getvalue()


@pytest.mark.parametrize(
    ("changes", "message"),
    [
        ({"dt_s": np.array([0.01, 0.02])}, "'dt_s' is 1-dimensional of dtype float64"),
        ({"acceleration": np.zeros((3, 2, 10))}, "acceleration must be float32 samples"),
        ({"station_name": None}, "records file lacks the array 'station_name'"),
        ({"format": np.array("something else")}, "not a varnett records file"),
        (
            {"components": np.array([None, 1], dtype=object)},
            "the array 'components' is not a plain NumPy array",
        ),
        ({"station_latitude_deg": np.array([91.0, 0.0])}, "latitude_deg 91.0 of station 1"),
    ],
    ids=["vector-dt", "float64", "missing", "format", "pickle", "latitude"],
)
def test_inconsistent_records_files(tmp_path: Path, changes: dict, message: str) -> None:
    with pytest.raises(InputError, match=message):
        Records.load(records_file(tmp_path, **changes))


# --- impossible values ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("old", "new", "message"),
    [
        (
            "rayset = [1, 2]",
            "rayset = [2147483647]",
            "[path]: ray type 2147483647 is above 1000, the largest supported ray type",
        ),
        (
            "latitude_deg = 35.7",
            "latitude_deg = 95.0",
            "[[segment]] 1: latitude_deg = 95.0 is not within -90 to 90",
        ),
        ("dip_deg = 60.0", "dip_deg = 0.0", "[[segment]] 1: dip_deg = 0.0 is not in (0, 90]"),
        ("dip_deg = 60.0", "dip_deg = 91.0", "[[segment]] 1: dip_deg = 91.0 is not in (0, 90]"),
        (
            "top_depth_km = 1.0",
            "top_depth_km = -0.5",
            "[[segment]] 1: top_depth_km = -0.5 is negative",
        ),
        (
            "[2.0, 4.5, 2.6,",
            "[2.0, 2.5, 2.6,",
            "[velocity_model]: layer 1 has a shear velocity 2.6 km/s not below its P velocity 2.5",
        ),
        (
            "260.0, 130.0]",
            "260.0, 0.0]",
            "[velocity_model]: layer 1 has a quality factor that is not positive",
        ),
        ("dt = 0.01", "dt = 0.0", "[record]: dt = 0.0 must be a positive number of seconds"),
        ("dt = 0.01", "dt = nan", "[record]: dt = nan must be a positive number of seconds"),
        (
            "duration_s = 12.0",
            "duration_s = 0.001",
            "[record]: duration_s = 0.001 must be a number of seconds of at least one sample",
        ),
        (
            "kappa_s = 0.04",
            "kappa_s = -0.01",
            "[station_defaults]: kappa_s = -0.01 must be a finite number >= 0",
        ),
        (
            "kappa_s = 0.04",
            "kappa_s = inf",
            "[station_defaults]: kappa_s = inf must be a finite number >= 0",
        ),
    ],
)
def test_impossible_scenarios_name_the_key(tmp_path: Path, old: str, new: str, message: str):
    with pytest.raises(InputError) as caught:
        read_scenario(scenario_with(tmp_path, old, new))
    assert str(caught.value).startswith(f"{tmp_path / 's.toml'}: {message}")


@pytest.mark.parametrize(
    ("row", "message"),
    [
        ("A,91,1,", "line 2: latitude_deg 91.0 of station 1 is not within -90 to 90"),
        ("A,1,inf,", "line 2: longitude_deg 'inf' is not a finite number"),
        ("A,1,1,-0.1", "line 2: kappa_s -0.1 of station 1 is not finite and >= 0"),
        ("=HYPERLINK(1),1,1,", "starts with '=', which a spreadsheet would run as a formula"),
        ("@SUM(1),1,1,", "starts with '@'"),
    ],
)
def test_impossible_stations_name_the_line(tmp_path: Path, row: str, message: str) -> None:
    (tmp_path / "s.csv").write_text(f"name,latitude_deg,longitude_deg,kappa_s\n{row}\n")
    with pytest.raises(InputError) as caught:
        read_stations(tmp_path / "s.csv")
    assert message in str(caught.value)


def test_station_tables_accept_a_bom_and_ignore_unknown_columns_once(tmp_path: Path) -> None:
    (tmp_path / "s.csv").write_bytes(
        "\ufeffname,latitude_deg,longitude_deg,elevation,network\nA,1,2,760,XX\nB,3,4,400,XX\n".encode()
    )
    with pytest.warns(UserWarning, match="ignoring the columns 'elevation', 'network'") as caught:
        stations = read_stations(tmp_path / "s.csv")
    assert len(caught) == 1
    assert stations.name == ("A", "B")


def test_simulations_warn_about_short_records_and_huge_stress_drops() -> None:
    scenario = replace_segment(small_scenario(), stress_drop_bars=np.full((4, 6), 5000.0))
    with pytest.warns(UserWarning) as caught:
        simulate(scenario, some_stations(7)[[0, 6]], workers=1)
    messages = [str(w.message) for w in caught]
    assert any("stress drops up to 5000 bars" in m for m in messages)
    assert any("may end before the last waves arrive at S06" in m for m in messages)
    assert not any("S00" in m for m in messages)


def test_a_thin_soil_layer_over_a_surface_rupture_does_not_shorten_the_records_allowed() -> None:
    """Waves leave from the subfaults' centres, below 30 m of slow soil."""
    plain = replace_segment(small_scenario(), top_depth_km=0.0)
    layers = [(0.03, 0.8, 0.3, 1.9, 30.0, 15.0)] + [tuple(l) for l in plain.velocity_model.layers]
    soil = dataclasses.replace(
        plain,
        velocity_model=VelocityModel.from_layers(layers, vs_moho_km_s=4.5),
    )
    stations = some_stations(7)
    assert np.array_equal(last_arrival_s(soil, stations), last_arrival_s(plain, stations))


# --- what the command line writes -----------------------------------------------------------


def test_outputs_that_would_overwrite_inputs_or_each_other_are_refused_first(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    scenario, stations = inputs(tmp_path)
    before = scenario.read_bytes()
    out = tmp_path / "r.npz"
    (tmp_path / "link.npz").symlink_to(scenario)
    cases = [
        (["--out", scenario], f"{scenario}: --out would overwrite the input {scenario}"),
        (
            ["--out", tmp_path / "link.npz"],
            f"{tmp_path / 'link.npz'}: --out would overwrite the input {scenario}",
        ),
        (
            ["--out", out, "--intensity", tmp_path / "." / "r.npz"],
            f"{tmp_path / '.' / 'r.npz'}: --intensity would overwrite the output {out}",
        ),
        (
            ["--out", out, "--intensity", stations],
            f"{stations}: --intensity would overwrite the input {stations}",
        ),
        (["--out", out, "--intensity", scenario / "x.csv"], f"{scenario}: File exists"),
    ]
    for options, message in cases:
        status, _, err = run_cli(capsys, "run", scenario, "--stations", stations, *options)
        assert status == 1
        assert one_error_line(err).startswith(message)
    assert scenario.read_bytes() == before
    assert not out.exists()


def test_a_symlink_at_the_output_is_replaced_not_followed(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    scenario, stations = inputs(tmp_path)
    (tmp_path / "elsewhere.npz").write_bytes(b"keep me")
    (tmp_path / "r.npz").symlink_to(tmp_path / "elsewhere.npz")
    assert (
        run_cli(
            capsys, "run", scenario, "--stations", stations, "--out", tmp_path / "r.npz", "--quiet"
        )[0]
        == 0
    )
    assert (tmp_path / "elsewhere.npz").read_bytes() == b"keep me"
    assert not (tmp_path / "r.npz").is_symlink()
    assert len(Records.load(tmp_path / "r.npz").stations) == 3


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda p: p.write_bytes(b"not a zip"), "not a varnett records file"),
        (
            lambda p: Records(np.zeros((3, 0, 5), np.float32), 0.01, some_stations(0)).save(p),
            "no samples to draw",
        ),
        (
            lambda p: Records(np.zeros((3, 2, 0), np.float32), 0.01, some_stations(2)).save(p),
            "no samples to draw",
        ),
        (
            lambda p: Records(np.full((3, 2, 5), np.nan, np.float32), 0.01, some_stations(2)).save(
                p
            ),
            "the records of S00, S01 hold NaN or infinite samples",
        ),
    ],
    ids=["not-records", "no-stations", "no-samples", "nan"],
)
def test_plot_refuses_what_it_cannot_draw_in_one_line(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], make, message: str
) -> None:
    make(tmp_path / "r.npz")
    status, _, err = run_cli(capsys, "plot", tmp_path / "r.npz")
    assert status == 1
    assert message in one_error_line(err)


def half_space(text: str) -> str:
    start = text.index("layers = [")
    end = text.index("]\n\n", start) + 2
    return text[:start] + "layers = [[0.0, 6.0, 3.5, 2.7, 300.0, 150.0]]\n" + text[end:]


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (
            lambda t: t.replace("[record]", "deep = " + "[" * 1200 + "]" * 1200 + "\n[record]"),
            "the TOML is nested too deeply",
        ),
        (half_space, "the velocity model has no layer of positive thickness above the half-space"),
        (
            lambda t: t.replace(
                "rupture_velocity_fraction = 0.8", "rupture_velocity_fraction = nan"
            ).replace("duration_s = 12.0", "duration_s = 40.0"),
            "the records of S00, S01, S02 hold NaN or infinite samples",
        ),
    ],
    ids=["deep-toml", "half-space", "nan-records"],
)
def test_run_reports_bad_scenarios_in_one_line(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], change, message: str
) -> None:
    _, stations = inputs(tmp_path)
    (tmp_path / "s.toml").write_text(change(SAFE_SCENARIO))
    status, _, err = run_cli(
        capsys,
        "run",
        tmp_path / "s.toml",
        "--stations",
        stations,
        "--out",
        tmp_path / "r.npz",
        "--quiet",
    )
    assert status == 1
    assert message in one_error_line(err)


def test_oversized_csv_cells_are_one_line(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    scenario, stations = inputs(tmp_path)
    stations.write_text("name,latitude_deg,longitude_deg\n" + "A" * 200_000 + ",1,2\n")
    status, _, err = run_cli(
        capsys, "run", scenario, "--stations", stations, "--out", tmp_path / "r.npz"
    )
    assert status == 1
    assert one_error_line(err).startswith(f"{stations} line 2: field larger than field limit")


# --- writes are whole or nothing ------------------------------------------------------------


def test_a_save_that_fails_half_way_leaves_the_old_file(tmp_path: Path) -> None:
    # The file-size limit makes the second, larger save fail part-way through its data, as a
    # full disk would.
    script = textwrap.dedent(
        f"""
        import resource, signal, sys
        import numpy as np
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        from package_helpers import some_stations
        from varnett import Records
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        path = {str(tmp_path / "r.npz")!r}
        Records(np.ones((3, 2, 100), np.float32), 0.01, some_stations(2)).save(path)
        resource.setrlimit(resource.RLIMIT_FSIZE, (200_000, 200_000))
        try:
            Records(np.ones((3, 2, 100_000), np.float32), 0.01, some_stations(2)).save(path)
        except OSError as error:
            print("failed:", error.strerror)
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=False
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("failed: File too large")
    assert [p.name for p in tmp_path.iterdir()] == ["r.npz"]
    assert Records.load(tmp_path / "r.npz").n_time == 100


def test_a_scenario_is_rendered_whole_before_any_file_is_written(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    write_scenario(small_scenario(), tmp_path / "s.toml")
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    changed = replace_segment(small_scenario(), slip=np.full((4, 6), 7.0))
    # The second grid file cannot be rendered (here: a number format that fails after the first
    # grid's 24 values): not even the first is written.
    calls = []

    def failing_after_one_grid(value: object) -> str:
        calls.append(value)
        if len(calls) > 24:
            raise OSError("disk full")
        return "7.0"

    monkeypatch.setattr(grid, "format_f32", failing_after_one_grid)
    with pytest.raises(OSError, match="disk full"):
        write_scenario(changed, tmp_path / "s.toml")
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


def test_reading_a_small_file_takes_no_memory_for_the_size_cap(tmp_path: Path) -> None:
    """Under an address-space limit far below the cap on a file's size, small files still read."""
    (tmp_path / "small.csv").write_text("name,latitude_deg,longitude_deg\nA,1,2\n")
    code = (
        "import resource, sys\n"
        "from varnett import read_stations\n"
        "size = open('/proc/self/status').read().split('VmSize:')[1].split()[0]\n"
        "used = int(size) * 1024\n"
        "resource.setrlimit(resource.RLIMIT_AS, (used + 200 * 2**20,) * 2)\n"
        "print(len(read_stations(sys.argv[1])))\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code, str(tmp_path / "small.csv")],
        check=False,
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0 and done.stdout.strip() == "1", done.stderr
