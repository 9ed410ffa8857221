"""Spectra of acceleration records: response spectra per component and rotated, and Fourier spectra.

Notation: ``a`` ground acceleration, ``x`` relative displacement of a linear single-degree-of-
freedom oscillator of natural period ``T`` (circular frequency ``w = 2 pi / T``) and damping ratio
``z``, obeying ``x'' + 2 z w x' + w^2 x = -a``. The pseudo-spectral acceleration is
``PSA(T) = w^2 max |x|``. Horizontals: ``E`` (090) and ``N`` (000); the horizontal rotated by
``theta`` from north towards east is ``x(theta) = x_E sin(theta) + x_N cos(theta)``.

The oscillator is integrated by the piecewise-exact method (Nigam & Jennings, 1969): the ground
acceleration is taken as linear between samples, and over each step the state ``(x, x')`` is
advanced by the exact solution for such an input. The step matrices come from the exponential of
the oscillator's system matrix augmented by the input and its slope, so the recurrence is exact
for piecewise-linear input whatever the ratio of period to sample interval.

Short periods: a record sampled at ``dt`` holds the motion up to its Nyquist frequency, but the
peak of an oscillator whose period spans few samples falls between them, and straight lines
between samples are a poor picture of the band-limited motion there. Before integrating at a
period shorter than :data:`MIN_SAMPLES_PER_PERIOD` samples, the record is resampled by Fourier
interpolation (zero-padding of its spectrum) to ``dt / L``, with ``L`` a whole factor that gives
the period that many samples. The record is interpolated once, by the largest factor the
periods need, and each period takes the smallest divisor of it that suffices
(:func:`resampling_factors`): at 0.01 s the standard periods 0.01, 0.02, 0.03, 0.05 and 0.075 s
are integrated at factors 10, 5, 5, 2 and 2.

RotD (Boore, 2010): the oscillator is linear, so the response to a rotated horizontal is the same
rotation of the responses to ``E`` and ``N``: two integrations per period, then the peaks of
``x(theta)`` at ``theta = 0, 1, ..., 179`` degrees. RotD50 is the median of the 180 peaks (the
mean of the 90th and 91st in order, NumPy's median), RotD100 their maximum. The compiled module
:mod:`varnett.measures._kernels` runs the recursions and the rotations; the NumPy functions
``reference_*`` compute the same numbers slowly and serve as the reference in the tests.

Fourier spectra: ``FAS(f) = dt |DFT(a)|`` at the frequencies ``k / (n dt)`` of the record as it
is (no padding, no taper); the effective amplitude spectrum ``EAS = sqrt((FAS_E^2 + FAS_N^2) / 2)``
smoothed by the Konno & Ohmachi (1998) window
``W(f, fc) = [sin(b log10(f / fc)) / (b log10(f / fc))]^4`` (``b = 188.5`` by default, the
NGA-West2 choice) at 100 points per decade.
"""

from __future__ import annotations

import functools
import math
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from ._kernels import response_peaks, rotated_response_peaks

# SciPy's submodules are imported in the functions that use them: importing them takes longer
# than the whole start-up of the package and its command line may.
if TYPE_CHECKING:
    from scipy import sparse

__all__ = [
    "DEFAULT_KONNO_OHMACHI_B",
    "MIN_SAMPLES_PER_PERIOD",
    "ROTATION_ANGLES",
    "STANDARD_DAMPING",
    "STANDARD_PERIODS_S",
    "effective_amplitude_spectrum",
    "fourier_amplitude_spectrum",
    "fourier_interpolate",
    "geometric_mean",
    "konno_ohmachi",
    "log_frequencies",
    "oscillator_displacement",
    "pga",
    "psa",
    "reference_response_peaks",
    "reference_rotated_peaks",
    "resampling_factor",
    "resampling_factors",
    "rotated_peaks",
    "rotd",
]

#: Oscillator periods in seconds at which PSA is reported by default: the periods common in
#: ground-motion models (e.g. the NGA-West2 set between 0.01 and 10 s).
STANDARD_PERIODS_S: tuple[float, ...] = (
    0.01,
    0.02,
    0.03,
    0.05,
    0.075,
    0.1,
    0.15,
    0.2,
    0.25,
    0.3,
    0.4,
    0.5,
    0.75,
    1.0,
    1.5,
    2.0,
    3.0,
    4.0,
    5.0,
    7.5,
    10.0,
)

