"""The validation command on a small configuration: residual table, summary, refused output."""

from __future__ import annotations

import csv

import numpy as np
import pytest
from package_helpers import run_cli
from varnett import RecordSettings, validation


@pytest.fixture
def small_suite(monkeypatch):
    """One case, short records, a low band to 0.5 Hz, few stations: seconds, not minutes."""
    monkeypatch.setattr(validation, "QUICK_CASES", (validation.Case(5.5, "reverse", "rock"),))
    monkeypatch.setattr(validation, "RECORD", RecordSettings(duration_s=40.0, dt=0.02))
    monkeypatch.setattr(validation, "LOW_FMAX_HZ", 0.5)
    monkeypatch.setattr(validation, "CROSSOVER_HZ", 0.25)
    monkeypatch.setattr(validation, "RING_STATIONS", 4)
    monkeypatch.setattr(validation, "PROFILE_KM", (5.0, 30.0))
    monkeypatch.setattr(validation, "PERIODS_S", np.array([0.0, 0.5, 2.0]))


def test_validate_writes_the_residuals_of_every_station_and_a_summary(
    small_suite, tmp_path, capsys
):
    status, out, err = run_cli(
        capsys, "validate", "--quick", "--realizations", "2", "--out", tmp_path
    )
    assert status == 0, err
    rows = list(csv.DictReader((tmp_path / "residuals.csv").read_text().splitlines()))
    assert len(rows) == (2 * 4 + 2) * 3  # stations x periods
    assert {r["realizations"] for r in rows} == {"2"}
    residuals = np.array([float(r["median_ln_residual"]) for r in rows])
    assert np.isfinite(residuals).all() and np.abs(residuals).max() < 5
    # The within-event sigma is a part of the total, from the models that split it.
    sigma, phi = (
        np.array([float(r[key]) for r in rows]) for key in ("model_ln_sigma", "model_ln_phi")
    )
    assert np.isfinite(phi).all() and ((phi > 0.3) & (phi < sigma)).all()
    assert "sd-phi" in out
    assert "Mw 5.5 reverse, rock crust (models at Vs30 760 m/s)" in out
    assert (tmp_path / "summary.txt").read_text() in out
    for picture in ("validation_period.png", "validation_distance.png"):
        assert (tmp_path / picture).read_bytes().startswith(b"\x89PNG")


def test_validate_refuses_a_file_as_its_folder(tmp_path, capsys):
    target = tmp_path / "taken"
    target.write_text("")
    status, _, err = run_cli(capsys, "validate", "--quick", "--out", target)
    assert status == 1 and "is a file" in err
