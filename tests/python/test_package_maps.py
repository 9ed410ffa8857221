"""Scenario maps: fields equal to direct runs, files, resumption, clusters, sites and grids."""

from __future__ import annotations

import dataclasses
import json
import os
import re
import signal
import threading
import time
from pathlib import Path

import numpy as np
import pytest
import varnett
from package_helpers import one_error_line, run_cli, small_scenario, some_stations
from varnett import maps
from varnett.errors import InputError
from varnett.io import read_fields, read_sites, write_scenario
from varnett.io.fields import PartialStore
from varnett.io.srf import write_rupture_srf
from varnett.kinematics import make_rupture
from varnett.measures.field_measures import parse_measures

pytest.importorskip("xarray")

MEASURES = ["PGA", "PGV", "SA(0.2)", "SA(1.0)", "RotD50", "RotD100", "GeoMean"]


def direct_fields(scenario, stations, realizations, measures=MEASURES):
    """The measures of `simulate` + `Records` at the same sites, shaped like a map's."""
    records = varnett.simulate(scenario, stations, realizations=realizations, workers=1)
    n = len(stations)
    return {
        name: v.reshape(v.shape[0], n, realizations).transpose(1, 2, 0)
        for name, v in records.field_measures(parse_measures(measures)).items()
    }, records


@pytest.mark.parametrize(
    ("realizations", "workers", "batch_size"), [(1, 1, None), (2, 2, 3), (3, 2, 1)]
)
def test_map_equals_simulate_and_records_bit_for_bit(realizations, workers, batch_size) -> None:
    scenario, stations = small_scenario(), some_stations(7)
    fields = varnett.map_fields(
        scenario,
        stations,
        measures=MEASURES,
        realizations=realizations,
        workers=workers,
        batch_size=batch_size,
    )
    expected, records = direct_fields(scenario, stations, realizations)
    assert list(fields.data_vars) == ["PGA", "PGV", "SA(0.2)", "SA(1.0)"]
    assert list(fields["component"].values) == ["RotD50", "RotD100", "GeoMean"]
    for name, values in expected.items():
        assert fields[name].dims == ("site", "realization", "component")
        assert fields[name].values.tobytes() == np.ascontiguousarray(values).tobytes(), name
    # RotD50 of PGA and SA is Records.rotd of the same periods.
    rotd = records.rotd([0.0, 0.2, 1.0]).reshape(7, realizations, 3)
    assert fields["PGA"].values[:, :, 0].tobytes() == np.ascontiguousarray(rotd[..., 0]).tobytes()
    assert fields["SA(1.0)"].attrs["units"] == "cm/s^2"
    assert fields["PGV"].attrs["units"] == "cm/s"
    assert list(fields["site_id"].values) == list(stations.name)
    assert varnett.io.scenario_from_toml(fields.attrs["scenario"]) == scenario


def test_records_field_measures_take_names_text_or_parsed_measures() -> None:
    records = varnett.simulate(small_scenario(), some_stations(2), workers=1)
    parsed = records.field_measures(parse_measures(["PGA", "SA(1.0)", "GeoMean"]))
    for chosen in (["PGA", "SA(1.0)", "GeoMean"], "PGA,SA(1.0),GeoMean"):
        given = records.field_measures(chosen)
        assert given.keys() == parsed.keys() == {"PGA", "SA(1.0)"}
        assert all(np.array_equal(given[k], parsed[k]) for k in given)
    with pytest.raises(ValueError, match="unknown measure 'PGX'"):
        records.field_measures(["PGX"])


def test_netcdf_and_zarr_hold_the_dataset_and_the_hazard_csv_is_in_g(tmp_path: Path) -> None:
    scenario, stations = small_scenario(), some_stations(4)
    fields = varnett.map_fields(scenario, stations, measures=["PGA", "SA(1.0)", "PGV"])
    for name in ("fields.nc", "fields.zarr"):
        again = varnett.map_fields(
            scenario, stations, measures=["PGA", "SA(1.0)", "PGV"], out=tmp_path / name
        )
        assert again.identical(fields)
        assert read_fields(tmp_path / name).identical(fields)
    assert not (tmp_path / "fields.zarr.partial").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fields.nc", "fields.zarr"]
    varnett.io.write_hazard_csv(fields, tmp_path / "gmf.csv")
    lines = (tmp_path / "gmf.csv").read_text().splitlines()
    assert lines[0] == "site_id,lon,lat,realization,PGA,SA(1.0),PGV"
    assert len(lines) == 5
    cells = lines[1].split(",")
    assert cells[0] == "S00" and cells[3] == "0"
    assert float(cells[4]) == pytest.approx(fields["PGA"].values[0, 0, 0] / 980.665, rel=1e-5)
    assert float(cells[6]) == pytest.approx(fields["PGV"].values[0, 0, 0], rel=1e-5)


