"""Intensity measures, distances, crust properties and realisations against known answers."""

from __future__ import annotations

import warnings

import numpy as np
import pytest
from package_helpers import replace_segment, small_scenario, some_stations
from scipy.integrate import quad
from varnett import Records, Segment, Stations, VelocityModel
from varnett.measures import amplitudes, distances, durations, gmm
from varnett.measures._kernels import rotated_response_peaks
from varnett.stations import realization_seed


def noise_pair(n: int = 3000, dt: float = 0.01, seed: int = 4) -> tuple[np.ndarray, np.ndarray]:
    """Two horizontals of enveloped noise, 30 s at 0.01 s."""
    rng = np.random.default_rng(seed)
    envelope = np.exp(-(((np.arange(n) * dt - 8.0) / 4.0) ** 2))
    return tuple(rng.standard_normal((2, n)) * envelope * 100.0)  # type: ignore[return-value]


# --- response spectra ------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("frequency", "period"),
    [(19.3, 0.02), (19.3, 0.03), (19.3, 0.05), (7.7, 0.05), (7.7, 0.1), (3.1, 0.2)],
)
def test_psa_of_a_harmonic_matches_the_steady_state_amplitude(
    frequency: float, period: float
) -> None:
    # a(t) = A sin(W t), raised and lowered over 4 s: the oscillator follows the steady state,
    # |x| = A / sqrt((w^2 - W^2)^2 + (2 z w W)^2), of the input the integration sees: the
    # harmonic sampled at dt / L and taken as linear between samples, whose fundamental is
    # A sinc^2(f dt / L). At 0.01 s the 19.3 Hz input has 5 samples per cycle and the 0.02 s
    # oscillator 2 per period: without resampling the peak is missed by 15 %.
    dt, amplitude = 0.01, 50.0
    t = np.arange(1600) * dt
    ramp = np.clip(np.minimum(t, t[-1] - t) / 4.0, 0.0, 1.0)
    a = amplitude * (0.5 - 0.5 * np.cos(np.pi * ramp)) * np.sin(2 * np.pi * frequency * t)
    w, big_w = 2 * np.pi / period, 2 * np.pi * frequency
    steady = w**2 * amplitude / np.sqrt((w**2 - big_w**2) ** 2 + (2 * 0.05 * w * big_w) ** 2)
    factor = amplitudes.resampling_factors([period], dt)[0]
    seen = np.sinc(frequency * dt / factor) ** 2
    assert amplitudes.psa(a, dt, [period])[0] == pytest.approx(steady * seen, rel=5e-4)
    if period == 0.02:
        assert amplitudes.psa(a, dt, [period], resample=False)[0] < 0.9 * steady


def test_compiled_recursions_and_rotations_equal_the_numpy_references() -> None:
    east, north = noise_pair()
    dt, periods = 0.01, np.array([0.1, 0.3, 1.0, 4.0])
    _, pe, pn = amplitudes.rotated_peaks(east, north, dt, periods, resample=False)
    scale = (2 * np.pi / periods) ** 2
    reference = amplitudes.reference_response_peaks(np.stack([east, north]), dt, periods, 0.05)
    assert pe == pytest.approx(reference[0] * scale, rel=1e-10)
    assert pn == pytest.approx(reference[1] * scale, rel=1e-10)
    assert amplitudes.psa(east, dt, periods, resample=False) == pytest.approx(pe, rel=1e-10)
    # Rotation alone (no oscillator) against brute force, bit for bit, including a linearly
    # polarised pair, where every sample survives the bound, and a silent one.
    for xe, xn in [(east, north), (2.0 * north, north), (np.zeros(50), np.zeros(50))]:
        angles, peak_e, peak_n = rotated_response_peaks(xe[None], xn[None], None, 180)
        np.testing.assert_array_equal(angles[0, 0], amplitudes.reference_rotated_peaks(xe, xn))
        assert (peak_e[0, 0], peak_n[0, 0]) == (np.abs(xe).max(), np.abs(xn).max())


