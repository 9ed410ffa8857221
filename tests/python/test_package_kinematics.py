"""Rupture models from a magnitude: the published scaling relations, the moment, the hypocentre,
reproducibility, the slip-rate functions, refused settings, and a low-frequency run."""

from __future__ import annotations

import dataclasses
import math

import numpy as np
import pytest
import varnett
from package_helpers import run_cli
from varnett import lowfreq, validation
from varnett.errors import InputError
from varnett.io.srf import read_srf, read_srf_recipe, recipe_line, write_rupture_srf
from varnett.kinematics import make_rupture, moment_dyn_cm, regularized_yoffe
from varnett.measures.distances import fault_distances
from varnett.rupture import event_hypocentre
from varnett.scenario import DEFAULT_CRUST, DEFAULT_SETTINGS

EVENT = {"latitude_deg": 34.0, "longitude_deg": -118.0, "strike_deg": 20.0}


def rupture(mw=6.5, dip=40.0, rake=90.0, seed=7, **overrides):
    return make_rupture(mw, dip_deg=dip, rake_deg=rake, seed=seed, **EVENT, **overrides)


@pytest.mark.parametrize(
    "mw, dip, rake, area_constant, log_width, top_km",
    [
        # Leonard (2010) area, Wells & Coppersmith (1994) width, Chiou & Youngs (2014) top.
        (5.5, 90.0, 0.0, 3.99, -0.76 + 0.27 * 5.5, (2.673 - 1.136 * 0.53) ** 2),
        (6.5, 40.0, 90.0, 4.00, -1.61 + 0.41 * 6.5, (2.704 - 1.226 * 0.651) ** 2),
        (6.2, 50.0, -90.0, 4.00, -1.14 + 0.35 * 6.2, (2.704 - 1.226 * 0.351) ** 2),
        (7.0, 90.0, 180.0, 3.99, -0.76 + 0.27 * 7.0, (2.673 - 1.136 * 2.03) ** 2),
    ],
)
def test_dimensions_and_moment_follow_the_scaling_relations(
    mw, dip, rake, area_constant, log_width, top_km
):
    segment = rupture(mw, dip, rake).segments[0]
    rows, columns = segment.slip.shape
    length, width = columns * segment.subfault_length_km, rows * segment.subfault_width_km
    assert length * width == pytest.approx(10 ** (mw - area_constant), rel=1e-9)
    assert width == pytest.approx(10**log_width, rel=1e-9)
    assert segment.top_depth_km == pytest.approx(top_km, rel=1e-9)
    assert 1.0 <= min(segment.subfault_length_km, segment.subfault_width_km)
    assert max(segment.subfault_length_km, segment.subfault_width_km) < 2.0
    scenario = DEFAULT_SETTINGS.scenario([segment], DEFAULT_CRUST)
    assert lowfreq.point_sources(scenario, 1.0).moment_dyn_cm == pytest.approx(
        moment_dyn_cm(mw), rel=1e-6
    )


def test_a_wide_fault_is_cut_at_the_seismogenic_depth_and_keeps_its_area():
    segment = rupture(7.5, 30.0, 90.0, seismogenic_depth_km=15.0).segments[0]
    rows, columns = segment.slip.shape
    bottom = segment.top_depth_km + rows * segment.subfault_width_km * math.sin(math.radians(30))
    assert bottom == pytest.approx(15.0)
    area = columns * segment.subfault_length_km * rows * segment.subfault_width_km
    assert area == pytest.approx(10 ** (7.5 - 4.0))


