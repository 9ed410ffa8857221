"""Low-frequency records of the varnett package: point sources of the subfaults, the moment they
carry, the summation of one subfault against its point source, threads, and refused input."""

from __future__ import annotations

import dataclasses
import gc
import math

import numpy as np
import pytest
import varnett
from package_helpers import inputs, one_error_line, replace_segment, run_cli, small_scenario
from varnett import (
    Records,
    RecordSettings,
    Stations,
    VelocityModel,
    demo,
    lowfreq,
    simulate_lowfreq,
)
from varnett import _lowfreq as module
from varnett.measures.distances import km_per_degree, subfault_centres

#: Agreement of float32 records computed along two routes, relative to their peak.
FLOAT32_AGREEMENT = 1e-6


def quick_scenario(**segment_changes: object):
    """The small scenario with 20 s records at 20 Hz, as quick as low frequencies get."""
    scenario = dataclasses.replace(
        small_scenario(), record=RecordSettings(duration_s=20.0, dt=0.05)
    )
    return replace_segment(scenario, **segment_changes) if segment_changes else scenario


def stations_near(scenario, offsets_km) -> Stations:
    segment = scenario.segments[0]
    east_km, north_km = km_per_degree(segment.latitude_deg)
    return Stations(
        name=tuple(f"S{k}" for k in range(len(offsets_km))),
        latitude_deg=[segment.latitude_deg + n / north_km for n, _ in offsets_km],
        longitude_deg=[segment.longitude_deg + e / east_km for _, e in offsets_km],
    )


def test_point_sources_carry_the_moment_of_the_high_frequency_engine():
    scenario = quick_scenario()
    sources = lowfreq.point_sources(scenario, fmax_hz=0.5)
    assert math.isclose(sources.moment_dyn_cm, scenario.seismic_moment_dyn_cm(), rel_tol=1e-9)


def test_onsets_interpolate_rupture_times_as_scipy_does_past_the_edges_too():
    from scipy.interpolate import RegularGridInterpolator

    rng = np.random.default_rng(5)
    for shape in [(2, 2), (3, 7), (6, 4)]:
        down = np.cumsum(rng.uniform(0.5, 2.0, shape[0]))
        along = np.cumsum(rng.uniform(0.5, 2.0, shape[1]))
        times = rng.uniform(0.0, 10.0, shape)
        x = rng.uniform(down[0] - 2.0, down[-1] + 2.0, 500)
        y = rng.uniform(along[0] - 2.0, along[-1] + 2.0, 500)
        expected = RegularGridInterpolator(
            (down, along), times, bounds_error=False, fill_value=None
        )(np.column_stack((x, y)))
        np.testing.assert_allclose(
            lowfreq._bilinear(down, along, times, x, y), expected, rtol=0, atol=1e-12
        )


@pytest.mark.parametrize(
    ("fmax_hz", "cells_per_row"),
    [
        # 2 km subfaults dipping 60 degrees from 1 km: row 1 (1 to 2.7 km deep) sees the
        # 2.6 km/s layer from 1 km down, with what lies below it within a quarter wavelength
        # (3.2 km/s at 0.2 Hz, 2.8 km/s at 0.5 Hz, 2.6 km/s at 1 Hz); rows 2 to 4 lie in the
        # 3.5 km/s layer. An eighth of the wavelength, vs / fmax / 8, fits into 2 km
        # ceil(2 / that) times along strike and down dip.
        (0.2, [1, 1, 1, 1]),  # 2.01 km and 2.19 km: no division
        (0.5, [9, 9, 9, 9]),  # 0.70 km and 0.88 km: 3 x 3
        (1.0, [49, 25, 25, 25]),  # 0.33 km: 7 x 7; 0.44 km: 5 x 5
    ],
)
def test_subfaults_are_divided_below_an_eighth_of_the_shortest_wavelength(fmax_hz, cells_per_row):
    scenario = quick_scenario()
    sources = lowfreq.point_sources(scenario, fmax_hz=fmax_hz)
    counts = [
        int(np.sum((sources.subfault[:, 1] == row) & (sources.subfault[:, 2] == 0)))
        for row in range(4)
    ]
    assert counts == cells_per_row
    assert len(sources) == 6 * sum(cells_per_row)