def test_many_records_at_once_equal_one_at_a_time() -> None:
    # More records than one block of resampled copies; periods of every resampling factor.
    records = np.random.default_rng(8).standard_normal((2, 20, 700)) * 30.0
    periods = [0.0, 0.01, 0.03, 0.05, 0.2, 2.0]
    by_angle, pe, pn = amplitudes.rotated_peaks(records[0], records[1], 0.01, periods)
    together = amplitudes.psa(records, 0.01, periods)
    np.testing.assert_array_equal(together, np.stack([pe, pn]))
    for k in (0, 15, 16, 19):
        alone = amplitudes.rotated_peaks(records[0, k], records[1, k], 0.01, periods)
        np.testing.assert_allclose(by_angle[k], alone[0], rtol=1e-13)
        np.testing.assert_allclose(
            amplitudes.psa(records[:, k], 0.01, periods), together[:, k], rtol=1e-13
        )


def test_rotd_is_invariant_under_rotation_of_the_horizontals() -> None:
    east, north = noise_pair()
    periods = [0.0, 0.05, 0.2, 1.0, 3.0]
    by_angle, pe, pn = amplitudes.rotated_peaks(east, north, 0.01, periods)
    alpha = np.radians(37.0)
    # The pair seen from axes turned by 37 degrees: x'(theta) = x(theta + 37 degrees).
    turned_north = east * np.sin(alpha) + north * np.cos(alpha)
    turned_east = east * np.cos(alpha) - north * np.sin(alpha)
    turned, _, _ = amplitudes.rotated_peaks(turned_east, turned_north, 0.01, periods)
    np.testing.assert_allclose(turned, np.roll(by_angle, -37, axis=-1), rtol=1e-9)
    for percentile in (50.0, 100.0):
        np.testing.assert_allclose(
            amplitudes.rotd(turned_east, turned_north, 0.01, periods, percentile=percentile),
            amplitudes.rotd(east, north, 0.01, periods, percentile=percentile),
            rtol=1e-9,
        )
    rotd100 = by_angle.max(axis=-1)
    assert np.all(rotd100 >= pn) and np.all(rotd100 >= pe * (1 - 1e-12))
    assert np.all(np.median(by_angle, axis=-1) <= rotd100)
    assert amplitudes.geometric_mean(pe, pn) == pytest.approx(np.sqrt(pe * pn))


def test_resampling_factor_and_fourier_interpolation() -> None:
    assert [amplitudes.resampling_factor(t, 0.01) for t in (0.01, 0.03, 0.075, 0.1, 1.0)] == [
        10,
        4,
        2,
        1,
        1,
    ]
    # Together, the divisors of the largest factor: one interpolation serves every period.
    assert amplitudes.resampling_factors(
        [0.0, 0.01, 0.02, 0.03, 0.05, 0.075, 0.1, 1.0], 0.01
    ).tolist() == [0, 10, 5, 5, 2, 2, 1, 1]
    x = np.sin(2 * np.pi * 3.0 * np.arange(200) * 0.01)
    fine = amplitudes.fourier_interpolate(x, 4)
    np.testing.assert_allclose(fine[::4], x, atol=1e-12)
    np.testing.assert_allclose(fine, np.sin(2 * np.pi * 3.0 * np.arange(800) * 0.0025), atol=1e-9)


# --- Fourier spectra -------------------------------------------------------------------------


def test_konno_ohmachi_keeps_a_flat_spectrum_and_agrees_with_pykooh() -> None:
    pykooh = pytest.importorskip("pykooh")
    f = np.fft.rfftfreq(4000, 0.01)
    centres = amplitudes.log_frequencies(0.1, 50.0)
    flat = amplitudes.konno_ohmachi(f, np.full(f.size, 3.5), centres)
    assert np.all(np.isnan(flat) | (np.abs(flat - 3.5) < 1e-12))
    assert not np.isnan(flat[centres > 0.6]).any()  # NaN only where few lines are in the window
    rough = np.abs(np.random.default_rng(2).standard_normal(f.size)) * np.exp(-0.1 * f)
    smoothed = amplitudes.konno_ohmachi(f, rough, centres, bandwidth=188.5)
    reference = pykooh.smooth(centres, f, rough, 188.5)
    np.testing.assert_array_equal(np.isnan(smoothed), np.isnan(reference))
    np.testing.assert_allclose(smoothed, reference, rtol=2e-4)