def test_an_interrupted_zarr_run_resumes_without_recomputing(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    scenario, stations = small_scenario(), some_stations(7)
    out = tmp_path / "fields.zarr"
    whole = varnett.map_fields(scenario, stations, realizations=2, batch_size=2)
    computed: list[int] = []
    original = maps.measure_batch

    def failing(simulator, scenario, batch, *args):
        if len(computed) == 2:
            raise KeyboardInterrupt
        computed.append(len(batch))
        return original(simulator, scenario, batch, *args)

    monkeypatch.setattr(maps, "measure_batch", failing)
    with pytest.raises(KeyboardInterrupt):
        varnett.map_fields(scenario, stations, realizations=2, batch_size=2, workers=1, out=out)
    assert not out.exists()
    assert len(list((tmp_path / "fields.zarr.partial" / "finished").iterdir())) == 2

    computed.clear()
    monkeypatch.setattr(
        maps, "measure_batch", lambda *a: (computed.append(len(a[2])), original(*a))[1]
    )
    # The batch size of the interrupted run is taken up when none is given.
    resumed = varnett.map_fields(scenario, stations, realizations=2, workers=2, out=out)
    assert sorted(computed) == [1, 2]  # the two batches not written: sites 4-5 and 6
    assert resumed.identical(whole)
    assert read_fields(out).identical(whole)
    assert not (tmp_path / "fields.zarr.partial").exists()


@pytest.mark.parametrize("damage", ["forged marker", "changed values", "empty marker"])
def test_a_resumed_zarr_run_recomputes_batches_that_do_not_verify(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, damage: str
) -> None:
    scenario, stations = small_scenario(), some_stations(5)
    out = tmp_path / "fields.zarr"
    whole = varnett.map_fields(scenario, stations, batch_size=2)
    original = maps.measure_batch

    def interrupted(*args):
        if args[2].name[0] != "S00":
            raise KeyboardInterrupt
        return original(*args)

    monkeypatch.setattr(maps, "measure_batch", interrupted)
    with pytest.raises(KeyboardInterrupt):
        varnett.map_fields(scenario, stations, batch_size=2, workers=1, out=out)
    partial = tmp_path / "fields.zarr.partial"
    finished = partial / "finished"
    if damage == "forged marker":
        (finished / "1").write_text((finished / "0").read_text())
    elif damage == "empty marker":
        (finished / "0").write_text("")
    else:
        store = PartialStore(out, json.loads((partial / "run.json").read_text())["key"], {}, 2)
        store.group["m0"][0] = 1.0
    computed: list[str] = []
    monkeypatch.setattr(
        maps, "measure_batch", lambda *a: (computed.append(a[2].name[0]), original(*a))[1]
    )
    resumed = varnett.map_fields(scenario, stations, workers=1, out=out)
    assert "S00" in computed or damage == "forged marker"
    assert resumed.identical(whole)


@pytest.mark.parametrize("linked", ["fields.zarr", "fields.zarr.partial"])
def test_a_linked_zarr_store_is_refused_naming_it_before_any_work(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], linked: str
) -> None:
    scenario = tmp_path / "scenario" / "s.toml"
    scenario.parent.mkdir()
    write_scenario(small_scenario(), scenario)
    elsewhere = tmp_path / "elsewhere.zarr"
    elsewhere.mkdir()
    (elsewhere / "zarr.json").write_text("{}")
    (tmp_path / linked).symlink_to(elsewhere)
    status, out, err = run_cli(
        capsys,
        "map",
        scenario,
        "--grid=-117.6,-117.5,35.6,35.7,5",
        "--out",
        tmp_path / "fields.zarr",
    )
    assert status == 1 and not out
    assert f"{tmp_path / linked}: " in one_error_line(err)
    assert "is a symbolic link" in err
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["scenario", "elsewhere.zarr", linked]
    )
    assert [p.name for p in elsewhere.iterdir()] == ["zarr.json"]


