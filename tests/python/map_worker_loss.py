"""A large broadband map on a two-process dask LocalCluster survives the loss of a worker.

Maps a grid of sites (10^5 by default) in the broad band twice on the same cluster: once
undisturbed, then again killing one worker process (SIGKILL) half way through, as measured by
the first run's time. The nanny restarts the worker, which rebuilds its simulator and Green's
function tables; the scheduler recomputes the batches lost with it. The two Datasets must be
identical. Too long for ``make test`` (about a quarter of an hour on two cores at 10^5 sites):

    .venv/bin/python tests/python/map_worker_loss.py [--sites N]
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import signal
import sys
import threading
import time
import warnings

import varnett
from distributed import Client, LocalCluster
from package_helpers import small_scenario
from varnett import maps
from varnett.io import Sites

OPTIONS = {"measures": ["PGA", "PGV", "SA(1.0)"], "band": "broad", "progress": False}


def scenario() -> varnett.Scenario:
    """The tests' small fault with 20 s records at 0.02 s: a few ms per broadband site."""
    return dataclasses.replace(
        small_scenario(), record=varnett.RecordSettings(duration_s=20.0, dt=0.02)
    )


def sites(count: int) -> Sites:
    """About ``count`` sites on a grid 40 km wide around the fault."""
    segment = scenario().segments[0]
    lon, lat = segment.longitude_deg, segment.latitude_deg
    return maps.grid_sites(lon - 0.22, lon + 0.22, lat - 0.18, lat + 0.18, 40.0 / count**0.5)


def kill_a_busy_worker(client: Client, running: threading.Thread) -> bool:
    """SIGKILL a worker process that holds map tasks; whether the map was still running."""
    while running.is_alive():
        for address, keys in client.processing().items():
            if any(str(key).startswith("varnett-map-") for key in keys):
                pid = client.run(os.getpid, workers=[address])[address]
                alive = running.is_alive()
                os.kill(pid, signal.SIGKILL)
                print(f"killed worker {address} (pid {pid})", flush=True)
                return alive
        time.sleep(0.01)
    return False


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sites", type=int, default=100_000, help="about this many sites")
    count = parser.parse_args().sites
    warnings.filterwarnings("ignore", "records of .* may end before", UserWarning)
    quake, grid = scenario(), sites(count)
    with (
        LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        ) as cluster,
        Client(cluster) as client,
    ):
        start = time.monotonic()
        undisturbed = varnett.map_fields(quake, grid, client=client, **OPTIONS)
        seconds = time.monotonic() - start
        print(f"{len(grid)} sites undisturbed in {seconds:.0f} s", flush=True)
        result: dict[str, object] = {}

        def run() -> None:
            try:
                result["fields"] = varnett.map_fields(quake, grid, client=client, **OPTIONS)
            except BaseException as error:  # noqa: BLE001 - reported below
                result["error"] = error

        running = threading.Thread(target=run)
        running.start()
        time.sleep(seconds / 2)
        killed_mid_run = kill_a_busy_worker(client, running)
        running.join()
    if "error" in result:
        print(f"FAILED: the disturbed map raised {result['error']!r}")
        return 1
    if not killed_mid_run:
        print("FAILED: the map ended before a worker could be killed")
        return 1
    if not result["fields"].identical(undisturbed):
        print("FAILED: the disturbed map differs from the undisturbed one")
        return 1
    print("the map with a worker killed half way equals the undisturbed map")
    return 0


if __name__ == "__main__":
    sys.exit(main())
