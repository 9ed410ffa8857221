"""Broadband records, site terms, station selection and waveform files.

Low-frequency inputs are written by ObsPy itself or as plain text here, not by the package's
own writers; the exports are read back by ObsPy and pyasdf and compared field by field.
"""

from __future__ import annotations

import csv
import dataclasses
import subprocess
import sys
import textwrap
import warnings
import zipfile
from pathlib import Path

import numpy as np
import pytest
from package_helpers import one_error_line, run_cli, small_scenario, some_stations
from scipy import integrate, signal
from varnett import InputError, Records, Stations, read_stations, write_stations
from varnett.crossover import butterworth_gains
from varnett.io.formats import read_waveform_file
from varnett.io.waveforms import decimal_interval, station_codes
from varnett.site_terms import (
    BSSA14_SITE,
    apply_site_terms,
    bssa14_site_term,
    site_amplification,
)

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    obspy = pytest.importorskip("obspy")

DT = 0.01
ORIGIN = "2026-06-11T10:00:00"


def tapered_noise(n_station: int, n_time: int, seed: int = 3) -> np.ndarray:
    """Random (3, n_station, n_time) accelerations under a bell, zero at both ends."""
    rng = np.random.default_rng(seed)
    t = np.arange(n_time) / n_time
    envelope = np.sin(np.pi * t) ** 4
    return (rng.standard_normal((3, n_station, n_time)) * envelope * 80.0).astype(np.float32)


def named_stations() -> Stations:
    stations = some_stations(3)
    return dataclasses.replace(
        stations,
        name=("Düzce", "S01", "A VERY LONG NAME"),
        vs30_m_s=np.array([300.0, 520.0, np.nan]),
    )


def records(n_time: int = 1500, stations: Stations | None = None) -> Records:
    stations = stations or named_stations()
    return Records(
        tapered_noise(len(stations), n_time), np.float32(DT), stations, scenario=small_scenario()
    )


# --- merge ------------------------------------------------------------------------------------


@pytest.mark.parametrize(("crossover_hz", "order"), [(0.5, 1), (1.0, 4), (5.0, 2), (20.0, 8)])
def test_merging_a_record_with_itself_returns_it(crossover_hz: float, order: int) -> None:
    high = records()
    merged = high.merge(high, crossover_hz=crossover_hz, order=order)
    assert merged.acceleration.shape == high.acceleration.shape
    assert merged.dt_s == high.dt_s and merged.stations == high.stations
    peak = np.abs(high.acceleration).max()
    assert np.abs(merged.acceleration - high.acceleration).max() <= 4e-7 * peak
    assert merged.metadata["kind"] == "broadband"
    assert merged.metadata["crossover_hz"] == repr(crossover_hz)
    # Broadband records are records: their measures are those of the same samples.
    assert np.allclose(merged.rotd([0.2, 1.0]), high.rotd([0.2, 1.0]), rtol=1e-5)


def test_filters_are_complementary_butterworth_power_gains() -> None:
    f = np.array([0.0, 0.25, 1.0, 4.0, 1e6])
    low, high = butterworth_gains(f, 1.0, 4)
    assert np.array_equal(low + high, np.ones_like(f))
    assert low[2] == high[2] == 0.5
    assert low[1] == pytest.approx(1 / (1 + 0.25**8)) and high[3] == pytest.approx(
        1 / (1 + 0.25**8)
    )


@pytest.mark.parametrize(("crossover_hz", "order"), [(1.0, 4), (2.0, 2)])
def test_a_zero_high_frequency_part_gives_the_forward_backward_low_pass(
    crossover_hz: float, order: int
) -> None:
    low = records(4000)
    high = dataclasses.replace(low, acceleration=np.zeros_like(low.acceleration))
    merged = high.merge(low, crossover_hz=crossover_hz, order=order)
    sos = signal.butter(order, crossover_hz, "low", fs=1 / DT, output="sos")
    # Zeros around the record so that the reference filter's edges see nothing.
    padded = np.pad(low.acceleration.astype(np.float64), ((0, 0), (0, 0), (3000, 3000)))
    reference = signal.sosfiltfilt(sos, padded, axis=-1)[..., 3000:-3000]
    peak = np.abs(reference).max()
    # The digital Butterworth's bilinear warping is the only difference.
    assert np.abs(merged.acceleration - reference).max() <= 5e-3 * peak


