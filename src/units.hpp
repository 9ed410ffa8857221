// Unit factors between the units the core takes (km, km/s, g/cm^3, cm of slip) and the CGS units
// of its results (cm, dyn cm). Every unit change in the core uses these.
#pragma once

namespace tolvane::units {

// cm per km.
inline constexpr float kCmPerKm = 100000.0f;
// dyn/cm^2 per modulus unit, (g/cm^3) (km/s)^2.
inline constexpr double kDynPerCm2PerModulus = 1e10;
// cm^2 per km^2.
inline constexpr double kCm2PerKm2 = 1e10;
// dyn cm of moment per (cm of slip) x (modulus unit) x km^2: the two factors above.
inline constexpr float kDynCmPerMomentUnit = 1e20f;
static_assert(kDynCmPerMomentUnit == static_cast<float>(kDynPerCm2PerModulus * kCm2PerKm2));

}  // namespace tolvane::units