#: Damping ratio of the standard response spectrum.
STANDARD_DAMPING = 0.05

#: Fewest samples per oscillator period integrated without resampling the record first: below
#: it the peak between samples is missed by more than about a percent.
MIN_SAMPLES_PER_PERIOD = 10

#: Number of rotation angles of RotDnn, 1 degree apart over half a turn (the peak at theta + 180
#: is that at theta).
ROTATION_ANGLES = 180

#: Bandwidth coefficient of the Konno-Ohmachi window: 188.5, the NGA-West2 convention (a window
#: about a tenth of a decade wide; ObsPy's default of 40 smooths about five times wider).
DEFAULT_KONNO_OHMACHI_B = 188.5

#: Output points per decade of the smoothed Fourier spectra.
POINTS_PER_DECADE = 100


def pga(acceleration: npt.ArrayLike) -> np.ndarray:
    """Peak ground acceleration: the largest absolute value along the last axis (time)."""
    return np.abs(np.asarray(acceleration, dtype=np.float64)).max(axis=-1, initial=0.0)


def _step_filter(period_s: float, damping: float, dt_s: float) -> tuple[np.ndarray, ...]:
    """Filter coefficients ``b``, ``a`` and the initial state for an oscillator at rest.

    State ``s = (x, x')``; over one step with input ``a`` linear from ``a0`` to ``a1``,
    ``s1 = A s0 + p a0 + q a1``. Eliminating ``x'`` gives the filter
    ``x[n+1] = tr(A) x[n] - det(A) x[n-1] + q1 a[n+1] + b1 a[n] + b2 a[n-1]``.
    """
    a00, a01, a10, a11, p0, p1, q0, q1 = _step_coefficients(period_s, damping, dt_s)
    a = np.array([[a00, a01], [a10, a11]])
    p, q = np.array([p0, p1]), np.array([q0, q1])
    b = np.array([q[0], p[0] - a[1, 1] * q[0] + a[0, 1] * q[1], a[0, 1] * p[1] - a[1, 1] * p[0]])
    den = np.array([1.0, -(a[0, 0] + a[1, 1]), a[0, 0] * a[1, 1] - a[0, 1] * a[1, 0]])
    # Initial filter state making x[0] = 0 and x[1] = p0 a[0] + q0 a[1]: at rest at the first
    # sample, the input starting at a[0] (the transposed direct form of lfilter).
    zi_per_a0 = np.array([-b[0], a[1, 1] * q[0] - a[0, 1] * q[1]])
    return b, den, zi_per_a0


def oscillator_displacement(
    acceleration: npt.ArrayLike, dt_s: float, period_s: float, damping: float = STANDARD_DAMPING
) -> np.ndarray:
    """Relative displacement of an oscillator at rest at the first sample.

    Parameters
    ----------
    acceleration : array_like
        Ground acceleration, time along the last axis.
    dt_s : float
        Sample interval, s.
    period_s : float
        Natural period of the oscillator, s.
    damping : float, optional
        Damping ratio (default 0.05).

    Returns
    -------
    numpy.ndarray
        Displacement at every sample, float64, same shape as ``acceleration``; units of the
        acceleration times s^2.
    """
    from scipy.signal import lfilter

    a = np.asarray(acceleration, dtype=np.float64)
    b, den, zi_per_a0 = _step_filter(period_s, damping, dt_s)
    if a.shape[-1] == 0:
        return a.copy()
    zi = zi_per_a0 * a[..., :1]
    x, _ = lfilter(b, den, a, axis=-1, zi=zi)
    return x