def test_effective_amplitude_spectrum() -> None:
    east, north = noise_pair()
    f, fas_e = amplitudes.fourier_amplitude_spectrum(east, 0.01)
    assert fas_e == pytest.approx(0.01 * np.abs(np.fft.rfft(east)))
    _, raw = amplitudes.effective_amplitude_spectrum(east, east, 0.01, bandwidth=None)
    assert raw == pytest.approx(fas_e)
    centres, eas = amplitudes.effective_amplitude_spectrum(east, north, 0.01)
    assert f[1] <= centres[0] and 50.0 / 10**0.01 < centres[-1] <= 50.0
    assert np.diff(np.log10(centres)) == pytest.approx(np.full(centres.size - 1, 0.01))
    _, fas_n = amplitudes.fourier_amplitude_spectrum(north, 0.01)
    expected = amplitudes.konno_ohmachi(f, np.sqrt(0.5 * (fas_e**2 + fas_n**2)), centres)
    np.testing.assert_array_equal(eas, expected)


# --- energy and duration -----------------------------------------------------------------------


def exponential_case(tau: float, length: float) -> tuple[np.ndarray, dict[str, float]]:
    # a = A exp(-t / tau) on [0, T]: H(t) = (1 - exp(-2t/tau)) / (1 - exp(-2T/tau)).
    amplitude, dt = 200.0, 1e-3
    t = np.arange(round(length / dt) + 1) * dt
    total = 1.0 - np.exp(-2.0 * length / tau)

    def at(p: float) -> float:
        return -0.5 * tau * np.log(1.0 - p * total)

    return amplitude * np.exp(-t / tau), {
        "arias": np.pi / (2 * durations.G_CM_S2) * amplitude**2 * 0.5 * tau * total,
        "d5_75": at(0.75) - at(0.05),
        "d5_95": at(0.95) - at(0.05),
        "cav": amplitude * tau * (1.0 - np.exp(-length / tau)),
    }


def boxcar_case(start: float, stop: float) -> tuple[np.ndarray, dict[str, float]]:
    amplitude, dt = -30.0, 1e-3
    t = np.arange(round(20.0 / dt) + 1) * dt
    a = np.where((t >= start) & (t <= stop), amplitude, 0.0)
    width = stop - start
    return a, {
        "arias": np.pi / (2 * durations.G_CM_S2) * amplitude**2 * width,
        "d5_75": 0.70 * width,
        "d5_95": 0.90 * width,
        "cav": abs(amplitude) * width,
    }


@pytest.mark.parametrize(
    ("record", "expected"),
    [exponential_case(2.0, 15.0), exponential_case(0.5, 4.0), boxcar_case(3.0, 11.0)],
)
def test_arias_durations_and_cav_of_envelopes_in_closed_form(
    record: np.ndarray, expected: dict[str, float]
) -> None:
    dt = 1e-3
    found = {
        "arias": durations.arias_intensity(record, dt),
        "d5_75": durations.significant_duration(record, dt, 0.05, 0.75),
        "d5_95": durations.significant_duration(record, dt, 0.05, 0.95),
        "cav": durations.cav(record, dt),
    }
    for key, value in expected.items():
        assert found[key] == pytest.approx(value, rel=2e-4), key


def test_pgv_baseline_treatments() -> None:
    dt = 0.01
    t = np.arange(10000) * dt
    taper = np.clip(np.minimum(t, t[-1] - t) / 5.0, 0.0, 1.0)
    wave = 100.0 * taper * np.sin(2 * np.pi * t)  # velocity amplitude 100 / (2 pi) cm/s
    assert durations.pgv(np.full(101, 2.0), dt) == pytest.approx(2.0)  # from rest, no treatment
    assert durations.pgv(wave, dt) == pytest.approx(100.0 / (2 * np.pi), rel=0.01)
    offset = wave + 0.3  # a constant offset integrates to a drift of 30 cm/s over 100 s ...
    assert durations.pgv(offset, dt) > 40.0
    for causal in (True, False):  # ... which a 0.05 Hz high-pass removes
        peak = durations.pgv(offset, dt, highpass_hz=0.05, causal=causal)
        assert peak == pytest.approx(100.0 / (2 * np.pi), rel=0.1)
    with pytest.raises(ValueError, match="Nyquist frequency 50 Hz"):
        durations.pgv(wave, dt, highpass_hz=60.0)


# --- distances ------------------------------------------------------------------------------


