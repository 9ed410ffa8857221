"""Progress of long runs: the bar moves batch by batch, its time estimate counts only this run's
work, and a run on a terminal shows the bar and what the low band's long steps do."""

from __future__ import annotations

import io
import os
import re
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest
from package_helpers import inputs, small_scenario, some_stations
from varnett import progress, simulation
from varnett.progress import Progress


class GatedSimulator:
    """Runs a batch of zero records only once its gate opens; a batch is named by its first
    station's seed, the station's index."""

    def __init__(self, n_batch: int, size: int) -> None:
        self.size = size
        self.gates = [threading.Event() for _ in range(n_batch)]

    def run_stations(self, *, station_seed: np.ndarray, **_: np.ndarray) -> np.ndarray:
        assert self.gates[int(station_seed[0]) // self.size].wait(timeout=60)
        return np.zeros((3, len(station_seed), 4), dtype=np.float32)


def test_the_bar_advances_when_a_batch_finishes_before_the_others(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    counts: list[int] = []
    first = threading.Event()

    class Recording(Progress):
        def advance(self, stations: int, busy_s: float | None = None) -> None:
            super().advance(stations, busy_s)
            counts.append(self.done)
            first.set()

    monkeypatch.setattr(simulation, "Progress", Recording)
    stations = some_stations(8)
    stations = type(stations)(
        name=stations.name,
        latitude_deg=stations.latitude_deg,
        longitude_deg=stations.longitude_deg,
        seed=np.arange(8, dtype=np.uint64),
    )
    simulator = GatedSimulator(n_batch=4, size=2)
    run = threading.Thread(
        target=simulation.run_stations,
        args=(simulator, stations),
        kwargs={"workers": 2, "batch_size": 2, "progress": False},
    )
    run.start()
    try:
        simulator.gates[1].set()
        # The other three batches are still held: the bar must show the one that finished.
        assert first.wait(timeout=60)
        assert counts == [2]
    finally:
        for gate in simulator.gates:
            gate.set()
        run.join()
    assert counts == [2, 4, 6, 8]


@pytest.mark.parametrize(
    ("done_before", "workers", "busy_s", "shown"),
    [
        (0, 1, None, "10/100 stations, 0:10 elapsed, 1:30 left"),
        # A resumed run: 60 stations came from the earlier run, 10 in this run's 10 s.
        (60, 1, None, "70/100 stations, 0:10 elapsed, 0:30 left"),
        (99, 1, None, "100/100 stations, 0:10 elapsed, 0:00 left"),
        # The first of two batches run side by side: 10 stations took a thread 10 s, and the
        # other thread's batch is as far along, so 90 stations take 2 threads 45 s.
        (0, 2, 10.0, "10/100 stations, 0:10 elapsed, 0:45 left"),
        (60, 4, 20.0, "70/100 stations, 0:10 elapsed, 0:15 left"),
    ],
)
def test_time_left_is_estimated_from_this_runs_rate(
    monkeypatch: pytest.MonkeyPatch,
    done_before: int,
    workers: int,
    busy_s: float | None,
    shown: str,
) -> None:
    now = [1000.0]
    monkeypatch.setattr(progress.time, "monotonic", lambda: now[0])
    stream = io.StringIO()
    bar = Progress(100, True, stream=stream, done=done_before, workers=workers)
    now[0] += 10.0
    bar.advance(min(10, 100 - done_before), busy_s)
    assert stream.getvalue().splitlines()[-1].endswith(shown)


def run_on_terminal(argv: list[object]) -> str:
    """What the command draws on a terminal that is its standard error."""
    leader, follower = os.openpty()
    process = subprocess.Popen(
        [sys.executable, "-m", "varnett", *map(str, argv)],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=follower,
    )
    os.close(follower)
    chunks = []
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the command has closed the terminal
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(leader)
    assert process.wait() == 0, b"".join(chunks).decode()
    return b"".join(chunks).decode()


def bar_counts(screen: str, label: str) -> list[int]:
    return [int(n) for n in re.findall(rf"\r{label} \[[#-]+\] (\d+)/\d+ stations", screen)]


def test_a_run_on_a_terminal_redraws_its_bar_and_names_its_long_steps(tmp_path: Path) -> None:
    scenario, stations = inputs(tmp_path, small_scenario(), some_stations(6))
    screen = run_on_terminal(
        [
            "run",
            scenario,
            "--stations",
            stations,
            "--out",
            tmp_path / "r.npz",
            "--band",
            "broad",
            "--crossover-hz",
            "0.25",
            "--workers",
            "1",
            "--batch-size",
            "2",
        ]
    )
    high = bar_counts(screen, "simulating")
    assert high[0] == 2 and high[-1] == 6 and high == sorted(high)
    assert bar_counts(screen, "low frequencies")[-1] == 6
    tables = re.search(
        r"low frequencies: computing Green's function tables up to 0.375 Hz and \d+ km on 1 "
        r"thread\r?\nlow frequencies: tables of (\d+) source depths \(\d+ MiB\) computed in \d+ s",
        screen,
    )
    assert tables is not None, screen
    assert int(tables[1]) > 0


def test_a_map_on_a_terminal_names_its_tables_and_its_writing(tmp_path: Path) -> None:
    pytest.importorskip("xarray")
    scenario, _ = inputs(tmp_path)
    out = tmp_path / "fields.nc"
    screen = run_on_terminal(
        [
            "map",
            scenario,
            "--grid=-117.6,-117.4,35.6,35.8,8",
            "--band",
            "low",
            "--fmax-hz",
            "0.5",
            "--measures",
            "PGA,PGV",
            "--out",
            out,
            "--workers",
            "1",
        ]
    )
    assert "low frequencies: computing Green's function tables up to 0.5 Hz" in screen
    assert bar_counts(screen, "mapping")[-1] == 9
    assert f"writing the fields to {out}: 9 sites, 1 realisation(s), PGA, PGV as RotD50" in screen
    assert out.is_file()
