"""Start-up time of the package and of its command line.

Usage::

    python benchmarks/bench_startup.py [runs]

Prints the best wall-clock time over ``runs`` fresh processes (default 7) of
``python -c "import varnett"`` and of ``varnett --help``, the time a user waits before anything
happens. The heavy optional libraries (SciPy's submodules, matplotlib, ObsPy, Dask, xarray) are
imported where they are used, so neither should take much more than NumPy's own import; the
targets are 0.3 s and 0.4 s.
"""

from __future__ import annotations

import subprocess
import sys
import time
from pathlib import Path

COMMANDS = {
    "import varnett": [sys.executable, "-c", "import varnett"],
    "varnett --help": [str(Path(sys.executable).with_name("varnett")), "--help"],
}


def best_time_s(command: list[str], runs: int) -> float:
    """The shortest wall-clock time of ``runs`` runs of a command, s."""
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    for name, command in COMMANDS.items():
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)  # compiled files written
        print(f"{name}: {best_time_s(command, runs):.2f} s")


if __name__ == "__main__":
    main()
