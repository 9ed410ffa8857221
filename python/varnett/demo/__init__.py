"""The bundled demo: a Mw 6.5 reverse-faulting earthquake at twelve stations.

``varnett demo`` (or ``make demo``) simulates it and writes to ``demo-output/`` the records,
a summary table, the intensity measures and four pictures, then the broadband records (the
low frequencies by wavenumber integration merged at :data:`CROSSOVER_HZ`), a picture of the
low, high and broadband spectra, and the broadband records' comparison with ground-motion
models. The scenario files sit in this
folder and are made by :mod:`varnett.demo.generate`.
"""

from __future__ import annotations

import os
from pathlib import Path
from types import ModuleType

from ..io.base import atomic_write, read_text, write_text
from ..records import Records

FOLDER = Path(__file__).parent
#: The bundled scenario file.
SCENARIO = FOLDER / "scenario.toml"
#: The bundled station table.
STATIONS = FOLDER / "stations.csv"
#: The files of the demo's input, copied into its output so that it can be rerun and changed.
INPUTS = (
    SCENARIO,
    FOLDER / "slip.txt",
    FOLDER / "rise_time_s.txt",
    FOLDER / "rupture_time_s.txt",
    STATIONS,
)
#: The commented scenario ``varnett init`` writes.
TEMPLATE = FOLDER / "template_scenario.toml"
#: The station table ``varnett init`` writes.
TEMPLATE_STATIONS = FOLDER / "template_stations.csv"
#: Crossover of the demo's broadband records, Hz.
CROSSOVER_HZ = 1.0
#: Vs30 at which the demo's records are compared with ground-motion models, m/s. The demo's crust
#: has 1.8 km/s at the surface, a Vs30 of 1800 m/s, above the range of every model compared:
#: ASK14 stops at 1000 m/s, BSSA14, CB14 and CY14 at 1500 m/s. 1000 m/s is the hardest rock all
#: four accept, so the nearest to the crust simulated.
COMPARISON_VS30_M_S = 1000.0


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
    return [
        target / "records.npz",
        target / "summary.txt",
        target / "intensity.csv",
        *pictures,
        *copies,
    ]


def write_broadband(
    high: Records,
    low: Records,
    broad: Records,
    folder: str | os.PathLike[str],
    plot: ModuleType,
) -> list[Path]:
    """Write ``broadband.npz``, ``band_spectra.png`` and, when the ground-motion models are
    installed (the ``gmm`` extra), the broadband records' comparison with them at
    :data:`COMPARISON_VS30_M_S` in ``broadband-comparison/``.

    Returns
    -------
    list of pathlib.Path
        The files written.
    """
    target = Path(folder)
    target.mkdir(parents=True, exist_ok=True)
    broad.save(target / "broadband.npz")
    figure = plot.band_spectra(high, low, broad, CROSSOVER_HZ)
    with atomic_write(target / "band_spectra.png", binary=True) as stream:
        figure.savefig(stream, format="png", dpi=120)
    written = [target / "broadband.npz", target / "band_spectra.png"]
    try:
        comparison = broad.compare_gmm(vs30_m_s=COMPARISON_VS30_M_S)
    except ImportError:
        return written
    folder_out = target / "broadband-comparison"
    folder_out.mkdir(exist_ok=True)
    write_text(folder_out / "residuals.csv", comparison.table_csv())
    return [
        *written,
        folder_out / "residuals.csv",
        *plot.save_comparison_figures(comparison, folder_out),
    ]
