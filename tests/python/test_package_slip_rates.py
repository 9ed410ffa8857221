"""Slip-rate files beside converted scenarios: exact round trips and one-line errors."""

from __future__ import annotations

import dataclasses
from pathlib import Path

import numpy as np
import pytest
import varnett
from package_helpers import small_scenario
from varnett.errors import InputError
from varnett.io import read_slip_rates, write_slip_rates
from varnett.kinematics import make_rupture

MADE = make_rupture(
    5.5, latitude_deg=35.7, longitude_deg=-117.5, strike_deg=320.0, dip_deg=60.0, rake_deg=170.0
)


def same_points(a, b) -> bool:
    """Every array of two SlipRates equal, bit for bit and in dtype."""
    for field in dataclasses.fields(a):
        left, right = getattr(a, field.name), getattr(b, field.name)
        pairs = zip(left, right) if isinstance(left, tuple) else [(left, right)]
        if not all(x.dtype == y.dtype and x.tobytes() == y.tobytes() for x, y in pairs):
            return False
    return True


def test_a_scenario_written_with_slip_rates_reads_them_back_bit_for_bit(tmp_path: Path) -> None:
    scenario, _ = varnett.rupture_scenario(MADE)
    varnett.write_scenario(scenario, tmp_path / "s.toml", slip_rates=MADE.points)
    assert 'slip_rates = "s.slip_rates.npz"' in (tmp_path / "s.toml").read_text()
    again, points = varnett.read_scenario_and_slip_rates(tmp_path / "s.toml")
    assert again == scenario == varnett.read_scenario(tmp_path / "s.toml")
    assert same_points(points, MADE.points)
    varnett.write_scenario(scenario, tmp_path / "plain.toml")
    assert varnett.read_scenario_and_slip_rates(tmp_path / "plain.toml")[1] is None


@pytest.mark.parametrize(
    ("key", "value", "message"),
    [
        ("format", np.array("varnett-records-1"), "not a varnett slip-rate file"),
        ("onset_s", None, "slip-rate file lacks the array 'onset_s'"),
        ("depth_km", np.zeros(3), "'depth_km' has 3 values for 30 points"),
        ("dt_s", np.zeros(30), "'dt_s' holds a sample interval that is not positive"),
        ("area_cm2", np.full(30, np.nan), "'area_cm2' holds a value that is not a"),
        ("slip_cm", np.zeros((2, 30)), "'slip_cm' is shaped (2, 30), expected (3, 30)"),
        ("segment", np.full(30, -1), "'segment' holds a negative segment number"),
        ("segment", np.full(30, 1), "a point belongs to segment 2, but"),
        ("rate_values_1", np.zeros(2, np.float32), "row 1 does not cut the 2 values"),
        ("rate_values_2", np.array([np.inf], np.float32), "'rate_values_2' holds a"),
        ("segment", np.array([object()] * 30), "'segment' is not a plain NumPy array"),
    ],
)
def test_a_malformed_slip_rate_file_is_refused_naming_the_file_and_array(
    tmp_path: Path, key: str, value: np.ndarray | None, message: str
) -> None:
    varnett.write_scenario(small_scenario(), tmp_path / "s.toml", slip_rates=MADE.points)
    path = tmp_path / "s.slip_rates.npz"
    with np.load(path) as archive:
        arrays = {key: archive[key] for key in archive.files}
    if value is None:
        del arrays[key]
    else:
        arrays[key] = value
    np.savez(path, **arrays, allow_pickle=True)
    with pytest.raises(InputError) as error:
        varnett.read_scenario_and_slip_rates(tmp_path / "s.toml")
    assert str(error.value).startswith(str(path))
    assert message in str(error.value)


def test_slip_rates_are_named_only_by_scenario_files(tmp_path: Path) -> None:
    write_slip_rates(tmp_path / "p.npz", MADE.points)
    assert same_points(read_slip_rates(tmp_path / "p.npz"), MADE.points)
    text = varnett.io.scenario_to_toml(small_scenario())
    named = text.replace("\n[source]", 'slip_rates = "p.npz"\n\n[source]', 1)
    with pytest.raises(InputError, match="names the file 'p.npz', but this scenario must be self"):
        varnett.io.scenario_from_toml(named)
    with pytest.raises(InputError, match="slip_rates must be the name of a slip-rate file"):
        varnett.io.scenario_from_toml(text.replace("\n[source]", "slip_rates = 3\n[source]", 1))
    (tmp_path / "s.toml").write_text(named)
    (tmp_path / "p.npz").write_text("not an archive")
    with pytest.raises(InputError, match="p.npz: not a varnett slip-rate file"):
        varnett.read_scenario_and_slip_rates(tmp_path / "s.toml")
