// The viridis palette (sequential, readable by the colour-blind and in grey).
#pragma once

#include <cstdint>
#include <string>

namespace hydplot {

// The colour at t in [0, 1] (clamped): entry ⌊t·256⌋ of the 256-entry table
// (t = 1 takes the last), the same sampling as matplotlib's colormaps.
uint32_t viridis(double t);

// "#rrggbb".
std::string hex_colour(uint32_t rgb);

}  // namespace hydplot
