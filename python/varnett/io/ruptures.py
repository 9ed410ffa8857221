"""Rupture-model files of any supported format, and scenarios made from them.

:func:`read_rupture` reads an SRF or FSP file, told apart by its extension (``.srf``,
``.fsp``) or else by its first line (an SRF version number, or ``%``).
:func:`rupture_scenario` makes a complete scenario of a rupture file and optional settings and
crust, as ``varnett run --rupture`` and ``varnett convert`` do.
"""

from __future__ import annotations

import os
from pathlib import Path

from ..errors import InputError
from ..rupture import Rupture, fill_rupture_times
from ..scenario import DEFAULT_CRUST, DEFAULT_SETTINGS, Scenario, Settings, VelocityModel
from .base import StrPath, open_regular, quoted
from .fsp import read_fsp
from .srf import read_srf

__all__ = ["FORMATS", "read_rupture", "rupture_format", "rupture_scenario"]

#: The rupture formats read, by name.
FORMATS = ("srf", "fsp")

_SNIFF_BYTES = 4096


def rupture_format(path: StrPath) -> str:
    """``"srf"`` or ``"fsp"``: the format of a rupture file.

    Raises
    ------
    InputError
        If neither the extension nor the first line tells.
    """
    suffix = Path(path).suffix.lower().lstrip(".")
    if suffix in FORMATS:
        return suffix
    with open_regular(path) as stream:
        head = stream.read(_SNIFF_BYTES).decode("utf-8", errors="replace")
    first = next((line.strip() for line in head.splitlines() if line.strip()), "")
    if first.startswith("%"):
        return "fsp"
    try:
        if float(first.split()[0]) in (1.0, 2.0, 3.0):
            return "srf"
    except (IndexError, ValueError):
        pass
    raise InputError(
        f"{os.fspath(path)} line 1: {quoted(first)}; expected a rupture file: SRF (first line "
        "the version, 1.0 or 2.0) or FSP (header lines starting with '%')"
    )


def read_rupture(
    path: StrPath,
    velocity_model: VelocityModel | None = None,
    *,
    subfault_km: float = 1.0,
    stress_drop_bars: float = 50.0,
) -> Rupture:
    """Read an SRF or FSP file (see :func:`~varnett.io.srf.read_srf`, :func:`~varnett.io.fsp.read_fsp`).

    ``velocity_model`` is the crust the slips of an SRF file are referred to; FSP files give
    slip directly and ignore it, as they ignore ``subfault_km``.
    """
    if rupture_format(path) == "srf":
        return read_srf(
            path, velocity_model, subfault_km=subfault_km, stress_drop_bars=stress_drop_bars
        )
    return read_fsp(path, stress_drop_bars=stress_drop_bars)


def rupture_scenario(
    path: StrPath | Rupture,
    *,
    settings: Settings | None = None,
    crust: VelocityModel | None = None,
) -> tuple[Scenario, Rupture]:
    """A complete scenario of a rupture file or of a rupture.

    The crust is the first given of: ``crust``, the settings' crust, the crust the file or the
    rupture carries (FSP, :func:`~varnett.make_rupture`),
    :data:`~varnett.scenario.DEFAULT_CRUST`. Segments without rupture times get them from the
    hypocentre, and all segments do when the settings ask for it.

    Parameters
    ----------
    path : str or path-like or Rupture
        An SRF or FSP file, or a rupture already read or made.
    settings : Settings, optional
        Default :data:`~varnett.scenario.DEFAULT_SETTINGS`.
    crust : VelocityModel, optional

    Returns
    -------
    tuple of (Scenario, Rupture)
    """
    settings = DEFAULT_SETTINGS if settings is None else settings
    chosen = crust if crust is not None else settings.velocity_model
    if isinstance(path, Rupture):
        rupture = path
        model = chosen if chosen is not None else (rupture.crust or DEFAULT_CRUST)
        name = rupture.name
    else:
        rupture, model = _read_for_scenario(path, settings, chosen)
        name = rupture.name or Path(path).name
    which = [True] * len(rupture.segments) if settings.rupture_times_from_hypocentre else None
    segments = fill_rupture_times(rupture.segments, model, settings.source, which=which)
    return settings.scenario(segments, model, name=name), rupture


def _read_for_scenario(
    path: StrPath, settings: Settings, chosen: VelocityModel | None
) -> tuple[Rupture, VelocityModel]:
    """A rupture file read as :func:`rupture_scenario` reads it, and the crust it runs in."""
    kind = rupture_format(path)
    if kind == "fsp":
        rupture = read_fsp(path, stress_drop_bars=settings.stress_drop_bars)
        model = chosen if chosen is not None else (rupture.crust or DEFAULT_CRUST)
    else:
        model = chosen if chosen is not None else DEFAULT_CRUST
        rupture = read_srf(
            path,
            model,
            subfault_km=settings.subfault_km,
            stress_drop_bars=settings.stress_drop_bars,
        )
    return rupture, model
