"""Site terms: the stochastic records, computed for the simulation's crust, scaled to each
station's Vs30 by the site amplification of an NGA-West2 ground-motion model.

The model is the site term of Boore, Stewart, Seyhan & Atkinson (2014, "NGA-West2 equations for
predicting PGA, PGV, and 5% damped PSA for shallow crustal earthquakes", Earthquake Spectra 30,
1057-1085), equations 6 to 8, without the basin term:

    F_lin = c ln(min(Vs30, Vc) / Vref)                              Vref = 760 m/s
    F_nl  = f1 + f2 ln((PGAr + f3) / f3)                             f1 = 0, f3 = 0.1 g
    f2    = f4 (exp(f5 (min(Vs30, 760) - 360)) - exp(f5 (760 - 360)))

with PGAr the peak acceleration on reference rock (Vs30 = 760 m/s), in g. A record simulated
for a crust whose top has ``Vs30_ref`` is scaled, in the frequency domain, by

    A(f) = exp(F(Vs30_station, T) - F(Vs30_ref, T)),   T = 1 / f,

the amplification of the model's response spectra taken as a Fourier amplification (a common
approximation; PSA at a period follows the Fourier amplitude near that frequency). The
coefficients are those of the model's electronic supplement at the periods of
:data:`BSSA14_SITE`; F is interpolated linearly in ln T between them, held at its 0.01 s value
above 100 Hz and at its 10 s value below 0.1 Hz. Every component is scaled alike.
"""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

__all__ = [
    "BSSA14_SITE",
    "F3_G",
    "VREF_M_S",
    "apply_site_terms",
    "bssa14_site_term",
    "rock_pga_g",
    "site_amplification",
]

#: Reference velocity of the model, m/s.
VREF_M_S = 760.0
#: The constant f3 of the nonlinear term, g.
F3_G = 0.1
#: Standard gravity, cm/s^2 per g.
G_CM_S2 = 980.665

#: BSSA14 site coefficients: period (s; 0 is PGA), c, Vc (m/s), f4, f5 (1/(m/s)).
BSSA14_SITE = np.array(
    [
        (0.0, -0.6, 1500.0, -0.15, -0.00701),
        (0.01, -0.60372, 1500.2, -0.14833, -0.00701),
        (0.02, -0.57388, 1500.36, -0.1471, -0.00728),
        (0.03, -0.53414, 1502.95, -0.15485, -0.00735),
        (0.05, -0.45795, 1501.42, -0.192, -0.00647),
        (0.075, -0.44411, 1494.0, -0.235, -0.00573),
        (0.1, -0.48724, 1479.12, -0.24916, -0.0056),
        (0.15, -0.57962, 1442.85, -0.25713, -0.00585),
        (0.2, -0.68762, 1392.61, -0.24658, -0.00614),
        (0.25, -0.77177, 1356.21, -0.23574, -0.00644),
        (0.3, -0.84165, 1308.47, -0.21912, -0.0067),
        (0.4, -0.91092, 1252.66, -0.19582, -0.00713),
        (0.5, -0.9693, 1203.91, -0.175, -0.00744),
        (0.75, -1.0154, 1147.59, -0.13866, -0.00812),
        (1.0, -1.05, 1109.95, -0.10521, -0.00844),
        (1.5, -1.0454, 1072.39, -0.062, -0.00771),
        (2.0, -1.0392, 1009.49, -0.036136, -0.00479),
        (3.0, -1.0112, 922.43, -0.013577, -0.00183),
        (4.0, -0.96938, 844.48, -0.0032123, -0.00152),
        (5.0, -0.91954, 793.13, -0.0002548, -0.00144),
        (7.5, -0.77665, 771.01, -5.46e-05, -0.00137),
        (10.0, -0.65575, 775.0, 0.0, -0.00136),
    ],
    dtype=[("period", "f8"), ("c", "f8"), ("v_c", "f8"), ("f4", "f8"), ("f5", "f8")],
)


