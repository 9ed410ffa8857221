"""Scenarios made from rupture files of any supported format.

:func:`rupture_scenario` makes a complete scenario of a rupture file (SRF or FSP, see
:data:`~varnett.io.formats.RUPTURE_FORMATS`) and optional settings and crust, as ``varnett run
--rupture`` and ``varnett convert`` do.
"""

from __future__ import annotations

from pathlib import Path

from ..rupture import Rupture, fill_rupture_times
from ..scenario import DEFAULT_CRUST, DEFAULT_SETTINGS, Scenario, Settings, VelocityModel
from .base import StrPath
from .formats import read_rupture, rupture_format

__all__ = ["read_rupture", "rupture_format", "rupture_scenario"]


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
        name = rupture.name
    else:
        rupture = read_rupture(
            path,
            chosen if chosen is not None else DEFAULT_CRUST,
            subfault_km=settings.subfault_km,
            stress_drop_bars=settings.stress_drop_bars,
        )
        name = rupture.name or Path(path).name
    # A file or rupture that carries its crust (FSP, make_rupture) gives it unless one is chosen.
    model = chosen if chosen is not None else (rupture.crust or DEFAULT_CRUST)
    which = [True] * len(rupture.segments) if settings.rupture_times_from_hypocentre else None
    segments = fill_rupture_times(rupture.segments, model, settings.source, which=which)
    return settings.scenario(segments, model, name=name), rupture
