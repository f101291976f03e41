#include "fall_speed.h"

#include <cmath>

namespace nimbo {

// Compiled here once, with the rest of the project's rounding rule (no
// fused multiply-add): 10.3 * exp(...) is rounded before the subtraction.
float rain_fall_speed(float diameter_mm) {
  return static_cast<float>(9.65 - 10.3 * std::exp(diameter_mm * -0.6));
}

}  // namespace nimbo