def bssa14_site_term(vs30_m_s: float, pga_rock_g: float) -> np.ndarray:
    """``F_lin + F_nl`` of BSSA14 at the periods of :data:`BSSA14_SITE` (ln units).

    Parameters
    ----------
    vs30_m_s : float
        Vs30 of the site, m/s.
    pga_rock_g : float
        PGA on reference rock (Vs30 = 760 m/s), g.
    """
    c = BSSA14_SITE
    linear = c["c"] * np.log(np.minimum(vs30_m_s, c["v_c"]) / VREF_M_S)
    f2 = c["f4"] * (
        np.exp(c["f5"] * (min(vs30_m_s, VREF_M_S) - 360.0)) - np.exp(c["f5"] * (VREF_M_S - 360.0))
    )
    return linear + f2 * np.log((pga_rock_g + F3_G) / F3_G)


def site_amplification(
    frequency_hz: npt.ArrayLike, vs30_m_s: float, reference_vs30_m_s: float, pga_rock_g: float
) -> np.ndarray:
    """Amplification ``exp(F(Vs30) - F(Vs30_ref))`` at frequencies, ``T = 1 / f`` (see the module)."""
    periods = BSSA14_SITE["period"][1:]
    difference = (
        bssa14_site_term(vs30_m_s, pga_rock_g) - bssa14_site_term(reference_vs30_m_s, pga_rock_g)
    )[1:]
    f = np.asarray(frequency_hz, dtype=np.float64)
    with np.errstate(divide="ignore"):
        period = np.clip(1.0 / np.abs(f), periods[0], periods[-1])
    return np.exp(np.interp(np.log(period), np.log(periods), difference))


def rock_pga_g(pga_cm_s2: npt.ArrayLike, reference_vs30_m_s: float) -> np.ndarray:
    """PGA on the model's reference rock from PGA simulated for a crust of ``Vs30_ref``.

    The simulated PGA is brought to Vs30 = 760 m/s by the model's linear PGA term:
    ``PGAr = PGA exp(-c ln(min(Vs30_ref, Vc) / 760))``, in g.
    """
    pga = BSSA14_SITE[0]
    linear = pga["c"] * math.log(min(reference_vs30_m_s, pga["v_c"]) / VREF_M_S)
    return np.asarray(pga_cm_s2, dtype=np.float64) / G_CM_S2 * math.exp(-linear)


def apply_site_terms(
    acceleration: np.ndarray,
    dt_s: float,
    vs30_m_s: npt.ArrayLike,
    reference_vs30_m_s: float,
    pga_rock_g: npt.ArrayLike,
) -> np.ndarray:
    """Scale ``(n_component, n_station, n_time)`` records station by station.

    The records are padded to twice their length against wrap-around, multiplied in the
    frequency domain by :func:`site_amplification` (a real, zero-phase factor) and cut back.

    Returns
    -------
    numpy.ndarray
        float32, the shape of ``acceleration``.
    """
    from scipy import fft  # slow to import: where it is used

    acceleration = np.asarray(acceleration)
    n_time = acceleration.shape[-1]
    vs30 = np.broadcast_to(np.asarray(vs30_m_s, dtype=np.float64), acceleration.shape[1:2])
    pga = np.broadcast_to(np.asarray(pga_rock_g, dtype=np.float64), acceleration.shape[1:2])
    n_fft = fft.next_fast_len(2 * max(n_time, 1))
    frequency = fft.rfftfreq(n_fft, dt_s)
    out = np.empty(acceleration.shape, dtype=np.float32)
    for k in range(acceleration.shape[1]):
        gain = site_amplification(frequency, vs30[k], reference_vs30_m_s, pga[k])
        spectrum = fft.rfft(np.asarray(acceleration[:, k], dtype=np.float64), n=n_fft, axis=-1)
        out[:, k] = fft.irfft(spectrum * gain, n=n_fft, axis=-1)[:, :n_time]
    return out