def equator_segment() -> Segment:
    """A fault at the equator striking north, dipping 30 degrees east: 20 km x 10 km in 2 km
    subfaults, top edge at 2 km depth. At the equator the degree lengths are stationary, so
    kilometres east and north of the reference point are plain multiples of degrees."""
    rows, columns = 5, 10
    grid = np.ones((rows, columns))
    return Segment(
        longitude_deg=30.0,
        latitude_deg=0.0,
        strike_deg=0.0,
        dip_deg=30.0,
        rake_deg=90.0,
        top_depth_km=2.0,
        subfault_length_km=2.0,
        subfault_width_km=2.0,
        hypocentre_along_strike_km=10.0,
        hypocentre_down_dip_km=5.0,
        slip=grid * 100.0,
        rise_time_s=grid,
        rupture_time_s=grid,
        stress_drop_bars=grid * 50.0,
    )


_C, _S = np.cos(np.radians(30.0)), np.sin(np.radians(30.0))


@pytest.mark.parametrize(
    ("east", "north", "rrup", "rjb", "rx", "ry0"),
    [
        # footwall beside the fault: nearest point the top edge (0, 0, 2)
        (-5.0, 0.0, np.hypot(5.0, 2.0), 5.0, -5.0, 0.0),
        # hanging wall above the plane: the distance along the plane's normal
        (4.0, 3.0, 4.0 * _S + 2.0 * _C, 0.0, 4.0, 0.0),
        # hanging wall beyond the bottom edge at (10 cos 30, 7)
        (20.0, 0.0, np.hypot(20.0 - 10 * _C, 7.0), 20.0 - 10 * _C, 20.0, 0.0),
        # off the north end, over the plane's projection
        (3.0, 16.0, np.hypot(6.0, 3.0 * _S + 2.0 * _C), 6.0, 3.0, 6.0),
        # off the south end on the footwall side
        (-4.0, -13.0, np.sqrt(9.0 + 16.0 + 4.0), 5.0, -4.0, 3.0),
    ],
)
def test_distances_of_a_dipping_fault(
    east: float, north: float, rrup: float, rjb: float, rx: float, ry0: float
) -> None:
    scenario = small_scenario(segments=(equator_segment(),))
    east_km, north_km = distances.km_per_degree(0.0)
    found = distances.fault_distances(scenario, [north / north_km], [30.0 + east / east_km])
    for value, expected in zip(
        (found.rrup_km, found.rjb_km, found.rx_km, found.ry0_km), (rrup, rjb, rx, ry0)
    ):
        assert value[0] == pytest.approx(expected, abs=1e-4)
    shape = distances.rupture_shape(scenario)
    assert (shape.ztor_km, shape.width_km, shape.length_km) == (2.0, 10.0, 20.0)


_E2 = (1 / 298.257223563) * (2 - 1 / 298.257223563)
MERIDIAN_9_TO_10_KM = quad(
    lambda phi: 6378.137 * (1 - _E2) / (1 - _E2 * np.sin(phi) ** 2) ** 1.5,
    np.radians(9.0),
    np.radians(10.0),
)[0]


@pytest.mark.parametrize(
    ("start", "end", "distance_km", "azimuth_deg"),
    [
        # Vincenty's (1975) worked example, Flinders Peak to Buninyong
        ((-37.95103342, 144.42486789), (-37.65282114, 143.92649554), 54.972271, 306.8681583),
        # a degree along the equator: a pi / 180
        ((0.0, 30.0), (0.0, 31.0), 6378.137 * np.pi / 180, 90.0),
        # due south along a meridian: the integral of the meridional radius of curvature
        ((10.0, 20.0), (9.0, 20.0), MERIDIAN_9_TO_10_KM, 180.0),
        ((10.0, 20.0), (10.0, 20.0), 0.0, 0.0),
    ],
)
def test_geodesic_inverse(
    start: tuple[float, float], end: tuple[float, float], distance_km: float, azimuth_deg: float
) -> None:
    distance, azimuth = distances.geodesic_inverse(*start, *end)
    assert distance == pytest.approx(distance_km, abs=2e-4)
    assert azimuth == pytest.approx(azimuth_deg, abs=2e-6)


def test_records_report_rrup_and_rjb() -> None:
    records = Records(
        np.zeros((3, 3, 100), dtype=np.float32), 0.01, some_stations(3), scenario=small_scenario()
    )
    found = records.distances()
    assert np.all(found.rjb_km <= found.rrup_km)
    assert records.distance_km() == pytest.approx(found.rrup_km)
    head = records.summary().splitlines()[1].split()
    assert head[:5] == ["station", "Rrup", "km", "Rjb", "km"]
    bare = Records(records.acceleration, 0.01, records.stations)
    assert np.isnan(bare.distances().rjb_km).all()