@functools.lru_cache(maxsize=4096)
def _step_coefficients(period_s: float, damping: float, dt_s: float) -> tuple[float, ...]:
    """The eight coefficients ``A (row-major), p, q`` of the step ``s1 = A s0 + p a0 + q a1``."""
    from scipy.linalg import expm

    w = 2.0 * np.pi / period_s
    # d/dt (x, x', a, slope) with a' = slope and slope constant over the step.
    system = np.array(
        [
            [0.0, 1.0, 0.0, 0.0],
            [-w * w, -2.0 * damping * w, -1.0, 0.0],
            [0.0, 0.0, 0.0, 1.0],
            [0.0, 0.0, 0.0, 0.0],
        ]
    )
    step = expm(system * dt_s)
    q = step[:2, 3] / dt_s
    p = step[:2, 2] - q
    return (step[0, 0], step[0, 1], step[1, 0], step[1, 1], p[0], p[1], q[0], q[1])


def _steps(periods: np.ndarray, damping: float, dt_s: float) -> np.ndarray:
    return np.array(
        [_step_coefficients(float(t), float(damping), float(dt_s)) for t in periods],
        dtype=np.float64,
    ).reshape(-1, 8)


def resampling_factor(period_s: float, dt_s: float) -> int:
    """The factor by which a record is resampled before integrating an oscillator of this period.

    The smallest whole ``L`` with ``period_s >= MIN_SAMPLES_PER_PERIOD * dt_s / L`` (1 when the
    period already spans enough samples).
    """
    # A hair of tolerance so that a period of exactly ten samples needs no resampling.
    return max(1, math.ceil(MIN_SAMPLES_PER_PERIOD * dt_s / period_s * (1.0 - 1e-12)))


def fourier_interpolate(values: npt.ArrayLike, factor: int) -> np.ndarray:
    """Band-limited resampling by a whole factor along the last axis (zero-padded spectrum).

    The record is taken as periodic over a length of ``scipy.fft.next_fast_len(n)`` samples (zeros
    appended); the result holds ``n * factor`` samples at ``dt / factor`` and passes through the
    original samples. Half of the Nyquist bin goes to each side, so a real record stays real.

    Parameters
    ----------
    values : array_like
        Samples along the last axis.
    factor : int
        Whole resampling factor, at least 1.

    Returns
    -------
    numpy.ndarray
        float64 ``(..., n * factor)``.
    """
    from scipy import fft

    x = np.asarray(values, dtype=np.float64)
    if factor == 1 or x.shape[-1] == 0:
        return x.copy()
    n = x.shape[-1]
    n_fft = fft.next_fast_len(n, real=True)
    spectrum = fft.rfft(x, n_fft, axis=-1)
    if n_fft % 2 == 0:
        spectrum[..., -1] *= 0.5
    y = fft.irfft(spectrum, n_fft * factor, axis=-1) * factor
    return np.ascontiguousarray(y[..., : n * factor])


def resampling_factors(periods_s: npt.ArrayLike, dt_s: float) -> np.ndarray:
    """The resampling factors used for a set of periods integrated together (0 for period 0).

    The record is resampled once, by the largest factor ``L`` any period needs
    (:func:`resampling_factor`); each period takes the smallest divisor of ``L`` that gives it
    enough samples, so that its record is every ``L / factor``-th sample of that one.
    """
    periods = _check_periods(periods_s)
    needed = [0 if t == 0 else resampling_factor(float(t), dt_s) for t in periods]
    largest = max(needed, default=1)
    divisors = [d for d in range(1, largest + 1) if largest % d == 0]
    return np.array([0 if k == 0 else min(d for d in divisors if d >= k) for k in needed])