@pytest.mark.parametrize(
    ("grid", "message"),
    [
        ("-117,-118,35,36,5", "LON0 -117 must be less than LON1 -118"),
        ("-118,-117,36,35,5", "LAT0 36 must be less than LAT1 35"),
        ("-118,-117,35,36,0", "SPACING_KM 0 must be a positive number"),
        ("-180,180,-80,80,0.01", "more than the 1e+07 a map may have"),
        ("-118,-117,35,36", "expected five numbers"),
        ("-118,-117,35,x,5", "LAT1 'x' is not a number"),
        ("-118,-117,35,95,5", "within [-90, 90]"),
    ],
)
def test_bad_grids_are_refused_before_any_work(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], grid: str, message: str
) -> None:
    # The scenario does not exist: the grid is refused before anything is read.
    status, out, err = run_cli(
        capsys, "map", tmp_path / "missing.toml", f"--grid={grid}", "--out", tmp_path / "f.nc"
    )
    assert status == 1 and not out
    assert message in one_error_line(err)
    assert list(tmp_path.iterdir()) == []


def test_grid_sites_are_named_by_their_place() -> None:
    sites = maps.grid_sites(-118.0, -117.9, 35.0, 35.1, 5.0)
    assert len(sites) == 6  # 0.1 degree is 9.1 km east and 11.1 km north: 2 x 3 at 5 km
    assert sites.stations.name[0] == "lon-118.00000lat35.00000"
    again = maps.grid_sites(-118.0, -117.8, 35.0, 35.2, 5.0)
    assert again.stations.seed[0] == sites.stations.seed[0]


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("lon,lat\n1,2\n", ": missing column 'site_id'"),
        ("site_id,lon,lat,kapa_s\n", "line 1: unknown column 'kapa_s'; did you mean 'kappa_s'?"),
        ("site_id,name,lon,lat\n", "line 1: column 'name' repeats 'site_id'"),
        ("site_id,lon,lat\n# c\na,1,2\nb,1\n", "line 4: 2 fields, but the header has 3"),
        ("site_id,lon,lat\na,1,x\n", "line 2: latitude_deg 'x' is not a number"),
        ("site_id,lon,lat,vs30\na,1,2,-5\n", "line 2: vs30 '-5' is not a positive velocity"),
        ("site_id,lon,lat\na,1,2\na,3,4\n", "line 3: site 'a' already appears on line 2"),
        ("name,longitude_deg,latitude_deg,seed\na,1,2,-1\n", "line 2: seed '-1' is not"),
        ("site_id,lon,lat\na,1,99\n", "line 2: "),
    ],
)
def test_sites_errors_name_the_file_and_line(tmp_path: Path, text: str, message: str) -> None:
    path = tmp_path / "sites.csv"
    path.write_text(text)
    with pytest.raises(InputError) as error:
        read_sites(path)
    assert str(error.value).startswith(str(path))
    assert message in str(error.value)