# --- the crust ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("layers", "vs30", "z1", "z25"),
    [
        # 10 m at 200 m/s and 20 m of a 500 m/s layer in the top 30 m
        (
            [(0.01, 0.2), (0.05, 0.5), (1.0, 1.2), (2.0, 2.6), (0.0, 3.5)],
            30 / (0.05 + 0.04),
            0.06,
            1.06,
        ),
        # one thick layer; 2.5 km/s never reached
        ([(0.5, 0.8), (0.0, 2.0)], 800.0, 0.5, None),
        # the half-space right below 20 m
        ([(0.02, 0.3), (0.0, 1.0)], 30 / (20 / 300 + 10 / 1000), 0.02, None),
    ],
)
def test_crust_vs30_and_depths_to_velocity(
    layers: list[tuple[float, float]], vs30: float, z1: float, z25: float | None
) -> None:
    model = VelocityModel.from_layers(
        [(h, vs * 1.8, vs, 2.5, 100.0, 50.0) for h, vs in layers], vs_moho_km_s=4.0
    )
    assert model.vs30_m_s == pytest.approx(vs30, rel=1e-6)
    assert model.z1_0_km == pytest.approx(z1, rel=1e-6)
    assert model.z2_5_km == (None if z25 is None else pytest.approx(z25, rel=1e-6))


# --- realisations -----------------------------------------------------------------------------


def test_realization_seeds_are_stable_and_distinct() -> None:
    assert realization_seed(12345, 0) == 12345
    # Pinned: a change here changes every realisation of every user's runs.
    assert [realization_seed(12345, r) for r in (1, 2)] == [
        14239232301550509687,
        10002074170491910014,
    ]
    seeds = {realization_seed(s, r) for s in range(20) for r in range(20)}
    assert len(seeds) == 400
    stations = some_stations(2).with_realizations(3)
    assert stations.name == ("S00#0", "S00#1", "S00#2", "S01#0", "S01#1", "S01#2")
    assert stations.seed[3] == some_stations(2).seed[1]
    assert stations.latitude_deg[4] == some_stations(2).latitude_deg[1]
    with pytest.raises(ValueError, match="realizations must be a positive integer"):
        some_stations(2).with_realizations(0)


def test_intensity_csv_rows_and_columns() -> None:
    east, north = noise_pair(600)
    acceleration = np.stack([east, north, 0.5 * east])[:, None, :].astype(np.float32)
    records = Records(acceleration, 0.01, some_stations(1), scenario=small_scenario())
    text = records.intensity_csv([0.1, 1.0], measures=["rotd50", "pga", "psa", "d5_95"])
    head, *rows = [line.split(",") for line in text.splitlines()]
    assert head == [
        "station",
        "component",
        "latitude_deg",
        "longitude_deg",
        "rrup_km",
        "rjb_km",
        "rx_km",
        "ry0_km",
        "pga_cm_s2",
        "psa_0.1s_cm_s2",
        "psa_1s_cm_s2",
        "d5_95_s",
    ]
    assert [r[1] for r in rows] == ["090", "000", "vertical", "rotd50"]
    rotd = records.rotd([0.0, 0.1, 1.0])[0]
    assert [float(v) for v in rows[3][8:11]] == pytest.approx(rotd, rel=1e-5)
    assert rows[3][11] == ""
    duration = records.significant_duration(0.05, 0.95)[0, 0]
    assert float(rows[0][11]) == pytest.approx(duration, rel=1e-5)
    with pytest.raises(ValueError, match="unknown intensity measure 'pgd'"):
        records.intensity_csv(measures=["pgd"])


def test_stations_are_unchanged_by_one_realization() -> None:
    stations = some_stations(3)
    assert stations.with_realizations(1) is stations
    assert isinstance(stations.with_realizations(2), Stations)


# --- comparison with ground-motion models ---------------------------------------------------


