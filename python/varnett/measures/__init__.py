"""Intensity measures and fault distances: pure functions on arrays and on the data classes.

- :mod:`~varnett.measures.amplitudes`: PSA per component, RotDnn, geometric mean, Fourier and
  effective amplitude spectra with Konno-Ohmachi smoothing;
- :mod:`~varnett.measures.durations`: Arias intensity, significant durations, CAV, PGV;
- :mod:`~varnett.measures.distances`: subfault positions, Rrup, Rjb, Rx, Ry0, the rupture's
  top depth and width;
- :mod:`~varnett.measures.gmm`: medians of ground-motion models (pygmm) and residuals.
"""

from .amplitudes import (
    STANDARD_DAMPING,
    STANDARD_PERIODS_S,
    effective_amplitude_spectrum,
    fourier_amplitude_spectrum,
    geometric_mean,
    konno_ohmachi,
    pga,
    psa,
    rotated_peaks,
    rotd,
)
from .distances import FaultDistances, RuptureShape, fault_distances, rupture_shape
from .durations import arias_intensity, cav, pgv, significant_duration, velocity

__all__ = [
    "STANDARD_DAMPING",
    "STANDARD_PERIODS_S",
    "FaultDistances",
    "RuptureShape",
    "arias_intensity",
    "cav",
    "effective_amplitude_spectrum",
    "fault_distances",
    "fourier_amplitude_spectrum",
    "geometric_mean",
    "konno_ohmachi",
    "pga",
    "pgv",
    "psa",
    "rotated_peaks",
    "rotd",
    "rupture_shape",
    "significant_duration",
    "velocity",
]
