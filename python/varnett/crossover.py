"""The crossover filter: a low-frequency simulation and the stochastic high-frequency records
combined at a crossover frequency into broadband records.

Notation: ``fc`` crossover frequency (Hz), ``n`` filter order, ``dh`` the high-frequency (and
result) sample interval, ``dl`` the low-frequency one, ``t0`` the time of the first
low-frequency sample after the origin (s, at most 0).

The two parts are filtered by matched zero-phase Butterworth filters, applied in the frequency
domain as the gains that forward-backward filtering gives, ``|H_low|^2 = 1 / (1 + (f/fc)^(2n))``
and ``|H_high|^2 = (f/fc)^(2n) / (1 + (f/fc)^(2n))``, which add up to one at every frequency:
a record present in both parts comes back unchanged. Both parts share one discrete Fourier
transform on the result's time axis (origin at 0, interval ``dh``), long enough that the filters'
responses (a few ``n / fc`` seconds on either side) do not wrap around. The low-frequency part
reaches that axis by band-limited (Fourier) interpolation: its spectrum on its own axis is
shifted by ``t0`` and re-synthesised at ``dh``, which is exact for a record band-limited below
its Nyquist frequency; velocity is differentiated in the same spectrum (``2 pi i f``).
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from fractions import Fraction

import numpy as np

from . import _memory
from .errors import InputError
from .io.waveforms import COMPONENT_ORIENTATION, LowFrequencyTrace, interval_fraction, station_codes
from .stations import Stations

__all__ = [
    "BAND",
    "MISMATCH",
    "PAD_DECAY",
    "butterworth_gains",
    "match_low_frequency",
    "merge_parts",
    "padding_s",
]

#: Decay of the filters' impulse responses over the zeros added after the records (see
#: :func:`padding_s`): ``exp(-20)``, with the slowest poles' residues below 2e-9 of the
#: response's peak, under the resolution of single-precision records.
PAD_DECAY = 20.0
#: Band where the two parts' Fourier amplitudes are compared, in multiples of the crossover: the
#: octave below it, where both parts hold (low-frequency records are often tapered off just
#: above the crossover, varnett's own low band among them).
BAND = (0.5, 1.0)
#: Ratio of the two parts' amplitudes around the crossover beyond which a merge warns: parts
#: that should meet differ by a factor of a few at most, a wrong unit (cm against m) gives 100.
MISMATCH = 10.0
#: A low-frequency record may start this fraction of its sample interval after the origin
#: (rounding of start times), no more.
_START_TOLERANCE = 0.01
#: Largest denominator of the ratio of the two sample intervals.
_MAX_DENOMINATOR = 100_000


def padding_s(crossover_hz: float, order: int) -> float:
    """Zeros added after the records before the transform, s, so that the filters' responses do
    not wrap around: the slowest poles of ``1 / (1 + (f / fc)^(2n))`` decay as
    ``exp(-2 pi fc sin(pi / 2n) |t|)``, by :data:`PAD_DECAY` over the padding (8.3 s at 1 Hz
    and order 4)."""
    return PAD_DECAY / (2.0 * math.pi * crossover_hz * math.sin(math.pi / (2 * order)))


def butterworth_gains(
    frequency_hz: np.ndarray, crossover_hz: float, order: int
) -> tuple[np.ndarray, np.ndarray]:
    """Power gains of the matched zero-phase low-pass and high-pass filters.

    Returns
    -------
    tuple of numpy.ndarray
        ``1 / (1 + r)`` and ``r / (1 + r)`` with ``r = (f / fc)^(2 order)``; they add up to one.
    """
    ratio = (np.abs(np.asarray(frequency_hz, dtype=np.float64)) / crossover_hz) ** (2 * order)
    low = 1.0 / (1.0 + ratio)
    with np.errstate(invalid="ignore"):
        high = np.where(np.isinf(ratio), 1.0, ratio * low)
    return low, high


@dataclass(frozen=True)
class _Part:
    start_s: float
    dt: Fraction
    n_sample: int
    quantity: str


def match_low_frequency(
    traces: Sequence[LowFrequencyTrace], stations: Stations, components: Sequence[str]
) -> list[list[LowFrequencyTrace]]:
    """The low-frequency trace of every component and station, ``[component][station]``.

    A trace belongs to a station whose name it carries, or whose SEED code
    (:func:`~varnett.io.waveforms.station_codes`) it carries when no station has that name.
    Traces of other stations are ignored, with one warning naming them.

    Raises
    ------
    InputError
        If a station or component has no trace, has two, or its trace starts after the origin.
    """
    by_name = {name: k for k, name in enumerate(stations.name)}
    by_code: dict[str, int] = {}
    if any(trace.station not in by_name for trace in traces):
        codes = station_codes(stations.name)
        by_code = {code: k for k, code in enumerate(codes) if code not in by_name}
    orientation = [COMPONENT_ORIENTATION[c][0] for c in components]
    found: dict[tuple[int, int], LowFrequencyTrace] = {}
    unknown: list[str] = []
    for trace in traces:
        station = by_name.get(trace.station, by_code.get(trace.station))
        if station is None:
            if trace.station not in unknown:
                unknown.append(trace.station)
            continue
        if trace.orientation not in orientation:
            continue
        key = (orientation.index(trace.orientation), station)
        if key in found:
            raise InputError(
                f"{trace.source}: station {stations.name[station]!r} component "
                f"{components[key[0]]} also comes from {found[key].source}"
            )
        if trace.start_s > _START_TOLERANCE * trace.dt_s:
            raise InputError(
                f"{trace.source}: the record of station {stations.name[station]!r} starts "
                f"{trace.start_s:g} s after the origin; it must start at the origin or before"
            )
        if trace.data.size < 2:
            raise InputError(f"{trace.source}: fewer than two samples")
        found[key] = trace
    if unknown:
        warnings.warn(
            f"ignoring low-frequency records of stations not in the records: "
            f"{', '.join(repr(u) for u in unknown)}",
            stacklevel=3,
        )
    for k, name in enumerate(stations.name):
        for c, component in enumerate(components):
            if (c, k) not in found:
                raise InputError(
                    f"no low-frequency record of station {name!r} component {component} "
                    f"({orientation[c]})"
                )
    return [[found[(c, k)] for k in range(len(stations))] for c in range(len(components))]


def merge_parts(
    high: np.ndarray,
    dt_high_s: float,
    low: Sequence[LowFrequencyTrace],
    crossover_hz: float,
    order: int,
) -> np.ndarray:
    """High-pass ``high`` and low-pass ``low`` with the matched filters and add them.

    Parameters
    ----------
    high : numpy.ndarray
        ``(n_row, n_time)`` high-frequency accelerations, cm/s^2, at ``dt_high_s``, the first
        sample at the origin.
    dt_high_s : float
        The decimal sample interval of ``high`` (and of the result), s.
    low : sequence of LowFrequencyTrace
        One low-frequency trace per row.
    crossover_hz : float
    order : int

    Returns
    -------
    numpy.ndarray
        float32 ``(n_row, n_out)`` at ``dt_high_s`` from the origin, ``n_out`` the larger of
        the two parts' lengths on that axis.
    """
    if not (math.isfinite(crossover_hz) and crossover_hz > 0):
        raise ValueError(f"crossover_hz = {crossover_hz} must be a positive frequency")
    if isinstance(order, bool) or not isinstance(order, int) or order < 1:
        raise ValueError(f"order = {order!r} must be a positive integer")
    high = np.asarray(high)
    if high.ndim != 2 or high.shape[0] != len(low):
        raise ValueError(f"{high.shape[0]} high-frequency rows for {len(low)} low-frequency ones")
    dh = interval_fraction(dt_high_s)
    nyquist_hz = 0.5 / float(dh)
    if crossover_hz >= nyquist_hz:
        raise ValueError(
            f"crossover_hz = {crossover_hz:g} must be below the Nyquist frequency "
            f"{nyquist_hz:g} Hz of the records"
        )
    n_high = high.shape[1]
    groups = _groups(low)
    n_out = max(
        [n_high]
        + [
            math.floor((p.start_s + (p.n_sample - 1) * float(p.dt)) / float(dh) + 1e-6) + 1
            for p in groups
        ]
    )
    pad_s = padding_s(crossover_hz, order)
    _require_memory(low, groups, dh, n_out, pad_s)
    result = np.zeros((len(low), n_out), dtype=np.float32)
    ratios = np.full(len(low), np.nan)
    for part, rows in groups.items():
        for start in range(0, len(rows), MERGE_ROWS):
            chunk = rows[start : start + MERGE_ROWS]
            result[chunk], ratios[chunk] = _merge_group(
                high[chunk],
                dh,
                [low[r].data for r in chunk],
                part,
                n_out,
                pad_s,
                crossover_hz,
                order,
            )
    known = ratios[np.isfinite(ratios) & (ratios > 0)]
    if known.size:
        median = float(np.median(known))
        if not 1 / MISMATCH <= median <= MISMATCH:
            warnings.warn(
                f"below the crossover the low-frequency records are {median:.3g} times as "
                "strong as the high-frequency ones (median over the records): check the units "
                "of the low-frequency records",
                stacklevel=3,
            )
    return result


def _groups(low: Sequence[LowFrequencyTrace]) -> dict[_Part, list[int]]:
    """The rows of each shape of low-frequency record (start, interval, length, quantity)."""
    by_shape: dict[tuple[float, float, int, str], list[int]] = {}
    for row, trace in enumerate(low):
        key = (trace.start_s, trace.dt_s, trace.data.size, trace.quantity)
        by_shape.setdefault(key, []).append(row)
    groups: dict[_Part, list[int]] = {}
    for (start_s, dt_s, n_sample, quantity), rows in by_shape.items():
        part = _Part(start_s, interval_fraction(dt_s), n_sample, quantity)
        groups.setdefault(part, []).extend(rows)
    for rows in groups.values():
        rows.sort()
    return groups


#: Rows transformed at once: the transforms' buffers stay a few MB whatever the number of
#: stations merged (every row is transformed on its own, so the result does not depend on it).
MERGE_ROWS = 64
#: Bytes per sample of a chunk's work: the low-frequency rows and their spectrum on the low
#: axis; the high-frequency rows, their spectrum, the sum and its transform on the output axis.
_LOW_BYTES_PER_SAMPLE = 24
_OUT_BYTES_PER_SAMPLE = 56


def _require_memory(
    low: Sequence[LowFrequencyTrace],
    groups: dict[_Part, list[int]],
    dh: Fraction,
    n_out: int,
    pad_s: float,
) -> None:
    """Refuse a merge whose transforms would not fit, naming the record that asks most.

    The transforms span from the first low-frequency sample to the end of the longer part:
    a record starting long before the origin, or sampled far more finely than the result,
    asks for them in proportion.
    """
    largest, culprit = 0.0, low[0]
    for part, rows in groups.items():
        span_s = max((n_out - 1) * float(dh), (part.n_sample - 1) * float(part.dt) + part.start_s)
        span_s += pad_s - part.start_s
        chunk = min(len(rows), MERGE_ROWS) * (
            span_s / float(part.dt) * _LOW_BYTES_PER_SAMPLE
            + span_s / float(dh) * _OUT_BYTES_PER_SAMPLE
        )
        if chunk > largest:
            largest, culprit = chunk, low[rows[0]]
    # The result, and the transforms of one chunk of rows at a time.
    needed = 4.0 * len(low) * n_out + largest
    _memory.require(
        needed,
        f"merging {culprit.source} (from {culprit.start_s:g} s, every {culprit.dt_s:g} s)",
        "start the low-frequency records nearer the origin or resample them",
    )


def _merge_group(
    high: np.ndarray,
    dh: Fraction,
    low: Sequence[np.ndarray],
    part: _Part,
    n_out: int,
    pad_s: float,
    crossover_hz: float,
    order: int,
) -> tuple[np.ndarray, np.ndarray]:
    """Rows of one shape of low-frequency record: see :func:`merge_parts`. Also returns each
    row's ratio of the parts' Fourier amplitudes below the crossover (see :data:`BAND`)."""
    dl = part.dt
    ratio = (dl / dh).limit_denominator(_MAX_DENOMINATOR)
    p, q = ratio.numerator, ratio.denominator
    # The period T of the transform covers both records from t0 and the padding; it is N_l
    # low-frequency samples and L = N_l p / q result samples.
    t0 = part.start_s
    span_s = max((n_out - 1) * float(dh), (part.n_sample - 1) * float(dl) + t0) - t0 + pad_s
    n_low_min = max(math.ceil(span_s / float(dl)), part.n_sample)
    m = _fast_length(math.ceil(n_low_min / q))
    n_low, n_fft = m * q, m * p
    period_s = n_fft * float(dh)

    # Both parts are transformed in double precision from zero-padded copies made in one pass.
    spectrum = np.fft.rfft(_padded(low, n_low), axis=-1)
    frequency = np.arange(spectrum.shape[-1]) / period_s
    if part.quantity == "velocity":
        spectrum *= 2j * np.pi * frequency
        if n_low % 2 == 0:
            spectrum[:, -1] = 0.0
    high_spectrum = np.fft.rfft(_padded(high, n_fft), axis=-1)
    band = np.flatnonzero(
        (frequency >= BAND[0] * crossover_hz) & (frequency <= BAND[1] * crossover_hz)
    )
    band = band[band < high_spectrum.shape[-1]]
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = np.sqrt(
            (np.abs(spectrum[:, band]) ** 2).sum(axis=-1)
            / (np.abs(high_spectrum[:, band]) ** 2).sum(axis=-1)
        ) * (float(dl) / float(dh))
    low_gain, _ = butterworth_gains(frequency, crossover_hz, order)
    spectrum *= low_gain if t0 == 0 else low_gain * np.exp(-2j * np.pi * frequency * t0)
    bins = n_fft // 2 + 1
    if n_fft > n_low and n_low % 2 == 0:
        spectrum[:, -1] *= 0.5  # the Nyquist bin of the shorter axis splits into two
    shared = min(bins, spectrum.shape[-1])
    if n_fft != n_low:
        spectrum *= n_fft / n_low

    _, high_gain = butterworth_gains(np.arange(bins) / period_s, crossover_hz, order)
    high_spectrum *= high_gain
    high_spectrum[:, :shared] += spectrum[:, :shared]
    merged = np.fft.irfft(high_spectrum, n=n_fft, axis=-1)
    return merged[:, :n_out].astype(np.float32), ratio


def _fast_length(n: int) -> int:
    """The smallest length at least ``n`` with no prime factor above 11, which the transforms
    take fastest."""
    while True:
        rest = n
        for prime in (2, 3, 5, 7, 11):
            while rest % prime == 0:
                rest //= prime
        if rest == 1:
            return n
        n += 1


def _padded(rows: Sequence[np.ndarray] | np.ndarray, n: int) -> np.ndarray:
    """The rows in double precision, cut or padded with zeros to ``n`` samples."""
    out = np.zeros((len(rows), n))
    if isinstance(rows, np.ndarray):
        out[:, : min(n, rows.shape[1])] = rows[:, :n]
        return out
    for k, row in enumerate(rows):
        kept = min(n, len(row))
        out[k, :kept] = row[:kept]
    return out