def test_a_thin_soft_surface_layer_does_not_multiply_the_point_sources():
    # 10 m of 0.3 km/s soil over the 2 km surface layer: at 1 Hz the soil is a thirtieth of its
    # quarter wavelength and the subfaults are divided as without it (they were divided by a
    # sixth of the soil's wavelength, 50 m, before: 1,600 cells for a 2 km subfault).
    scenario = quick_scenario()
    soil = VelocityModel.from_layers(
        [(0.01, 0.6, 0.3, 1.8, 50.0, 25.0), *scenario.velocity_model.layers],
        vs_moho_km_s=scenario.velocity_model.vs_moho_km_s,
    )
    with_soil = dataclasses.replace(scenario, velocity_model=soil)
    assert len(lowfreq.point_sources(with_soil, fmax_hz=1.0)) == len(
        lowfreq.point_sources(scenario, fmax_hz=1.0)
    )


def test_one_subfault_sums_to_its_point_source():
    scenario = quick_scenario(
        slip=np.array([[80.0]]),
        rise_time_s=np.array([[1.2]]),
        rupture_time_s=np.array([[0.7]]),
        stress_drop_bars=np.array([[50.0]]),
        hypocentre_along_strike_km=1.0,
        hypocentre_down_dip_km=1.0,
    )
    stations = stations_near(scenario, [(4.0, 3.0), (-9.0, 2.0)])
    records = simulate_lowfreq(scenario, stations, fmax_hz=0.2, workers=1)
    segment = scenario.segments[0]
    # The subfault's centre: 1 km down dip of the top edge's middle, and its moment.
    dip, strike = math.radians(segment.dip_deg), math.radians(segment.strike_deg)
    depth = segment.top_depth_km + 1.0 * math.sin(dip)
    north = -1.0 * math.cos(dip) * math.sin(strike)
    east = 1.0 * math.cos(dip) * math.cos(strike)
    rigidity = 2.4 * 2.6**2  # the top layer holds the centre
    moment = 80.0 * rigidity * 4.0 * 1e20
    tensor = lowfreq.double_couple(segment.strike_deg, segment.dip_deg, segment.rake_deg)
    east_km, north_km = km_per_degree(segment.latitude_deg)
    station_north = (stations.latitude_deg.astype(np.float64) - segment.latitude_deg) * north_km
    station_east = (stations.longitude_deg.astype(np.float64) - segment.longitude_deg) * east_km
    farthest = float(np.hypot(station_north - north, station_east - east).max())
    tables = module.build_tables(
        lowfreq.crust_layers(scenario),
        [depth],
        max_distance_km=farthest,
        n_time=400,
        dt_s=float(np.float32(0.05)),
        fmax_hz=0.2,
    )
    expected = module.synthesize(
        tables,
        depth_index=[0],
        north_km=[north],
        east_km=[east],
        moment=(tensor * moment)[None, :],
        onset_s=[0.7],
        rise_time_s=[1.2],
        station_north_km=station_north,
        station_east_km=station_east,
    )
    peak = np.abs(expected).max()
    assert peak > 0
    np.testing.assert_allclose(
        records.acceleration, expected, rtol=0, atol=FLOAT32_AGREEMENT * peak
    )


def test_records_do_not_depend_on_threads_and_sit_on_the_time_axis():
    scenario = quick_scenario()
    stations = stations_near(scenario, [(3.0, -2.0), (12.0, 5.0), (0.0, 15.0)])
    one = simulate_lowfreq(scenario, stations, fmax_hz=0.5, workers=1)
    two = simulate_lowfreq(scenario, stations, fmax_hz=0.5, workers=2)
    np.testing.assert_array_equal(one.acceleration, two.acceleration)
    assert one.acceleration.dtype == np.float32
    assert one.acceleration.shape == (3, 3, 400)
    assert one.dt_s == float(np.float32(0.05))
    assert np.isfinite(one.acceleration).all() and np.abs(one.acceleration).max() > 0


@pytest.mark.parametrize(
    ("fmax_hz", "text"),
    [
        (0.0, "fmax_hz = 0.0 must be a positive number of hertz"),
        (-1.0, "fmax_hz = -1.0 must be a positive number of hertz"),
        (12.0, "fmax_hz = 12 Hz is above the records' Nyquist frequency 10 Hz"),
        (6.0, "fmax_hz = 6 Hz is above the 5 Hz the flat-layered crust is used for"),
    ],
)
def test_frequencies_beyond_the_method_are_refused_before_any_work(fmax_hz, text, monkeypatch):
    def no_work(*args, **kwargs):
        raise AssertionError("tables built for refused input")

    monkeypatch.setattr(lowfreq, "build_tables", no_work)
    scenario = quick_scenario()
    with pytest.raises(ValueError, match=text.replace("(", r"\(").replace(")", r"\)")):
        simulate_lowfreq(scenario, stations_near(scenario, [(1.0, 1.0)]), fmax_hz=fmax_hz)