def test_the_hypocentre_lies_under_the_epicentre_and_the_front_starts_there():
    made = rupture()
    segment = made.segments[0]
    _, (lat, lon, depth) = event_hypocentre(made.segments)
    assert (lat, lon) == pytest.approx((EVENT["latitude_deg"], EVENT["longitude_deg"]), abs=1e-9)
    assert depth == pytest.approx(made.hypocentre[2])
    column = int(segment.hypocentre_along_strike_km // segment.subfault_length_km)
    row = int(segment.hypocentre_down_dip_km // segment.subfault_width_km)
    times = segment.rupture_time_s
    assert times[row, column] < 1.0 < times.max()
    assert (times >= 0).all()


def test_the_same_seed_gives_the_same_rupture_and_another_seed_another():
    a, b, c = rupture(seed=3), rupture(seed=3), rupture(seed=4)
    for name in ("slip", "rise_time_s", "rupture_time_s"):
        assert np.array_equal(getattr(a.segments[0], name), getattr(b.segments[0], name))
    assert np.array_equal(a.points.rate_values[0], b.points.rate_values[0])
    assert not np.array_equal(a.segments[0].slip, c.segments[0].slip)


def test_slip_rates_carry_each_subfaults_slip_over_its_rise_time():
    made = rupture(6.0, 90.0, 0.0)
    points, segment = made.points, made.segments[0]
    slip = segment.slip.ravel()
    rise = segment.rise_time_s.ravel()
    for k in range(0, len(points), 7):
        rate = points.rate(k, 1).astype(np.float64)
        assert rate.sum() * points.dt_s[k] == pytest.approx(slip[k], rel=1e-5)
        assert rate.size * points.dt_s[k] <= rise[k] + 2 * points.dt_s[k]
    assert np.array_equal(points.onset_s, segment.rupture_time_s.ravel().astype(np.float64))


def test_the_regularized_yoffe_function_rises_fast_and_lasts_its_rise_time():
    rate = regularized_yoffe(2.0, 0.1, 0.001)
    assert rate.sum() * 0.001 == pytest.approx(1.0)
    assert rate.size * 0.001 == pytest.approx(2.0, abs=0.003)
    assert 0.15 < rate.argmax() * 0.001 < 0.35  # near 1.3 tau_S (Tinti et al. 2005)
    assert rate[-1] < 0.01 * rate.max()


@pytest.mark.parametrize(
    "overrides, message",
    [
        ({"lenght_km": 20.0}, "no setting 'lenght_km'"),
        ({"slip_cv": -1.0}, "slip_cv = -1.0 must be positive"),
        ({"hypocentre_down_dip": 1.5}, "hypocentre_down_dip = 1.5 must lie in [0, 1]"),
        ({"rise_time_s": float("nan")}, "rise_time_s = nan is not a finite number"),
        ({"top_depth_km": 25.0}, "at or below the seismogenic depth"),
    ],
)
def test_settings_out_of_range_are_refused_by_name(overrides, message):
    with pytest.raises(InputError, match=message.replace("[", r"\[").replace("]", r"\]")):
        rupture(**overrides)


def test_overrides_replace_the_relations():
    segment = rupture(length_km=30.0, width_km=12.0, hypocentre_along_strike=0.25).segments[0]
    rows, columns = segment.slip.shape
    assert (columns * segment.subfault_length_km, rows * segment.subfault_width_km) == (
        pytest.approx(30.0),
        pytest.approx(12.0),
    )
    assert segment.hypocentre_along_strike_km == pytest.approx(7.5)


@pytest.mark.parametrize("mw", [4.0, 9.0, float("nan")])
def test_magnitudes_beyond_the_relations_are_refused(mw):
    with pytest.raises(InputError, match="mw"):
        rupture(mw)


def test_low_frequencies_run_from_the_generated_slip_rates():
    made = rupture(5.5, 90.0, 0.0, seed=1)
    scenario = DEFAULT_SETTINGS.scenario(made.segments, made.crust)
    scenario = varnett.Scenario(
        **{
            **{f: getattr(scenario, f) for f in scenario.__dataclass_fields__},
            "record": varnett.RecordSettings(duration_s=30.0, dt=0.05),
        }
    )
    stations = varnett.Stations(
        name=("A", "B"), latitude_deg=[34.1, 33.9], longitude_deg=[-118.0, -117.9]
    )
    records = varnett.simulate_lowfreq(
        scenario, stations, fmax_hz=0.5, slip_rates=made.points, progress=False
    )
    assert np.isfinite(records.acceleration).all() and np.abs(records.acceleration).max() > 0


def test_realisations_on_shared_tables_equal_runs_on_their_own():
    # The low band's tables depend on the fault's geometry only: a second realisation summed on
    # the first one's tables gives the records of a run of its own, bit for bit.
    first, second = rupture(5.5, 90.0, 0.0, seed=1), rupture(5.5, 90.0, 0.0, seed=2)
    record = varnett.RecordSettings(duration_s=20.0, dt=0.05)

    def scenario(made):
        base = DEFAULT_SETTINGS.scenario(made.segments, made.crust)
        return dataclasses.replace(base, record=record)

    stations = varnett.Stations(name=("A",), latitude_deg=[34.05], longitude_deg=[-117.95])
    run = lowfreq.LowFrequencyRun(scenario(first), 0.5, 30.0, slip_rates=first.points)
    shared = run.sharing_tables(scenario(second), second.points)
    own = lowfreq.LowFrequencyRun(scenario(second), 0.5, 30.0, slip_rates=second.points)
    assert np.array_equal(shared.records(stations), own.records(stations))
    other = rupture(5.6, 90.0, 0.0, seed=2)
    with pytest.raises(ValueError, match="differ from those the tables were computed for"):
        run.sharing_tables(scenario(other), other.points)


@pytest.mark.parametrize("mechanism", ["strike-slip", "reverse"])
def test_validation_stations_lie_on_their_rings(mechanism):
    case = validation.Case(6.2, mechanism, "default")
    scenario = DEFAULT_SETTINGS.scenario(case.rupture(0).segments, DEFAULT_CRUST)
    stations = validation.stations_around(scenario)
    rjb = fault_distances(scenario, stations.latitude_deg, stations.longitude_deg).rjb_km
    for target in validation.RING_RJB_KM:
        ring = np.array([n.startswith(f"J{target:g}-") for n in stations.name])
        assert ring.sum() == validation.RING_STATIONS
        assert rjb[ring] == pytest.approx(target, abs=1e-3)  # station coordinates are float32
    profile = np.array([n.startswith("P") for n in stations.name])
    assert rjb[profile] == pytest.approx(validation.PROFILE_KM, abs=0.6)


def test_an_srf_file_of_a_generated_rupture_reads_back_its_slip_and_slip_rates(tmp_path):
    made = rupture(5.8, 60.0, 30.0, seed=5)
    path = tmp_path / "quake.srf"
    write_rupture_srf(path, made, comments=[recipe_line({"mw": 5.8, "seed": 5})])
    back = read_srf(path, made.crust)
    assert back.segments[0].slip.shape == made.segments[0].slip.shape
    assert np.allclose(back.segments[0].slip, made.segments[0].slip, rtol=1e-5)
    assert np.allclose(back.segments[0].rupture_time_s, made.segments[0].rupture_time_s)
    assert np.array_equal(back.points.rate_values[0], made.points.rate_values[0])
    assert back.magnitude == pytest.approx(5.8, abs=1e-6)
    assert read_srf_recipe(path) == {"mw": 5.8, "seed": 5}
    scenario, _ = varnett.rupture_scenario(made)
    from_file, _ = varnett.rupture_scenario(path, crust=made.crust)
    assert scenario.moment_magnitude() == pytest.approx(from_file.moment_magnitude(), abs=1e-6)


def test_command_line_makes_a_rupture_and_runs_its_realisations(tmp_path, capsys):
    srf, stations = tmp_path / "quake.srf", tmp_path / "st.csv"
    varnett.write_stations(
        varnett.Stations(
            name=("A", "B"), latitude_deg=[34.1, 33.9], longitude_deg=[-118.0, -117.9]
        ),
        stations,
    )
    event = ["--mw", "5.5", "--strike", "0", "--dip", "90", "--rake", "0"]
    status, out, err = run_cli(
        capsys,
        "rupture",
        *event,
        "--lat",
        "34",
        "--lon",
        "-118",
        "--seed",
        "3",
        "--set",
        "rise_time_s=0.8",
        "--out",
        srf,
    )
    assert status == 0, err
    assert out.startswith(f"wrote {srf}: Mw 5.50, ") and "seed 3" in out
    assert read_srf_recipe(srf)["rise_time_s"] == 0.8
    settings = tmp_path / "settings.toml"
    settings.write_text("[record]\nduration_s = 20.0\ndt = 0.05\n")
    out_npz = tmp_path / "r.npz"
    status, out, err = run_cli(
        capsys,
        "run",
        "--rupture",
        srf,
        "--settings",
        settings,
        "--stations",
        stations,
        "--rupture-realizations",
        "2",
        "--band",
        "low",
        "--fmax-hz",
        "0.5",
        "--out",
        out_npz,
        "--quiet",
    )
    assert status == 0, err
    records = varnett.Records.load(out_npz)
    assert records.stations.name == ("A#0", "A#1", "B#0", "B#1")
    # Realisation 1 is the rupture of seed 4, run alone.
    second = make_rupture(
        5.5,
        latitude_deg=34,
        longitude_deg=-118,
        strike_deg=0,
        dip_deg=90,
        rake_deg=0,
        seed=4,
        rise_time_s=0.8,
    )
    scenario, _ = varnett.rupture_scenario(second, settings=varnett.read_settings(settings))
    alone = varnett.simulate(
        scenario, records.stations[[1, 3]], band="low", fmax_hz=0.5, slip_rates=second.points
    )
    assert np.array_equal(records.acceleration[:, [1, 3]], alone.acceleration)


def test_realisations_need_a_file_that_records_its_recipe(tmp_path, capsys):
    srf = tmp_path / "plain.srf"
    write_rupture_srf(srf, rupture(5.5, 90.0, 0.0))
    stations = tmp_path / "st.csv"
    varnett.write_stations(
        varnett.Stations(name=("A",), latitude_deg=[34.1], longitude_deg=[-118]), stations
    )
    status, _, err = run_cli(
        capsys,
        "run",
        "--rupture",
        srf,
        "--stations",
        stations,
        "--rupture-realizations",
        "2",
        "--out",
        tmp_path / "r.npz",
    )
    assert status == 1
    assert "needs a rupture file written by varnett rupture" in err
