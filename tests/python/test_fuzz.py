"""A short fuzzing session of the whole API, in a subprocess so that a crash or a hang fails the
test instead of ending the test run. `make fuzz` runs a long one."""

import os
import re
import subprocess
import sys

import pytest

FUZZER = os.path.join(os.path.dirname(__file__), "fuzz_api.py")
PACKAGE_FUZZER = os.path.join(os.path.dirname(__file__), "fuzz_package.py")
# Seconds: the session takes a few (a minute or so under AddressSanitizer); only a hang gets here.
TIME_LIMIT_S = 600


def fuzz(script, examples):
    """The report of a short, derandomized session; it must end cleanly."""
    try:
        session = subprocess.run(
            [sys.executable, script, "--examples", str(examples), "--derandomize"],
            capture_output=True,
            text=True,
            timeout=TIME_LIMIT_S,
            check=False,
        )
    except subprocess.TimeoutExpired as timeout:
        pytest.fail(f"the fuzzing session hung:\n{timeout.stdout}\n{timeout.stderr}")
    report = session.stdout + session.stderr
    assert session.returncode == 0, report
    return report


def test_every_call_succeeds_or_raises_a_documented_exception():
    report = fuzz(FUZZER, 40)
    # Every target ran, and some simulations got through to a record.
    for target in [
        "SourceParameters",
        "PathParameters",
        "SiteParameters",
        "RecordParameters",
        "FaultSegment",
        "VelocityModel1D",
        "HfConfig",
        "SlipModel",
        "Simulator",
    ]:
        assert re.search(rf"^  {target}: 40 calls .*ok \d+", report, re.MULTILINE), report
    assert re.search(r"^  run_stations: \d+ calls .*ok [1-9]", report, re.MULTILINE), report


def test_every_file_read_gives_a_result_or_an_input_error():
    report = fuzz(PACKAGE_FUZZER, 200)
    for reader in [
        "read_scenario",
        "read_grid",
        "read_stations",
        "read_sites",
        "Records.load",
        "read_waveform_file",
        "read_srf",
        "read_fsp",
        "read_crust",
        "read_fields",
    ]:
        # Some files are accepted, some refused: the edits reach past the first check.
        assert re.search(
            rf"^  {re.escape(reader)}: 200 reads .*InputError \d+.* ok [1-9]", report, re.MULTILINE
        ), report
