"""Unit factors between the models' units and the moments' CGS units.

Crusts give depths and lengths in km, velocities in km/s and densities in g/cm^3; slip is in
cm; moments are in dyn cm and rigidities in dyn/cm^2, as the stochastic method states them.
"""

from __future__ import annotations

__all__ = ["CM2_PER_KM2", "DYN_CM2_PER_RIGIDITY_UNIT", "DYN_CM_PER_MOMENT_UNIT"]

#: Square centimetres in a square kilometre.
CM2_PER_KM2 = 1e10
#: dyn/cm^2 in one g/cm^3 (km/s)^2, the unit of density times shear velocity squared.
DYN_CM2_PER_RIGIDITY_UNIT = 1e10
#: dyn cm in one cm of slip over one km^2 at one g/cm^3 (km/s)^2 (exactly 1e20).
DYN_CM_PER_MOMENT_UNIT = DYN_CM2_PER_RIGIDITY_UNIT * CM2_PER_KM2
