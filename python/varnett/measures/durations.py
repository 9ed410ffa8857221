"""Energy, duration and velocity measures of acceleration records.

Notation: ``a`` ground acceleration sampled at ``dt``, taken as linear between samples; integrals
over time use the trapezoidal rule on ``a^2``, ``|a|`` and ``a``; ``g = 980.665 cm/s^2``.

- Arias intensity ``Ia = pi / (2 g) * integral of a^2 dt``; with ``a`` in cm/s^2 and ``g`` in
  cm/s^2 it is in cm/s (divide by 100 for m/s).
- The Husid curve ``H(t)``: the running integral of ``a^2`` over its total. The significant
  duration ``D5-75`` (``D5-95``) is the time from ``H = 0.05`` to ``H = 0.75`` (``0.95``), with the
  crossing times interpolated linearly between samples.
- Cumulative absolute velocity ``CAV = integral of |a| dt`` (cm/s for cm/s^2), without a
  threshold.
- Velocity: the trapezoidal integral from rest at the first sample. Baseline treatment: by default
  none, the record is integrated as it is (a simulated record starts at rest and has no
  instrument offset to remove); with ``highpass_hz`` the acceleration is first high-passed by a
  Butterworth filter of order 4, causal (one forward pass, the usual choice for records whose
  start matters) or acausal (forward and backward, zero phase; the amplitude response is then
  squared). Before filtering, the record is padded with zeros, ``1.5 n / fc`` seconds (n the
  order) after its end for the causal filter and before its start too for the acausal one, so
  that the filter's transients stay in the record; the velocity and its peak are taken over the
  padded record (Boore, 2005, on keeping the pads of filtered records).
"""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

__all__ = [
    "G_CM_S2",
    "arias_intensity",
    "cav",
    "husid",
    "pgv",
    "significant_duration",
    "velocity",
]

#: Standard gravity, cm/s^2.
G_CM_S2 = 980.665

#: Order of the Butterworth high-pass applied before integrating to velocity.
HIGHPASS_ORDER = 4
#: Zero pad added for the high-pass, in units of order / corner frequency (Converse & Brady's
#: and Boore's rule of thumb: the filter's response has died out by then).
PAD_ORDERS = 1.5


def _cumulative(values: np.ndarray, dt_s: float) -> np.ndarray:
    """Running trapezoidal integral from 0 at the first sample, along the last axis."""
    out = np.zeros_like(values)
    np.cumsum((values[..., 1:] + values[..., :-1]) * (0.5 * dt_s), axis=-1, out=out[..., 1:])
    return out


def highpass(
    acceleration: npt.ArrayLike, dt_s: float, corner_hz: float, *, causal: bool = True
) -> np.ndarray:
    """Butterworth high-pass of order :data:`HIGHPASS_ORDER` along the last axis.

    The result is longer than the record by the zero pads (see the module's notes): the pad
    before the record (acausal filter only) comes first.

    Parameters
    ----------
    acceleration : array_like
    dt_s : float
        Sample interval, s.
    corner_hz : float
        Corner frequency, Hz, below the Nyquist frequency.
    causal : bool, optional
        One forward pass (default) or forward and backward (zero phase).
    """
    nyquist = 0.5 / dt_s
    if not 0.0 < corner_hz < nyquist:
        raise ValueError(
            f"the high-pass corner must lie between 0 and the Nyquist frequency {nyquist:g} Hz, "
            f"got {corner_hz:g}"
        )
    from scipy.signal import butter, sosfilt, sosfiltfilt  # slow to import: see amplitudes.py

    sos = butter(HIGHPASS_ORDER, corner_hz, btype="highpass", fs=1.0 / dt_s, output="sos")
    a = np.asarray(acceleration, dtype=np.float64)
    pad = int(np.ceil(PAD_ORDERS * HIGHPASS_ORDER / corner_hz / dt_s))
    before = 0 if causal else pad
    padded = np.pad(a, [(0, 0)] * (a.ndim - 1) + [(before, pad)])
    if causal:
        return sosfilt(sos, padded, axis=-1)
    return sosfiltfilt(sos, padded, axis=-1, padtype=None)