def test_map_command_reads_sites_and_writes_fields_and_hazard_csv(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    varnett.write_scenario(small_scenario(), tmp_path / "s.toml")
    (tmp_path / "sites.csv").write_text(
        "site_id,lon,lat,vs30,kappa_s\nA,-117.45,35.75,760,0.03\nB,-117.6,35.6,,\n"
    )
    status, _, err = run_cli(
        capsys,
        "map",
        tmp_path / "s.toml",
        "--sites",
        tmp_path / "sites.csv",
        "--measures",
        "PGA,SA(0.2),RotD100",
        "--realizations",
        "2",
        "--out",
        tmp_path / "f.nc",
        "--hazard-csv",
        tmp_path / "gmf.csv",
        "--quiet",
        "--no-site-terms",
    )
    assert status == 0, err
    fields = read_fields(tmp_path / "f.nc")
    assert list(fields["vs30"].values[:1]) == [760.0] and np.isnan(fields["vs30"].values[1])
    stations = read_sites(tmp_path / "sites.csv").stations
    assert stations.vs30_m_s[0] == np.float32(760.0) and np.isnan(stations.vs30_m_s[1])
    assert list(fields["component"].values) == ["RotD100"]
    sites = read_sites(tmp_path / "sites.csv")
    expected, _ = direct_fields(small_scenario(), sites.stations, 2, ["PGA", "SA(0.2)", "RotD100"])
    assert fields["SA(0.2)"].values.tobytes() == np.ascontiguousarray(expected["SA(0.2)"]).tobytes()
    lines = (tmp_path / "gmf.csv").read_text().splitlines()
    assert lines[0] == "site_id,lon,lat,vs30,realization,PGA,SA(0.2)"
    assert [line.split(",")[:5] for line in lines[1:3]] == [
        ["A", "-117.45", "35.75", "760", "0"],
        ["A", "-117.45", "35.75", "760", "1"],
    ]
    # The output would overwrite an input: refused before any work.
    status, _, err = run_cli(
        capsys,
        "map",
        tmp_path / "s.toml",
        "--sites",
        tmp_path / "sites.csv",
        "--out",
        tmp_path / "f.nc",
        "--hazard-csv",
        tmp_path / "sites.csv",
    )
    assert status == 1 and "would overwrite the input" in one_error_line(err)


def test_a_worker_killed_mid_run_on_a_local_cluster_gives_the_same_dataset() -> None:
    distributed = pytest.importorskip("distributed")
    scenario, stations = small_scenario(), some_stations(16)
    local = varnett.map_fields(scenario, stations, realizations=3, batch_size=1, workers=2)
    result: dict[str, object] = {}
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        ) as cluster,
        distributed.Client(cluster) as client,
    ):

        def run() -> None:
            try:
                result["fields"] = varnett.map_fields(
                    scenario, stations, realizations=3, batch_size=1, client=client
                )
            except BaseException as error:  # noqa: BLE001 - reported by the assertions below
                result["error"] = error

        worker = threading.Thread(target=run)
        worker.start()
        victim = None
        deadline = time.monotonic() + 60
        while victim is None and worker.is_alive() and time.monotonic() < deadline:
            busy = client.processing()
            for address, keys in busy.items():
                if any(str(k).startswith("varnett-map-") for k in keys):
                    victim = address
                    break
            time.sleep(0.01)
        assert victim is not None
        pid = client.run(os.getpid, workers=[victim])[victim]
        killed_mid_run = worker.is_alive()
        os.kill(pid, signal.SIGKILL)
        worker.join(120)
    assert killed_mid_run
    assert "error" not in result, result.get("error")
    assert result["fields"].identical(local)