def test_comparison_medians_equal_pygmm_called_directly() -> None:
    pygmm = pytest.importorskip("pygmm")
    east, north = noise_pair(1200)
    acceleration = np.stack([east, north, east])[:, None, :].repeat(3, axis=1)
    scenario = small_scenario()
    records = Records(acceleration.astype(np.float32), 0.01, some_stations(3), scenario=scenario)
    periods = [0.0, 0.2, 1.0]
    comparison = records.compare_gmm(["ask14", "CB14"], periods_s=periods)
    assert comparison.models == ("ASK14", "CB14", "mean")
    found = records.distances()
    # The small scenario: rake 170 (strike-slip), dip 60, top at 1 km, 4 rows of 2 km, the
    # hypocentre 5 km down dip; a crust whose top 2 km have Vs 2.6 km/s.
    for m, model_class in enumerate([pygmm.AbrahamsonSilvaKamai2014, pygmm.CampbellBozorgnia2014]):
        for k in range(3):
            site = pygmm.Scenario(
                mag=scenario.moment_magnitude(),
                mechanism="SS",
                dip=60.0,
                depth_tor=1.0,
                width=8.0,
                depth_hyp=1.0 + 5.0 * np.sin(np.radians(60.0)),
                v_s30=2600.0,
                depth_1_0=0.0,
                depth_2_5=0.0,
                dist_rup=found.rrup_km[k],
                dist_jb=found.rjb_km[k],
                dist_x=found.rx_km[k],
                dist_y0=found.ry0_km[k],
                region="california",
            )
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # Vs30 above the model's range
                model = model_class(site)
            expected = [model.pga, *model.interp_spec_accels(periods[1:])]
            assert comparison.median_g[m, k] == pytest.approx(expected, rel=1e-12)
            sigma = [model.ln_std_pga, *model.interp_ln_stds(periods[1:])]
            assert comparison.ln_sigma[m, k] == pytest.approx(sigma, rel=1e-12)
    simulated = records.rotd(periods) / 980.665
    assert comparison.simulated_g == pytest.approx(simulated)
    mean = np.exp(np.log(comparison.median_g[:2]).mean(axis=0))
    assert comparison.median_g[2] == pytest.approx(mean)
    assert comparison.residual == pytest.approx(np.log(simulated / comparison.median_g))
    assert any("v_s30" in note for note in comparison.notes)
    table = comparison.table_csv().splitlines()
    assert len(table) == 1 + 3 * 3 * 3
    assert table[1].startswith("S00,PGA,0,ASK14,")
    assert comparison.summary().splitlines()[1].split()[0] == "measure"
    twice = Records(
        records.acceleration[:, [0, 0]],
        0.01,
        some_stations(1).with_realizations(2),
        scenario=scenario,
    ).compare_gmm(["ASK14"], periods_s=periods)
    assert twice.median_g[0, 0] == pytest.approx(comparison.median_g[0, 0], rel=1e-12)
    np.testing.assert_array_equal(twice.median_g[:, 1], twice.median_g[:, 0])
    with pytest.raises(ValueError, match="unknown ground-motion model 'NGA'"):
        records.compare_gmm(["NGA"])


def test_model_profile_passes_through_the_medians_of_footwall_stations() -> None:
    pytest.importorskip("pygmm")
    # A dipping reverse fault, where the models' hanging-wall terms set the two sides apart.
    scenario = replace_segment(small_scenario(), rake_deg=90.0, dip_deg=40.0)
    segment = scenario.segments[0]
    along_km = np.array([3.0, 12.0, 40.0])
    azimuth = np.radians(segment.strike_deg - 90.0)
    east_km, north_km = distances.km_per_degree(segment.latitude_deg)
    stations = Stations(
        name=("A", "B", "C"),
        latitude_deg=segment.latitude_deg + along_km * np.cos(azimuth) / north_km,
        longitude_deg=segment.longitude_deg + along_km * np.sin(azimuth) / east_km,
    )
    periods = [0.0, 1.0]
    comparison = gmm.compare(scenario, stations, np.ones((3, 2)), periods)
    profile = comparison.profile
    assert profile is not None
    assert np.all(np.diff(profile.rrup_km) > 0)
    assert profile.rrup_km[0] <= comparison.rrup_km.min()
    assert profile.rrup_km[-1] >= comparison.rrup_km.max()
    assert profile.median_g.shape == (len(comparison.models), profile.rrup_km.size, 2)
    log_r = np.log(comparison.rrup_km)
    for m in range(len(comparison.models)):
        for p in range(len(periods)):
            curve = np.log(profile.median_g[m, :, p])
            on_curve = np.exp(np.interp(log_r, np.log(profile.rrup_km), curve))
            assert on_curve == pytest.approx(comparison.median_g[m, :, p], rel=0.02)