def test_far_stations_and_missing_rise_times_are_warned_about(monkeypatch):
    def stop(*args, **kwargs):
        raise RuntimeError("tables reached")

    monkeypatch.setattr(lowfreq, "build_tables", stop)
    rise = np.full((4, 6), 0.8)
    rise[1, 2] = 0.0
    scenario = quick_scenario(rise_time_s=rise)
    sources = lowfreq.point_sources(scenario, fmax_hz=0.2)
    given = (sources.subfault[:, 1] == 1) & (sources.subfault[:, 2] == 2)
    assert set(sources.rise_time_s[given]) == {lowfreq.minimum_rise_time_s(0.2)} == {2.5}
    far = stations_near(scenario, [(310.0, 0.0)])
    with (
        pytest.raises(RuntimeError, match="tables reached"),
        pytest.warns(UserWarning, match=r"S0 lie up to 31\d km from the fault, beyond the 300"),
        pytest.warns(UserWarning, match=r"rise time of 0 s \(first at row 2, column 3\).*2.5 s"),
    ):
        simulate_lowfreq(scenario, far, fmax_hz=0.2)


def test_dask_low_band_computes_the_tables_once_and_equals_the_local_run(monkeypatch):
    import varnett.dask

    scenario = quick_scenario()
    stations = stations_near(scenario, [(3.0, -2.0), (12.0, 5.0), (0.0, 15.0)])
    local = simulate_lowfreq(scenario, stations, fmax_hz=0.5, workers=2)
    built = []
    original = lowfreq.LowFrequencyRun.__init__

    def counting(self, *args, **kwargs):
        built.append(args[1:])
        original(self, *args, **kwargs)

    monkeypatch.setattr(lowfreq.LowFrequencyRun, "__init__", counting)
    lazy = varnett.dask.simulate(scenario, stations, batch_size=1, band="low", fmax_hz=0.5)
    assert lazy.chunks[1] == (1, 1, 1)
    computed = lazy.compute(scheduler="threads")
    assert len(built) == 1
    assert computed.tobytes() == local.acceleration.tobytes()


def test_command_line_runs_the_low_band(tmp_path, capsys):
    scenario = quick_scenario()
    stations = stations_near(scenario, [(3.0, -2.0), (12.0, 5.0)])
    scenario_file, station_file = inputs(tmp_path, scenario, stations)
    status, _, err = run_cli(
        capsys,
        "run",
        scenario_file,
        "--stations",
        station_file,
        "--out",
        tmp_path / "low.npz",
        "--band",
        "low",
        "--fmax-hz",
        "0.5",
        "--quiet",
    )
    assert status == 0, err
    saved = Records.load(tmp_path / "low.npz")
    expected = simulate_lowfreq(scenario, stations, fmax_hz=0.5)
    assert saved.acceleration.tobytes() == expected.acceleration.tobytes()


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (["--band", "low", "--fmax-hz", "12"], "fmax_hz = 12 Hz is above the records' Nyquist"),
        (["--fmax-hz", "0.5"], "--fmax-hz sets the low band; give it with --band low or"),
        (["--crossover-hz", "0.5"], "--crossover-hz sets where the bands meet; give it with"),
        (
            ["--band", "broad", "--crossover-hz", "0.8", "--fmax-hz", "0.5"],
            "crossover_hz = 0.8 Hz is above fmax_hz = 0.5 Hz, where the low-frequency records end",
        ),
        (["--band", "broad", "--crossover-hz", "-1"], "crossover_hz = -1.0 must be a positive"),
    ],
)
def test_command_line_refuses_a_band_it_cannot_run(tmp_path, capsys, options, message):
    scenario = quick_scenario()
    scenario_file, station_file = inputs(tmp_path, scenario, stations_near(scenario, [(3, -2)]))
    status, _, err = run_cli(
        capsys,
        "run",
        scenario_file,
        "--stations",
        station_file,
        "--out",
        tmp_path / "x.npz",
        *options,
    )
    assert status == 1
    assert message in one_error_line(err)
    assert not (tmp_path / "x.npz").exists()


