// The validity test of the counting and the analysis programs: a particle
// inside the camera windows is taken for a plausible rain drop when its
// fall velocity and its shape lie within limits.
#pragma once

#include "particle.h"

namespace nimbo {

struct ValidityLimits {
  float flim = 10.0f;  // highest plausible fall velocity, m/s
  float oliml = 0.3f;  // lowest plausible oblateness
  float olimu = 3.0f;  // highest plausible oblateness
};

// Values equal to a limit are valid.  There is no lower velocity limit.
// An oblateness that is not a number fails no comparison and so is valid.
inline bool valid(const ValidityLimits& lim, const Particle& p) {
  return !(p.velocity > lim.flim || p.obl > lim.olimu || p.obl < lim.oliml);
}

}  // namespace nimbo