def test_plot_draws_fields_and_a_legible_map_of_many_stations(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    pytest.importorskip("matplotlib")
    from varnett import plot

    fields = varnett.map_fields(
        small_scenario(), maps.grid_sites(-117.6, -117.4, 35.6, 35.8, 6.0), measures=["PGA", "PGV"]
    )
    varnett.io.write_fields(fields, tmp_path / "f.nc")
    status, _, err = run_cli(capsys, "plot", tmp_path / "f.nc", "--out", tmp_path / "pictures")
    assert status == 0, err
    names = sorted(p.name for p in (tmp_path / "pictures").iterdir())
    assert names == ["fields_distance.png", "map_PGA.png", "map_PGV.png"]

    stations = some_stations(300)
    records = varnett.Records(
        np.zeros((3, 300, 4), np.float32), 0.01, stations, scenario=small_scenario()
    )
    figure = plot.fault_map(records)
    renderer = figure.canvas.get_renderer()
    labels = [t for t in figure.axes[0].texts if t.get_text().startswith("S")]
    assert 10 < len(labels) < 300
    boxes = [t.get_window_extent(renderer) for t in labels]
    assert not any(a.overlaps(b) for k, a in enumerate(boxes) for b in boxes[k + 1 :])


def test_map_command_replaces_a_zarr_store_and_runs_on_a_scheduler(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    distributed = pytest.importorskip("distributed")
    varnett.write_scenario(small_scenario(), tmp_path / "s.toml")
    grid = "--grid=-117.55,-117.45,35.65,35.75,4"
    out = tmp_path / "f.zarr"
    status, _, err = run_cli(capsys, "map", tmp_path / "s.toml", grid, "--out", out, "--quiet")
    assert status == 0, err
    first = read_fields(out)
    with (
        distributed.LocalCluster(
            n_workers=1, threads_per_worker=2, processes=False, dashboard_address=":0"
        ) as cluster,
    ):
        status, _, err = run_cli(
            capsys,
            "map",
            tmp_path / "s.toml",
            grid,
            "--out",
            out,
            "--quiet",
            "--scheduler",
            cluster.scheduler_address,
            "--batch-size",
            "2",
        )
    assert status == 0, err
    assert read_fields(out).identical(first)
    (tmp_path / "file.zarr").write_text("not a store")
    status, _, err = run_cli(
        capsys, "map", tmp_path / "s.toml", grid, "--out", tmp_path / "file.zarr"
    )
    assert status == 1 and "is not a zarr store" in one_error_line(err)


@pytest.mark.parametrize(
    ("given", "names", "components"),
    [
        (
            "PGA,SA(0.2),sa(1),RotD100,geomean",
            ("PGA", "SA(0.2)", "SA(1.0)"),
            ("RotD100", "GeoMean"),
        ),
        (["pgv", "PGV", "SA(3)"], ("PGV", "SA(3.0)"), ("RotD50",)),
        ("RotD50", ("PGA", "PGV", "SA(0.3)", "SA(1.0)", "SA(3.0)"), ("RotD50",)),
    ],
)
def test_measure_names_are_read_in_any_case_and_written_canonically(given, names, components):
    chosen = parse_measures(given)
    assert chosen.names == names and chosen.components == components


@pytest.mark.parametrize(
    ("given", "message"),
    [
        ("PGD", "unknown measure 'PGD'"),
        ("SA(0)", "period of SA(T)"),
        ("SA(x)", "unknown measure 'SA(x)'"),
    ],
)
def test_unknown_measures_are_refused_by_name(given, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        parse_measures(given)


def short_scenario():
    """The small scenario with 20 s records at 20 Hz, quick for the low band."""
    return dataclasses.replace(
        small_scenario(), record=varnett.RecordSettings(duration_s=20.0, dt=0.05)
    )


def fields_of(records, n, measures=MEASURES):
    return {
        name: v.reshape(v.shape[0], n, 1).transpose(1, 2, 0)
        for name, v in records.field_measures(parse_measures(measures)).items()
    }


@pytest.mark.parametrize(
    ("band", "direct"),
    [
        ("low", lambda s, st: varnett.simulate_lowfreq(s, st, fmax_hz=0.5)),
        ("broad", lambda s, st: varnett.simulate_broadband(s, st, crossover_hz=0.25, fmax_hz=0.5)),
    ],
)
def test_low_and_broad_band_maps_measure_the_records_of_their_runs(band, direct, monkeypatch):
    scenario, stations = short_scenario(), some_stations(5)
    built = []
    original = varnett.lowfreq.LowFrequencyRun.__init__

    def counting(self, *args, **kwargs):
        built.append(args[1:])
        original(self, *args, **kwargs)

    monkeypatch.setattr(varnett.lowfreq.LowFrequencyRun, "__init__", counting)
    fields = varnett.map_fields(
        scenario,
        stations,
        measures=MEASURES,
        workers=2,
        batch_size=2,
        band=band,
        fmax_hz=0.5,
        crossover_hz=0.25,
    )
    assert len(built) == 1  # one set of tables for every batch
    monkeypatch.undo()
    for name, values in fields_of(direct(scenario, stations), 5).items():
        assert fields[name].values.tobytes() == np.ascontiguousarray(values).tobytes(), name
    assert fields.attrs["band"] == band and fields.attrs["low_band_fmax_hz"] == 0.5
    assert ("crossover_hz" in fields.attrs) == (band == "broad")


def test_a_broadband_map_on_a_cluster_equals_the_local_map(rupture_folder) -> None:
    distributed = pytest.importorskip("distributed")
    scenario, stations = short_scenario(), some_stations(6)
    options = {
        "measures": ["PGA", "SA(1.0)"],
        "batch_size": 1,
        "band": "broad",
        "crossover_hz": 0.25,
        "fmax_hz": 0.5,
    }
    # And a rupture file's map, with its slip-rate functions and site terms.
    settings = varnett.read_settings(rupture_folder / "settings.toml")
    rupture_scenario, rupture = varnett.rupture_scenario(
        rupture_folder / "q.srf", settings=settings
    )
    sites = read_sites(rupture_folder / "sites.csv")
    rupture_options = {**options, "slip_rates": rupture.points}
    local = varnett.map_fields(scenario, stations, workers=2, **options)
    local_rupture = varnett.map_fields(rupture_scenario, sites, workers=2, **rupture_options)
    assert local_rupture.attrs["site_terms"] != "none"
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        remote = varnett.map_fields(scenario, stations, client=client, **options)
        remote_rupture = varnett.map_fields(
            rupture_scenario, sites, client=client, **rupture_options
        )
    assert remote.identical(local)
    assert remote_rupture.identical(local_rupture)


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (["--fmax-hz", "0.5"], "--fmax-hz sets the low band; give it with --band low or"),
        (["--band", "low", "--realizations", "2"], "--realizations applies to the stochastic"),
        (["--band", "low", "--fmax-hz", "30"], "fmax_hz = 30 Hz is above the records' Nyquist"),
        (["--band", "low", "--fmax-hz", "0.5"], None),
    ],
)
def test_map_command_chooses_the_band(tmp_path, capsys, options, message) -> None:
    varnett.write_scenario(short_scenario(), tmp_path / "s.toml")
    out = tmp_path / "f.nc"
    status, _, err = run_cli(
        capsys,
        "map",
        tmp_path / "s.toml",
        "--grid=-117.55,-117.45,35.65,35.75,6",
        "--out",
        out,
        "--quiet",
        *options,
    )
    if message is None:
        assert status == 0, err
        assert read_fields(out).attrs["band"] == "low"
    else:
        assert status == 1 and message in one_error_line(err)
        assert not out.exists()


#: The band options of a map and a run, short enough for quick tests of the low band.
BAND_OPTIONS = {
    "high": [],
    "low": ["--band", "low", "--fmax-hz", "0.5"],
    "broad": ["--band", "broad", "--fmax-hz", "0.5", "--crossover-hz", "0.25"],
}
#: Sites near the rupture of `rupture_folder`, one without a Vs30.
RUPTURE_SITES = "site_id,lon,lat,vs30\nA,-118.0,34.1,400\nB,-117.9,33.95,\nC,-118.1,34.05,900\n"


@pytest.fixture(scope="module")
def rupture_folder(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """An SRF file of a generated rupture (slip rates that are no raised cosines), settings of
    20 s records at 20 Hz and a sites file."""
    folder = tmp_path_factory.mktemp("rupture")
    made = make_rupture(
        5.5,
        latitude_deg=34.0,
        longitude_deg=-118.0,
        strike_deg=20.0,
        dip_deg=60.0,
        rake_deg=90.0,
        seed=7,
    )
    write_rupture_srf(folder / "q.srf", made)
    (folder / "settings.toml").write_text("[record]\nduration_s = 20.0\ndt = 0.05\n")
    (folder / "sites.csv").write_text(RUPTURE_SITES)
    return folder


def run_and_map(capsys, source, folder, out, options, *map_options):
    """The records of `run` and the fields of `map` of one source at the sites, files in out."""
    out.mkdir()
    status, _, err = run_cli(
        capsys,
        "run",
        *source,
        "--stations",
        folder / "sites.csv",
        *options,
        "--out",
        out / "r.npz",
        "--quiet",
    )
    assert status == 0, err
    status, _, err = run_cli(
        capsys,
        "map",
        *source,
        "--sites",
        folder / "sites.csv",
        *options,
        *map_options,
        "--measures",
        ",".join(MEASURES),
        "--out",
        out / "f.nc",
        "--quiet",
    )
    assert status == 0, err
    return varnett.Records.load(out / "r.npz"), read_fields(out / "f.nc")


@pytest.mark.parametrize("band", BAND_OPTIONS)
def test_maps_of_a_rupture_file_and_of_its_conversion_measure_the_runs_records(
    tmp_path, capsys, rupture_folder, band
) -> None:
    rupture = [
        "--rupture",
        rupture_folder / "q.srf",
        "--settings",
        rupture_folder / "settings.toml",
    ]
    status, out, err = run_cli(capsys, "convert", *rupture[1:], "--out", tmp_path / "c.toml")
    assert status == 0, err
    assert "slip-rate functions in c.slip_rates.npz" in out
    options = BAND_OPTIONS[band]
    direct, direct_fields = run_and_map(
        capsys, rupture, rupture_folder, tmp_path / "direct", options, "--no-site-terms"
    )
    converted, converted_fields = run_and_map(
        capsys,
        [tmp_path / "c.toml"],
        rupture_folder,
        tmp_path / "converted",
        options,
        "--no-site-terms",
    )
    assert converted.acceleration.tobytes() == direct.acceleration.tobytes()
    for name, values in fields_of(direct, 3).items():
        expected = np.ascontiguousarray(values).tobytes()
        assert direct_fields[name].values.tobytes() == expected, name
        assert converted_fields[name].values.tobytes() == expected, name
    if band != "high":  # the file's slip-rate functions, not the raised cosines, made them
        scenario, rupture = varnett.rupture_scenario(
            rupture_folder / "q.srf",
            settings=varnett.read_settings(rupture_folder / "settings.toml"),
        )
        cosines = varnett.simulate(
            scenario, direct.stations, band=band, fmax_hz=0.5, crossover_hz=0.25, workers=1
        )
        assert not np.array_equal(cosines.acceleration, direct.acceleration)
        for fields in (direct_fields, converted_fields):
            assert fields.attrs["low_band_source_time_functions"] == (
                f"the slip-rate functions of the rupture file's {len(rupture.points)} points"
            )


def test_site_terms_scale_the_sites_with_a_vs30_as_merge_does(tmp_path, capsys) -> None:
    scenario = short_scenario()
    (tmp_path / "sites.csv").write_text(
        "site_id,lon,lat,vs30\nA,-117.45,35.75,300\nB,-117.6,35.6,\nC,-117.5,35.9,1200\n"
    )
    sites = read_sites(tmp_path / "sites.csv")
    fields = varnett.map_fields(scenario, sites, measures=MEASURES, workers=1)
    records = varnett.simulate(scenario, sites.stations, workers=1)
    scaled = fields_of(records.select([0, 2]).with_site_terms(), 2)
    crust = fields_of(records.select([1]), 1)
    for name in scaled:
        assert fields[name].values[[0, 2]].tobytes() == scaled[name].tobytes(), name
        assert fields[name].values[[1]].tobytes() == crust[name].tobytes(), name
    reference = scenario.velocity_model.vs30_m_s
    assert fields.attrs["site_terms_reference_vs30_m_s"] == reference
    assert fields.attrs["site_terms"].startswith("BSSA14")
    # The same bits in any batches, threads and files.
    again = varnett.map_fields(
        scenario, sites, measures=MEASURES, workers=2, batch_size=1, out=tmp_path / "f.zarr"
    )
    assert again.identical(fields) and read_fields(tmp_path / "f.zarr").identical(fields)
    plain = varnett.map_fields(scenario, sites, measures=MEASURES, site_terms=False)
    assert (
        plain.attrs["site_terms"] == "none" and "site_terms_reference_vs30_m_s" not in plain.attrs
    )
    for name in scaled:
        assert plain[name].values[[1]].tobytes() == crust[name].tobytes(), name
        assert not np.array_equal(plain[name].values[[0, 2]], fields[name].values[[0, 2]])
    # The command applies them by default too.
    write_scenario(scenario, tmp_path / "s.toml")
    status, _, err = run_cli(
        capsys,
        "map",
        tmp_path / "s.toml",
        "--sites",
        tmp_path / "sites.csv",
        "--measures",
        ",".join(MEASURES),
        "--out",
        tmp_path / "f.nc",
        "--quiet",
    )
    assert status == 0, err
    written = read_fields(tmp_path / "f.nc")
    assert written.attrs["site_terms"] == fields.attrs["site_terms"]
    assert written["PGA"].values.tobytes() == fields["PGA"].values.tobytes()
    # Without a Vs30 column: none by default, refused when asked for.
    grid = maps.grid_sites(-117.55, -117.45, 35.65, 35.75, 6)
    assert varnett.map_fields(scenario, grid, measures=["PGA"]).attrs["site_terms"] == "none"
    with pytest.raises(ValueError, match="site terms need the sites' Vs30; the sites give none"):
        varnett.map_fields(scenario, grid, site_terms=True)
    status, _, err = run_cli(
        capsys,
        "map",
        tmp_path / "s.toml",
        "--grid=-117.55,-117.45,35.65,35.75,6",
        "--site-terms",
        "--out",
        tmp_path / "g.nc",
    )
    assert status == 1 and "--site-terms scales to each site's Vs30, which a grid has not" in (
        one_error_line(err)
    )
    assert not (tmp_path / "g.nc").exists()


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ([], "give either a SCENARIO file or --rupture FILE"),
        (["s.toml", "--rupture", "q.srf"], "give either a SCENARIO file or --rupture FILE"),
        (["s.toml", "--crust", "c.txt"], "--crust and --settings go with --rupture"),
    ],
)
def test_map_command_takes_a_scenario_or_a_rupture(tmp_path, capsys, arguments, message) -> None:
    status, _, err = run_cli(
        capsys, "map", *arguments, "--grid=-118,-117.9,34,34.1,5", "--out", tmp_path / "f.nc"
    )
    assert status == 2 and message in err
