"""Make the bundled demo scenario: a hypothetical Mw 6.5 reverse-faulting earthquake.

Run ``python -m varnett.demo.generate [FOLDER]`` to write the files (by default into this
package folder, replacing the bundled ones): ``scenario.toml``, the grids ``slip.txt``,
``rise_time_s.txt`` and ``rupture_time_s.txt``, and ``stations.csv``. The result depends only
on the constants below.

The rupture is the one :func:`varnett.make_rupture` draws for the magnitude, orientation and
seed below in the demo's crust: the fault's size from published scaling relations, von Karman
random slip, rupture times at 0.8 of the local shear velocity (0.56 above 5 km, earlier at large
slip) and rise times after Somerville et al. (1999), longer near the surface (see the module
:mod:`varnett.kinematics`). Twelve stations lie between 5 and 100 km from the rupture, at
spread azimuths.
"""

from __future__ import annotations

import argparse
import math
from pathlib import Path

import numpy as np

from ..io import read_grid, read_scenario, write_grid, write_text
from ..io.base import format_f32
from ..kinematics import make_rupture, moment_dyn_cm
from ..measures.distances import km_per_degree, nearest_subfault_distance_km
from ..scenario import DEFAULT_CRUST, Scenario, Segment

FOLDER = Path(__file__).parent

SEED = 20260611
MAGNITUDE = 6.5
STRIKE_DEG, DIP_DEG, RAKE_DEG = 120.0, 40.0, 100.0
EPICENTRE = (38.0, 22.0)  # latitude, longitude
STRESS_DROP_BARS = 50.0

#: The stations' distances to the rupture (km) and their azimuths from the fault's centre.
STATION_DISTANCES_KM = (5, 8, 12, 17, 23, 30, 38, 47, 58, 70, 84, 100)
STATION_AZIMUTHS_DEG = (30, 200, 320, 110, 250, 70, 160, 290, 0, 220, 130, 40)

SCENARIO_TEMPLATE = """\
# The varnett demo: a hypothetical Mw 6.5 reverse-faulting earthquake in a layered crust.
# Made by `python -m varnett.demo.generate` (varnett/demo/generate.py), which also writes the
# grids slip.txt, rise_time_s.txt and rupture_time_s.txt and the station table stations.csv.
# Units: km, s, km/s, g/cm^3, cm (slip), bars (stress drop), degrees.
name = "Demo: reverse fault, {length:.0f} km x {width:.0f} km"

[source]
# Corner frequency of each subfault: fc = C * vr / (pi * dl), with vr the rupture velocity and
# dl the subfault size (1 km); C = 2.1 is the usual value for this summation of subevents.
corner_frequency_constant = 2.1
# Raises C for shallow-dipping reverse faults: C * (1 + alpha * dip factor * rake factor),
# i.e. up to 10 % here (dip 40 degrees, rake 100 degrees).
corner_frequency_alpha = 0.1
# Rupture velocity: 0.8 of the local shear velocity, reduced to 0.7 of that above 5 km depth
# (tapering back to the full value at 8 km), unchanged at depth, and perturbed per subfault by
# a log-normal factor with a standard deviation of 0.1.
rupture_velocity_fraction = 0.8
rupture_velocity_shallow = 0.7
rupture_velocity_deep = 1.0
rupture_velocity_sigma = 0.1

[path]
# Rays traced from every subfault: 1 the direct up-going wave, 2 the reflection from the Moho.
rayset = [1, 2]
# Path duration growing by 0.063 s per km of distance (code 0).
path_duration_model = 0

[site]
# High-cut frequency of the filter 1 / (1 + f / fmax) that replaces kappa at stations whose
# kappa_s is 0 or less (15 Hz at most on the vertical component); unused where kappa > 0.
fmax_hz = 20.0

[record]
# 60 s of motion sampled at 100 Hz.
duration_s = 60.0
dt = 0.01

[station_defaults]
# For stations whose table gives no kappa_s or q_frequency_exponent: kappa 0.04 s (rock sites
# in active crust) and Q(f) = Q0 f^0.6.
kappa_s = 0.04
q_frequency_exponent = 0.6

[velocity_model]
# A generic continental crust over the mantle. The model is cut at the first layer whose shear
# velocity reaches vs_moho_km_s, here the mantle at 35 km. Quality factors Qs = 50 Vs (Vs in
# km/s) and Qp = 2 Qs.
vs_moho_km_s = 4.5
# thickness_km, vp_km_s, vsh_km_s, density_g_cm3, quality_factor_p, quality_factor_s
layers = [
{layers}
]

[[segment]]
# The middle of the top edge, strike 120 degrees, dipping 40 degrees to the south-west,
# reverse slip with a small left-lateral part (rake 100 degrees).
longitude_deg = {longitude}
latitude_deg = {latitude}
strike_deg = {strike}
dip_deg = {dip}
rake_deg = {rake}
top_depth_km = {top}
subfault_length_km = {subfault_length}
subfault_width_km = {subfault_width}
# The hypocentre, where the rupture starts (km along strike from the segment's start and down
# dip from its top edge); the epicentre lies at 38 N, 22 E.
hypocentre_along_strike_km = {hyp_along}
hypocentre_down_dip_km = {hyp_down}
# Grids of {rows} rows down dip (top row first) by {columns} subfaults along strike.
slip = "slip.txt"
rise_time_s = "rise_time_s.txt"
rupture_time_s = "rupture_time_s.txt"
# The same stress drop on every subfault.
stress_drop_bars = {stress_drop}
"""