class PointRates:
    """The points of a kinematic rupture file, as the SRF reader keeps them."""

    def __init__(self, segment, latitude, longitude, depth, area, onset, dt, rates):
        self.segment = np.asarray(segment, dtype=np.int32)
        self.latitude_deg = np.asarray(latitude, dtype=np.float64)
        self.longitude_deg = np.asarray(longitude, dtype=np.float64)
        self.depth_km = np.asarray(depth, dtype=np.float64)
        self.area_cm2 = np.asarray(area, dtype=np.float64)
        self.onset_s = np.asarray(onset, dtype=np.float64)
        self.dt_s = np.asarray(dt, dtype=np.float64)
        self.rates = rates

    def __len__(self) -> int:
        return len(self.segment)

    def rate(self, point: int, component: int = 1) -> np.ndarray:
        return self.rates[point] if component == 1 else np.zeros(0, np.float32)


def subfault_centre(segment, row, column):
    """Latitude, longitude and depth of a subfault's centre."""
    from varnett.measures.distances import subfault_centres

    lat, lon, depth = subfault_centres(segment)
    return float(lat[row, column]), float(lon[row, column]), float(depth[row, column])


def test_sampled_slip_rates_of_a_subfault_replace_its_raised_cosine():
    rise, onset, dt = 1.2, 0.7, 0.005
    one = {
        "slip": np.array([[80.0]]),
        "rise_time_s": np.array([[rise]]),
        "rupture_time_s": np.array([[onset]]),
        "stress_drop_bars": np.array([[50.0]]),
        "hypocentre_along_strike_km": 1.0,
        "hypocentre_down_dip_km": 1.0,
    }
    scenario = quick_scenario(**one)
    t = np.arange(int(rise / dt) + 1) * dt
    cosine = (80.0 * (1.0 - np.cos(2.0 * np.pi * t / rise)) / rise).astype(np.float32)
    lat, lon, depth = subfault_centre(scenario.segments[0], 0, 0)
    points = PointRates([0], [lat], [lon], [depth], [4e10], [onset], [dt], [cosine])
    stations = stations_near(scenario, [(4.0, 3.0), (-9.0, 2.0)])
    sampled = simulate_lowfreq(scenario, stations, fmax_hz=0.5, slip_rates=points)
    analytic = simulate_lowfreq(scenario, stations, fmax_hz=0.5)
    peak = np.abs(analytic.acceleration).max()
    # The trapezoid transform of the 5 ms samples against the closed form: (2 pi f dt)^2 / 12.
    assert np.abs(sampled.acceleration - analytic.acceleration).max() < 1e-4 * peak


def test_points_are_gathered_by_subfault_from_their_earliest_onset():
    scenario = quick_scenario()
    segment = scenario.segments[0]
    places = [
        subfault_centre(segment, 1, 2),
        subfault_centre(segment, 1, 2),
        subfault_centre(segment, 3, 5),
    ]
    step = np.float32([0.0, 1.0, 1.0, 0.0])
    points = PointRates(
        [0, 0, 0],
        *zip(*places),
        area=[1e10, 3e10, 2e10],
        onset=[2.0, 2.5, 4.0],
        dt=[0.1, 0.05, 0.1],
        rates=[step, step, step],
    )
    functions, dt = lowfreq.subfault_rate_functions(scenario, points)
    assert dt == 0.05 and set(functions) == {(0, 1, 2), (0, 3, 5)}
    start, samples = functions[(0, 1, 2)]
    assert start == 2.0
    assert math.isclose(dt * (samples.sum() - 0.5 * (samples[0] + samples[-1])), 1.0)
    sources = lowfreq.point_sources(scenario, fmax_hz=0.2, slip_rates=points)
    given = sources.rate_index >= 0
    assert {tuple(s[1:]) for s in sources.subfault[given]} == {(1, 2), (3, 5)}
    assert set(sources.onset_s[given]) == {2.0, 4.0}
    assert (sources.rise_time_s[given] == 0).all() and (sources.rise_time_s[~given] > 0).all()


