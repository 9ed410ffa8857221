"""Peak memory of reading an SRF file, against the file's size.

Writes a rupture of one plane in 0.25 km subfaults, each point with a slip rate of 50 samples,
about 16 MB of SRF 2.0 as rupture generators lay it out, then reads it in a fresh process and
reports how far the process's peak resident memory rose during the read, text and all.

    python bench_srf_memory.py [MEGABYTES]
"""

import os
import resource
import subprocess
import sys
import tempfile

import numpy as np
from varnett import DEFAULT_CRUST, Segment, read_srf
from varnett.io import write_srf


def write_rupture(path: str, megabytes: float) -> None:
    columns = 100
    rows = max(1, round(megabytes * 2**20 / 340 / columns))
    segment = Segment(
        longitude_deg=-117.5,
        latitude_deg=35.7,
        strike_deg=90.0,
        dip_deg=60.0,
        rake_deg=170.0,
        top_depth_km=2.0,
        subfault_length_km=0.25,
        subfault_width_km=0.25,
        hypocentre_along_strike_km=12.5,
        hypocentre_down_dip_km=0.25 * rows / 2,
        slip=np.random.default_rng(1).uniform(50, 250, (rows, columns)),
        rise_time_s=np.full((rows, columns), 0.1),
        rupture_time_s=np.random.default_rng(2).uniform(0, 10, (rows, columns)),
        stress_drop_bars=np.full((rows, columns), 50.0),
    )
    write_srf(path, [segment], DEFAULT_CRUST)


def measure(path: str) -> None:
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    read_srf(path, DEFAULT_CRUST)
    rise = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
    size = os.path.getsize(path)
    print(
        f"SRF of {size / 2**20:.1f} MB: peak resident memory up {rise / 2**20:.0f} MB during "
        f"the read ({rise / size:.1f} bytes per byte of file)"
    )


def main() -> None:
    if len(sys.argv) > 2 and sys.argv[1] == "--measure":
        measure(sys.argv[2])
        return
    megabytes = float(sys.argv[1]) if len(sys.argv) > 1 else 16.0
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "rupture.srf")
        write_rupture(path, megabytes)
        subprocess.run([sys.executable, __file__, "--measure", path], check=True)


if __name__ == "__main__":
    main()