def layer_rows() -> str:
    return "\n".join(
        "  [" + ", ".join(format_f32(v) for v in layer) + "]," for layer in DEFAULT_CRUST.layers
    )


def demo_segment() -> Segment:
    """The demo's rupture: :func:`~varnett.make_rupture` of the constants above."""
    rupture = make_rupture(
        MAGNITUDE,
        latitude_deg=EPICENTRE[0],
        longitude_deg=EPICENTRE[1],
        strike_deg=STRIKE_DEG,
        dip_deg=DIP_DEG,
        rake_deg=RAKE_DEG,
        crust=DEFAULT_CRUST,
        seed=SEED,
    )
    (segment,) = rupture.segments
    return segment


def scenario_text(segment: Segment) -> str:
    rows, columns = segment.slip.shape
    return SCENARIO_TEMPLATE.format(
        layers=layer_rows(),
        length=columns * segment.subfault_length_km,
        width=rows * segment.subfault_width_km,
        latitude=round(segment.latitude_deg, 5),
        longitude=round(segment.longitude_deg, 5),
        strike=segment.strike_deg,
        dip=segment.dip_deg,
        rake=segment.rake_deg,
        top=round(segment.top_depth_km, 3),
        subfault_length=round(segment.subfault_length_km, 4),
        subfault_width=round(segment.subfault_width_km, 4),
        hyp_along=round(segment.hypocentre_along_strike_km, 3),
        hyp_down=round(segment.hypocentre_down_dip_km, 3),
        rows=rows,
        columns=columns,
        stress_drop=STRESS_DROP_BARS,
    )


def write_scenario_files(folder: Path) -> Scenario:
    """Write the scenario and its grids into ``folder`` and return it as read back."""
    segment = demo_segment()
    write_text(folder / "scenario.toml", scenario_text(segment))
    write_grid(folder / "rise_time_s.txt", np.round(segment.rise_time_s, 2), title="rise time (s)")
    write_grid(
        folder / "rupture_time_s.txt",
        np.round(segment.rupture_time_s, 3),
        title="rupture time (s)",
    )
    # Scale the slip to the magnitude with the simulation's own rigidities, then round it.
    write_grid(folder / "slip.txt", segment.slip, title="slip (cm), unscaled")
    unscaled = read_scenario(folder / "scenario.toml")
    scale = moment_dyn_cm(MAGNITUDE) / unscaled.seismic_moment_dyn_cm()
    write_grid(folder / "slip.txt", np.round(segment.slip * scale, 1), title="slip (cm)")
    return read_scenario(folder / "scenario.toml")


def station_table(scenario: Scenario) -> str:
    """Stations at the listed rupture distances, found by bisection along each azimuth."""
    segment = scenario.segments[0]
    east_km, north_km = km_per_degree(segment.latitude_deg)
    dip = math.radians(segment.dip_deg)
    strike = math.radians(segment.strike_deg)
    # Centre of the fault's surface projection, from the middle of the top edge.
    half_width = 0.5 * segment.slip.shape[0] * segment.subfault_width_km * math.cos(dip)
    centre = (
        segment.latitude_deg - half_width * math.sin(strike) / north_km,
        segment.longitude_deg + half_width * math.cos(strike) / east_km,
    )

    def place(r_km: float, azimuth_deg: float) -> tuple[float, float]:
        direction = math.radians(azimuth_deg)
        return (
            round(centre[0] + r_km * math.cos(direction) / north_km, 4),
            round(centre[1] + r_km * math.sin(direction) / east_km, 4),
        )

    lines = ["name,latitude_deg,longitude_deg"]
    for number, (target, azimuth) in enumerate(
        zip(STATION_DISTANCES_KM, STATION_AZIMUTHS_DEG), start=1
    ):
        low, high = 0.0, 2.0 * target + 50.0
        for _ in range(60):
            middle = 0.5 * (low + high)
            latitude, longitude = place(middle, azimuth)
            distance = nearest_subfault_distance_km(scenario, [latitude], [longitude])[0]
            low, high = (middle, high) if distance < target else (low, middle)
        latitude, longitude = place(high, azimuth)
        lines.append(f"VN{number:02d},{latitude:.4f},{longitude:.4f}")
    return "\n".join(lines) + "\n"


def generate(folder: Path = FOLDER) -> Scenario:
    """Write every demo file into ``folder``; returns the scenario."""
    folder.mkdir(parents=True, exist_ok=True)
    scenario = write_scenario_files(folder)
    write_text(folder / "stations.csv", station_table(scenario))
    return scenario


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "folder",
        nargs="?",
        type=Path,
        default=FOLDER,
        help="where to write the files (default: the bundled demo folder)",
    )
    folder = parser.parse_args().folder
    scenario = generate(folder)
    slip = read_grid(folder / "slip.txt")
    print(
        f"wrote {folder}: Mw {scenario.moment_magnitude():.3f}, "
        f"mean slip {slip.mean():.1f} cm, peak slip {slip.max():.1f} cm"
    )


if __name__ == "__main__":
    main()