@pytest.mark.parametrize(
    ("part", "frequency_hz", "gain"),
    [
        ("low", 0.25, 1 / (1 + 0.25**8)),
        ("low", 4.0, 1 / (1 + 4.0**8)),
        ("low", 1.0, 0.5),
        ("high", 4.0, 1 / (1 + 0.25**8)),
        ("high", 0.25, 1 / (1 + 4.0**8)),
        ("high", 1.0, 0.5),
    ],
)
def test_pure_tones_pass_or_vanish_as_the_filters_say(
    part: str, frequency_hz: float, gain: float
) -> None:
    n = 12000
    t = np.arange(n) * DT
    window = signal.windows.tukey(n, 0.3)
    tone = (np.sin(2 * np.pi * frequency_hz * t) * window * 100.0).astype(np.float32)
    stations = some_stations(1)
    tone_records = Records(np.broadcast_to(tone, (3, 1, n)), np.float32(DT), stations)
    zeros = Records(np.zeros((3, 1, n), np.float32), np.float32(DT), stations)
    high, low = (zeros, tone_records) if part == "low" else (tone_records, zeros)
    merged = high.merge(low, crossover_hz=1.0, order=4)
    middle = slice(n // 2 - 1000, n // 2 + 1000)
    expected = tone[middle] * gain
    assert np.abs(merged.acceleration[0, 0, middle] - expected).max() <= 2e-4 * 100.0


def test_low_frequency_records_on_another_axis_are_interpolated_and_differentiated(
    tmp_path: Path,
) -> None:
    # Velocity sampled at 0.05 s from 3 s before the origin, as a low-frequency code writes it.
    f = 0.3
    dt_low, start = 0.05, -3.0
    t_low = start + np.arange(1400) * dt_low
    window = np.exp(-(((t_low - 30.0) / 12.0) ** 2))
    velocity = np.sin(2 * np.pi * f * t_low) * window
    lines = ["# units: cm/s", "# station: S00"] + [
        f"{t:.2f} {v:.9g} {2 * v:.9g} {-v:.9g}" for t, v in zip(t_low, velocity)
    ]
    (tmp_path / "S00.txt").write_text("\n".join(lines) + "\n")
    high = Records(np.zeros((3, 1, 5000), np.float32), np.float32(DT), some_stations(1))
    merged = high.merge([tmp_path / "S00.txt"], crossover_hz=2.0, order=4)
    assert merged.n_time == round(t_low[-1] / DT) + 1
    t = np.arange(merged.n_time) * DT
    exact = np.gradient(np.sin(2 * np.pi * f * t) * np.exp(-(((t - 30.0) / 12.0) ** 2)), t)
    gain = 1 / (1 + (f / 2.0) ** 8)
    for component, factor in ((1, 1.0), (0, 2.0), (2, -1.0)):  # north, east, up
        got = merged.acceleration[component, 0, 100:-100]
        assert np.abs(got - factor * gain * exact[100:-100]).max() <= 2e-4 * abs(factor)
    assert merged.metadata["low_frequency_quantity"] == "velocity"
    assert merged.metadata["low_frequency_dt_s"] == "0.05"


@pytest.mark.parametrize(
    ("comments", "units", "quantity", "factor"),
    [
        ("# units: cm/s^2", None, "acceleration", 1.0),
        ("# units: cm/s/s", None, "acceleration", 1.0),
        ("% units: CM/S2", None, "acceleration", 1.0),
        ("# units: cm/s", None, "velocity", 1.0),
        ("# units: m/s", None, "velocity", 100.0),
        ("# Velocity time history (cm/s)", None, "velocity", 1.0),
        ("% acceleration, cm/s**2, north east up", None, "acceleration", 1.0),
        ("# velocity", None, "velocity", 1.0),
        ("# from a low-frequency code", None, "acceleration", 1.0),
        ("# units: cm/s", "m/s^2", "acceleration", 100.0),
    ],
)
def test_text_units_come_from_the_comments(
    tmp_path: Path, comments: str, units: str | None, quantity: str, factor: float
) -> None:
    (tmp_path / "A.B.txt").write_text(f"{comments}\n0 1 2 3\n0.02 4 5 6\n")
    traces = read_waveform_file(tmp_path / "A.B.txt", units=units)
    assert [(t.station, t.orientation, t.quantity, t.dt_s, t.start_s) for t in traces] == [
        ("A", o, quantity, 0.02, 0.0) for o in "NEZ"
    ]
    assert [t.data.tolist() for t in traces] == [
        [factor * 1, factor * 4],
        [factor * 2, factor * 5],
        [factor * 3, factor * 6],
    ]
    (tmp_path / "bad.txt").write_text("# units: furlongs\n0 1 2 3\n1 1 2 3\n")
    with pytest.raises(InputError, match=r"bad\.txt: units 'furlongs' are not one of cm/s\^2,"):
        read_waveform_file(tmp_path / "bad.txt")


def _obspy_low_frequency(tmp_path: Path, fmt: str, high: Records, **sac: object) -> list[Path]:
    """Low-frequency velocity in m/s written by ObsPy: codes as the stations' SEED codes."""
    traces = []
    start = obspy.UTCDateTime(ORIGIN) - 1.0
    for k, code in enumerate(station_codes(high.stations.name)):
        for c, orientation in enumerate("ENZ"):
            data = integrate.cumulative_trapezoid(high.acceleration[c, k], dx=DT, initial=0) / 100
            trace = obspy.Trace(
                np.concatenate([np.zeros(100), data]).astype(np.float32),
                header={
                    "network": "LF",
                    "station": code,
                    "channel": f"HH{orientation}",
                    "starttime": start,
                    "delta": DT,
                },
            )
            if fmt == "SAC":
                trace.stats.sac = obspy.core.util.AttribDict(
                    {
                        "o": 1.0,
                        "b": 0.0,
                        "idep": 7,
                        "cmpaz": (90.0, 0.0, 0.0)[c],
                        "cmpinc": (90.0, 90.0, 0.0)[c],
                        **sac,
                    }
                )
            traces.append(trace)
    paths = []
    if fmt == "MSEED":
        paths.append(tmp_path / "low.mseed")
        obspy.Stream(traces).write(str(paths[0]), format="MSEED")
    else:
        for trace in traces:
            paths.append(tmp_path / f"{trace.id}.sac")
            trace.write(str(paths[-1]), format="SAC")
    return paths


@pytest.mark.parametrize("fmt", ["MSEED", "SAC"])
def test_velocity_written_by_obspy_merges_back_to_the_acceleration(
    tmp_path: Path, fmt: str
) -> None:
    high = records(3000)
    # Motion that comes to rest: velocity back to zero at the end.
    envelope = np.sin(np.pi * np.arange(3000) / 3000) ** 4
    residual = high.acceleration.sum(axis=2, keepdims=True) / envelope.sum()
    high = dataclasses.replace(high, acceleration=high.acceleration - residual * envelope)
    paths = _obspy_low_frequency(tmp_path, fmt, high)
    origin = ORIGIN if fmt == "MSEED" else None
    merged = high.merge(paths, crossover_hz=1.0, order=4, origin_time=origin)
    peak = np.abs(high.acceleration).max()
    # Trapezoid-rule velocity differentiated back: exact up to the rule's gain
    # (pi f dt)^2 / 3, 3e-4 at the crossover, and the single precision of the files.
    assert np.abs(merged.acceleration[:, :, : high.n_time] - high.acceleration).max() <= (
        1e-3 * peak
    )


@pytest.mark.parametrize(
    ("break_it", "message"),
    [
        ("missing station", r"no low-frequency record of station 'A VERY LONG NAME' component"),
        ("missing component", r"no low-frequency record of station 'Düzce' component vertical"),
        ("misoriented", r"XX\.DUZCE\.\.HHE\): component 'HHE' is misoriented \(azimuth 45"),
        ("unoriented", r"component 'HH1' is not oriented north, east or up"),
        ("late", r"the record of station 'Düzce' starts 0\.5 s after the origin"),
        ("twice", r"station 'Düzce' component 090 also comes from"),
        ("unknown quantity", r"does not say whether it holds acceleration or velocity"),
        ("not a waveform", r"not a binary SAC file"),
        ("uneven text", r"bad\.txt: the times are not evenly spaced"),
        ("short text", r"bad\.txt line 2: 3 columns; expected time, north, east and up"),
    ],
)
def test_broken_low_frequency_inputs_are_refused_naming_them(
    tmp_path: Path, break_it: str, message: str
) -> None:
    high = records(300)
    traces = []
    for k, code in enumerate(station_codes(high.stations.name)):
        for c, orientation in enumerate("ENZ"):
            header = {
                "network": "XX",
                "station": code,
                "channel": f"HH{orientation}",
                "starttime": obspy.UTCDateTime(0),
                "delta": DT,
            }
            trace = obspy.Trace(high.acceleration[c, k].copy(), header=header)
            trace.stats.sac = obspy.core.util.AttribDict(
                {"idep": 8, "cmpaz": (90.0, 0.0, 0.0)[c], "cmpinc": (90.0, 90.0, 0.0)[c]}
            )
            traces.append(trace)
    if break_it == "missing station":
        traces = traces[:6]
    elif break_it == "missing component":
        traces = [t for t in traces if not (t.stats.station == "DUZCE" and t.id.endswith("Z"))]
    elif break_it == "misoriented":
        traces[0].stats.sac.cmpaz = 45.0
    elif break_it == "unoriented":
        traces[0].stats.channel = "HH1"
        traces[0].stats.sac.cmpaz = 30.0
    elif break_it == "late":
        for t in traces[:3]:
            t.stats.starttime += 0.5
    elif break_it == "twice":
        traces.append(traces[0].copy())
    elif break_it == "unknown quantity":
        for t in traces:
            del t.stats.sac["idep"]
            t.stats.channel = "XX" + t.stats.channel[-1]
    paths = []
    for k, trace in enumerate(traces):
        paths.append(tmp_path / f"{k}.sac")
        trace.write(str(paths[-1]), format="SAC")
    if break_it == "not a waveform":
        paths[0].write_bytes(b"\x00\x01 binary rubbish" * 40)
    if break_it in ("uneven text", "short text"):
        rows = (
            "0 1 2 3\n0.01 1 2\n"
            if break_it == "short text"
            else "0 1 2 3\n0.01 1 2 3\n0.03 1 2 3\n"
        )
        paths = [tmp_path / "bad.txt"]
        paths[0].write_text(rows)
    with pytest.raises(InputError, match=message):
        high.merge(paths)


def test_low_frequency_records_of_other_stations_are_ignored_with_one_warning() -> None:
    high = records(300)
    low = records(300, stations=dataclasses.replace(named_stations(), name=("Düzce", "S01", "X")))
    with (
        pytest.raises(InputError, match="no low-frequency record of station 'A VERY LONG NAME'"),
        pytest.warns(UserWarning, match=r"stations not in the records: 'X'"),
    ):
        high.merge(low)
    assert high[:2].merge(low[:2]).n_time == 300


def test_low_frequency_records_in_the_wrong_units_are_noticed(tmp_path: Path) -> None:
    high = records(600)
    high.export(tmp_path, "text")
    files = sorted(tmp_path.glob("*.txt"))
    with pytest.warns(UserWarning, match=r"low-frequency records are 100 times as strong"):
        high.merge(files, units="m/s^2")


def test_stationxml_orients_miniseed_channels(tmp_path: Path) -> None:
    high = records(300)
    high.export(tmp_path, "mseed")
    files = [tmp_path / "records.mseed", tmp_path / "stations.xml"]
    assert np.abs(high.merge(files).acceleration - high.acceleration).max() < 1e-4
    xml = (tmp_path / "stations.xml").read_text(encoding="utf-8")
    east = '<Azimuth unit="DEGREES">90.0</Azimuth>'
    (tmp_path / "stations.xml").write_text(
        xml.replace(east, east.replace("90.0", "45.0"), 1), encoding="utf-8"
    )
    with pytest.raises(
        InputError, match=r"records\.mseed \(XX\.DUZCE\.\.HNE\): component 'HNE' is misoriented"
    ):
        high.merge(files)


@pytest.mark.parametrize(
    ("crossover_hz", "order", "message"),
    [
        (0.0, 4, "crossover_hz = 0.0 must be a positive frequency"),
        (50.0, 4, "must be below the Nyquist frequency 50 Hz"),
        (1.0, 0, "order = 0 must be a positive integer"),
    ],
)
def test_impossible_filters_are_refused(crossover_hz: float, order: int, message: str) -> None:
    high = records(300)
    with pytest.raises(ValueError, match=message):
        high.merge(high, crossover_hz=crossover_hz, order=order)


# --- site terms -----------------------------------------------------------------------------


def test_site_coefficients_and_equations_are_those_of_bssa14() -> None:
    pygmm = pytest.importorskip("pygmm")
    model = pygmm.BooreStewartSeyhanAtkinson2014
    table = model.COEFF
    rows = [int(np.flatnonzero(np.isclose(table["period"], p))[0]) for p in BSSA14_SITE["period"]]
    for ours, theirs in (("c", "c"), ("v_c", "V_c"), ("f4", "f_4"), ("f5", "f_5")):
        assert np.array_equal(BSSA14_SITE[ours], table[theirs][rows])
    assert np.all(table["V_ref"][rows] == 760.0) and np.all(table["f_1"][rows] == 0.0)
    assert np.all(table["f_3"][rows] == 0.1)
    for vs30 in (180.0, 300.0, 560.0, 760.0, 1300.0, 2000.0):
        for pga_rock in (0.01, 0.3, 1.2):
            theirs = model.calc_site_term(pga_rock, vs30, None)[rows]
            # Without a Z1.0 the basin term is min(0, f7) at 0.65 s and above.
            basin = np.where(table["period"][rows] >= 0.65, np.minimum(0.0, table["f_7"][rows]), 0)
            assert np.allclose(bssa14_site_term(vs30, pga_rock), theirs - basin, atol=1e-12)


def test_site_terms_scale_a_tone_by_the_amplification_at_its_period() -> None:
    n = 6000
    t = np.arange(n) * DT
    stations = dataclasses.replace(some_stations(2), vs30_m_s=np.array([250.0, 1000.0]))
    tone = np.sin(2 * np.pi * 2.0 * t) * signal.windows.tukey(n, 0.3) * 50.0
    acceleration = np.broadcast_to(tone, (3, 2, n)).astype(np.float32)
    scaled = apply_site_terms(acceleration, DT, stations.vs30_m_s, 760.0, [0.05, 0.05])
    middle = slice(2500, 3500)
    for k, vs30 in enumerate((250.0, 1000.0)):
        expected = np.exp(
            bssa14_site_term(vs30, 0.05)[BSSA14_SITE["period"] == 0.5][0]
        )  # 2 Hz is the tabulated 0.5 s
        assert site_amplification([2.0], vs30, 760.0, 0.05)[0] == pytest.approx(expected)
        assert np.abs(scaled[0, k, middle] - expected * tone[middle]).max() <= 1e-3 * 50.0
    # A station at the reference Vs30 is unchanged.
    same = apply_site_terms(acceleration, DT, [760.0, 760.0], 760.0, 0.3)
    assert np.abs(same - acceleration).max() <= 1e-5 * 50.0


def test_site_terms_need_every_vs30_and_a_reference() -> None:
    high = records(300)
    assert high.reference_vs30_m_s() == pytest.approx(2600.0)
    assert high.reference_vs30_m_s() == small_scenario().velocity_model.vs30_m_s
    with pytest.raises(ValueError, match="unknown for A VERY LONG NAME"):
        high.with_site_terms()
    with pytest.raises(ValueError, match="give reference_vs30_m_s or records with a scenario"):
        dataclasses.replace(high, scenario=None)[:2].with_site_terms()
    scaled = high[:2].with_site_terms(reference_vs30_m_s=760.0)
    assert "BSSA14" in scaled.metadata["site_terms"]
    # Softer than the reference amplifies (Düzce, 300 m/s) at low strain.
    assert scaled.pga()[0, 0] > high.pga()[0, 0]


# --- selection, the vs30 column and records metadata ----------------------------------------


def test_records_select_stations_by_name_index_or_mask() -> None:
    high = records(50)
    cases = [
        ("S01", [1]),
        (["A VERY LONG NAME", "Düzce"], [2, 0]),
        (1, [1]),
        (-1, [2]),
        ([2, 0], [2, 0]),
        (slice(1, None), [1, 2]),
        (np.array([True, False, True]), [0, 2]),
        ([], []),
    ]
    for index, picks in cases:
        selected = high[index]
        assert selected.stations.name == tuple(high.stations.name[k] for k in picks)
        assert np.array_equal(selected.acceleration, high.acceleration[:, picks])
        assert selected.scenario == high.scenario
    with pytest.raises(KeyError, match="no station named 'nowhere'"):
        high.select(["S01", "nowhere"])
    with pytest.raises(IndexError, match="a mask of 2 entries does not select among 3 stations"):
        high[np.array([True, False])]
    with pytest.raises(IndexError):
        high[7]


def test_vs30_and_metadata_are_read_written_and_saved(tmp_path: Path) -> None:
    stations = named_stations()
    write_stations(stations, tmp_path / "s.csv")
    assert "vs30_m_s" in (tmp_path / "s.csv").read_text().splitlines()[0]
    assert read_stations(tmp_path / "s.csv") == stations
    (tmp_path / "bad.csv").write_text("name,latitude_deg,longitude_deg,vs30_m_s\nA,1,2,-5\n")
    with pytest.raises(InputError, match=r"bad\.csv line 2: vs30_m_s -5\.0 of station 1 is not"):
        read_stations(tmp_path / "bad.csv")
    merged = records(200).merge(records(200))
    merged.save(tmp_path / "r.npz", compress=True)
    back = Records.load(tmp_path / "r.npz")
    assert back == merged and back.metadata == merged.metadata
    assert np.isnan(back.stations.vs30_m_s[2]) and back.stations.vs30_m_s[0] == 300.0
    assert stations.with_realizations(2).vs30_m_s.tolist()[:4] == [300.0, 300.0, 520.0, 520.0]
    # A file written before the column existed reads as unknown Vs30.
    with (
        zipfile.ZipFile(tmp_path / "r.npz") as old,
        zipfile.ZipFile(tmp_path / "o.npz", "w") as new,
    ):
        for item in old.infolist():
            if item.filename not in ("station_vs30_m_s.npy", "metadata_json.npy"):
                new.writestr(item, old.read(item))
    assert np.isnan(Records.load(tmp_path / "o.npz").stations.vs30_m_s).all()


# --- exports ------------------------------------------------------------------------------------


def test_station_codes_are_valid_unique_and_stable() -> None:
    names = ["S01", "Düzce", "VERYLONGNAME", "VERYLONGOTHER", "VERYL", "Åäö", "!!", "ab-c d"]
    assert station_codes(names) == [
        "S01",
        "DUZCE",
        "VER00",
        "VER01",
        "VERYL",
        "AAO",
        "ST",
        "ABCD",
    ]


@pytest.mark.parametrize(
    ("dt", "decimal"),
    [(np.float32(0.01), 0.01), (np.float32(0.005), 0.005), (np.float32(0.02), 0.02), (0.01, 0.01)],
)
def test_the_decimal_sample_interval_is_recovered(dt: float, decimal: float) -> None:
    assert decimal_interval(float(dt)) == decimal
    assert Records(np.zeros((3, 1, 2), np.float32), dt, some_stations(1)).decimal_dt_s == decimal
    scenario = small_scenario()
    assert records(10).decimal_dt_s == scenario.record.dt == 0.01


def _codes_table(folder: Path) -> list[dict[str, str]]:
    with open(folder / "station_codes.csv", encoding="utf-8", newline="") as stream:
        return list(csv.DictReader(stream))


def test_mseed_and_sac_exports_read_back_field_by_field(tmp_path: Path) -> None:
    high = records(700)
    event = high.event()
    assert event is not None
    codes = ["DUZCE", "S01", "AVERY"]
    high.export(tmp_path / "m", "mseed", network="VN", origin_time=ORIGIN + "Z")
    high.export(tmp_path / "s", "sac", network="VN", origin_time=ORIGIN)
    stream = obspy.read(str(tmp_path / "m" / "records.mseed"))
    sac = obspy.read(str(tmp_path / "s" / "*.sac"))
    inventory = obspy.read_inventory(str(tmp_path / "m" / "stations.xml"))
    catalog = obspy.read_events(str(tmp_path / "m" / "event.xml"))
    for read in (stream, sac):
        assert len(read) == 9
        for k, code in enumerate(codes):
            for c, channel in enumerate(("HNE", "HNN", "HNZ")):
                trace = read.select(station=code, channel=channel)[0]
                assert trace.stats.network == "VN"
                assert trace.stats.sampling_rate == 100.0 and trace.stats.delta == 0.01
                assert trace.stats.starttime == obspy.UTCDateTime(ORIGIN)
                assert np.array_equal(
                    trace.data, (high.acceleration[c, k] * np.float32(0.01)).astype(np.float32)
                )
    for k, code in enumerate(codes):
        for c, channel in enumerate(("HNE", "HNN", "HNZ")):
            header = sac.select(station=code, channel=channel)[0].stats.sac
            expected = {
                "stla": high.stations.latitude_deg[k],
                "stlo": high.stations.longitude_deg[k],
                "stel": 0.0,
                "evla": np.float32(event.latitude_deg),
                "evlo": np.float32(event.longitude_deg),
                "evdp": np.float32(event.depth_km),
                "mag": np.float32(event.magnitude),
                "cmpaz": (90.0, 0.0, 0.0)[c],
                "cmpinc": (90.0, 90.0, 0.0)[c],
                "b": 0.0,
                "o": 0.0,
                "iztype": 11,  # io: the reference time is the origin
                "idep": 8,  # iacc
                "imagtyp": 55,  # imw
                "kuser0": "M/S**2",
                "kstnm": code,
                "knetwk": "VN",
                "kcmpnm": channel,
                "kevnm": "small test",
            }
            assert {key: header[key] for key in expected} == expected
        station = inventory.select(station=code)[0][0]
        assert station.site.name == high.stations.name[k]
        assert (station.latitude, station.longitude) == pytest.approx(
            (high.stations.latitude_deg[k], high.stations.longitude_deg[k])
        )
        orientations = [(ch.code, ch.azimuth, ch.dip, ch.sample_rate) for ch in station]
        assert orientations == [("HNE", 90, 0, 100), ("HNN", 0, 0, 100), ("HNZ", 0, -90, 100)]
        assert station[0].response.instrument_sensitivity.input_units == "M/S**2"
    origin = catalog[0].origins[0]
    assert origin.time == obspy.UTCDateTime(ORIGIN)
    assert (origin.latitude, origin.longitude, origin.depth) == pytest.approx(
        (event.latitude_deg, event.longitude_deg, event.depth_km * 1000)
    )
    assert catalog[0].magnitudes[0].mag == pytest.approx(event.magnitude)
    assert catalog[0].magnitudes[0].magnitude_type == "Mw"
    for folder in ("m", "s"):
        table = _codes_table(tmp_path / folder)
        assert [(r["code"], r["name"], r["vs30_m_s"]) for r in table] == [
            ("DUZCE", "Düzce", "300.0"),
            ("S01", "S01", "520.0"),
            ("AVERY", "A VERY LONG NAME", ""),
        ]
    # Every format written reads back into broadband records equal to what was written.
    for paths, origin_time in (
        ([tmp_path / "m" / "records.mseed"], ORIGIN),
        (sorted((tmp_path / "s").glob("*.sac")), None),
    ):
        back = high.merge(paths, origin_time=origin_time)
        assert (
            np.abs(back.acceleration - high.acceleration).max()
            <= 1e-6 * np.abs(high.acceleration).max()
        )


def test_text_export_reads_back(tmp_path: Path) -> None:
    high = records(400)
    written = high.export(tmp_path, "text", origin_time=ORIGIN)
    assert [p.name for p in written] == ["DUZCE.txt", "S01.txt", "AVERY.txt", "station_codes.csv"]
    text = (tmp_path / "DUZCE.txt").read_text(encoding="utf-8")
    header = dict(line[2:].split(": ", 1) for line in text.splitlines() if line.startswith("# "))
    assert header["station"] == "Düzce" and header["units"] == "cm/s^2"
    assert header["origin_time"] == "2026-06-11T10:00:00.000000Z"
    assert header["dt_s"] == "0.01" and header["columns"] == "time_s north east up"
    assert float(header["magnitude_mw"]) == pytest.approx(high.event().magnitude, abs=1e-4)
    table = np.loadtxt(tmp_path / "DUZCE.txt", comments="#")
    assert np.array_equal(table[:3, 0], [0.0, 0.01, 0.02])
    assert np.array_equal(table[:, 1:].T.astype(np.float32), high.acceleration[[1, 0, 2], 0])
    back = high.merge(written[:3])
    assert np.array_equal(back.acceleration, high.merge(high).acceleration)


def test_asdf_export_reads_back(tmp_path: Path) -> None:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pyasdf = pytest.importorskip("pyasdf")
    high = records(300)
    [path] = high.export(tmp_path / "out", "asdf", network="VN", origin_time=ORIGIN)
    assert path == tmp_path / "out" / "records.h5"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dataset = pyasdf.ASDFDataSet(str(path), mode="r")
        try:
            assert sorted(dataset.waveforms.list()) == ["VN.AVERY", "VN.DUZCE", "VN.S01"]
            group = dataset.waveforms["VN.DUZCE"]
            stream = group["synthetic_acceleration"]
            assert stream[0].stats.sampling_rate == 100.0
            assert stream[0].stats.starttime == obspy.UTCDateTime(ORIGIN)
            data = {t.stats.channel: t.data for t in stream}
            assert np.array_equal(data["HNN"], high.acceleration[1, 0] * np.float32(0.01))
            assert group.StationXML[0][0].site.name == "Düzce"
            assert dataset.events[0].magnitudes[0].mag == pytest.approx(high.event().magnitude)
            names = dataset.auxiliary_data.StationNames
            assert names["AVERY"].parameters["name"] == "A VERY LONG NAME"
        finally:
            del dataset


def test_a_failed_export_leaves_the_old_files_byte_identical(tmp_path: Path) -> None:
    # The file-size limit makes the larger writes fail part-way through, as a full disk would.
    small = Records(tapered_noise(2, 100), DT, some_stations(2))
    for fmt in ("mseed", "text"):
        small.export(tmp_path / fmt, fmt)
    small.save(tmp_path / "r.npz")
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    script = textwrap.dedent(
        f"""
        import resource, signal, sys
        import numpy as np
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        from package_helpers import some_stations
        from varnett import Records
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        folder = {str(tmp_path)!r}
        large = Records(np.ones((3, 2, 20_000), np.float32), 0.01, some_stations(2))
        resource.setrlimit(resource.RLIMIT_FSIZE, (60_000, 60_000))
        for action in (
            lambda: large.export(folder + "/mseed", "mseed"),
            lambda: large.export(folder + "/text", "text"),
            lambda: large.save(folder + "/r.npz"),
        ):
            try:
                action()
            except OSError as error:
                print("failed:", error.strerror)
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=False
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["failed: File too large"] * 3
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before


# --- the command line -------------------------------------------------------------------------


def test_merge_and_export_commands(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    high = records(600)
    high.save(tmp_path / "hf.npz")
    high.export(tmp_path / "low", "text")
    low = sorted(str(p) for p in (tmp_path / "low").glob("*.txt"))
    status, out, err = run_cli(
        capsys,
        "merge",
        tmp_path / "hf.npz",
        "--low-frequency",
        *low,
        "--crossover-hz",
        "2",
        "--order",
        "3",
        "--out",
        tmp_path / "bb.npz",
        "--compress",
    )
    assert status == 0, err
    assert out == (
        f"broadband records of 3 stations, 600 samples at 0.01 s, crossover 2 Hz, written to "
        f"{tmp_path / 'bb.npz'}\n"
    )
    broadband = Records.load(tmp_path / "bb.npz")
    assert np.array_equal(broadband.acceleration, high.merge(low, 2.0, 3).acceleration)
    assert broadband.metadata["crossover_hz"] == "2.0"
    with zipfile.ZipFile(tmp_path / "bb.npz") as archive:
        assert {i.compress_type for i in archive.infolist()} == {zipfile.ZIP_DEFLATED}
    for fmt, first in (("mseed", "records.mseed"), ("sac", "XX.S01..HNE.sac"), ("text", "S01.txt")):
        status, out, err = run_cli(
            capsys,
            "export",
            tmp_path / "bb.npz",
            "--format",
            fmt,
            "--out",
            tmp_path / fmt,
            "--stations",
            "S01",
        )
        assert status == 0, err
        assert out.splitlines()[0] == f"wrote {tmp_path / fmt / first}"


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (
            ["merge", "{hf}", "--low-frequency", "{low}", "--out", "{low}"],
            "--out would overwrite the input",
        ),
        (
            ["merge", "{hf}", "--low-frequency", "{low}", "--out", "{tmp}/b.npz"],
            "no low-frequency record of station 'S01' component 090",
        ),
        (
            ["merge", "{hf}", "--low-frequency", "{low}", "--site-terms", "--out", "{tmp}/b.npz"],
            "site terms need every station's vs30_m_s; unknown for A VERY LONG NAME",
        ),
        (
            [
                "merge",
                "{hf}",
                "--low-frequency",
                "{hf}",
                "--origin-time",
                "yesterday",
                "--out",
                "{tmp}/b.npz",
            ],
            "origin time 'yesterday' is not an ISO 8601 time",
        ),
        (
            ["export", "{hf}", "--format", "mseed", "--network", "toolong", "--out", "{tmp}/e"],
            "network code 'toolong' must be 1 or 2 upper-case letters or digits",
        ),
        (
            ["export", "{hf}", "--format", "text", "--stations", "nowhere", "--out", "{tmp}/e"],
            "no station named 'nowhere'",
        ),
        (["export", "{hf}", "--format", "text", "--out", "{hf}"], "is a file; --out takes"),
    ],
)
def test_merge_and_export_errors_are_one_line(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], argv: list[str], message: str
) -> None:
    records(100).save(tmp_path / "hf.npz")
    (tmp_path / "low.txt").write_text("# station: Düzce\n0 1 2 3\n0.01 1 2 3\n")
    values = {"hf": tmp_path / "hf.npz", "low": tmp_path / "low.txt", "tmp": tmp_path}
    status, _, err = run_cli(capsys, *(a.format(**values) for a in argv))
    assert status == 1
    assert message in one_error_line(err)