def velocity(
    acceleration: npt.ArrayLike,
    dt_s: float,
    *,
    highpass_hz: float | None = None,
    causal: bool = True,
) -> np.ndarray:
    """Ground velocity from rest by the trapezoidal rule along the last axis.

    Parameters
    ----------
    acceleration : array_like
        Ground acceleration, time along the last axis.
    dt_s : float
        Sample interval, s.
    highpass_hz : float or None, optional
        High-pass the acceleration at this corner before integrating (default None: no
        baseline treatment).
    causal : bool, optional
        Causal (default) or zero-phase high-pass.

    Returns
    -------
    numpy.ndarray
        float64, in the acceleration's units times s (cm/s for cm/s^2); shaped like the
        acceleration, longer by the pads when high-passed.
    """
    a = np.asarray(acceleration, dtype=np.float64)
    if highpass_hz is not None and a.shape[-1] > 0:
        a = highpass(a, dt_s, highpass_hz, causal=causal)
    return _cumulative(a, dt_s)


def pgv(
    acceleration: npt.ArrayLike,
    dt_s: float,
    *,
    highpass_hz: float | None = None,
    causal: bool = True,
) -> np.ndarray:
    """Peak ground velocity: the largest absolute value of :func:`velocity` along time."""
    v = velocity(acceleration, dt_s, highpass_hz=highpass_hz, causal=causal)
    return np.abs(v).max(axis=-1, initial=0.0)


def arias_intensity(acceleration: npt.ArrayLike, dt_s: float, *, g: float = G_CM_S2) -> np.ndarray:
    """Arias intensity ``pi / (2 g) * integral of a^2 dt`` along the last axis.

    With the acceleration and ``g`` in cm/s^2 (the default ``g``) the result is in cm/s.
    """
    a = np.asarray(acceleration, dtype=np.float64)
    if a.shape[-1] < 2:
        return np.zeros(a.shape[:-1])
    squared = a * a
    total = (squared.sum(axis=-1) - 0.5 * (squared[..., 0] + squared[..., -1])) * dt_s
    return np.pi / (2.0 * g) * total


def husid(acceleration: npt.ArrayLike, dt_s: float) -> np.ndarray:
    """The normalised Husid curve ``H(t)`` at every sample (0 at the start, 1 at the end; all
    zeros for a record without motion)."""
    a = np.asarray(acceleration, dtype=np.float64)
    running = _cumulative(a * a, dt_s)
    total = running[..., -1:] if a.shape[-1] else np.ones(a.shape[:-1] + (1,))
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(total > 0, running / np.where(total > 0, total, 1.0), 0.0)


def _crossing_times(curve: np.ndarray, level: float, dt_s: float) -> np.ndarray:
    """First time at which each non-decreasing curve reaches ``level``, linear between samples."""
    flat = curve.reshape(math.prod(curve.shape[:-1]), curve.shape[-1])
    out = np.full(flat.shape[0], np.nan)
    for r, h in enumerate(flat):
        if h.size == 0 or h[-1] < level:
            continue
        k = int(np.searchsorted(h, level, side="left"))
        if k == 0:
            out[r] = 0.0
            continue
        step = h[k] - h[k - 1]
        fraction = (level - h[k - 1]) / step if step > 0 else 0.0
        out[r] = (k - 1 + fraction) * dt_s
    return out.reshape(curve.shape[:-1])


def significant_duration(
    acceleration: npt.ArrayLike, dt_s: float, start: float = 0.05, end: float = 0.75
) -> np.ndarray:
    """Significant duration: the time between the Husid curve reaching ``start`` and ``end``.

    Parameters
    ----------
    acceleration : array_like
        Ground acceleration, time along the last axis.
    dt_s : float
        Sample interval, s.
    start, end : float, optional
        Fractions of the Arias intensity (default 0.05 and 0.75: D5-75; 0.05 and 0.95 give
        D5-95).

    Returns
    -------
    numpy.ndarray
        Durations in s, ``leading`` shape; NaN for a record without motion.
    """
    if not 0.0 <= start < end <= 1.0:
        raise ValueError(f"need 0 <= start < end <= 1, got start {start:g} and end {end:g}")
    h = husid(acceleration, dt_s)
    return _crossing_times(h, end, dt_s) - _crossing_times(h, start, dt_s)


def cav(acceleration: npt.ArrayLike, dt_s: float) -> np.ndarray:
    """Cumulative absolute velocity ``integral of |a| dt`` (trapezoidal), along the last axis."""
    a = np.abs(np.asarray(acceleration, dtype=np.float64))
    if a.shape[-1] < 2:
        return np.zeros(a.shape[:-1])
    return (a.sum(axis=-1) - 0.5 * (a[..., 0] + a[..., -1])) * dt_s