def test_broadband_records_merge_the_two_bands_and_say_so(tmp_path, capsys):
    scenario = quick_scenario()
    stations = stations_near(scenario, [(3.0, -2.0), (12.0, 5.0)])
    broad = varnett.simulate_broadband(scenario, stations, crossover_hz=0.25, workers=2)
    high = varnett.simulate(scenario, stations, workers=2)
    low = simulate_lowfreq(scenario, stations, fmax_hz=0.375, workers=2)  # 1.5 x the crossover
    expected = high.merge(low, crossover_hz=0.25)
    assert broad.acceleration.tobytes() == expected.acceleration.tobytes()
    assert broad.metadata["kind"] == "broadband"
    assert broad.metadata["crossover_hz"] == "0.25"
    assert broad.metadata["low_frequency"].endswith("up to 0.375 Hz")
    # A self-merge gives the records back.
    again = broad.merge(broad, crossover_hz=0.25)
    np.testing.assert_allclose(
        again.acceleration, broad.acceleration, rtol=0, atol=1e-5 * np.abs(broad.acceleration).max()
    )
    scenario_file, station_file = inputs(tmp_path, scenario, stations)
    status, _, err = run_cli(
        capsys,
        "run",
        scenario_file,
        "--stations",
        station_file,
        "--out",
        tmp_path / "broad.npz",
        "--band",
        "broad",
        "--crossover-hz",
        "0.25",
        "--quiet",
    )
    assert status == 0, err
    assert (
        Records.load(tmp_path / "broad.npz").acceleration.tobytes() == broad.acceleration.tobytes()
    )


@pytest.mark.parametrize("sampled", [False, True], ids=["rise times", "slip rates"])
def test_dask_broad_band_equals_the_local_broadband_run(sampled):
    import varnett.dask

    scenario = quick_scenario()
    stations = stations_near(scenario, [(3.0, -2.0), (12.0, 5.0), (0.0, 15.0)])
    rates = None
    if sampled:  # a boxcar of 2 s at the first subfault, unlike any raised cosine
        lat, lon, depth = subfault_centre(scenario.segments[0], 0, 0)
        box = np.full(41, 40.0, dtype=np.float32)
        rates = PointRates([0], [lat], [lon], [depth], [4e10], [0.5], [0.05], [box])
    local = varnett.simulate_broadband(
        scenario, stations, crossover_hz=0.25, workers=2, slip_rates=rates
    )
    lazy = varnett.dask.simulate(
        scenario, stations, batch_size=2, band="broad", crossover_hz=0.25, slip_rates=rates
    )
    assert lazy.compute(scheduler="threads").tobytes() == local.acceleration.tobytes()
    if sampled:
        plain = varnett.dask.simulate(scenario, stations, band="broad", crossover_hz=0.25)
        assert plain.compute(scheduler="threads").tobytes() != local.acceleration.tobytes()


def test_band_spectra_picture(tmp_path):
    pytest.importorskip("matplotlib")
    from varnett import plot

    scenario = quick_scenario()
    stations = stations_near(scenario, [(3.0, -2.0), (12.0, 5.0)])
    high = varnett.simulate(scenario, stations, workers=2)
    low = simulate_lowfreq(scenario, stations, fmax_hz=0.5, workers=2)
    broad = high.merge(low, crossover_hz=0.25)
    figure = plot.band_spectra(high, low, broad, 0.25)
    assert len(figure.axes) == 2
    assert [line.get_label() for line in figure.axes[0].get_lines()][:3] == [
        "high frequencies",
        "low frequencies",
        "broadband",
    ]


#: A two-layer crust and small tables for the module's own checks.
SMALL_CRUST = np.array([[2.0, 4.5, 2.6, 2.4, 200.0, 100.0], [0.0, 6.0, 3.5, 2.7, 400.0, 200.0]])
SMALL_TABLES = {"max_distance_km": 5.0, "n_time": 64, "dt_s": 0.1, "fmax_hz": 1.0}


def test_prepared_sources_sum_as_one_call_and_hold_their_tables():
    tables = module.build_tables(SMALL_CRUST, [2.5, 3.0], **SMALL_TABLES)
    source = {
        "depth_index": [0, 1],
        "north_km": [0.0, 0.4],
        "east_km": [0.0, -0.3],
        "moment": np.array([[1e20, 0, 0, -1e20, 0, 0], [0, 1e20, 0, 0, 0, 0]]),
        "onset_s": [0.0, 0.6],
        "rise_time_s": [1.0, 0.8],
    }
    north, east = [1.0, -2.0, 0.5], [1.0, 0.5, -3.0]
    whole = module.synthesize(tables, **source, station_north_km=north, station_east_km=east)
    prepared = module.prepare_sources(tables, **source)
    del tables
    gc.collect()
    parts = [
        module.sum_sources(prepared, station_north_km=[n], station_east_km=[e])
        for n, e in zip(north, east)
    ]
    np.testing.assert_array_equal(np.concatenate(parts, axis=1), whole)
    with pytest.raises(ValueError, match=r"station 0 is 9\.\d+ km from a source, beyond"):
        module.sum_sources(prepared, station_north_km=[9.0], station_east_km=[1.0])