class _Resampled:
    """The records of a block resampled once by the largest factor, and every coarser factor
    dividing it taken from those samples."""

    def __init__(self, records: np.ndarray, largest: int) -> None:
        self.records = records
        self.largest = largest
        self.fine = fourier_interpolate(records, largest) if largest > 1 else records

    def at(self, factor: int) -> np.ndarray:
        if factor <= 1:
            return self.records
        return np.ascontiguousarray(self.fine[:, :: self.largest // factor])


def _groups(periods: np.ndarray, dt_s: float, resample: bool) -> list[tuple[int, np.ndarray]]:
    """Indices of the periods by resampling factor; period 0 (the ground motion) goes alone."""
    if resample:
        factors = resampling_factors(periods, dt_s)
    else:
        factors = np.where(periods == 0, 0, 1)
    return [(int(f), np.flatnonzero(factors == f)) for f in np.unique(factors)]


#: Records resampled and integrated at once: bounds the memory of the resampled copies (a
#: 60 s record at 0.01 s resampled tenfold takes 4.8 MB per component).
BLOCK_RECORDS = 16


def _blocks(n: int) -> list[slice]:
    """Slices of at most :data:`BLOCK_RECORDS` records covering ``range(n)``."""
    return [slice(start, min(start + BLOCK_RECORDS, n)) for start in range(0, n, BLOCK_RECORDS)]


def _rows(values: np.ndarray) -> np.ndarray:
    """The records as rows of a 2-D array, time along the rows (also for empty records)."""
    return values.reshape(math.prod(values.shape[:-1]), values.shape[-1])


def _check_periods(periods_s: npt.ArrayLike) -> np.ndarray:
    periods = np.asarray(periods_s, dtype=np.float64).reshape(-1)
    if not np.all(np.isfinite(periods)) or np.any(periods < 0):
        raise ValueError(f"periods must be finite and not negative, got {periods.tolist()}")
    return periods


def psa(
    acceleration: npt.ArrayLike,
    dt_s: float,
    periods_s: npt.ArrayLike = STANDARD_PERIODS_S,
    damping: float = STANDARD_DAMPING,
    *,
    resample: bool = True,
) -> np.ndarray:
    """Pseudo-spectral acceleration ``(2 pi / T)^2 max |x|`` of each component at each period.

    Parameters
    ----------
    acceleration : array_like
        Ground acceleration, time along the last axis, any leading shape.
    dt_s : float
        Sample interval, s.
    periods_s : array_like, optional
        Oscillator periods, s (default :data:`STANDARD_PERIODS_S`); a period of 0 gives the peak
        ground acceleration, the limit of PSA at short periods.
    damping : float, optional
        Damping ratio (default 0.05, the standard 5 %).
    resample : bool, optional
        Resample the record by Fourier interpolation for periods shorter than
        :data:`MIN_SAMPLES_PER_PERIOD` samples (default True); False integrates the samples
        as they are, taken as linear in between.

    Returns
    -------
    numpy.ndarray
        float64 of shape ``acceleration.shape[:-1] + (n_period,)``, in the units of the
        acceleration.
    """
    a = np.asarray(acceleration, dtype=np.float64)
    periods = _check_periods(periods_s)
    flat = np.ascontiguousarray(_rows(a))
    out = np.empty((flat.shape[0], periods.size))
    groups = _groups(periods, dt_s, resample)
    largest = max(factor for factor, _ in groups) if groups else 1
    for rows in _blocks(flat.shape[0]):
        block = _Resampled(flat[rows], largest)
        for factor, picks in groups:
            if factor == 0:
                out[rows, picks] = pga(block.records)[:, None]
                continue
            steps = _steps(periods[picks], damping, dt_s / factor)
            scale = (2.0 * np.pi / periods[picks]) ** 2
            out[rows, picks] = response_peaks(block.at(factor), steps) * scale
    return out.reshape(a.shape[:-1] + periods.shape)


def rotated_peaks(
    east: npt.ArrayLike,
    north: npt.ArrayLike,
    dt_s: float,
    periods_s: npt.ArrayLike = STANDARD_PERIODS_S,
    damping: float = STANDARD_DAMPING,
    *,
    n_angle: int = ROTATION_ANGLES,
    resample: bool = True,
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """PSA of the horizontals rotated by every angle, and of each horizontal.

    Parameters
    ----------
    east, north : array_like
        The two horizontals (090 and 000), same shape, time along the last axis.
    dt_s : float
        Sample interval, s.
    periods_s : array_like, optional
        Oscillator periods, s; 0 gives the rotated peak ground acceleration.
    damping : float, optional
        Damping ratio (default 0.05).
    n_angle : int, optional
        Angles ``theta_k = 180 k / n_angle`` degrees (default 180, 1 degree apart).
    resample : bool, optional
        As in :func:`psa`.

    Returns
    -------
    tuple of numpy.ndarray
        ``(by_angle, east, north)``: PSA shaped ``leading + (n_period, n_angle)`` and the PSA of
        each horizontal shaped ``leading + (n_period,)``.
    """
    e = np.asarray(east, dtype=np.float64)
    n = np.asarray(north, dtype=np.float64)
    if e.shape != n.shape:
        raise ValueError(f"east {e.shape} and north {n.shape} must have the same shape")
    periods = _check_periods(periods_s)
    fe = np.ascontiguousarray(_rows(e))
    fn = np.ascontiguousarray(_rows(n))
    by_angle = np.empty((fe.shape[0], periods.size, n_angle))
    pe = np.empty((fe.shape[0], periods.size))
    pn = np.empty_like(pe)
    groups = _groups(periods, dt_s, resample)
    largest = max(factor for factor, _ in groups) if groups else 1
    for rows in _blocks(fe.shape[0]):
        east_block, north_block = _Resampled(fe[rows], largest), _Resampled(fn[rows], largest)
        for factor, picks in groups:
            if factor == 0:
                angles, peak_e, peak_n = rotated_response_peaks(
                    east_block.records, north_block.records, None, n_angle
                )
                scale = np.ones(1)
            else:
                angles, peak_e, peak_n = rotated_response_peaks(
                    east_block.at(factor),
                    north_block.at(factor),
                    _steps(periods[picks], damping, dt_s / factor),
                    n_angle,
                )
                scale = (2.0 * np.pi / periods[picks]) ** 2
            by_angle[rows, picks, :] = angles * scale[:, None]
            pe[rows, picks] = peak_e * scale
            pn[rows, picks] = peak_n * scale
    lead = e.shape[:-1]
    return (
        by_angle.reshape(lead + (periods.size, n_angle)),
        pe.reshape(lead + periods.shape),
        pn.reshape(lead + periods.shape),
    )


def rotd(
    east: npt.ArrayLike,
    north: npt.ArrayLike,
    dt_s: float,
    periods_s: npt.ArrayLike = STANDARD_PERIODS_S,
    damping: float = STANDARD_DAMPING,
    percentile: float = 50.0,
    *,
    n_angle: int = ROTATION_ANGLES,
    resample: bool = True,
) -> np.ndarray:
    """RotDnn: a percentile over the rotation angles of the PSA of the rotated horizontals.

    ``percentile`` 50 gives RotD50 (the median, NumPy's convention for an even count), 100
    RotD100 (the maximum over angles), 0 RotD00. Other arguments as in :func:`rotated_peaks`.

    Returns
    -------
    numpy.ndarray
        float64 ``leading + (n_period,)``.
    """
    by_angle, _, _ = rotated_peaks(
        east, north, dt_s, periods_s, damping, n_angle=n_angle, resample=resample
    )
    if percentile == 50.0:
        return np.median(by_angle, axis=-1)
    return np.percentile(by_angle, percentile, axis=-1)


def geometric_mean(psa_east: npt.ArrayLike, psa_north: npt.ArrayLike) -> np.ndarray:
    """Geometric mean of the two horizontals' spectra, ``sqrt(PSA_E PSA_N)``."""
    return np.sqrt(np.asarray(psa_east, dtype=np.float64) * np.asarray(psa_north, np.float64))


# --- the NumPy references ----------------------------------------------------------------------


def reference_response_peaks(
    acceleration: npt.ArrayLike, dt_s: float, periods_s: npt.ArrayLike, damping: float
) -> np.ndarray:
    """``max |x|`` at each period with ``scipy.signal.lfilter``, without resampling.

    The reference of the compiled recursion; shape ``leading + (n_period,)``.
    """
    a = np.asarray(acceleration, dtype=np.float64)
    periods = _check_periods(periods_s)
    out = np.empty(a.shape[:-1] + periods.shape)
    for k, period in enumerate(periods):
        x = oscillator_displacement(a, dt_s, float(period), damping)
        out[..., k] = np.abs(x).max(axis=-1, initial=0.0)
    return out


def reference_rotated_peaks(
    east: npt.ArrayLike, north: npt.ArrayLike, n_angle: int = ROTATION_ANGLES
) -> np.ndarray:
    """``max_t |x_E sin(theta) + x_N cos(theta)|`` at every angle, by brute force over every
    sample; shape ``leading + (n_angle,)``. The reference of the compiled rotation."""
    e = np.asarray(east, dtype=np.float64)
    n = np.asarray(north, dtype=np.float64)
    theta = np.pi * np.arange(n_angle) / n_angle
    rotated = e[..., None, :] * np.sin(theta)[:, None] + n[..., None, :] * np.cos(theta)[:, None]
    return np.abs(rotated).max(axis=-1, initial=0.0)


# --- Fourier spectra ---------------------------------------------------------------------------


def fourier_amplitude_spectrum(
    acceleration: npt.ArrayLike, dt_s: float
) -> tuple[np.ndarray, np.ndarray]:
    """Fourier amplitude ``dt |DFT(a)|`` at the frequencies ``k / (n dt)``, ``k = 0 ... n / 2``.

    Returns
    -------
    tuple of numpy.ndarray
        Frequencies (Hz) and amplitudes (units of the acceleration times s, e.g. cm/s), the
        amplitudes shaped ``leading + (n_frequency,)``.
    """
    from scipy import fft

    a = np.asarray(acceleration, dtype=np.float64)
    n = a.shape[-1]
    if n == 0:
        return np.empty(0), np.empty(a.shape)
    return fft.rfftfreq(n, dt_s), np.abs(fft.rfft(a, axis=-1)) * dt_s


def log_frequencies(
    low_hz: float, high_hz: float, per_decade: int = POINTS_PER_DECADE
) -> np.ndarray:
    """The frequencies ``10^(k / per_decade)`` Hz, ``k`` whole, from ``low_hz`` to ``high_hz``."""
    if not (0.0 < low_hz <= high_hz):
        return np.empty(0)
    first = math.ceil(per_decade * math.log10(low_hz) - 1e-9)
    last = math.floor(per_decade * math.log10(high_hz) + 1e-9)
    return 10.0 ** (np.arange(first, last + 1) / per_decade)


#: Half-width of the Konno-Ohmachi window kept, in ``z = b log10(f / fc)``: the window falls as
#: ``z^-4``, so its weight beyond ``|z| = 20 pi`` is below 1e-6 of its total and smoothed real
#: spectra change by about 1e-5 at most; the window then spans two thirds of a decade at
#: ``b = 188.5`` instead of the whole spectrum.
KO_WINDOW_HALF_WIDTH = 20.0 * np.pi

#: Smallest total window weight for which a smoothed value is reported (NaN below, where the
#: window holds fewer than a few spectral lines, as pykooh does).
KO_MIN_TOTAL_WEIGHT = 0.3


@functools.lru_cache(maxsize=16)
def _ko_weights(frequencies: bytes, centres: bytes, bandwidth: float) -> sparse.csr_array:
    """The Konno-Ohmachi weights (n_centre, n_frequency), normalised per row, cached per grid;
    rows whose total weight is too small hold NaN."""
    from scipy import sparse

    f = np.frombuffer(frequencies, dtype=np.float64)
    fc = np.frombuffer(centres, dtype=np.float64)
    ratio = 10.0 ** (KO_WINDOW_HALF_WIDTH / bandwidth)
    order = np.argsort(f, kind="stable")
    sorted_f = f[order]
    starts = np.searchsorted(sorted_f, fc / ratio, side="left")
    stops = np.searchsorted(sorted_f, fc * ratio, side="right")
    # Each window's entries: its row, the columns it covers and their weights.
    window_rows = [np.empty(0, dtype=np.intp)]
    window_columns = [np.empty(0, dtype=np.intp)]
    window_weights = [np.empty(0)]
    for i, (start, stop) in enumerate(zip(starts, stops)):
        columns = order[start:stop]
        columns = columns[f[columns] > 0]
        z = bandwidth * np.log10(f[columns] / fc[i])
        with np.errstate(divide="ignore", invalid="ignore"):
            w = np.where(z == 0.0, 1.0, np.sin(z) / z) ** 4
        total = w.sum()
        w = w / total if total > KO_MIN_TOTAL_WEIGHT else np.full(w.size, np.nan)
        window_rows.append(np.full(columns.size, i, dtype=np.intp))
        window_columns.append(columns)
        window_weights.append(w)
    matrix = sparse.csr_array(
        (
            np.concatenate(window_weights),
            (np.concatenate(window_rows), np.concatenate(window_columns)),
        ),
        shape=(fc.size, f.size),
    )
    empty = np.flatnonzero(np.diff(matrix.indptr) == 0)
    return matrix, empty


def konno_ohmachi(
    frequencies_hz: npt.ArrayLike,
    amplitudes: npt.ArrayLike,
    centres_hz: npt.ArrayLike,
    bandwidth: float = DEFAULT_KONNO_OHMACHI_B,
) -> np.ndarray:
    """Konno-Ohmachi smoothing of a spectrum, evaluated at the centre frequencies.

    ``S(fc) = sum_f W(f, fc) A(f) / sum_f W(f, fc)`` over the positive frequencies of the
    spectrum, with ``W(f, fc) = [sin(b log10(f / fc)) / (b log10(f / fc))]^4`` and ``W = 1`` at
    ``f = fc``, the window cut at ``|b log10(f / fc)| = 20 pi`` (:data:`KO_WINDOW_HALF_WIDTH`).
    A constant spectrum stays constant. Where the window's total weight is at most 0.3 (too few
    spectral lines under it, at the lowest frequencies) the result is NaN.

    Parameters
    ----------
    frequencies_hz : array_like
        Frequencies of the spectrum, Hz (those at or below 0 get no weight).
    amplitudes : array_like
        The spectrum, frequencies along the last axis.
    centres_hz : array_like
        Positive frequencies at which to evaluate the smoothed spectrum, Hz.
    bandwidth : float, optional
        The coefficient ``b`` (default 188.5).

    Returns
    -------
    numpy.ndarray
        float64 ``leading + (n_centre,)``.
    """
    f = np.ascontiguousarray(frequencies_hz, dtype=np.float64).reshape(-1)
    fc = np.ascontiguousarray(centres_hz, dtype=np.float64).reshape(-1)
    if np.any(fc <= 0) or not bandwidth > 0:
        raise ValueError("centre frequencies and the bandwidth coefficient must be positive")
    weights, empty = _ko_weights(f.tobytes(), fc.tobytes(), float(bandwidth))
    a = np.asarray(amplitudes, dtype=np.float64)
    flat = _rows(a) if a.ndim else a.reshape(1, 1)
    out = np.asarray(weights @ flat.T).T
    out[:, empty] = np.nan
    return out.reshape(a.shape[:-1] + (fc.size,))


def effective_amplitude_spectrum(
    east: npt.ArrayLike,
    north: npt.ArrayLike,
    dt_s: float,
    *,
    bandwidth: float | None = DEFAULT_KONNO_OHMACHI_B,
    frequencies_hz: npt.ArrayLike | None = None,
) -> tuple[np.ndarray, np.ndarray]:
    """Effective amplitude spectrum ``sqrt((FAS_E^2 + FAS_N^2) / 2)``, Konno-Ohmachi smoothed.

    Parameters
    ----------
    east, north : array_like
        The two horizontals, time along the last axis.
    dt_s : float
        Sample interval, s.
    bandwidth : float or None, optional
        Konno-Ohmachi ``b`` (default 188.5); None returns the unsmoothed EAS at the record's
        own frequencies.
    frequencies_hz : array_like, optional
        Where to evaluate the smoothed spectrum (default: 100 points per decade,
        :func:`log_frequencies`, from the record's frequency step ``1 / (n dt)`` to the Nyquist
        frequency).

    Returns
    -------
    tuple of numpy.ndarray
        Frequencies (Hz) and the EAS (units of the acceleration times s), shaped
        ``leading + (n_frequency,)``.
    """
    f, fas_e = fourier_amplitude_spectrum(east, dt_s)
    _, fas_n = fourier_amplitude_spectrum(north, dt_s)
    raw = np.sqrt(0.5 * (fas_e**2 + fas_n**2))
    if bandwidth is None:
        return f, raw
    if frequencies_hz is None:
        n = np.shape(east)[-1]
        centres = log_frequencies(1.0 / (n * dt_s), 0.5 / dt_s) if n > 1 else np.empty(0)
    else:
        centres = np.asarray(frequencies_hz, dtype=np.float64).reshape(-1)
    return centres, konno_ohmachi(f, raw, centres, bandwidth)
