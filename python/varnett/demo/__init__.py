"""The bundled demo: a Mw 6.5 reverse-faulting earthquake at twelve stations.

``varnett demo`` (or ``make demo``) simulates it and writes to ``demo-output/`` the records,
a summary table, the intensity measures and four pictures. The scenario files sit in this
folder and are made by :mod:`varnett.demo.generate`.
"""

from __future__ import annotations

import os
from pathlib import Path
from types import ModuleType

from ..io.base import read_text, write_text
from ..records import Records

FOLDER = Path(__file__).parent
#: The bundled scenario file.
SCENARIO = FOLDER / "scenario.toml"
#: The bundled station table.
STATIONS = FOLDER / "stations.csv"
#: The files of the demo's input, copied into its output so that it can be rerun and changed.
INPUTS = (SCENARIO, FOLDER / "slip.txt", FOLDER / "rise_time_s.txt",
          FOLDER / "rupture_time_s.txt", STATIONS)  # fmt: skip
#: The commented scenario ``varnett init`` writes.
TEMPLATE = FOLDER / "template_scenario.toml"
#: The station table ``varnett init`` writes.
TEMPLATE_STATIONS = FOLDER / "template_stations.csv"


def write_outputs(records: Records, folder: str | os.PathLike[str], plot: ModuleType) -> list[Path]:
    """Write ``records.npz``, ``summary.txt``, ``intensity.csv``, the pictures and a copy of the
    demo's input files (:data:`INPUTS`).

    Parameters
    ----------
    records : Records
    folder : str or path-like
        Output folder, created if missing.
    plot : module
        :mod:`varnett.plot` (passed in so that a missing matplotlib is reported before the
        simulation starts).

    Returns
    -------
    list of pathlib.Path
        The files written.
    """
    target = Path(folder)
    target.mkdir(parents=True, exist_ok=True)
    records.save(target / "records.npz")
    write_text(target / "summary.txt", records.summary())
    write_text(target / "intensity.csv", records.intensity_csv())
    pictures = plot.save_figures(records, target)
    copies = [target / source.name for source in INPUTS]
    for source, copy in zip(INPUTS, copies):
        write_text(copy, read_text(source))
    return [target / "records.npz", target / "summary.txt", target / "intensity.csv", *pictures,
            *copies]  # fmt: skip
