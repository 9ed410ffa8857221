"""The varnett command line: help, exit codes, one-line errors, runs, plots and the demo."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from package_helpers import (
    guide_block,
    inputs,
    one_error_line,
    replace_segment,
    run_cli,
    small_scenario,
    some_stations,
)
from test_package_ruptures import fsp_text
from varnett import (
    DEFAULT_CRUST,
    Records,
    read_crust,
    read_scenario,
    read_stations,
    simulate,
    write_srf,
    write_stations,
)
from varnett.demo import SCENARIO
from varnett.demo.generate import generate


@pytest.mark.parametrize(
    ("argv", "expected"),
    [
        ([], ["demo", "init", "run", "convert", "plot", "compare", "merge", "export"]),
        (
            ["run"],
            [
                "--stations FILE",
                "--out RESULT",
                "--workers N",
                "--batch-size N",
                "--realizations N",
                "--measures LIST",
                "--rupture FILE",
                "--crust FILE",
                "--settings TOML",
            ],
        ),
        (["convert"], ["FILE", "--out SCENARIO", "--crust FILE", "--settings TOML", "--inline"]),
        (["init"], ["--out DIR"]),
        (["compare"], ["RESULT", "--gmm LIST", "--vs30 V", "--out DIR"]),
        (["demo"], ["--out DIR", "--station-count N", "--workers N"]),
        (["plot"], ["RESULT", "--out DIR", "--stations NAMES"]),
        (
            ["merge"],
            [
                "--low-frequency FILES",
                "--crossover-hz HZ",
                "--order N",
                "--out BROADBAND",
                "--site-terms",
                "--reference-vs30 M_S",
                "--origin-time TIME",
                "--compress",
            ],
        ),
        (["export"], ["--format {mseed,sac,text,asdf}", "--out DIR", "--network CODE"]),
    ],
)
def test_help_explains_every_option(
    capsys: pytest.CaptureFixture[str], argv: list[str], expected: list[str]
) -> None:
    status, out, _ = run_cli(capsys, *argv, "--help")
    assert status == 0
    for text in expected:
        assert text in out


def test_usage_errors_exit_with_status_2(capsys: pytest.CaptureFixture[str]) -> None:
    assert run_cli(capsys, "run", "s.toml", "--out", "r.npz")[0] == 2
    status, _, err = run_cli(capsys, "demo", "--workers", "0")
    assert status == 2
    assert "must be a positive integer, got '0'" in err


def test_input_errors_are_one_line(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    scenario, stations = inputs(tmp_path)
    out = tmp_path / "r.npz"

    status, _, err = run_cli(
        capsys, "run", tmp_path / "nope.toml", "--stations", stations, "--out", out
    )
    assert status == 1
    assert one_error_line(err) == f"{tmp_path / 'nope.toml'}: No such file or directory"

    status, _, err = run_cli(capsys, "run", scenario, "--stations", stations, "--out", tmp_path)
    assert status == 1
    assert (
        one_error_line(err) == f"{tmp_path}: is a folder; --out takes the name of the records file"
    )

    stations.write_text("name,y,longitude_deg\nA,1,2\n")
    status, _, err = run_cli(capsys, "run", scenario, "--stations", stations, "--out", out)
    assert status == 1
    assert one_error_line(err).startswith(f"{stations}: missing column 'latitude_deg'; the header")
    assert not out.exists()


def test_invalid_model_reports_the_module_message(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    grid = np.full((4, 6), 50.0)
    grid[1, 2] = 0.0
    bad = replace_segment(small_scenario(), stress_drop_bars=grid)
    scenario, stations = inputs(tmp_path, scenario=bad)
    status, _, err = run_cli(
        capsys, "run", scenario, "--stations", stations, "--out", tmp_path / "r.npz"
    )
    assert status == 1
    assert one_error_line(err) == (
        f"{scenario}: stress_drop_bars must be positive and finite everywhere; got 0 "
        "(in [[segment]] 1 of the scenario)"
    )


def test_installed_command_reports_errors_without_traceback(tmp_path: Path) -> None:
    command = Path(sys.executable).with_name("varnett")
    result = subprocess.run(
        [command, "plot", tmp_path / "missing.npz"], capture_output=True, text=True, check=False
    )
    assert result.returncode == 1
    assert (
        result.stderr == f"varnett: error: {tmp_path / 'missing.npz'}: No such file or directory\n"
    )


def test_plot_writes_four_pictures(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    stations = some_stations(3)
    acceleration = np.random.default_rng(5).standard_normal((3, 3, 500)).astype(np.float32)
    Records(acceleration, 0.02, stations, scenario=small_scenario()).save(tmp_path / "r.npz")
    status, out, _ = run_cli(
        capsys, "plot", tmp_path / "r.npz", "--out", tmp_path / "pics", "--stations", "S00,S02"
    )
    assert status == 0
    names = sorted(p.name for p in (tmp_path / "pics").iterdir())
    assert names == ["accelerograms.png", "map.png", "psa_distance.png", "spectra.png"]
    assert out.count("wrote ") == 4

    status, _, err = run_cli(capsys, "plot", tmp_path / "r.npz", "--stations", "S09")
    assert status == 1
    assert one_error_line(err) == f"{tmp_path / 'r.npz'}: no station named 'S09'"
    status, _, err = run_cli(capsys, "plot", tmp_path / "pics" / "map.png")
    assert status == 1
    assert "not a varnett records file" in one_error_line(err)


def test_run_saves_records_equal_to_simulate(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    scenario, stations = inputs(tmp_path)
    status, out, _ = run_cli(
        capsys,
        "run",
        scenario,
        "--stations",
        stations,
        "--out",
        tmp_path / "r.npz",
        "--workers",
        "2",
        "--batch-size",
        "1",
        "--intensity",
        tmp_path / "im.csv",
    )
    assert status == 0
    saved = Records.load(tmp_path / "r.npz")
    expected = simulate(read_scenario(scenario), saved.stations, workers=1)
    assert saved == expected
    assert [line.split()[0] for line in out.splitlines()[2:5]] == ["S00", "S01", "S02"]
    # Per station: the three components, then RotD50, RotD100 and the geometric mean.
    assert len((tmp_path / "im.csv").read_text().splitlines()) == 1 + 3 * (3 + 3)


def test_run_realizations_and_a_choice_of_measures(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    scenario, stations = inputs(tmp_path)
    status, _, err = run_cli(
        capsys,
        "run",
        scenario,
        "--stations",
        stations,
        "--out",
        tmp_path / "r.npz",
        "--realizations",
        "2",
        "--quiet",
        "--intensity",
        tmp_path / "im.csv",
        "--measures",
        "pga,D5-95",
        "--eas",
        tmp_path / "eas.csv",
    )
    assert status == 0, err
    saved = Records.load(tmp_path / "r.npz")
    assert saved.stations.name == ("S00#0", "S00#1", "S01#0", "S01#1", "S02#0", "S02#1")
    lines = (tmp_path / "im.csv").read_text().splitlines()
    assert lines[0].endswith(",ry0_km,pga_cm_s2,d5_95_s")
    assert len(lines) == 1 + 6 * 3
    eas = [line.split(",") for line in (tmp_path / "eas.csv").read_text().splitlines()]
    _, values = saved.eas()
    kept = ~np.isnan(values[5])
    assert eas[0] == ["station", "frequency_hz", "eas_cm_s"]
    assert [float(row[2]) for row in eas if row[0] == "S02#1"] == pytest.approx(
        values[5][kept], rel=1e-5
    )
    status, _, err = run_cli(
        capsys,
        "run",
        scenario,
        "--stations",
        stations,
        "--out",
        tmp_path / "r.npz",
        "--measures",
        "pga,pgd",
    )
    assert status == 2
    assert "unknown measure 'pgd'" in err


def test_compare_writes_the_residual_table_and_pictures(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    pytest.importorskip("pygmm")
    pytest.importorskip("matplotlib")
    acceleration = np.random.default_rng(5).standard_normal((3, 3, 800)).astype(np.float32)
    records = Records(acceleration * 50, 0.01, some_stations(3), scenario=small_scenario())
    records.save(tmp_path / "r.npz")
    status, out, err = run_cli(
        capsys,
        "compare",
        tmp_path / "r.npz",
        "--gmm",
        "BSSA14,cy14",
        "--vs30",
        "760",
        "--out",
        tmp_path / "cmp",
    )
    assert status == 0, err
    assert sorted(p.name for p in (tmp_path / "cmp").iterdir()) == [
        "gmm_distance.png",
        "residuals.csv",
        "residuals_distance.png",
        "residuals_period.png",
    ]
    assert "Vs30 760 m/s (given)" in out
    rows = (tmp_path / "cmp" / "residuals.csv").read_text().splitlines()
    assert len(rows) == 1 + 3 * 3 * 22  # BSSA14, CY14, mean; 3 stations; PGA and 21 periods
    assert run_cli(capsys, "compare", tmp_path / "r.npz", "--gmm", "XX")[0] == 2
    records.save(tmp_path / "cmp" / "residuals.csv")
    status, _, err = run_cli(capsys, "compare", tmp_path / "cmp" / "residuals.csv")
    assert status == 1
    assert "--out would overwrite the input" in one_error_line(err)
    Records(acceleration, 0.01, some_stations(3)).save(tmp_path / "bare.npz")
    status, _, err = run_cli(capsys, "compare", tmp_path / "bare.npz")
    assert status == 1
    expected = f"{tmp_path / 'bare.npz'}: the records hold no scenario to compare with"
    assert one_error_line(err) == expected


def test_run_the_scenario_of_the_user_guide(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    (tmp_path / "quake.toml").write_text(guide_block("toml"))
    (tmp_path / "stations.csv").write_text(guide_block("csv"))
    status, out, err = run_cli(
        capsys,
        "run",
        tmp_path / "quake.toml",
        "--stations",
        tmp_path / "stations.csv",
        "--out",
        tmp_path / "quake.npz",
    )
    assert status == 0, err
    assert Records.load(tmp_path / "quake.npz").acceleration.shape == (3, 3, 4000)
    assert "CLOSE" in out


def test_bundled_demo_files_are_what_the_script_makes(tmp_path: Path) -> None:
    generate(tmp_path)
    for name in ("scenario.toml", "stations.csv"):
        assert (tmp_path / name).read_text() == (SCENARIO.parent / name).read_text()
    made, bundled = read_scenario(tmp_path / "scenario.toml"), read_scenario(SCENARIO)
    # The grids are rounded to 0.1 cm, 0.01 s and 0.001 s; another NumPy's FFT may move a
    # value across a rounding boundary, never further.
    for name, step in [("slip", 0.1), ("rise_time_s", 0.01), ("rupture_time_s", 0.001)]:
        difference = getattr(made.segments[0], name) - getattr(bundled.segments[0], name)
        assert np.abs(difference).max() <= step * 1.001


def test_demo_end_to_end(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    status, out, err = run_cli(capsys, "demo", "--out", tmp_path, "--station-count", "2")
    assert status == 0, err
    written = sorted(p.name for p in tmp_path.iterdir())
    assert written == [
        "accelerograms.png",
        "band_spectra.png",
        "broadband-comparison",
        "broadband.npz",
        "intensity.csv",
        "map.png",
        "psa_distance.png",
        "records.npz",
        "rise_time_s.txt",
        "rupture_time_s.txt",
        "scenario.toml",
        "slip.txt",
        "spectra.png",
        "stations.csv",
        "summary.txt",
    ]
    # The copied inputs are the demo's own, and run again as they are.
    assert read_scenario(tmp_path / "scenario.toml") == read_scenario(SCENARIO)
    assert (tmp_path / "stations.csv").read_text() == (SCENARIO.parent / "stations.csv").read_text()
    assert sorted(p.name for p in (tmp_path / "broadband-comparison").iterdir()) == [
        "gmm_distance.png",
        "residuals.csv",
        "residuals_distance.png",
        "residuals_period.png",
    ]
    broad = Records.load(tmp_path / "broadband.npz")
    assert broad.metadata["kind"] == "broadband" and float(broad.metadata["crossover_hz"]) == 1
    assert broad.acceleration.shape == (3, 2, 6000)
    records = Records.load(tmp_path / "records.npz")
    assert records.stations.name == ("VN01", "VN02")
    assert records.acceleration.shape == (3, 2, 6000)
    assert records.scenario == read_scenario(SCENARIO)
    assert 50.0 < records.pga().max() < 2000.0  # cm/s^2 a few km from a Mw 6.5 rupture
    assert "VN01" in out
    assert "2/2 stations" in err  # the progress bar


def _rupture_files(tmp_path: Path) -> dict[str, Path]:
    """An SRF and an FSP file of small ruptures, written by the test helpers."""
    scenario = small_scenario()
    write_srf(tmp_path / "quake.srf", scenario.segments, DEFAULT_CRUST)
    (tmp_path / "quake.fsp").write_text(fsp_text(centres=False, trup=False))
    return {"srf": tmp_path / "quake.srf", "fsp": tmp_path / "quake.fsp"}


@pytest.mark.parametrize("kind", ["srf", "fsp"])
def test_convert_then_run_equals_run_rupture(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], kind: str
) -> None:
    rupture = _rupture_files(tmp_path)[kind]
    write_stations(some_stations(2), tmp_path / "st.csv")
    (tmp_path / "settings.toml").write_text("[record]\nduration_s = 12.0\ndt = 0.01\n")
    options = [
        "--settings",
        tmp_path / "settings.toml",
        "--stations",
        tmp_path / "st.csv",
        "--quiet",
    ]
    status, _, err = run_cli(
        capsys, "run", "--rupture", rupture, *options, "--out", tmp_path / "direct.npz"
    )
    assert status == 0, err
    status, out, err = run_cli(
        capsys,
        "convert",
        rupture,
        "--settings",
        tmp_path / "settings.toml",
        "--out",
        tmp_path / "c.toml",
    )
    assert status == 0, err
    assert out.startswith(f"wrote {tmp_path / 'c.toml'}")
    status, _, err = run_cli(
        capsys, "run", tmp_path / "c.toml", *options[2:], "--out", tmp_path / "converted.npz"
    )
    assert status == 0, err
    direct = Records.load(tmp_path / "direct.npz")
    converted = Records.load(tmp_path / "converted.npz")
    assert direct.acceleration.tobytes() == converted.acceleration.tobytes()
    assert direct.scenario == converted.scenario
    assert direct.scenario.record.duration_s == 12.0


def test_run_rupture_takes_the_crust_file(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    rupture = _rupture_files(tmp_path)["fsp"]
    write_stations(some_stations(1), tmp_path / "st.csv")
    (tmp_path / "crust.txt").write_text(
        "2.0 4.5 2.6 2.4 260 130\n30 6.1 3.5 2.7 350 175\n0 8.0 4.6 3.3 460 230\n"
    )
    (tmp_path / "settings.toml").write_text(
        "[record]\nduration_s = 12.0\ndt = 0.01\n[rupture]\nstress_drop_bars = 30.0\n"
    )
    status, _, err = run_cli(
        capsys,
        "run",
        "--rupture",
        rupture,
        "--crust",
        tmp_path / "crust.txt",
        "--settings",
        tmp_path / "settings.toml",
        "--stations",
        tmp_path / "st.csv",
        "--out",
        tmp_path / "r.npz",
        "--quiet",
    )
    assert status == 0, err
    # The file states Mo = 1.5e18 N m (Mw 6.08); the crust given is stiffer than its own.
    assert "the simulated moment, Mw 6.13, differs from the file's, Mw 6.08" in err
    scenario = Records.load(tmp_path / "r.npz").scenario
    assert scenario.velocity_model == read_crust(tmp_path / "crust.txt")
    assert scenario.segments[0].stress_drop_bars.max() == 30.0


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["run", "--stations", "st.csv", "--out", "r.npz"], "give either a SCENARIO file or"),
        (
            ["run", "s.toml", "--rupture", "q.srf", "--stations", "st.csv", "--out", "r.npz"],
            "give either a SCENARIO file or",
        ),
        (
            ["run", "s.toml", "--crust", "c.txt", "--stations", "st.csv", "--out", "r.npz"],
            "--crust and --settings go with --rupture",
        ),
    ],
)
def test_run_takes_a_scenario_or_a_rupture(
    capsys: pytest.CaptureFixture[str], argv: list[str], message: str
) -> None:
    status, _, err = run_cli(capsys, *argv)
    assert status == 2
    assert message in err


def test_broken_rupture_file_is_one_line_and_writes_nothing(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    srf = _rupture_files(tmp_path)["srf"]
    lines = srf.read_text().splitlines()
    srf.write_text("\n".join(lines[:-2]) + "\n")
    write_stations(some_stations(1), tmp_path / "st.csv")
    for argv in (
        ["run", "--rupture", srf, "--stations", tmp_path / "st.csv", "--out", tmp_path / "r.npz"],
        ["convert", srf, "--out", tmp_path / "c.toml"],
    ):
        status, _, err = run_cli(capsys, *argv)
        assert status == 1
        assert one_error_line(err).startswith(f"{srf} line {len(lines) - 2}: the file ends")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["quake.fsp", "quake.srf", "st.csv"]


def test_init_writes_a_template_that_runs(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    status, out, _ = run_cli(capsys, "init", "--out", tmp_path / "start")
    assert status == 0
    assert out.splitlines() == [
        f"wrote {tmp_path / 'start' / 'scenario.toml'}",
        f"wrote {tmp_path / 'start' / 'stations.csv'}",
    ]
    scenario = read_scenario(tmp_path / "start" / "scenario.toml")
    assert np.isfinite(scenario.segments[0].rupture_time_s).all()
    status, _, err = run_cli(
        capsys,
        "run",
        tmp_path / "start" / "scenario.toml",
        "--stations",
        tmp_path / "start" / "stations.csv",
        "--out",
        tmp_path / "r.npz",
        "--quiet",
    )
    assert status == 0, err
    assert Records.load(tmp_path / "r.npz").acceleration.shape == (3, 3, 6000)
    before = (tmp_path / "start" / "scenario.toml").read_text()
    status, _, err = run_cli(capsys, "init", "--out", tmp_path / "start")
    assert status == 1
    assert "exists already" in one_error_line(err)
    assert (tmp_path / "start" / "scenario.toml").read_text() == before


# --- command-line manners: closed pipes, negative values, exports beside other files -----------


@pytest.mark.parametrize(
    "argv",
    [["init", "--out", "{tmp}/new"], ["run", "{s}", "--stations", "{st}", "--out", "{tmp}/r.npz"]],
)
def test_a_closed_output_pipe_ends_quietly(tmp_path: Path, argv: list[str]) -> None:
    # The reading end is closed before the command writes, as `varnett ... | head -1` does once
    # head has its line.
    scenario, stations = inputs(tmp_path)
    values = {"s": scenario, "st": stations, "tmp": tmp_path}
    command = [sys.executable, "-m", "varnett", *(a.format(**values) for a in argv)]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert process.stdout is not None and process.stderr is not None
    process.stdout.close()
    with process.stderr:
        err = process.stderr.read().decode()
    assert process.wait() == 141
    # Only what the run itself says: its warnings and its progress bar.
    assert [
        line
        for line in err.splitlines()
        if not line.startswith(("varnett: warning:", "simulating"))
    ] == []


@pytest.mark.parametrize(
    ("argv", "hint"),
    [
        (["map", "{s}", "--grid", "-118,-117,35,36,5", "--out", "{tmp}/f.nc"], "--grid=-118,-117,"),
        (["map", "{s}", "--grid", "-.5,1,35,36,5", "--out", "{tmp}/f.nc"], "--grid=-.5,1,35,"),
        # A plain negative number is read as a value, and refused for what it is.
        (["merge", "{s}", "--low-frequency", "{st}", "--crossover-hz", "-2"], None),
    ],
)
def test_a_negative_value_after_an_option_gets_a_hint(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], argv: list[str], hint: str | None
) -> None:
    scenario, stations = inputs(tmp_path)
    values = {"s": scenario, "st": stations, "tmp": tmp_path}
    status, _, err = run_cli(capsys, *(a.format(**values) for a in argv))
    assert status == 2
    if hint is None:
        assert "must be a positive number, got '-2'" in err and "hint" not in err
    else:
        assert "expected one argument" in err
        assert f"hint: a value starting with '-' is read as an option; write {hint}" in err


def test_export_never_replaces_a_file_it_did_not_write(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    scenario, stations = inputs(tmp_path)
    records = simulate(read_scenario(scenario), read_stations(stations), workers=1)
    records.save(tmp_path / "r.npz")
    folder = tmp_path / "out"
    folder.mkdir()
    (folder / "S01.txt").write_text("another file\n")
    (folder / "notes.txt").write_text("kept\n")
    export = ["export", tmp_path / "r.npz", "--format", "text", "--out", folder]
    status, out, err = run_cli(capsys, *export)
    assert status == 1 and out == ""
    assert one_error_line(err) == (
        f"{folder / 'S01.txt'}: exists already; varnett export replaces files only with --force"
    )
    assert sorted(p.name for p in folder.iterdir()) == ["S01.txt", "notes.txt"]
    assert (folder / "S01.txt").read_text() == "another file\n"
    status, out, err = run_cli(capsys, *export, "--force")
    assert status == 0, err
    written = ["S00.txt", "S01.txt", "S02.txt", "station_codes.csv"]
    assert out.splitlines() == [f"wrote {folder / name}" for name in written]
    assert sorted(p.name for p in folder.iterdir()) == sorted([*written, "notes.txt"])
    assert (folder / "notes.txt").read_text() == "kept\n"


def test_a_run_whose_table_cannot_be_written_leaves_no_records_file(tmp_path, capsys):
    # The records file is written last: a run stopped by its intensity table (here under a
    # path whose folder is a file) leaves no records file that looks finished without its table.
    scenario, stations = inputs(tmp_path)
    out, blocker = tmp_path / "r.npz", tmp_path / "blocker"
    blocker.write_text("")
    status, _, err = run_cli(
        capsys,
        "run",
        scenario,
        "--stations",
        stations,
        "--out",
        out,
        "--intensity",
        blocker / "i.csv",
        "--quiet",
    )
    assert status == 1 and "blocker" in err
    assert not out.exists()