def test_the_module_refuses_arrays_it_cannot_use():
    crust, common = SMALL_CRUST, SMALL_TABLES
    with pytest.raises(ValueError, match=r"crust must be an \(n, 6\) array"):
        module.build_tables(crust[:, :5], [3.0], **common)
    with pytest.raises(ValueError, match="source depths must be below the surface, got 0.0"):
        module.build_tables(crust, [0.0], **common)
    with pytest.raises(ValueError, match="0 < fmax_hz <= 1 / \\(2 dt_s\\)"):
        module.build_tables(crust, [3.0], **{**common, "fmax_hz": 6.0})
    tables = module.build_tables(crust, [3.0], **common)
    info = module.table_info(tables)
    assert info["depths_km"] == (3.0,) and info["max_distance_km"] >= 5.0
    source = {
        "depth_index": [0],
        "north_km": [0.0],
        "east_km": [0.0],
        "moment": np.eye(1, 6) * 1e20,
        "onset_s": [0.0],
        "rise_time_s": [1.0],
    }
    with pytest.raises(ValueError, match=r"station 0 is 9\.\d+ km from a source, beyond"):
        module.synthesize(tables, **source, station_north_km=[9.0], station_east_km=[1.0])
    with pytest.raises(ValueError, match="source 0 has depth row 1; the table has 1"):
        module.synthesize(
            tables, **{**source, "depth_index": [1]}, station_north_km=[1.0], station_east_km=[1.0]
        )
    with pytest.raises(ValueError, match="no positive rise time and no sampled rate function"):
        module.synthesize(
            tables,
            **{**source, "rise_time_s": [0.0]},
            station_north_km=[1.0],
            station_east_km=[1.0],
        )
    with pytest.raises(TypeError, match="synthesize\\(\\) missing 6 required keyword arguments"):
        module.synthesize(tables, station_north_km=[1.0], station_east_km=[1.0])
    with pytest.raises(ValueError, match="quantity must be 'acceleration', 'velocity' or"):
        module.synthesize(
            tables, **source, station_north_km=[1.0], station_east_km=[1.0], quantity="jerk"
        )


def test_an_srf_file_gives_its_slip_rates_to_the_low_band(tmp_path, capsys):
    from varnett import read_stations, write_srf, write_stations
    from varnett.io import rupture_scenario

    original = quick_scenario()
    write_srf(tmp_path / "quake.srf", original.segments, original.velocity_model)
    scenario, rupture = rupture_scenario(tmp_path / "quake.srf")
    sources = lowfreq.point_sources(scenario, fmax_hz=0.5, slip_rates=rupture.points)
    assert (sources.rate_index >= 0).all() and (sources.rise_time_s == 0).all()
    # One point per subfault, at its centre: the subfault's function starts at its onset.
    rows, columns = sources.subfault[:, 1], sources.subfault[:, 2]
    np.testing.assert_allclose(
        sources.onset_s, scenario.segments[0].rupture_time_s[rows, columns], atol=1e-6
    )
    stations = stations_near(scenario, [(3.0, -2.0)])
    write_stations(stations, tmp_path / "st.csv")
    status, _, err = run_cli(
        capsys,
        "run",
        "--rupture",
        tmp_path / "quake.srf",
        "--stations",
        tmp_path / "st.csv",
        "--out",
        tmp_path / "low.npz",
        "--band",
        "low",
        "--fmax-hz",
        "0.5",
        "--quiet",
    )
    assert status == 0, err
    expected = simulate_lowfreq(
        scenario, read_stations(tmp_path / "st.csv"), fmax_hz=0.5, slip_rates=rupture.points
    )
    saved = Records.load(tmp_path / "low.npz")
    assert saved.acceleration.tobytes() == expected.acceleration.tobytes()


