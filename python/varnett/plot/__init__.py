"""Pictures of a simulation: the fault and stations on a map, accelerograms, spectra, PSA; of a
comparison with ground-motion models; and of ground-motion fields.

Every function returns a ``matplotlib.figure.Figure`` built without ``pyplot``, so nothing here
touches a global backend or opens a window; the ``save_*`` functions write PNG files with the
Agg renderer. Logarithmic axes label round numbers that never run together, whatever the range.
Needs the ``plot`` extra: ``pip install 'varnett[plot]'``.

One module per family: :mod:`~varnett.plot.record_figures` (records),
:mod:`~varnett.plot.comparison_figures` (comparisons with ground-motion models),
:mod:`~varnett.plot.field_figures` (fields of measures) and
:mod:`~varnett.plot.validation_figures` (the validation suite).
"""

from __future__ import annotations

from .comparison_figures import (
    COMPARISON_PERIODS_S,
    comparison_psa_distance,
    residuals_distance,
    residuals_period,
    save_comparison_figures,
)
from .field_figures import (
    COMPARED_SITES,
    DRAWN_POINTS,
    fields_comparison,
    fields_distance,
    fields_map,
    save_fields_figures,
)
from .record_figures import (
    MANY_STATIONS,
    PSA_DISTANCE_PERIODS_S,
    accelerograms,
    band_spectra,
    fault_map,
    fourier_spectra,
    pick_stations,
    psa_distance,
    save_figures,
)
from .validation_figures import save_validation_figures, validation_distance, validation_period

__all__ = [
    "COMPARED_SITES",
    "COMPARISON_PERIODS_S",
    "DRAWN_POINTS",
    "MANY_STATIONS",
    "PSA_DISTANCE_PERIODS_S",
    "accelerograms",
    "band_spectra",
    "comparison_psa_distance",
    "fault_map",
    "fields_comparison",
    "fields_distance",
    "fields_map",
    "fourier_spectra",
    "pick_stations",
    "psa_distance",
    "residuals_distance",
    "residuals_period",
    "save_comparison_figures",
    "save_fields_figures",
    "save_figures",
    "save_validation_figures",
    "validation_distance",
    "validation_period",
]