@pytest.mark.parametrize("block", [1, 7, 1 << 18])
def test_farthest_distances_are_the_same_in_any_blocks(block, monkeypatch):
    scenario = quick_scenario()
    sources = lowfreq.point_sources(scenario, 0.5)
    rng = np.random.default_rng(3)
    north, east = rng.uniform(-60, 60, 23), rng.uniform(-60, 60, 23)
    expected = np.sqrt(
        (north[:, None] - sources.north_km) ** 2 + (east[:, None] - sources.east_km) ** 2
    ).max(axis=1)
    monkeypatch.setattr(lowfreq, "_DISTANCE_BLOCK", block)
    assert lowfreq._farthest(sources, north, east).tobytes() == expected.tobytes()


#: A crust with a soft surface layer (Qs 100), a source 10 km deep under it, stations 5 to 50 km
#: away at four azimuths, 80 s records at 20 Hz: the motion ends well before the records do.
BAND_CRUST = np.array(
    [
        [2.0, 4.0, 2.0, 2.3, 200.0, 100.0],
        [8.0, 5.5, 3.2, 2.6, 200.0, 100.0],
        [20.0, 6.3, 3.6, 2.8, 200.0, 100.0],
        [0.0, 7.8, 4.5, 3.3, 400.0, 200.0],
    ]
)
BAND_DT_S, BAND_SAMPLES = 0.05, 1600
BAND_MECHANISMS = {"strike-slip": (30.0, 90.0, 0.0), "reverse": (30.0, 45.0, 90.0)}


@pytest.fixture(scope="module")
def band_records():
    """Velocities (fmax, mechanism, onset) -> (3, station, time) of the source above."""
    azimuths = np.radians([0.0, 70.0, 160.0, 250.0])
    distances = np.array([5.0, 8.0, 12.0, 20.0, 35.0, 50.0])
    north = np.outer(distances, np.cos(azimuths)).ravel()
    east = np.outer(distances, np.sin(azimuths)).ravel()
    records = {}
    for fmax in (0.5, 1.0, 2.0, 4.0):
        tables = module.build_tables(
            BAND_CRUST,
            np.array([10.0]),
            max_distance_km=50.0,
            n_time=BAND_SAMPLES,
            dt_s=BAND_DT_S,
            fmax_hz=fmax,
            threads=2,
        )
        for name, mechanism in BAND_MECHANISMS.items():
            for onset in (0.0, 20.0):
                records[fmax, name, onset] = module.synthesize(
                    tables,
                    depth_index=np.array([0]),
                    north_km=np.zeros(1),
                    east_km=np.zeros(1),
                    moment=lowfreq.double_couple(*mechanism)[None, :] * 1e24,
                    onset_s=np.array([onset]),
                    rise_time_s=np.array([1.0]),
                    station_north_km=north,
                    station_east_km=east,
                    quantity="velocity",
                )
    return records


@pytest.mark.parametrize("mechanism", BAND_MECHANISMS)
@pytest.mark.parametrize("fmax_hz", [0.5, 1.0, 2.0])
def test_low_frequencies_do_not_depend_on_the_top_of_the_band(band_records, fmax_hz, mechanism):
    # Low-passed at fmax / 4 (4 poles, zero phase), a record changes by at most 1 % of its peak
    # when fmax doubles. The source starts 20 s into the records, so that neither the low-pass
    # nor the taper's response (up to 18 / fmax s before each arrival) reaches motion from before
    # their start. (The taper's response used to wrap around to the end of the records, with
    # changes up to 120 % at fmax 0.5.)
    from scipy.signal import butter, sosfiltfilt

    def low_passed(velocity):  # the motion is zero before and after the records
        padded = np.pad(velocity, ((0, 0), (0, 0), (BAND_SAMPLES, BAND_SAMPLES)))
        low_pass = butter(4, fmax_hz / 4, output="sos", fs=1 / BAND_DT_S)
        return sosfiltfilt(low_pass, padded, axis=-1, padtype=None)[..., BAND_SAMPLES:-BAND_SAMPLES]

    at_fmax = low_passed(band_records[fmax_hz, mechanism, 20.0])
    at_double = low_passed(band_records[2 * fmax_hz, mechanism, 20.0])
    peak = np.abs(at_double).max(axis=(0, 2))
    assert (np.abs(at_fmax - at_double).max(axis=(0, 2)) <= 0.01 * peak).all()


@pytest.mark.parametrize("mechanism", BAND_MECHANISMS)
@pytest.mark.parametrize("fmax_hz", [0.5, 1.0, 2.0, 4.0])
def test_records_end_quietly_once_the_motion_has_ended(band_records, fmax_hz, mechanism):
    # The last 10 % of every component stays below 1e-3 of its peak (it reached the whole peak
    # at fmax 0.5 and 0.6 of it at 1 Hz).
    velocity = band_records[fmax_hz, mechanism, 0.0]
    last = velocity[..., -BAND_SAMPLES // 10 :]
    assert (np.abs(last).max(axis=-1) < 1e-3 * np.abs(velocity).max(axis=-1)).all()


def test_tables_larger_than_the_memory_available_are_refused_before_any_work(monkeypatch):
    from varnett import _memory

    def no_tables(*args, **kwargs):
        raise AssertionError("the tables were computed")

    monkeypatch.setattr(lowfreq, "build_tables", no_tables)
    monkeypatch.setattr(_memory, "_limit_bytes", 2**20)
    scenario = quick_scenario()
    with pytest.raises(varnett.InputError, match=r"the low band's tables \(\d+ grid depths x"):
        simulate_lowfreq(scenario, stations_near(scenario, [(10.0, 0.0)]), fmax_hz=1.0)


def test_the_tables_memory_is_estimated_on_the_grid_of_depths(benchmark_run, monkeypatch):
    # The estimate counts the depths the tables compute, not every source depth: at 1 Hz the
    # demo's 22 source depths lie on 18 grid depths, and counting them all refused runs that fit.
    from varnett import _memory

    run, far, _ = benchmark_run
    asked = []
    monkeypatch.setattr(_memory, "require", lambda needed, *_: asked.append(needed))
    lowfreq._require_table_memory(run.scenario, run.tables.depths_km, far, 1.0)
    assert asked[0] == pytest.approx(run.tables.nbytes, rel=0.05)


@pytest.fixture(scope="module")
def benchmark_run():
    """The broadband benchmark's scenario (the demo's fault and crust) to 1 Hz at one station per
    distance from 2 to 100 km, each at its own azimuth: the run, its farthest distance and the
    stations' positions."""
    scenario = varnett.read_scenario(demo.SCENARIO)
    lat, lon, _ = subfault_centres(scenario.segments[0])
    lat0, lon0 = float(lat.mean()), float(lon.mean())
    east_per_deg, north_per_deg = km_per_degree(lat0)
    distances = np.geomspace(2.0, 100.0, 12)
    azimuths = np.radians(np.arange(12) * 30.0 + 15.0)
    stations = Stations(
        name=tuple(f"B{k:02d}" for k in range(12)),
        latitude_deg=lat0 + distances * np.cos(azimuths) / north_per_deg,
        longitude_deg=lon0 + distances * np.sin(azimuths) / east_per_deg,
    )
    stations, far = lowfreq.prepare(scenario, stations, 1.0)
    run = lowfreq.LowFrequencyRun(scenario, 1.0, far, workers=2)
    return run, far, lowfreq.station_frame(scenario, stations)


@pytest.mark.parametrize(
    ("reference", "tolerance"),
    [
        # Sums over wavenumbers and tables in float32 against double ones on the same grid of
        # depths: 2e-4, a fifth of the tables' interpolation error (measured: 1.7e-5 at 2 Hz on
        # the whole benchmark).
        ({"precision": "double"}, 2e-4),
        # Depths interpolated between grid depths against every source depth computed: within
        # the distance interpolation's own error (measured: 3.7e-4 here, 5.6e-4 for halving the
        # distance step).
        ({"depth_points_per_wavelength": 0.0}, 1e-3),
    ],
    ids=["single precision", "depths interpolated"],
)
def test_the_tables_economies_keep_the_records(benchmark_run, reference, tolerance):
    # Per station, the rms of the difference from the records of the reference tables stays
    # below `tolerance` times the reference records' rms. Far stations, whose sums cancel most,
    # and near ones, which see the sources' depths most, would show a loss first.
    run, far, origin = benchmark_run
    tables = lowfreq.GreenTables(
        lowfreq.crust_layers(run.scenario),
        run.tables.depths_km,
        far,
        run.n_time,
        run.dt_s,
        1.0,
        workers=2,
        **reference,
    )
    economical = run.tables.synthesize(run.sources, run.depth_index, origin, workers=2)
    exact = tables.synthesize(run.sources, run.depth_index, origin, workers=2)
    difference = np.sqrt(np.mean((economical - exact) ** 2, axis=(0, 2)))
    assert (difference <= tolerance * np.sqrt(np.mean(exact**2, axis=(0, 2)))).all()
